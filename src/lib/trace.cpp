#include "lib/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

// Constant-initialised, so tracing from other static initialisers is safe.
std::shared_mutex g_trace_lock;
trace_handler g_handler;
// Lets trace skip the shared lock entirely in the usual case of no handler.
std::atomic<bool> g_enabled{false};

}  // namespace

void trace(const char* name, const char* format, ...) {
    if (!g_enabled.load(std::memory_order_acquire)) return;
    if (!format) return;
    std::shared_lock lock(g_trace_lock);
    if (!g_handler) return;

    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int message_length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (message_length < 0) {
        va_end(args);
        return;
    }
    if (!name) name = "";
    const size_t name_length = std::strlen(name);
    // "[" name "] " message "\n" and the terminator.
    std::string text(name_length + static_cast<size_t>(message_length) + 5, '\0');
    int prefix = std::snprintf(text.data(), text.size(), "[%s] ", name);
    std::vsnprintf(text.data() + prefix, text.size() - static_cast<size_t>(prefix), format, args);
    va_end(args);

    size_t end = static_cast<size_t>(prefix) + static_cast<size_t>(message_length);
    while (end > static_cast<size_t>(prefix) && (text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
    text[end] = '\n';
    text[end + 1] = '\0';
    g_handler(text.c_str());
}

void trace_set_handler(trace_handler handler) {
    std::unique_lock lock(g_trace_lock);
    // The old handler is destroyed here, under the lock, so no trace call can
    // still be inside it.
    g_handler = std::move(handler);
    g_enabled.store(static_cast<bool>(g_handler), std::memory_order_release);
}

bool trace_is_enabled() {
    std::shared_lock lock(g_trace_lock);
    return static_cast<bool>(g_handler);
}
