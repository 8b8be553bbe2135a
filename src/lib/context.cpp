/*
 * Shares one library context among all holders of a qellib_init and lets C callers keep it alive
 * with a counted initialize and destroy pair. The first share builds the context, which loads the
 * configuration and raises the open-file limit; later shares find it through a weak pointer. The
 * pair holds one share of its own, however often it is initialized.
 */
#include "lib/context.h"

#include <sys/resource.h>

#include <mutex>
#include <shared_mutex>

#include "QELlib.h"
#include "lib/config_store.h"
#include "lib/export_guard.h"

namespace {

// Context lock: always taken for writing; serialises the creation of the one context.
std::shared_mutex g_context_lock;
// Weak, so this global does not prolong the context: once the last share is gone, lock() gives
// null and the next qellib_init builds a new one.
std::weak_ptr<qellib_init::context> g_context;

// State of QELlib_initialize / QELlib_destroy.
std::mutex g_initialize_mutex;
int g_initialize_count = 0;
std::shared_ptr<qellib_init> g_kept_share;

void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // best effort: a process that may not raise it keeps its limit
}

}  // namespace

qellib_init::context::context() : network_(Processing::QEL::Plugins::Lib::network::details::init_network::instance()) {
    config_store::global();
    raise_open_file_limit();
}

qellib_init::qellib_init(bool) {
    std::unique_lock lock(g_context_lock);
    context_ = g_context.lock();
    if (context_) return;
    context_ = std::make_shared<context>();
    g_context = context_;
}

namespace qel::lib {

int initialize_count() {
    std::lock_guard lock(g_initialize_mutex);
    return g_initialize_count;
}

bool holds_kept_share() {
    std::lock_guard lock(g_initialize_mutex);
    return g_kept_share != nullptr;
}

std::shared_ptr<qellib_init::context> live_context() {
    std::unique_lock lock(g_context_lock);
    return g_context.lock();
}

}  // namespace qel::lib

extern "C" {

QELLIB_API bool QELlib_is_supported_CPU(void) {
    return qel::lib::export_guard(false, [] { return true; });
}

QELLIB_API bool QELlib_initialize(void) {
    return qel::lib::export_guard(false, [] {
        if (!QELlib_is_supported_CPU()) return false;
        // Creating the share takes the context lock while this mutex is held, so code holding the
        // context lock must not take this mutex.
        std::lock_guard lock(g_initialize_mutex);
        if (++g_initialize_count == 1) g_kept_share = std::make_shared<qellib_init>();
        return true;
    });
}

QELLIB_API void QELlib_destroy(void) {
    qel::lib::export_guard_void([] {
        std::lock_guard lock(g_initialize_mutex);
        // After two initialize calls the first destroy only lowers the count from 2 to 1; the
        // second reaches 0 and drops the share.
        if (--g_initialize_count == 0) {
            auto released = std::move(g_kept_share);
            g_kept_share.reset();
            released.reset();  // still under the mutex, as the pair's contract says
        }
    });
}

QELLIB_API const char* QELlib_version(void) {
    return qel::lib::export_guard(static_cast<const char*>(nullptr), [] {
        static const char banner[] = "QEL SDK LINUX 09:23:54 Aug  9 2022 5.5.1";
        return banner;
    });
}

}  // extern "C"
