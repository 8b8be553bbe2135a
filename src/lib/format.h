// printf-style formatting into strings.
#pragma once

#include <cstdarg>
#include <string>

// The text vsnprintf produces, without trailing NUL characters; empty on an
// encoding error.
std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_string(const char* format, va_list args);

// The same for wide characters, formatted with vswprintf's rules.
std::wstring format_wstring(const wchar_t* format, ...);
