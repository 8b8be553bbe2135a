# The suite runs the built send, receive and find examples as processes of their own.
target_compile_definitions(${exe} PRIVATE QEL_SEND_EXAMPLE="$<TARGET_FILE:qel-send>"
                                          QEL_RECV_EXAMPLE="$<TARGET_FILE:qel-recv>"
                                          QEL_FIND_EXAMPLE="$<TARGET_FILE:qel-find>")
add_dependencies(${exe} qel-send qel-recv qel-find)
# The examples' own readers of what the library reads too, checked against the library's.
add_library(qel_example_readers STATIC ${PROJECT_SOURCE_DIR}/examples/xml_check.c
                                       ${PROJECT_SOURCE_DIR}/examples/config_read.c
                                       ${PROJECT_SOURCE_DIR}/examples/log_follow.c
                                       ${PROJECT_SOURCE_DIR}/examples/recv_capture.c
                                       ${PROJECT_SOURCE_DIR}/examples/line_text.c
                                       ${PROJECT_SOURCE_DIR}/examples/mdns_probe.c
                                       ${PROJECT_SOURCE_DIR}/examples/run_control.c)
target_include_directories(qel_example_readers PUBLIC ${PROJECT_SOURCE_DIR}/examples)
# Its lines name the source tree's pages, as a built tool's do.
target_compile_definitions(qel_example_readers PRIVATE QEL_DOCS_SOURCE_DIR="${PROJECT_SOURCE_DIR}/docs")
target_link_libraries(qel_example_readers PUBLIC qel_internal)
qel_warnings(qel_example_readers)
target_link_libraries(${exe} PRIVATE qel_example_readers)
set(test_labels e2e)
# The documentation is checked against the tree and the tools' --help.
target_compile_definitions(${exe} PRIVATE QEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
