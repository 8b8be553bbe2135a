// Transports retired while their threads are on their way into the receiver: a multicast
// transport's destructor joins the thread that feeds it, and that thread may be asking the
// receiver for a key frame, which takes the redirect lock shared. Whoever destroys the
// transport must hold no lock that a writer of the redirect lock may wait for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "recv/native/receiver.h"
#include "recv/multicast_only_transports.h"
#include "recv/scripted_sender.h"

namespace qel::reference::recv {
namespace {

using test::eventually;
using test::make_recv_context;
using test::scripted_sender;
using test::settings_for;

// Multicast transports whose feeding thread asks the receiver for key frames, over and over, as
// a decode thread does after a loss on a long-GOP stream; destroying one joins that thread.
class key_frame_asking_transports final : public qel::test::multicast_only_transports {
  public:
    std::unique_ptr<transport_receiver> udp_multicast(const asio::ip::address&, std::uint16_t, std::uint32_t,
                                                      QEL_multicast::buffer_destination_t*) override {
        ++made;
        receiver* r = owner.load();
        return std::make_unique<qel::test::looping_transport>([r] {
            if (r != nullptr) r->send_metadata("<qel_video_key_frame/>");
            std::this_thread::yield();
        });
    }
};

multicast_stream_info group_offer(int n) { return qel::test::group_offer("239.255.77.", 5970, 1000, n); }

// Runs `rounds` on a thread of its own, which counts each step it makes in `steps`. A step takes
// milliseconds; a crowded machine slows the steps (a whole run has taken over two minutes at load
// 30) but never stops them: only a deadlock leaves `limit` without one. A deadlocked process
// cannot be torn down: it says so and ends.
void run_or_report_deadlock(const char* what, const std::function<void(std::atomic<int>&)>& rounds,
                            std::chrono::seconds limit) {
    std::atomic<int> steps{0};
    std::packaged_task<void()> task([&] { rounds(steps); });
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    for (int seen = steps.load(); done.wait_for(limit) != std::future_status::ready;) {
        const int now = steps.load();
        if (now == seen) {
            std::fprintf(stderr, "%s: no step for %lld s, the receiver's threads wait on each other (deadlock)\n",
                         what, static_cast<long long>(limit.count()));
            std::fflush(nullptr);
            std::_Exit(1);
        }
        seen = now;
    }
    runner.join();
    done.get();
}

// The application changes its stream choices while the sender announces other groups (the
// groups left are destroyed), or while the connection ends and is made again (every group left).
TEST(RecvStreamRequestsConcurrency, RetiredMulticastTransportsAreDestroyedWithNoLockHeld) {
#if defined(__SANITIZE_THREAD__)
    constexpr int offers = 150, connections = 25;
#else
    constexpr int offers = 400, connections = 60;
#endif
    for (const bool by_connection_end : {false, true}) {
        SCOPED_TRACE(by_connection_end ? "the connection ends" : "the sender announces other groups");
        key_frame_asking_transports transports;
        scripted_sender sender;
        auto context = make_recv_context();
        context->transports = &transports;
        receiver r(settings_for(sender.address()), "", *context, {});
        transports.owner.store(&r);

        std::atomic<bool> stop{false};
        std::thread chooser([&] {
            for (int n = 0; !stop.load(); ++n) r.set_enabled_streams({n % 2 == 0, true, true});
        });
        run_or_report_deadlock(
            by_connection_end ? "connection end" : "new offer",
            [&](std::atomic<int>& steps) {
                int joined = 0;
                for (int c = 0; c < (by_connection_end ? connections : 1); ++c) {
                    auto peer = sender.accept_and_greet(20000);
                    ASSERT_TRUE(peer) << "connection " << c;
                    ASSERT_TRUE(eventually([&] { return r.is_connected(); }, std::chrono::seconds(20)));
                    ++steps;
                    std::atomic<bool> reading{true};
                    // The receiver's texts are read, so that its sends never stall.
                    std::thread reader([&] {
                        while (reading.load()) (void)peer->read_message(20);
                    });
                    r.allow_multicast(true);
                    for (int n = 0; n < (by_connection_end ? 3 : offers); ++n) {
                        const multicast_stream_info offer = group_offer(n);
                        r.update_multicast(offer, offer, group_offer(n + 1));
                        ++steps;
                    }
                    joined = transports.made.load();
                    reading.store(false);
                    reader.join();
                    peer->close();
                    if (by_connection_end) {
                        ASSERT_TRUE(eventually([&] { return !r.is_connected(); }, std::chrono::seconds(20)));
                        ++steps;
                    }
                }
                EXPECT_GT(joined, 0);
            },
            std::chrono::seconds(60));
        stop.store(true);
        chooser.join();
    }
}

}  // namespace
}  // namespace qel::reference::recv
