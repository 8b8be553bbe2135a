/*
 * Exercises a worker that runs posted jobs on its own thread, one after another. Each test creates
 * a worker, posts jobs built from the small helpers below, and calls job_worker_wait before it
 * reads what a job wrote, since that wait is what orders the reads after the job. The jobs write
 * to objects on the test's stack, so these must outlive the worker's use of them.
 */
#include "codecs/zephrin/job_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_name.h"

using namespace Processing::QEL::Codecs;
using namespace std::chrono_literals;

namespace {

struct gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // The flag changes under the mutex, so a thread between its check and its sleep in pass()
    // cannot miss the wake-up. The gate stays open, so a later pass() returns at once.
    void release() {
        {
            std::lock_guard l(m);
            open = true;
        }
        cv.notify_all();
    }
    void pass() {
        std::unique_lock l(m);
        cv.wait(l, [this] { return open; });
    }
};

void record_name(job_worker*, void* out, void*) { *static_cast<std::string*>(out) = qel::test::current_thread_name(); }

// The integer travels in the pointer value itself and nothing is dereferenced: tag 2 is the
// address 2. Tests read the list without this mutex, so they must wait for the worker first.
void append_tag(job_worker*, void* list, void* tag) {
    static std::mutex m;
    std::lock_guard l(m);
    static_cast<std::vector<int>*>(list)->push_back(static_cast<int>(reinterpret_cast<intptr_t>(tag)));
}

void wait_at_gate(job_worker*, void* g, void* started) {
    // Set before blocking, so the test knows the job is really running and not just queued.
    static_cast<std::atomic<bool>*>(started)->store(true);
    static_cast<gate*>(g)->pass();
}

}  // namespace

TEST(JobWorkerConcurrency, LazyStartNamesThreadAndRunsJob) {
    job_worker* w = job_worker_create(false, "zpnc");
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->running);
    std::string name;
    EXPECT_TRUE(job_worker_post(w, record_name, &name, nullptr));
    job_worker_wait(w);
    EXPECT_EQ(name, "zpnc");
    EXPECT_TRUE(w->running);
    job_worker_destroy(w);
}

TEST(JobWorkerConcurrency, SecondPostWaitsForFirstAndOrderHolds) {
    job_worker* w = job_worker_create(true, "test");
    gate g;
    std::atomic<bool> started{false};
    std::vector<int> order;
    ASSERT_TRUE(job_worker_post(w, wait_at_gate, &g, &started));
    while (!started) std::this_thread::sleep_for(1ms);
    std::atomic<bool> second_posted{false}, waited{false};
    // The second post blocks while the first job runs, and only the test thread opens the gate, so
    // posting from the test thread would deadlock.
    std::thread poster([&] {
        job_worker_post(w, append_tag, &order, reinterpret_cast<void*>(intptr_t{2}));
        second_posted = true;
    });
    std::thread waiter([&] {
        job_worker_wait(w);
        waited = true;
    });
    // Gives both threads time to get through if nothing held them. A slow machine cannot fail the
    // two checks, because a thread that has not run yet also leaves its flag false.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(second_posted.load());
    EXPECT_FALSE(waited.load());
    g.release();
    poster.join();
    waiter.join();
    // The waiter may have returned after the first job alone, so the list is read only after
    // another wait.
    job_worker_wait(w);
    EXPECT_EQ(order, std::vector<int>{2});
    job_worker_destroy(w);
}

TEST(JobWorkerConcurrency, JobsRunInPostOrder) {
    job_worker* w = job_worker_create(false, nullptr);
    std::vector<int> order;
    // Tag 0 arrives as a null argument, so this also shows that a null argument is valid and only
    // a null job function is refused.
    for (intptr_t i = 0; i < 50; ++i) ASSERT_TRUE(job_worker_post(w, append_tag, &order, reinterpret_cast<void*>(i)));
    job_worker_wait(w);
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    job_worker_destroy(w);
}

TEST(JobWorkerConcurrency, StopJoinsAndNextPostRestarts) {
    job_worker* w = job_worker_create(false, "x");
    job_worker_stop(w);  // no thread: returns at once
    EXPECT_FALSE(w->running);
    EXPECT_TRUE(job_worker_start(w));
    job_worker_stop(w);
    EXPECT_FALSE(w->running);
    std::vector<int> order;
    EXPECT_TRUE(job_worker_post(w, append_tag, &order, reinterpret_cast<void*>(intptr_t{5})));
    job_worker_wait(w);
    EXPECT_EQ(order, std::vector<int>{5});
    job_worker_destroy(w);
}

TEST(JobWorkerConcurrency, NullWorkerOrJobDoesNothing) {
    std::vector<int> order;
    EXPECT_FALSE(job_worker_post(nullptr, append_tag, &order, nullptr));
    job_worker* w = job_worker_create(false, "x");
    EXPECT_FALSE(job_worker_post(w, nullptr, &order, nullptr));
    // The null job is refused before the lazy start, so no thread was created for it.
    EXPECT_FALSE(w->running);
    job_worker_wait(nullptr);
    job_worker_stop(nullptr);
    job_worker_destroy(nullptr);
    EXPECT_FALSE(job_worker_start(nullptr));
    job_worker_destroy(w);
    EXPECT_TRUE(order.empty());
}
