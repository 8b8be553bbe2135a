# The namespace test of the finder example runs the built program.
if(TARGET qel-find)
  target_compile_definitions(${exe} PRIVATE QEL_FIND_EXAMPLE="$<TARGET_FILE:qel-find>")
  add_dependencies(${exe} qel-find)
endif()
