#include "lib/writer_preferring_lock.h"

namespace qel::reference {

writer_preferring_lock::writer_preferring_lock() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}
writer_preferring_lock::~writer_preferring_lock() { pthread_rwlock_destroy(&lock_); }
void writer_preferring_lock::lock() { pthread_rwlock_wrlock(&lock_); }
void writer_preferring_lock::unlock() { pthread_rwlock_unlock(&lock_); }
void writer_preferring_lock::lock_shared() { pthread_rwlock_rdlock(&lock_); }
void writer_preferring_lock::unlock_shared() { pthread_rwlock_unlock(&lock_); }

}  // namespace qel::reference
