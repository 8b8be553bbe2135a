// Transports retired while their threads are on their way into the receiver: a multicast
// transport's destructor joins the thread that feeds it, and that thread may be asking the
// receiver for a key frame, which takes the redirect lock shared. Whoever destroys the
// transport must hold no lock that a writer of the redirect lock may wait for.
//
// And a stream that comes by UDP unicast losing most of its pictures: the receiver asks for it
// again without UDP unicast, on that connection only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/udp/udp_wire.h"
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
                                                      const asio::ip::address&,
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

// The value of `name`="..." in an element's text; empty when it has none.
std::string attribute_of(const std::string& text, const std::string& name) {
    const std::string key = " " + name + "=\"";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return {};
    const std::size_t begin = at + key.size();
    return text.substr(begin, text.find('"', begin) - begin);
}

// Reads the receiver's texts on a thread of its own and keeps its stream requests.
class request_reader {
  public:
    explicit request_reader(test::raw_receiver& peer)
        : thread_([this, &peer] {
              while (!stop_.load()) {
                  auto m = peer.read_message(50);
                  if (!m) continue;
                  std::string text = test::text_of(*m->message);
                  if (!text.starts_with("<qel_enabled_streams ")) continue;
                  std::lock_guard lock(mutex_);
                  requests_.push_back(std::move(text));
              }
          }) {}
    ~request_reader() {
        stop_.store(true);
        thread_.join();
    }
    // The last request that passes `wanted`; empty when none did.
    std::string last(const std::function<bool(const std::string&)>& wanted) {
        std::lock_guard lock(mutex_);
        for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
            if (wanted(*it)) return *it;
        return {};
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool asks_unicast_video(const std::string& request) { return !attribute_of(request, "video_unicast_port_v2").empty(); }

// A sender that sends its video by UDP unicast to the port and stream id the receiver asked for,
// where one datagram of every picture goes missing on the way (the sender of this library sends no
// parity): nothing arrives whole, while the stream's datagrams keep coming. Within seconds the
// receiver asks a second connection for its streams without UDP unicast (the first keeps its
// request until the second brings the pictures), and its connections offer UDP unicast again once
// the verdict ran out, not before.
TEST(RecvStreamRequests, UdpUnicastVideoThatLosesItsPicturesIsAskedForAgainWithoutIt) {
    scripted_sender sender;
    auto context = make_recv_context(
        R"("qel.unicast.recv.loopback": true, "qel.rudp.recv.enable": false, "qel.tcp.recv.enable": false)");
    receiver r(settings_for(sender.address()), "", *context, {});
    auto peer = sender.accept_and_greet(20000);
    ASSERT_TRUE(peer);
    auto requests = std::make_unique<request_reader>(*peer);
    ASSERT_TRUE(eventually([&] { return !requests->last(asks_unicast_video).empty(); }, std::chrono::seconds(20)));
    const std::string first = requests->last(asks_unicast_video);
    const int port = std::stoi(attribute_of(first, "video_unicast_port_v2"));
    const auto stream_id = static_cast<std::uint32_t>(std::stoul(attribute_of(first, "video_unicast_id_v2")));

    const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(out, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    std::uint16_t sequence = 0;
    const test::udp::bytes picture = test::udp::pattern(1500, 7);
    // Pictures of one group, one every 5 ms, until the receiver makes a second connection
    // (seconds), or a wide bound that only a receiver that never does reaches.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::unique_ptr<qel::test::raw_receiver> second;
    while (!second && std::chrono::steady_clock::now() < bound) {
        const auto groups = test::udp::encode(picture, sequence, stream_id);
        for (int p = 0; p < 15; ++p) {
            if (p == 7) continue;
            const auto& d = groups[0].datagrams[p];
            (void)::sendto(out, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        second = sender.accept_and_greet(5);
    }
    ::close(out);
    ASSERT_TRUE(second) << "the receiver kept to UDP unicast; first request: " << first;
    std::string without;
    {
        request_reader second_requests(*second);
        const auto wants_video = [](const std::string& text) { return attribute_of(text, "video") == "true"; };
        ASSERT_TRUE(eventually([&] { return !second_requests.last(wants_video).empty(); }, std::chrono::seconds(20)));
        without = second_requests.last(wants_video);
    }
    EXPECT_TRUE(attribute_of(without, "video_unicast_port_v2").empty()) << without;
    EXPECT_TRUE(attribute_of(without, "audio_unicast_port_v2").empty()) << without;
    // The first connection kept its request meanwhile: nothing there asked again.
    EXPECT_EQ(requests->last([](const std::string& text) { return !asks_unicast_video(text); }), "")
        << "the first connection's request changed";

    const auto given_up = std::chrono::steady_clock::now();

    // The verdict is the sender's: a connection made while it holds does not offer UDP unicast...
    requests.reset();
    peer->close();
    second->close();
    auto next = sender.accept_and_greet(20000);
    ASSERT_TRUE(next);
    {
        request_reader next_requests(*next);
        const auto wants_video = [](const std::string& text) { return attribute_of(text, "video") == "true"; };
        ASSERT_TRUE(eventually([&] { return !next_requests.last(wants_video).empty(); }, std::chrono::seconds(20)));
        EXPECT_TRUE(next_requests.last(asks_unicast_video).empty()) << next_requests.last(wants_video);
    }
    // ...and one made once it ran out does (it runs out at a random moment of its last third).
    std::this_thread::sleep_until(given_up + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                                 static_cast<double>(transport_verdicts::first_wait_ns) *
                                                 (1 + transport_verdicts::longest_spread))));
    next->close();
    auto third = sender.accept_and_greet(20000);
    ASSERT_TRUE(third);
    request_reader third_requests(*third);
    EXPECT_TRUE(eventually([&] { return !third_requests.last(asks_unicast_video).empty(); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace qel::reference::recv
