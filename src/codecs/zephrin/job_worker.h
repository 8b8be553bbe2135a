// A named thread that runs one job at a time for another thread: the codec's slice workers
// and the send engine's asynchronous workers. There is no queue: a second post waits until
// the first job is done.
#pragma once

#include <condition_variable>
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

}  // namespace Processing::QEL::Codecs
