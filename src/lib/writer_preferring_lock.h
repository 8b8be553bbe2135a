// A read-write lock that lets a waiting writer in before new readers, so that
// a stream of overlapping shared holders (captures waiting in slices, senders
// of frames) cannot keep an exclusive user out for ever. Not recursive: a
// thread must not take it shared twice.
#pragma once

#include <pthread.h>

namespace qel::reference {

class writer_preferring_lock {
  public:
    writer_preferring_lock();
    ~writer_preferring_lock();
    writer_preferring_lock(const writer_preferring_lock&) = delete;
    writer_preferring_lock& operator=(const writer_preferring_lock&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

  private:
    pthread_rwlock_t lock_;
};

}  // namespace qel::reference
