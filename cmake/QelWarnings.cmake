# Warnings on the project's own code. CI turns them into errors (QEL_WERROR=ON); a user's build
# only shows them, since a newer or older compiler may warn where this one does not.
option(QEL_WERROR "Treat warnings in the project's own code as errors" OFF)

function(qel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(QEL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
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
