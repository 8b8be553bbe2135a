# The suite runs the built send and receive examples as processes of their own.
target_compile_definitions(${exe} PRIVATE QEL_SEND_EXAMPLE="$<TARGET_FILE:qel-send>"
                                          QEL_RECV_EXAMPLE="$<TARGET_FILE:qel-recv>")
add_dependencies(${exe} qel-send qel-recv)
set(test_labels e2e)
