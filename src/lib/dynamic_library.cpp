/*
 * Opens the first loadable library of a candidate list and looks up entry points in it through the
 * handle it keeps.
 */
#include "lib/dynamic_library.h"

#include <dlfcn.h>

void dynamic_library::load_first(const char* const* names, size_t count) {
    if (names == nullptr) return;
    for (size_t i = 0; i < count; ++i) {
        if (names[i] == nullptr) continue;
        void* handle = dlopen(names[i], RTLD_LAZY);
        if (handle == nullptr) continue;
        handle_ = handle;
        name_ = names[i];
        return;
    }
    handle_ = nullptr;
}

void* dynamic_library::symbol(const char* symbol_name) const {
    if (handle_ == nullptr || symbol_name == nullptr) return nullptr;
    return dlsym(handle_, symbol_name);
}

// Pointers obtained from symbol() must not be used afterwards. The name stays, so file_name()
// still answers.
bool dynamic_library::unload() {
    if (handle_ == nullptr) return false;
    dlclose(handle_);
    handle_ = nullptr;
    return true;
}
