/*
 * Exercises the library's shared context through QELlib_initialize and QELlib_destroy, which keep
 * a count, and through qellib_init objects, which hold shares. Each scenario runs through
 * run_in_child because the count, the context and the open file limit belong to a whole process. A
 * scenario isolates the configuration before its first library call and returns a text: empty on
 * success, otherwise what went wrong.
 */
#include "lib/context.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "QELlib.h"
#include "support/config_env.h"
#include "support/fork_child.h"

using qel::test::run_in_child;

namespace {

// One call and the state expected right after it: the count, and whether the library holds its own
// share.
struct counting_step {
    enum { init, destroy } call;
    int count_after;
    bool kept_after;
};

// Stops at the first mismatch and returns its description. No qellib_init exists here, so the kept
// share alone can hold the context; kept_after therefore also says whether live_context() is
// non-null.
std::string run_steps(std::initializer_list<counting_step> steps) {
    qel::test::isolate_configuration("");
    int i = 0;
    for (const auto& s : steps) {
        if (s.call == counting_step::init) {
            if (!QELlib_initialize()) return "initialize returned false at step " + std::to_string(i);
        } else {
            QELlib_destroy();
        }
        if (qel::lib::initialize_count() != s.count_after)
            return "count " + std::to_string(qel::lib::initialize_count()) + " at step " + std::to_string(i);
        if (qel::lib::holds_kept_share() != s.kept_after) return "kept share wrong at step " + std::to_string(i);
        if ((qel::lib::live_context() != nullptr) != s.kept_after)
            return "context liveness wrong at step " + std::to_string(i);
        ++i;
    }
    return {};
}

}  // namespace

TEST(LibraryContext, InitializeDestroyCounting) {
    using S = counting_step;
    // Nested pairs keep one share until the last destroy.
    EXPECT_TRUE(run_in_child([] {
        return run_steps({{S::init, 1, true}, {S::init, 2, true}, {S::destroy, 1, true}, {S::destroy, 0, false}});
    }));
    // A destroy without an initialize goes below zero and releases nothing; the
    // share comes back only when the count returns to exactly one.
    EXPECT_TRUE(run_in_child([] {
        // The initialize that moves the count from -1 to 0 must still return true, though no
        // context exists after it.
        return run_steps({{S::destroy, -1, false}, {S::init, 0, false}, {S::init, 1, true}, {S::destroy, 0, false}});
    }));
    // A share is created afresh after the previous one ended.
    EXPECT_TRUE(run_in_child([] {
        return run_steps({{S::init, 1, true}, {S::destroy, 0, false}, {S::init, 1, true}, {S::destroy, 0, false}});
    }));
}

TEST(LibraryContext, SharesMeetInOneContext) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::isolate_configuration("");
        qellib_init a;
        qellib_init b(false);
        QEL_CHILD_CHECK(a.shared_context() == b.shared_context());
        QEL_CHILD_CHECK(qel::lib::live_context() == a.shared_context());
        return {};
    }));
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::isolate_configuration("");
        // A weak_ptr does not keep the context alive, so it expires only if the block's end
        // released the last share.
        std::weak_ptr<qellib_init::context> first;
        {
            qellib_init a;
            first = a.shared_context();
        }
        QEL_CHILD_CHECK(first.expired());
        QEL_CHILD_CHECK(qel::lib::live_context() == nullptr);
        qellib_init b;
        QEL_CHILD_CHECK(b.shared_context() != nullptr);
        return {};
    }));
}

TEST(LibraryContext, FirstShareRaisesOpenFileLimit) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::isolate_configuration("");
        rlimit limit{};
        QEL_CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &limit) == 0);
        // Lowering the soft limit to 64 makes the raise visible even where soft and hard limits
        // start out equal.
        if (limit.rlim_max > 64) {
            limit.rlim_cur = 64;
            QEL_CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &limit) == 0);
        }
        qellib_init share;
        rlimit after{};
        QEL_CHILD_CHECK(getrlimit(RLIMIT_NOFILE, &after) == 0);
        QEL_CHILD_CHECK(after.rlim_cur == after.rlim_max);
        return {};
    }));
}

TEST(LibraryContext, VersionAndCpu) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::isolate_configuration("");
        const char* first = QELlib_version();
        QEL_CHILD_CHECK(std::string(first) == "QEL SDK LINUX 09:23:54 Aug  9 2022 5.5.1");
        QEL_CHILD_CHECK(QELlib_initialize());
        // Compares pointers, not text: the banner must keep one address before, during and after
        // initialization.
        QEL_CHILD_CHECK(QELlib_version() == first);
        QELlib_destroy();
        QEL_CHILD_CHECK(QELlib_version() == first);
        QEL_CHILD_CHECK(QELlib_is_supported_CPU());
        return {};
    }));
}
