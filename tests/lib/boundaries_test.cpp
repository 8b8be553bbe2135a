/*
 * Checks the helpers that deal with exceptions at the library's edges: export_guard turns a throw
 * into a failure value, start_thread keeps it inside the thread and tells the owner's handler, and
 * fault_point throws on demand. Arming a fault point outlasts the call, so the test that arms one
 * disarms it before it ends.
 */
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "lib/export_guard.h"
#include "lib/fault_point.h"
#include "lib/threads.h"
#include "support/thread_name.h"

namespace {

struct record {
    int a;
    double b;
};

TEST(ExportGuard, ReturnsTheFailureValueAndZeroesTheOutRecords) {
    record out{7, 2.5};
    // A null out record has to be skipped when the others are zeroed.
    record* none = nullptr;
    EXPECT_EQ(qel::lib::export_guard(-1, [&] { return 42; }, &out), 42);
    EXPECT_EQ(out.a, 7);  // untouched on success
    EXPECT_EQ(qel::lib::export_guard(-1, [&]() -> int { throw std::runtime_error("x"); }, &out, none), -1);
    EXPECT_EQ(out.a, 0);
    EXPECT_EQ(out.b, 0.0);
    out = {1, 1.0};
    qel::lib::export_guard_void([] { throw 5; }, &out);
    EXPECT_EQ(out.a, 0);
    EXPECT_FALSE(qel::lib::export_guard(false, []() -> bool { throw std::bad_alloc(); }));
}

TEST(StartThread, NamesTheThreadAndReportsAThrowToItsOwner) {
    std::atomic<int> failures{0};
    std::string name;
    std::thread t = qel::lib::start_thread(
        "qel:probe", [&] {
            name = qel::test::current_thread_name();
            throw std::runtime_error("boom");
        },
        [&] { ++failures; });
    // The join makes the thread's write to the unguarded name visible before it is read.
    t.join();
    EXPECT_EQ(name, "qel:probe");
    EXPECT_EQ(failures.load(), 1);

    // A failure handler that throws is caught as well, and a clean body never calls it.
    qel::lib::start_thread("qel:probe2", [] { throw 1; }, [] { throw 2; }).join();
    qel::lib::start_thread("qel:probe3", [] {}, [&] { ++failures; }).join();
    EXPECT_EQ(failures.load(), 1);
}

TEST(FaultPoint, ThrowsOnlyWhileArmedAndCountsItsHits) {
    EXPECT_NO_THROW(qel::lib::fault_point("lib.test"));
    // Armed for two hits: the next two matching calls throw, the third passes uncounted, and a
    // call under another name uses up none.
    qel::lib::arm_fault_point("lib.test", 2);
    EXPECT_NO_THROW(qel::lib::fault_point("lib.other"));
    EXPECT_THROW(qel::lib::fault_point("lib.test"), qel::lib::injected_fault);
    EXPECT_THROW(qel::lib::fault_point("lib.test"), qel::lib::injected_fault);
    EXPECT_NO_THROW(qel::lib::fault_point("lib.test"));
    EXPECT_EQ(qel::lib::fault_point_hits("lib.test"), 2);
    qel::lib::disarm_fault_points();
}

}  // namespace
