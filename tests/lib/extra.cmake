# A tiny program that prints its own executable name; the system helper test
# copies it under several file names and runs the copies.
add_executable(qel_exe_name_probe ${CMAKE_CURRENT_SOURCE_DIR}/lib/exe_name_probe.cpp)
target_link_libraries(qel_exe_name_probe PRIVATE qel_internal)
qel_warnings(qel_exe_name_probe)
add_dependencies(${exe} qel_exe_name_probe)
target_compile_definitions(${exe} PRIVATE QEL_EXE_NAME_PROBE="$<TARGET_FILE:qel_exe_name_probe>")

# The export table test opens the shared library the way an application does.
add_dependencies(${exe} qel)
target_compile_definitions(${exe} PRIVATE QEL_LIBRARY_PATH="$<TARGET_FILE:qel>")

# The export guard test reads the exported header and the library's sources.
target_compile_definitions(${exe} PRIVATE QEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# The table of settings in the documentation is checked against the built-in defaults.
target_compile_definitions(${exe} PRIVATE QEL_CONFIGURATION_PAGE="${PROJECT_SOURCE_DIR}/docs/configuration.md")
