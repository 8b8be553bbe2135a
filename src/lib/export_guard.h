// The boundary every exported function body runs inside.
//
// Nothing thrown inside the library crosses into the application: a failure
// comes back as the export's failure value, and each out record the caller
// passed (null ones are skipped) is zeroed, so the caller never reads half a
// record. The exception is traced, not logged: an export may be called many
// times a second and the failure value already tells the caller.
#pragma once

#include <cstring>
#include <exception>
#include <type_traits>

#include "lib/trace.h"

namespace qel::lib {

namespace detail {
inline void trace_export_failure(const char* what) noexcept {
    try {
        trace("EXPORT", "call failed: %s", what);
    } catch (...) {}
}

template <class Record>
void zero_record(Record* out) noexcept {
    static_assert(std::is_trivially_copyable_v<Record>, "out records are plain C records");
    if (out != nullptr) std::memset(static_cast<void*>(out), 0, sizeof(Record));
}
}  // namespace detail

// Runs `body()` and returns its result; on any throw returns `failed` after
// zeroing every `outs` record.
template <class Result, class Body, class... Records>
Result export_guard(Result failed, Body&& body, Records*... outs) noexcept {
    try {
        return static_cast<Result>(body());
    } catch (const std::exception& e) {
        detail::trace_export_failure(e.what());
    } catch (...) {
        detail::trace_export_failure("unknown exception");
    }
    (detail::zero_record(outs), ...);
    return failed;
}

// The same for exports that return nothing.
template <class Body, class... Records>
void export_guard_void(Body&& body, Records*... outs) noexcept {
    try {
        body();
        return;
    } catch (const std::exception& e) {
        detail::trace_export_failure(e.what());
    } catch (...) {
        detail::trace_export_failure("unknown exception");
    }
    (detail::zero_record(outs), ...);
}

}  // namespace qel::lib
