/*
 * Wraps a pthread read-write lock of the kind that prefers writers and records who holds it. The
 * exclusive holder's thread id stays in writer_ while the pthread lock is held, which lets
 * unlock() release a hold of either kind. With assertions enabled, a thread-local list records the
 * shared holds, and both ways of taking the lock check against it first.
 */
#include "lib/writer_preferring_lock.h"

#include <algorithm>
#include <cassert>
#include <vector>

namespace qel::reference {

#ifndef NDEBUG
namespace {

// The locks this thread holds shared (builds with assertions only). A thread
// holds few at a time, one per nested receive handle at the most.
struct shared_holds {
    std::vector<const writer_preferring_lock*> locks;

    bool contains(const writer_preferring_lock* l) const {
        return std::find(locks.begin(), locks.end(), l) != locks.end();
    }
    void add(const writer_preferring_lock* l) { locks.push_back(l); }
    // Order does not matter, so the last entry fills the gap instead of shifting the rest.
    void remove(const writer_preferring_lock* l) {
        auto it = std::find(locks.begin(), locks.end(), l);
        if (it != locks.end()) {
            *it = locks.back();
            locks.pop_back();
        }
    }
};

thread_local shared_holds this_thread_holds;

}  // namespace

bool writer_preferring_lock::held_shared() const { return this_thread_holds.contains(this); }
#endif

writer_preferring_lock::writer_preferring_lock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    // The plain writer-preferring kind in glibc still admits new readers past a waiting writer;
    // only the nonrecursive kind holds them back.
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

writer_preferring_lock::~writer_preferring_lock() { pthread_rwlock_destroy(&lock_); }

void writer_preferring_lock::lock() {
    assert(!held() && "the lock is not recursive");
    pthread_rwlock_wrlock(&lock_);
    writer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void writer_preferring_lock::unlock() {
    if (held_exclusively()) {
        // Cleared while the lock is still held: after the release another writer may already have
        // stored its own id, which a late clear would erase.
        writer_.store(std::thread::id{}, std::memory_order_relaxed);
    } else {
#ifndef NDEBUG
        assert(held_shared() && "unlock by a thread that does not hold the lock");
        this_thread_holds.remove(this);
#endif
    }
    pthread_rwlock_unlock(&lock_);
}

void writer_preferring_lock::lock_shared() {
    assert(!held() && "the lock is not recursive");
#ifndef NDEBUG
    // Recorded first: a record that cannot grow throws with nothing taken.
    this_thread_holds.add(this);
#endif
    pthread_rwlock_rdlock(&lock_);
}

void writer_preferring_lock::unlock_shared() {
#ifndef NDEBUG
    assert(held_shared() && "shared unlock by a thread that does not hold the lock shared");
    this_thread_holds.remove(this);
#endif
    pthread_rwlock_unlock(&lock_);
}

}  // namespace qel::reference
