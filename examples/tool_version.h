/* What "--version" prints for each tool: its own version and the date it was built, then the
 * version of the library it runs with, which may be another than the one it was built with (an
 * installed tool beside a newer library). */
#ifndef QEL_EXAMPLES_TOOL_VERSION_H
#define QEL_EXAMPLES_TOOL_VERSION_H

/* Two lines on standard output, e.g. "qel-send 5.5.1 (built 2026-12-17)" and "libqel 5.5.1".
 * `built` is the compiler's __DATE__ of the tool's own file ("Dec 17 2026"). */
void print_version(const char* tool, const char* built);

#endif
