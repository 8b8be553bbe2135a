#include "lib/format.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

std::string vformat_string(const char* format, va_list args) {
    if (!format) return {};
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    // A %c of 0 leaves NULs in the text; the result holds only what precedes them at the end.
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::string format_string(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat_string(format, args);
    va_end(args);
    return text;
}

std::wstring format_wstring(const wchar_t* format, ...) {
    if (!format) return {};
    // vswprintf cannot measure its output, so print into a growing memory
    // stream instead of guessing a buffer size.
    wchar_t* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_wmemstream(&buffer, &size);
    if (!stream) return {};
    va_list args;
    va_start(args, format);
    const int written = std::vfwprintf(stream, format, args);
    va_end(args);
    std::fclose(stream);
    std::wstring text;
    if (written >= 0 && buffer) text.assign(buffer, size);
    std::free(buffer);
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return text;
}
