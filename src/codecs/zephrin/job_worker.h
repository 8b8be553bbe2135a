// A named thread that runs one job at a time for another thread: the codec's slice workers
// and the send engine's asynchronous workers. There is no queue: a second post waits until
// the first job is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace Processing::QEL::Codecs {

struct job_worker;

using job_worker_job = void (*)(job_worker* worker, void* first_argument, void* second_argument);

struct job_worker {
    char* name = nullptr;  // owned copy, or null
    bool running = false;  // the thread exists
    std::thread thread;
    std::mutex mutex;  // guards running and everything below
    // The one condition on which the thread, posters, waiters and stop all wait.
    std::condition_variable condition;
    job_worker_job job = nullptr;
    void* first_argument = nullptr;
    void* second_argument = nullptr;
    bool idle = true;
    bool stop = false;
};

// Null when memory is short. With start_now the thread starts at once, otherwise at the
// first post.
job_worker* job_worker_create(bool start_now, const char* name);

// True when the thread runs (already, or now).
bool job_worker_start(job_worker* worker);

// Hands the job over, waiting while another job runs. False when nothing was handed over:
// null worker or job, or a thread that cannot be started; the caller then runs the job itself.
bool job_worker_post(job_worker* worker, job_worker_job job, void* first_argument, void* second_argument);

// Blocks until no job is pending or running.
void job_worker_wait(job_worker* worker);

// Waits for the running job, then ends and joins the thread. The next post starts it again.
void job_worker_stop(job_worker* worker);

// Stops the worker and frees it. Null does nothing.
void job_worker_destroy(job_worker* worker);

// The thread body.
void* job_worker_main(job_worker* worker);

// Jobs handed to several workers at once and waited for together: each job holds a
// job_count_down for its whole run, and the handing thread sleeps at most once, in
// job_count_wait, for all of them (the last to finish wakes it) rather than once for each
// worker still running. The count (aligned as alignas(job_count_alignment) int) is the handing
// call's own, in its frame, never a longer-lived object's: that may go as soon as the call
// returns, while the worker that counted last may still be on its way out of the job. So the
// frame stays until every worker has left its job: job_worker_wait on each worker after
// job_count_wait (a worker is idle again moments after counting).
inline constexpr size_t job_count_alignment = std::atomic_ref<int>::required_alignment;

class job_count_down {
  public:
    // Null: a job run by the handing thread itself, counted by nobody.
    explicit job_count_down(int* count) : count_(count) {}
    // Also when the job threw: the handing thread waits for the count.
    ~job_count_down() {
        if (count_ == nullptr) return;
        const std::atomic_ref<int> left(*count_);
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) left.notify_one();
    }
    job_count_down(const job_count_down&) = delete;
    job_count_down& operator=(const job_count_down&) = delete;

  private:
    int* count_;
};

inline void job_count_wait(int* count) {
    const std::atomic_ref<int> left(*count);
    for (int n; (n = left.load(std::memory_order_acquire)) != 0;) left.wait(n, std::memory_order_acquire);
}

}  // namespace Processing::QEL::Codecs
