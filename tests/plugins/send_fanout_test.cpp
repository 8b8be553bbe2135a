/*
 * Exercises the sender that one create call opens in several plug-ins at once. Frames, metadata
 * and other payloads go down from the shared instance to the plug-ins' senders, and a single
 * completion comes back when all of them are done. Tallies, metadata and stream wishes travel up
 * from the plug-ins to the application's callbacks, which have to outlive the instance. The last
 * tests use the shared host from several threads at once.
 */
#include "plugins/send_fanout.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/test_plugin_state.h"
#include "support/fork_child.h"

using Processing::QEL::plugins::plugin_detection;
using qel::test::run_in_child;
using qel::test::test_plugin_state;
using send_interface = QEL_plugin_interface_v2::send_interface;

namespace {

void use_two_plugins() {
    char templ[] = "/tmp/qel-fanout-XXXXXX";
    std::string home = mkdtemp(templ);
    setenv("HOME", home.c_str(), 1);
    mkdir((home + "/.qel").c_str(), 0700);
    std::string dir = QEL_TEST_PLUGIN_DIR;
    std::ofstream(home + "/.qel/qel-plugins.v1.json")
        << R"({"QEL_MAJOR_VERSION": 5, "QEL_MINOR_VERSION": 5, "Plugins": {)"
        << R"("alpha": {"dylib": ")" << dir << R"(/test_plugin_a.so"}, )"
        << R"("beta": {"dylib": ")" << dir << R"(/test_plugin_b.so"}}})";
}

struct creator final : send_interface::send_data_callbacks_type {
    std::vector<std::pair<bool, bool>> tallies;
    std::vector<std::string> wanted;
    int metadata = 0;
    void on_metadata(const void*) override { ++metadata; }
    void on_tally(bool program, bool preview) override { tallies.emplace_back(program, preview); }
    void on_streams_wanted(bool v, bool a, bool m) override {
        wanted.push_back(std::string(v ? "v" : "-") + (a ? "a" : "-") + (m ? "m" : "-"));
    }
};

struct counting_completion final : QEL_send_async_completion {
    std::atomic<int> calls{0};
    void completed() override { ++calls; }
};

// Only the kind is filled in: four bytes at offset 12, the last of the 16, with the rest zero.
// memcpy avoids a misaligned or mistyped access to the byte array.
struct frame_record {
    uint8_t bytes[16] = {};
    explicit frame_record(int32_t kind) { std::memcpy(bytes + 12, &kind, sizeof kind); }
};

test_plugin_state* state_of(plugin_detection& host, const char* name) {
    return static_cast<test_plugin_state*>(host.get_interface_by_name(name, qel::test::test_state_id));
}

}  // namespace

TEST(PluginSendFanOut, FramesReachOnlyPluginsThatWantThem) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        use_two_plugins();
        plugin_detection host;
        auto* a = state_of(host, "alpha");
        auto* b = state_of(host, "beta");
        QEL_CHILD_CHECK(a && b);
        creator app;
        send_interface::send_settings_type settings{nullptr, &app};
        send_interface::send_inst_interface* instance = nullptr;
        QEL_CHILD_CHECK(host.get_send_interface()->create(&instance, &settings) && instance);
        QEL_CHILD_CHECK(a->senders.size() == 1 && b->senders.size() == 1);

        // Only alpha wants video.
        a->senders[0]->on_streams_wanted(true, false, false);
        QEL_CHILD_CHECK(app.wanted == std::vector<std::string>{"v--"});

        // Alpha keeps its completion so the test can look between the two: the application's
        // completion runs once, when the last plug-in is done, and not once per plug-in.
        a->hold_completions = true;
        counting_completion done;
        frame_record video(0);
        instance->send_frame(&video, &done);
        QEL_CHILD_CHECK(a->frames == 1 && b->frames == 0);
        QEL_CHILD_CHECK(done.calls == 0);  // beta completed at once; alpha still holds it
        a->held.front()->completed();
        a->held.clear();
        QEL_CHILD_CHECK(done.calls == 1);
        // The checks below expect the count to have risen when each send returns, so alpha has to
        // complete at once again.
        a->hold_completions = false;

        // A kind that is neither video nor audio is completed at once by everybody.
        frame_record odd(5);
        instance->send_frame(&odd, &done);
        QEL_CHILD_CHECK(done.calls == 2 && a->frames == 1);

        // Metadata is wanted by nobody; other payloads always go through.
        instance->send_metadata("m", &done);
        QEL_CHILD_CHECK(done.calls == 3 && a->metadata == 0 && b->metadata == 0);
        instance->send_other("o", &done);
        QEL_CHILD_CHECK(done.calls == 4 && a->others == 1 && b->others == 1);

        // A null completion is accepted.
        instance->send_other("o", nullptr);
        QEL_CHILD_CHECK(a->others == 2);

        // Tally: both on program, then off one after the other.
        a->senders[0]->on_tally(true, false);
        b->senders[0]->on_tally(true, false);
        a->senders[0]->on_tally(false, false);
        b->senders[0]->on_tally(false, false);
        std::vector<std::pair<bool, bool>> expected = {{true, false}, {true, false}, {true, false}, {false, false}};
        QEL_CHILD_CHECK(app.tallies == expected);
        a->senders[0]->on_tally(false, false);  // no change, no report
        QEL_CHILD_CHECK(app.tallies.size() == 4);

        b->senders[0]->on_metadata("x");
        QEL_CHILD_CHECK(app.metadata == 1);
        host.get_send_interface()->destroy(instance);
        return {};
    }));
}

