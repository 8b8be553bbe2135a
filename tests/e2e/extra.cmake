# The suite runs the built send, receive and find examples as processes of their own.
target_compile_definitions(${exe} PRIVATE QEL_SEND_EXAMPLE="$<TARGET_FILE:qel-send>"
                                          QEL_RECV_EXAMPLE="$<TARGET_FILE:qel-recv>"
                                          QEL_FIND_EXAMPLE="$<TARGET_FILE:qel-find>")
add_dependencies(${exe} qel-send qel-recv qel-find)
set(test_labels e2e)
