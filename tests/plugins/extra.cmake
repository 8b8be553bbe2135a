# Small plug-in libraries the host's tests load through a plug-in configuration.
# libqeljw.so stands in for the built-in plug-in; the tests find it through
# LD_LIBRARY_PATH, as the library finds the real one through the loader's search path.
set(_plugin_dir ${CMAKE_CURRENT_BINARY_DIR}/test_plugins)
function(qel_test_plugin target output id)
  add_library(${target} MODULE ${PROJECT_SOURCE_DIR}/tests/plugins/test_plugin.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/tests/plugins)
  target_compile_definitions(${target} PRIVATE TEST_PLUGIN_ID="${id}" ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${output}
    LIBRARY_OUTPUT_DIRECTORY ${_plugin_dir})
  # Without unique symbols a closed plug-in really leaves the process, which the tests observe.
  target_compile_options(${target} PRIVATE -fno-gnu-unique)
  qel_warnings(${target})
  add_dependencies(${exe} ${target})
endfunction()
qel_test_plugin(qel_test_plugin_a test_plugin_a a)
qel_test_plugin(qel_test_plugin_b test_plugin_b b)
qel_test_plugin(qel_test_plugin_decline test_plugin_decline decline TEST_PLUGIN_DECLINE)
qel_test_plugin(qel_test_plugin_no_entry test_plugin_no_entry noentry TEST_PLUGIN_NO_ENTRY)
qel_test_plugin(qel_test_plugin_self_ref test_plugin_self_ref selfref TEST_PLUGIN_SELF_REF)
qel_test_plugin(qel_test_plugin_builtin libqeljw jw)
target_compile_definitions(${exe} PRIVATE QEL_TEST_PLUGIN_DIR="${_plugin_dir}")
set(test_environment "LD_LIBRARY_PATH=${_plugin_dir}")
