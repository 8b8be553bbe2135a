/*
 * Runs jobs one at a time on a worker's own thread. A post starts the thread if needed, waits for
 * idle, fills the single job slot and wakes the thread, which runs the job unlocked and then sets
 * idle again. The mutex guards this state, and one condition carries every wake-up.
 */
#include "codecs/zephrin/job_worker.h"

#include <cstring>
#include <new>
#include <system_error>

#include "lib/threads.h"

namespace Processing::QEL::Codecs {

job_worker* job_worker_create(bool start_now, const char* name) {
    auto* worker = new (std::nothrow) job_worker{};
    if (worker == nullptr) return nullptr;
    if (name != nullptr) {
        const size_t n = std::strlen(name);
        worker->name = new (std::nothrow) char[n + 1];
        if (worker->name != nullptr) std::memcpy(worker->name, name, n + 1);
    }
    // A failed start is not reported here; the next post tries again.
    if (start_now) job_worker_start(worker);
    return worker;
}

bool job_worker_start(job_worker* worker) {
    if (worker == nullptr) return false;
    std::lock_guard lock(worker->mutex);
    // Must come before the resets below, which would wipe a job already handed over.
    if (worker->running) return true;
    worker->stop = false;
    worker->job = nullptr;
    worker->first_argument = nullptr;
    worker->second_argument = nullptr;
    worker->idle = true;
    try {
        // Names in use fit the 15-character limit; a longer one only leaves the default name.
        worker->thread = qel::lib::start_thread(worker->name, [worker] { job_worker_main(worker); });
        worker->running = true;
    } catch (const std::system_error&) {
        worker->running = false;
    }
    return worker->running;
}

bool job_worker_post(job_worker* worker, job_worker_job job, void* first_argument, void* second_argument) {
    if (worker == nullptr || job == nullptr) return false;
    // Start locks the same non-recursive mutex, so it has to run before the lock below.
    if (!job_worker_start(worker)) return false;
    {
        std::unique_lock lock(worker->mutex);
        worker->condition.wait(lock, [worker] { return worker->idle; });
        worker->job = job;
        worker->first_argument = first_argument;
        worker->second_argument = second_argument;
        worker->idle = false;
    }
    // Posters and waiters sleep on this condition too; waking just one could miss the worker
    // thread.
    worker->condition.notify_all();
    return true;
}

// Calling this from inside the worker's own job would block forever, since idle stays false until
// the job returns.
void job_worker_wait(job_worker* worker) {
    if (worker == nullptr) return;
    std::unique_lock lock(worker->mutex);
    worker->condition.wait(lock, [worker] { return worker->idle; });
}

void job_worker_stop(job_worker* worker) {
    if (worker == nullptr) return;
    std::unique_lock lock(worker->mutex);
    worker->condition.wait(lock, [worker] { return worker->idle; });
    if (!worker->running) return;
    worker->stop = true;
    // The thread needs the mutex to see stop and return, so joining with it held would deadlock.
    lock.unlock();
    worker->condition.notify_all();
    worker->thread.join();
    lock.lock();
    worker->running = false;
    worker->stop = false;
}

void job_worker_destroy(job_worker* worker) {
    if (worker == nullptr) return;
    job_worker_stop(worker);
    // Freed only after the join, as the thread passes the name to run_guarded.
    delete[] worker->name;
    delete worker;
}

void* job_worker_main(job_worker* worker) {
    std::unique_lock lock(worker->mutex);
    for (;;) {
        if (worker->stop) return nullptr;
        if (worker->job != nullptr) {
            const job_worker_job job = worker->job;
            void* const first = worker->first_argument;
            void* const second = worker->second_argument;
            // Idle stays false while unlocked, so no poster can refill the slot during the job.
            lock.unlock();
            // A job that throws is logged and counts as done: the worker stays for the next one
            // and nobody waits for it forever.
            qel::lib::run_guarded(worker->name, [&] { job(worker, first, second); });
            lock.lock();
            worker->idle = true;
            worker->job = nullptr;
            worker->first_argument = nullptr;
            worker->second_argument = nullptr;
            worker->condition.notify_all();
            continue;
        }
        // No predicate is needed: the loop rechecks stop and job after each wake-up, and before
        // the first sleep, so an early post is not lost.
        worker->condition.wait(lock);
    }
}

}  // namespace Processing::QEL::Codecs