TEST(PluginSendFanOut, CreateNeedsCallbacksAndAWillingPlugin) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        use_two_plugins();
        plugin_detection host;
        auto* send = host.get_send_interface();
        creator app;
        // A non-null value that is never dereferenced, so the check can tell that a refused create
        // writes null.
        send_interface::send_inst_interface* instance = reinterpret_cast<send_interface::send_inst_interface*>(1);
        send_interface::send_settings_type no_callbacks{nullptr, nullptr};
        QEL_CHILD_CHECK(!send->create(&instance, &no_callbacks) && instance == nullptr);
        QEL_CHILD_CHECK(!send->create(nullptr, &no_callbacks));
        state_of(host, "alpha")->accept_send = false;
        state_of(host, "beta")->accept_send = false;
        // The built-in takes part in sending as well, so it has to decline too before create can
        // fail.
        state_of(host, "QEL-JW-1")->accept_send = false;
        send_interface::send_settings_type settings{nullptr, &app};
        instance = reinterpret_cast<send_interface::send_inst_interface*>(1);
        QEL_CHILD_CHECK(!send->create(&instance, &settings) && instance == nullptr);
        return {};
    }));
}

// Six threads each run 50 rounds of create, send, destroy and list. They count failures in an
// atomic, because their lambda returns nothing to the child, and the total is checked after the
// joins.
TEST(PluginHostConcurrency, FetchCreateAndSendFromManyThreads) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        use_two_plugins();
        auto host = plugin_detection::p_get();
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                qel_plugin_handler handler;
                auto* find = handler.get_find_interface();
                auto* send = handler.get_send_interface();
                creator app;
                send_interface::send_settings_type settings{nullptr, &app};
                for (int i = 0; i < 50; ++i) {
                    send_interface::send_inst_interface* instance = nullptr;
                    if (!send->create(&instance, &settings)) {
                        ++failures;
                        continue;
                    }
                    counting_completion done;
                    instance->send_other("x", &done);
                    // No wait comes before this check: send_other must have completed exactly once
                    // by the time it returns.
                    if (done.calls != 1) ++failures;
                    send->destroy(instance);
                    uint32_t count = 0;
                    if (find->get_sources(&count)) find->release_sources();
                }
            });
        }
        for (auto& t : threads) t.join();
        QEL_CHILD_CHECK(failures == 0);
        return {};
    }));
}

TEST(PluginHostConcurrency, FirstSharesFromManyThreadsMeetInOneHost) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        use_two_plugins();
        std::vector<std::shared_ptr<plugin_detection>> hosts(8);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (size_t t = 0; t < hosts.size(); ++t) {
            // t is captured by value since the loop goes on changing it. Each thread writes only
            // its own slot of a vector sized in advance, so the writes need no lock.
            threads.emplace_back([&, t] {
                // Each thread counts itself and then waits until all eight have started, so that
                // the first p_get calls overlap. The wait ends only if there are as many threads
                // as slots.
                ++ready;
                while (ready.load() < static_cast<int>(hosts.size())) std::this_thread::yield();
                hosts[t] = plugin_detection::p_get();
            });
        }
        for (auto& t : threads) t.join();
        for (const auto& h : hosts) QEL_CHILD_CHECK(h && h == hosts.front());
        return {};
    }));
}
