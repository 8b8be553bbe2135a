# The FFmpeg tests make their streams in-process with libavcodec's own encoders; only the tests
# link it (the library opens FFmpeg at run time).
find_package(PkgConfig REQUIRED)
pkg_check_modules(QEL_TEST_LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil)
target_link_libraries(${exe} PRIVATE PkgConfig::QEL_TEST_LIBAV)
# x265 keeps a few allocations for the life of the process: the test program's leak
# suppressions must be visible to the sanitizer runtime.
target_link_options(${exe} PRIVATE -Wl,--export-dynamic-symbol=__lsan_default_suppressions)
