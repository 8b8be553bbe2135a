// A shared library opened at run time from a list of candidate file names.
#pragma once

#include <cstddef>
#include <string>

class dynamic_library {
  public:
    dynamic_library() = default;
    // Opens the first candidate that loads; null entries are skipped.
    dynamic_library(const char* const* names, size_t count) { load_first(names, count); }

    // Dropping the object keeps the library loaded: symbols taken from it stay
    // valid for the life of the process.
    ~dynamic_library() = default;

    // Tries the candidates in order with lazy binding and keeps the first that
    // loads; when none does, the handle is null and the name unchanged.
    void load_first(const char* const* names, size_t count);

    // The entry point, or null when nothing is loaded or the symbol is absent.
    void* symbol(const char* symbol_name) const;

    // Closes the library; false when nothing was loaded.
    bool unload();

    bool not_loaded() const { return handle_ == nullptr; }

    // The candidate name that loaded.
    const std::string& file_name() const { return name_; }

  private:
    void* handle_ = nullptr;
    std::string name_;
};
