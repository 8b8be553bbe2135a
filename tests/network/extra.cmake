# The scrambler's reference test needs the constants the library was built with.
get_property(_scramble_definitions GLOBAL PROPERTY QEL_SCRAMBLE_DEFINITIONS)
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/network/scramble_test.cpp
  PROPERTIES COMPILE_DEFINITIONS "${_scramble_definitions}")
