#pragma once
// One counted reference to an engine record, owned by a handle: the count is taken when the
// handle is made (or adopted from whoever held it) and given back when the handle goes, so a
// path cannot forget its half. The count itself lives in the record (`refs`); what happens at
// zero is the record's own release function.

#include <utility>

namespace zub_quic::engine {

struct connection;
struct stream;
struct binding;
struct configuration;

void acquire(connection* c);
void release(connection* c);
void acquire(stream* s);
void release(stream* s);
void acquire(binding* b);
void release(binding* b);
void acquire(configuration* c);
void release(configuration* c);

template <typename T>
class ref {
  public:
    ref() = default;
    // A new reference.
    static ref share(T* p) {
        if (p) acquire(p);
        return ref(p);
    }
    // A reference that is already counted (a new record's first, or one handed back).
    static ref adopt(T* p) { return ref(p); }

    ref(const ref& o) : p_(o.p_) {
        if (p_) acquire(p_);
    }
    ref(ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ref& operator=(ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ref() { reset(); }

    void reset() {
        if (T* p = std::exchange(p_, nullptr)) release(p);
    }
    // Gives the count to a holder that releases it by hand (the application's handle).
    [[nodiscard]] T* hand_over() { return std::exchange(p_, nullptr); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const ref& o) const { return p_ == o.p_; }

  private:
    explicit ref(T* p) : p_(p) {}
    T* p_ = nullptr;
};

}  // namespace zub_quic::engine
