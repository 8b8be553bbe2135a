# Warnings as errors on the project's own code.
function(qel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter)
endfunction()

# One object library per source folder: every .cpp directly in the folder.
# Sub-folders (src/network/udp, ...) get their own call.
function(qel_object_library name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} OBJECT ${_srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(${name} PRIVATE QEL_BUILDING_LIBRARY)
  qel_warnings(${name})
  set_property(GLOBAL APPEND PROPERTY QEL_OBJECT_LIBRARIES ${name})
endfunction()
