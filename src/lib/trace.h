// Process-wide trace hook for diagnostic texts. Nothing in the library
// installs a handler, so by default tracing formats nothing.
#pragma once

#include <functional>

// Receives one zero-terminated line: "[name] message\n".
using trace_handler = std::function<void(const char* text)>;

// Formats "[name] " plus the message, replaces any trailing CR/LF with exactly
// one line feed and passes the text to the handler, if one is installed.
// Safe to call from many threads at once.
void trace(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Installs a handler (an empty one removes it). The previous handler is
// destroyed before this returns and never while a trace call is using it.
void trace_set_handler(trace_handler handler);

bool trace_is_enabled();
