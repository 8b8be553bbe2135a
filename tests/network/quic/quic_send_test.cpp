#include "network/quic/quic_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "network/quic/engine/loopback_relay.h"
#include "network/quic/quic_receive.h"
#include "network/quic/quic_test_support.h"
#include "network/quic/router.h"
#include "support/recording_sink.h"

namespace {

using namespace std::chrono_literals;
using qel::test::eventually;
using QEL_quic::receive_type;
using QEL_quic::send_type;
using qel::test::sender_config;
using message_pointer = send_type::packetize_type::message_pointer;

// A receiver's sink that takes every message and keeps nothing but how many ended.
struct discarding_sink final : QEL_quic::buffer_destination_type {
    bool begin(std::size_t) override { return true; }
    std::size_t data(const void*, std::size_t n) override { return n; }
    void end(bool) override { ++ended; }
    std::atomic<int> ended{0};
};

// Packetizes one message of the given bytes as two pieces.
message_pointer packetize(const uint8_t* bytes, std::size_t n) {
    send_type::packetize_type packetizer;
    packetizer([&](std::size_t m, std::size_t piece) -> std::pair<const void*, std::size_t> {
        if (m > 0 || piece > 1) return {nullptr, 0};
        const std::size_t half = n / 2;
        // Piece 0 is never null, even for an empty message.
        if (piece == 0) return {bytes, half};
        return {bytes + half, n - half};
    });
    return packetizer.empty() ? nullptr : packetizer[0];
}

TEST(QuicPacketize, RecordsPointAtThePiecesWithTheirTotal) {
    static const char a[] = "abcdef", b[] = "xyz";
    send_type::packetize_type packetizer;
    packetizer([&](std::size_t m, std::size_t piece) -> std::pair<const void*, std::size_t> {
        if (m == 0 && piece == 0) return {a, 6};
        if (m == 0 && piece == 1) return {b, 3};
        if (m == 1 && piece < 9) return {a, 1};  // nine pieces: more than a record holds
        return {nullptr, 0};
    });
    ASSERT_EQ(packetizer.size(), 2u);
    const auto& first = *packetizer[0];
    EXPECT_EQ(first.count, 3u);
    EXPECT_EQ(first.total, 9u);
    EXPECT_EQ(first.buffers[0], &first.total);
    EXPECT_EQ(first.lengths[0], 4u);
    EXPECT_EQ(first.buffers[1], a);
    EXPECT_EQ(first.buffers[2], b);
    EXPECT_EQ(packetizer[1]->count, 0u);

    packetizer([](std::size_t, std::size_t) -> std::pair<const void*, std::size_t> { return {nullptr, 0}; });
    EXPECT_TRUE(packetizer.empty());
}

// Sizes mostly small, a few up to 8 MiB; contents are slices of one shared random block.
struct traffic {
    static constexpr std::size_t block_size = 9u << 20;
    std::vector<uint8_t> block;
    std::vector<std::size_t> sizes, offsets;

    traffic(std::size_t count, uint32_t seed) : block(block_size) {
        std::mt19937 random(seed);
        for (auto& b : block) b = static_cast<uint8_t>(random());
        for (std::size_t i = 0; i < count; ++i) {
            const uint32_t r = random() % 1000;
            std::size_t size;
            if (r < 4)
                size = (1u << 20) + random() % ((7u << 20) + 1);
            else if (r < 60)
                size = 4096 + random() % (256u << 10);
            else
                size = random() % 4097;
            sizes.push_back(size);
            offsets.push_back(random() % (block_size - size + 1));
        }
    }
};

// Checks every message against the traffic as it arrives, in order.
class checking_sink final : public QEL_quic::buffer_destination_type {
  public:
    explicit checking_sink(const traffic& t) : t_(t) {}
    bool begin(std::size_t total) override {
        if (open_ || index_ >= t_.sizes.size() || total != t_.sizes[index_]) ++faults;
        open_ = true;
        got_ = 0;
        return true;
    }
    std::size_t data(const void* bytes, std::size_t n) override {
        if (!open_ || index_ >= t_.sizes.size() || got_ + n > t_.sizes[index_] ||
            std::memcmp(bytes, t_.block.data() + t_.offsets[index_] + got_, n) != 0)
            ++faults;
        got_ += n;
        return n;
    }
    void end(bool complete) override {
        if (!complete || !open_) ++faults;
        open_ = false;
        ++index_;
        completed.store(index_);
    }
    std::atomic<std::size_t> completed{0};
    std::atomic<int> faults{0};

  private:
    const traffic& t_;
    bool open_ = false;
    std::size_t index_ = 0;
    std::size_t got_ = 0;
};

// Keeps at most `window` messages unacknowledged, the way a paced sender would.
struct window_gate {
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    bool wait_below(int window) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return in_flight < window; });
    }
    void add() {
        std::lock_guard lock(mutex);
        ++in_flight;
    }
    void done() {
        std::lock_guard lock(mutex);
        --in_flight;
        changed.notify_all();
    }
};

TEST(QuicTransportNetns, TwoProcessesExchangeTenThousandMessagesInOrder) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        std::string failure;
        constexpr std::size_t count = 10000;
        constexpr uint32_t id = 0x5eed1234;
        const traffic t(count, 77);
        qel::test::channel to_sender, to_receiver;
        struct verdict {
            uint64_t completed;
            int32_t faults;
        };
        {
            qel::test::child_process receiver([&] {
                checking_sink sink(t);
                receive_type::config_type config;
                config.key = make_quic_stream_key(id);
                receive_type transport(config, &sink);
                to_sender.put(transport.failed() ? uint16_t{0} : transport.port());
                eventually([&] { return sink.completed.load() == count; }, 60s);
                to_sender.put(verdict{sink.completed.load(), sink.faults.load()});
                char end = 0;
                to_receiver.get(end, 30s);
                return 0;
            });
            uint16_t port = 0;
            if (!to_sender.get(port, 30s) || port == 0) failure = "the receiver failed";
            std::vector<std::atomic<int>> completions(count);
            std::atomic<int> failures{0};
            if (failure.empty()) {
                window_gate gate;  // outlives the sender, whose completions use it
                send_type sender(sender_config(port, id));
                if (sender.failed()) failure = "the sender failed";
                for (std::size_t i = 0; failure.empty() && i < count; ++i) {
                    if (!gate.wait_below(send_type::max_in_flight)) failure = "no completion for 20 s";
                    auto message = packetize(t.block.data() + t.offsets[i], t.sizes[i]);
                    gate.add();
                    sender(message, {0, 0}, [&, i](bool ok) {
                        ++completions[i];
                        if (!ok) ++failures;
                        gate.done();
                    });
                }
                verdict v{};
                if (failure.empty() && !to_sender.get(v, 60s)) failure = "the receiver reported nothing";
                if (failure.empty() && (v.completed != count || v.faults != 0))
                    failure =
                        "received " + std::to_string(v.completed) + " with " + std::to_string(v.faults) + " faults";
                if (failure.empty() && !gate.wait_below(1)) failure = "completions missing";
            }
            for (std::size_t i = 0; failure.empty() && i < count; ++i)
                if (completions[i] != 1)
                    failure =
                        "message " + std::to_string(i) + " completed " + std::to_string(completions[i]) + " times";
            if (failure.empty() && failures != 0) failure = std::to_string(failures.load()) + " completions with false";
            to_receiver.put(char{1});
            if (receiver.wait(20s) != 0 && failure.empty()) failure = "the receiver did not end cleanly";
        }
        return failure;
    }));
}

TEST(QuicTransportNetns, StreamsWithAWrongOrMissingKeyAreRefused) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        std::string failure;
        QEL_quic::details::receiver_impl_type::set_key_timeout(300ms);
        {
            qel::test::recording_sink sink;
            receive_type::config_type config;
            config.key = make_quic_stream_key(1);
            receive_type receiver(config, &sink);
            if (receiver.failed()) return "the receiver failed";
            auto router = QEL_quic::details::receiver_impl_type::get();
            static const uint8_t payload[100] = {7};
            {
                // Nobody registered this key: the stream is shut down and nothing is delivered.
                send_type wrong(sender_config(receiver.port(), 2));
                if (wrong.failed()) return "the sender with the wrong key failed";
                std::promise<bool> done;
                wrong(packetize(payload, sizeof payload), {0, 0}, [&](bool ok) { done.set_value(ok); });
                done.get_future().wait_for(5s);
                if (!eventually([&] { return router->pending_count() == 0; }))
                    return "the refused stream stays pending";
                if (!eventually([&] { return wrong.failed(); })) return "the refused sender never learns it";
            }
            {
                // A stream that never completes its key is closed after the bound.
                auto device = QEL_quic::details::device();
                zub_quic::connection_config_type connection;
                zub_quic::address_from_string(connection.remote_address(), "127.0.0.1");
                zub_quic::address_set_port(connection.remote_address(), receiver.port());
                zub_quic::address_from_string(connection.local_address(), "0.0.0.0");
                connection.set_encrypted(0);
                zub_quic::stream_type raw;
                device->manager.get_connection(raw, connection);
                std::promise<void> closed;
                if (!raw.open([&] { closed.set_value(); }, [](const unsigned char*, unsigned n) { return n; }))
                    return "the raw stream did not open";
                const uint8_t* part = config.key.data();
                const void* buffers[1] = {part};
                const uint32_t lengths[1] = {5};
                raw.send(1, buffers, lengths, [](bool) {});
                if (closed.get_future().wait_for(10s) != std::future_status::ready)
                    return "the router never closed a stream without its key";
                if (router->pending_count() != 0) return "the stream stays pending";
            }
            if (sink.begins != 0) return "a refused stream delivered a message";
            {
                // The right key still finds its receiver, which took no stream so far.
                send_type right(sender_config(receiver.port(), 1));
                std::promise<bool> done;
                right(packetize(payload, sizeof payload), {0, 0}, [&](bool ok) { done.set_value(ok); });
                auto f = done.get_future();
                if (f.wait_for(20s) != std::future_status::ready || !f.get()) return "the right key's message failed";
                if (!eventually([&] {
                        std::lock_guard lock(sink.mutex);
                        return sink.messages.size() == 1 && sink.messages[0].complete;
                    }))
                    return "the right key's message did not arrive";
            }
        }
        return failure;
    }));
}

// Whether the receiver of `sink` got exactly one complete message of `size` bytes (in time).
bool got_one_message(qel::test::recording_sink& sink, std::size_t size) {
    return eventually(
        [&] {
            std::lock_guard lock(sink.mutex);
            return sink.messages.size() == 1 && sink.messages[0].complete && sink.messages[0].bytes.size() == size;
        },
        20s);
}

// A receiver that replaces its transport for the same stream (it turns the stream off and on, or
// takes it by another transport for a while) makes the new one before the old one is gone: the
// sender's next stream for that key reaches the new one, whether the old one had taken a stream
// or not.
TEST(QuicTransportNetns, TheReceiverThatReplacesAnotherOfItsKeyGetsTheStream) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        static const uint8_t payload[100] = {3};
        for (const bool old_took_a_stream : {false, true}) {
            const std::string which = old_took_a_stream ? "after a stream: " : "before any stream: ";
            const uint32_t id = old_took_a_stream ? 32 : 31;
            receive_type::config_type config;
            config.key = make_quic_stream_key(id);
            qel::test::recording_sink old_sink, new_sink;
            auto old_receiver = std::make_unique<receive_type>(config, &old_sink);
            if (old_receiver->failed()) return which + "the old receiver failed";
            std::unique_ptr<send_type> first;
            if (old_took_a_stream) {
                first = std::make_unique<send_type>(sender_config(old_receiver->port(), id));
                (*first)(packetize(payload, sizeof payload), {0, 0}, [](bool) {});
                if (!got_one_message(old_sink, sizeof payload)) return which + "the old receiver got nothing";
            }
            receive_type receiver(config, &new_sink);
            if (receiver.failed()) return which + "the new receiver failed";
            old_receiver.reset();
            first.reset();
            send_type sender(sender_config(receiver.port(), id));
            if (sender.failed()) return which + "the sender failed";
            sender(packetize(payload, sizeof payload), {0, 0}, [](bool) {});
            if (!got_one_message(new_sink, sizeof payload)) return which + "the new receiver got nothing";
            if (!old_took_a_stream && old_sink.begin_count() != 0) return which + "the old receiver got the stream";
        }
        return {};
    }));
}

TEST(QuicTransportNetns, KillingTheReceiverFailsTheSenderCleanly) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        std::string failure;
        constexpr uint32_t id = 99;
        qel::test::channel to_sender;
        std::vector<uint8_t> block(1u << 20, 0x5A);
        {
            qel::test::child_process receiver([&] {
                discarding_sink sink;
                receive_type::config_type config;
                config.key = make_quic_stream_key(id);
                receive_type transport(config, &sink);
                to_sender.put(transport.failed() ? uint16_t{0} : transport.port());
                eventually([&] { return sink.ended.load() >= 10; }, 20s);
                to_sender.put(char{1});
                ::pause();  // until killed
                return 0;
            });
            uint16_t port = 0;
            if (!to_sender.get(port, 30s) || port == 0) failure = "the receiver failed";
            std::atomic<int> calls{0}, falses{0}, trues{0};
            std::atomic<bool> killed{false};
            if (failure.empty()) {
                window_gate gate;  // outlives the sender, whose completions use it
                send_type sender(sender_config(port, id));
                if (sender.failed()) failure = "the sender failed";
                std::thread killer([&] {
                    char ready = 0;
                    if (to_sender.get(ready, 20s)) {
                        receiver.kill_now();
                        killed = true;
                    }
                });
                const auto deadline = std::chrono::steady_clock::now() + 30s;
                bool refused = false;
                while (failure.empty() && !refused) {
                    if (std::chrono::steady_clock::now() > deadline) failure = "the sender never failed";
                    if (!gate.wait_below(send_type::max_in_flight)) failure = "a completion never came";
                    auto message = packetize(block.data(), block.size());
                    gate.add();
                    refused = !sender(message, {0, 0}, [&](bool ok) {
                        ++calls;
                        ++(ok ? trues : falses);
                        gate.done();
                    });
                }
                killer.join();
                if (failure.empty() && !killed) failure = "the receiver was never killed";
                if (failure.empty() && !gate.wait_below(1)) failure = "completions missing after the failure";
                if (failure.empty() && !sender.failed()) failure = "the sender does not report its failure";
                if (failure.empty() && falses == 0) failure = "no completion reported the failure";
                // A failed sender completes at once with false.
                bool verdict = true;
                if (failure.empty() &&
                    (sender(packetize(block.data(), 10), {0, 0}, [&](bool ok) { verdict = ok; }) || verdict))
                    failure = "a failed sender accepted a message";
            }
        }
        return failure;
    }));
}

// A receiver that stops reading acknowledges nothing more. Messages that find no room among the
// twenty unacknowledged ones are dropped (their completion succeeds), and once the receiver has
// acknowledged nothing for the stall limit (six round trips, at least one and a half seconds) it
// counts as stalled: what has not gone out to it goes stale. The sender gives it up only once it
// has acknowledged nothing for give_up_after (ten seconds), as long as a receiver itself waits
// for a silent sender: the sender fails then, within about that on a quiet machine, tells that it
// gave its receiver up for silence, and its messages complete with false.
TEST(QuicTransportNetns, AReceiverThatStopsReadingFailsTheSenderOnceSilentForTheLimit) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        std::string failure;
        constexpr uint32_t id = 21;
        qel::test::channel to_sender;
        qel::test::child_process receiver([&] {
            qel::test::recording_sink sink;
            receive_type::config_type config;
            config.key = make_quic_stream_key(id);
            receive_type transport(config, &sink);
            to_sender.put(transport.failed() ? uint16_t{0} : transport.port());
            ::pause();  // until killed
            return 0;
        });
        uint16_t port = 0;
        if (!to_sender.get(port, 30s) || port == 0) return "the receiver failed";
        std::atomic<int> calls{0}, trues{0}, falses{0};
        int offered = 0;
        {
            send_type sender(sender_config(port, id));
            // Whatever happens, the receiver is gone before the sender closes its stream.
            const qel::test::kill_at_scope_end guard{receiver};
            if (sender.failed()) return "the sender failed";
            ::kill(receiver.pid, SIGSTOP);
            int status = 0;
            if (::waitpid(receiver.pid, &status, WUNTRACED) != receiver.pid || !WIFSTOPPED(status))
                return "the receiver did not stop";
            static const uint8_t payload[100] = {};
            // A frame every 16 ms, as a 60 frames/s stream, until the sender refuses one.
            const auto stopped = std::chrono::steady_clock::now();
            auto failed_after = std::chrono::steady_clock::duration::zero();
            auto stalled_after = std::chrono::steady_clock::duration::zero();
            for (bool accepted = true;
                 accepted && std::chrono::steady_clock::now() - stopped < send_type::give_up_after + 10s; ++offered) {
                const auto next = std::chrono::steady_clock::now() + 16ms;
                accepted = sender(packetize(payload, sizeof payload), {0, 0}, [&](bool ok) {
                    ++calls;
                    ++(ok ? trues : falses);
                });
                if (!accepted) failed_after = std::chrono::steady_clock::now() - stopped;
                if (sender.receiver_stalled() && stalled_after == stalled_after.zero())
                    stalled_after = std::chrono::steady_clock::now() - stopped;
                std::this_thread::sleep_until(next);
            }
            const auto ms = [](std::chrono::steady_clock::duration d) {
                return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
            };
            if (!sender.failed()) return "the sender never failed while the receiver was stopped";
            if (stalled_after == stalled_after.zero()) failure = "the receiver never counted as stalled";
            if (failure.empty() && stalled_after < send_type::stall_floor)
                failure = "the receiver counted as stalled after " + ms(stalled_after);
            if (failure.empty() && failed_after < send_type::give_up_after)
                failure = "the sender failed after " + ms(failed_after) + ", before the receiver could be given up";
            // Soon after the limit on a quiet machine; the bound leaves a crowded machine room, and
            // still fails a sender that waits for the receiver for good.
            if (failure.empty() && failed_after > send_type::give_up_after + 5s)
                failure = "the sender failed only after " + ms(failed_after);
            if (failure.empty() && !sender.receiver_silent()) failure = "the sender does not say it gave up for silence";
            const int dropped = static_cast<int>(sender.dropped());
            if (failure.empty() && dropped < 1) failure = std::to_string(offered) + " messages offered, none dropped";
            // The dropped ones completed with true (those taken back once stale a little later);
            // the refused one with false.
            if (failure.empty() && !eventually([&] { return trues.load() == dropped; }, 5s))
                failure =
                    std::to_string(trues.load()) + " completions with true for " + std::to_string(dropped) + " dropped";
            if (failure.empty() && falses != 1)
                failure = std::to_string(falses.load()) + " completions with false before the receiver went";
            // What it held fails with the stream.
            receiver.kill_now();
        }
        if (failure.empty() && calls != offered) failure = std::to_string(calls.load()) + " completions";
        if (failure.empty() && falses != offered - static_cast<int>(trues.load()))
            failure = std::to_string(falses.load()) + " completions with false of " + std::to_string(offered);
        if (failure.empty() && falses > send_type::max_in_flight + 1)
            failure = "the sender held " + std::to_string(falses.load() - 1) + " messages";
        return failure;
    }));
}

// A receiver stopped for half a second or a second (a busy machine, a debugger) answers again
// before the sender's limit: the sender keeps its stream, and the frames sent after the receiver
// went on arrive. Those that found no room meanwhile were dropped.
TEST(QuicTransportNetns, AReceiverStoppedForASecondKeepsItsStream) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        constexpr uint32_t id = 22;
        qel::test::channel to_sender;
        qel::test::child_process receiver([&] {
            discarding_sink sink;
            receive_type::config_type config;
            config.key = make_quic_stream_key(id);
            receive_type transport(config, &sink);
            to_sender.put(transport.failed() ? uint16_t{0} : transport.port());
            ::pause();  // until killed
            return 0;
        });
        uint16_t port = 0;
        if (!to_sender.get(port, 30s) || port == 0) return "the receiver failed";
        const qel::test::kill_at_scope_end guard{receiver};
        static const std::vector<uint8_t> payload(64 * 1024, 7);
        std::atomic<int> falses{0};
        send_type sender(sender_config(port, id));
        if (sender.failed()) return "the sender failed";
        // A frame every 16 ms, as a 60 frames/s stream, for `how_long`.
        const auto send_for = [&](std::chrono::milliseconds how_long) {
            const auto end = std::chrono::steady_clock::now() + how_long;
            while (std::chrono::steady_clock::now() < end) {
                const auto next = std::chrono::steady_clock::now() + 16ms;
                sender(packetize(payload.data(), payload.size()), {0, 0}, [&](bool ok) { falses += !ok; });
                std::this_thread::sleep_until(next);
            }
        };
        send_for(500ms);
        for (const auto pause : {500ms, 1000ms}) {
            const std::string which = "stopped " + std::to_string(pause.count()) + " ms: ";
            ::kill(receiver.pid, SIGSTOP);
            int status = 0;
            if (::waitpid(receiver.pid, &status, WUNTRACED) != receiver.pid || !WIFSTOPPED(status))
                return which + "the receiver did not stop";
            send_for(pause);
            ::kill(receiver.pid, SIGCONT);
            if (::waitpid(receiver.pid, &status, WCONTINUED) != receiver.pid || !WIFCONTINUED(status))
                return which + "the receiver did not go on";
            // A frame that finds room once it went on is acknowledged.
            send_for(500ms);
            bool acknowledged = false;
            for (int tries = 0; tries < 1000 && !acknowledged && !sender.failed(); ++tries) {
                const uint64_t dropped = sender.dropped();
                auto done = std::make_shared<std::promise<bool>>();
                auto f = done->get_future();
                sender(packetize(payload.data(), payload.size()), {0, 0}, [done](bool ok) { done->set_value(ok); });
                if (f.wait_for(20s) != std::future_status::ready) return which + "a frame was never completed";
                acknowledged = f.get() && sender.dropped() == dropped;
                if (!acknowledged) std::this_thread::sleep_for(16ms);
            }
            if (!acknowledged || sender.failed())
                return which + "the sender gave its receiver up (" + std::to_string(falses.load()) +
                       " completions with false)";
        }
        if (falses != 0) return std::to_string(falses.load()) + " completions with false";
        if (sender.dropped() == 0) return "nothing was dropped while the receiver was stopped";
        return {};
    }));
}

// A sender's end does not wait on a receiver that no longer answers (stopped here, as one whose
// answers are all lost): each stream's end is given a short drain, well under a second, and is
// reset after it, and the messages it still held complete with false. The video and audio streams
// of one receiver share a connection and end one after the other, as a sender's connection ends
// them; had each waited for acknowledgements, the two would have taken seconds.
TEST(QuicTransportNetns, SendersEndPromptlyWhenTheirReceiverNoLongerAnswers) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        constexpr uint32_t video_id = 31, audio_id = 32;
        qel::test::channel to_sender;
        qel::test::child_process receiver([&] {
            discarding_sink video_sink, audio_sink;
            receive_type::config_type config;
            config.key = make_quic_stream_key(video_id);
            receive_type video(config, &video_sink);
            config.key = make_quic_stream_key(audio_id);
            receive_type audio(config, &audio_sink);
            to_sender.put(video.failed() || audio.failed() ? uint16_t{0} : video.port());
            ::pause();  // until killed
            return 0;
        });
        uint16_t port = 0;
        if (!to_sender.get(port, 30s) || port == 0) return "the receiver failed";
        const qel::test::kill_at_scope_end guard{receiver};
        static const std::vector<uint8_t> payload(16 * 1024, 3);
        constexpr int held = 5;
        std::atomic<int> trues{0}, falses{0};
        std::chrono::steady_clock::duration ending{};
        {
            std::unique_ptr<send_type> senders[] = {std::make_unique<send_type>(sender_config(port, video_id)),
                                                    std::make_unique<send_type>(sender_config(port, audio_id))};
            const auto send_one = [&](send_type& sender) {
                sender(packetize(payload.data(), payload.size()), {0, 0}, [&](bool ok) { ++(ok ? trues : falses); });
            };
            for (auto& sender : senders) {
                if (sender->failed()) return "a sender failed";
                send_one(*sender);
            }
            // The path works: the receiver acknowledged a message on each stream.
            if (!eventually([&] { return trues.load() == 2; })) return "the receiver took nothing";
            ::kill(receiver.pid, SIGSTOP);
            int status = 0;
            if (::waitpid(receiver.pid, &status, WUNTRACED) != receiver.pid || !WIFSTOPPED(status))
                return "the receiver did not stop";
            for (auto& sender : senders)
                for (int i = 0; i < held; ++i) send_one(*sender);
            const auto start = std::chrono::steady_clock::now();
            for (auto& sender : senders) sender.reset();
            ending = std::chrono::steady_clock::now() - start;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ending).count();
        // Each end takes at most close_drain_ceiling and the reset: the bound leaves a crowded
        // machine room, and still fails a sender that waits for acknowledgements (5 s a stream).
        if (ending > 2500ms) return "the senders took " + std::to_string(ms) + " ms to end";
        if (trues != 2 || falses != 2 * held)
            return std::to_string(trues.load()) + " completions with true and " + std::to_string(falses.load()) +
                   " with false";
        return {};
    }));
}

// A long path with a little loss between a sender and the process's own server: every datagram of
// the sender waits `delay` in the relay (its acknowledgements come straight back, so the round trip
// is `delay`), and one in `per_million` / 10^6 is lost.
class long_lossy_path {
  public:
    long_lossy_path(uint16_t server_port, std::chrono::milliseconds delay, uint32_t per_million, uint32_t seed)
        : delay_(delay),
          per_million_(per_million),
          random_(seed),
          relay_(server_port, [this](const uint8_t* data, std::size_t size,
                                     const qel::test::quic::loopback_relay::forward_fn& forward) {
              std::lock_guard lock(mutex_);
              if (!forward_) forward_ = forward;
              last_lost = random_() % 1000000 < per_million_;
              if (last_lost) {
                  ++lost;
                  return;
              }
              waiting_.push_back({std::chrono::steady_clock::now() + delay_, std::vector<uint8_t>(data, data + size)});
              changed_.notify_all();
          }) {
        thread_ = std::thread([this] { run(); });
    }
    ~long_lossy_path() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            changed_.notify_all();
        }
        thread_.join();  // before the relay whose socket it sends on
    }
    uint16_t port() const { return relay_.port(); }
    std::atomic<uint64_t> lost{0};
    // Whether the sender's latest datagram was among the lost.
    std::atomic<bool> last_lost{false};

  private:
    struct held {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (waiting_.empty()) {
                changed_.wait_for(lock, 50ms);
                continue;
            }
            if (changed_.wait_until(lock, waiting_.front().due, [&] { return stop_; })) break;
            while (!waiting_.empty() && waiting_.front().due <= std::chrono::steady_clock::now()) {
                forward_(waiting_.front().bytes.data(), waiting_.front().bytes.size());
                waiting_.pop_front();
            }
        }
    }

    const std::chrono::milliseconds delay_;
    const uint32_t per_million_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::minstd_rand random_;
    std::deque<held> waiting_;  // in the order they came, so each is due after the one before
    qel::test::quic::loopback_relay::forward_fn forward_;
    bool stop_ = false;
    qel::test::quic::loopback_relay relay_;
    std::thread thread_;
};

// Counts the complete messages, each numbered in its first eight bytes (and those numbered from
// `later` on apart), and notes any that comes out of order, short or incomplete.
class numbered_sink final : public QEL_quic::buffer_destination_type {
  public:
    explicit numbered_sink(uint64_t later) : later_(later) {}
    bool begin(std::size_t total) override {
        size_ = total;
        got_ = 0;
        return true;
    }
    std::size_t data(const void* bytes, std::size_t n) override {
        const auto* p = static_cast<const uint8_t*>(bytes);
        for (std::size_t i = 0; i < n && got_ + i < 8; ++i) number_[got_ + i] = p[i];
        got_ += n;
        return n;
    }
    void end(bool complete) override {
        uint64_t number = 0;
        std::memcpy(&number, number_, 8);
        if (!complete || got_ != size_ || (received.load() > 0 && number <= last_)) ++faults;
        last_ = number;
        if (number >= later_) ++received_later;
        {
            std::lock_guard lock(numbers_mutex_);
            numbers_.push_back(number);
        }
        ++received;
    }
    // The numbers of the messages that ended, in the order they did.
    std::vector<uint64_t> numbers() {
        std::lock_guard lock(numbers_mutex_);
        return numbers_;
    }
    std::atomic<int> received{0};
    std::atomic<int> received_later{0};
    std::atomic<int> faults{0};

  private:
    const uint64_t later_;
    std::size_t size_ = 0, got_ = 0;
    uint8_t number_[8] = {};
    uint64_t last_ = 0;
    std::mutex numbers_mutex_;
    std::vector<uint64_t> numbers_;
};

// The default transport between two sites: a 1080p60-sized stream (70 KB a frame, about
// 34 Mbit/s) over 100 ms of round trip with 0.1 % and with 0.5 % of the sender's datagrams lost.
// The receiver reads, so the sender is never failed: it may drop frames it has no room for while
// the path's window opens (the first half second or so), or while a crowded machine holds up the
// path's own thread, but the stream goes on to its end, whole and in order. How many frames such
// a path carries is measured in bench/network_faults.sh (delay-loss), not here.
TEST(QuicTransportNetns, AReadingReceiverOnALongLossyPathKeepsItsStream) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        constexpr std::size_t frame_size = 70 * 1024;
        constexpr int frames = 360;  // six seconds at 60 frames/s
        // Each frame: its number, then a body all frames share.
        std::vector<uint64_t> numbers(frames);
        for (int i = 0; i < frames; ++i) numbers[i] = static_cast<uint64_t>(i);
        std::vector<uint8_t> body(frame_size - 8);
        std::minstd_rand random(11);
        for (auto& b : body) b = static_cast<uint8_t>(random());
        const auto frame = [&](int i) {
            send_type::packetize_type packetizer;
            packetizer([&](std::size_t m, std::size_t piece) -> std::pair<const void*, std::size_t> {
                if (m > 0 || piece > 1) return {nullptr, 0};
                if (piece == 0) return {&numbers[i], 8};
                return {body.data(), body.size()};
            });
            return packetizer[0];
        };
        for (const uint32_t per_million : {1000u, 5000u}) {
            const std::string which = std::to_string(per_million / 10000.0).substr(0, 3) + " % loss: ";
            const uint32_t id = 80 + per_million / 1000;
            numbered_sink sink(frames / 2);
            receive_type::config_type config;
            config.key = make_quic_stream_key(id);
            receive_type receiver(config, &sink);
            if (receiver.failed()) return which + "the receiver failed";
            long_lossy_path path(receiver.port(), 100ms, per_million, per_million);
            std::atomic<int> falses{0}, calls{0};
            int dropped = 0;
            {
                send_type sender(sender_config(path.port(), id));
                if (sender.failed()) return which + "the sender failed";
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < frames; ++i) {
                    sender(frame(i), {0, 0}, [&](bool ok) {
                        ++calls;
                        falses += !ok;
                    });
                    if (sender.failed()) return which + "the sender failed at frame " + std::to_string(i);
                    std::this_thread::sleep_until(start + std::chrono::microseconds(16667) * (i + 1));
                }
                dropped = static_cast<int>(sender.dropped());
                if (!eventually([&] { return sink.received.load() + dropped >= frames; }, 30s))
                    return which + std::to_string(sink.received.load()) + " received and " + std::to_string(dropped) +
                           " dropped of " + std::to_string(frames);
                if (sender.failed()) return which + "the sender failed after the last frame";
            }
            // The sender's close reaches the receiver across the path before the path goes. The
            // close is one datagram, sent once as the sender's connection ends: the receiver has
            // acknowledged everything by then and sends nothing that would call for it again. When
            // the path loses it (as likely as any datagram), the receiver learns of the end only at
            // its idle time-out, 30 s after its keep-alive (20 s) went unanswered.
            if (!eventually([&] { return receiver.failed(); }, 10s)) {
                if (!path.last_lost) return which + "the stream never ended";
                if (!eventually([&] { return receiver.failed(); }, 60s))
                    return which + "the sender's close was lost, and the stream did not end at the idle time-out";
            }
            if (path.lost == 0) return which + "nothing was lost on the way";
            if (sink.faults != 0) return which + std::to_string(sink.faults.load()) + " frames out of order or broken";
            if (calls != frames || falses != 0)
                return which + std::to_string(falses.load()) + " of " + std::to_string(calls.load()) +
                       " completions with false";
            // What the path cannot carry while its window opens is dropped, and a crowded machine
            // whose relay runs late drops more: the stream only has to go on. (A rate that
            // collapsed at every loss would carry about a fifth of it; the bench's delay-loss rows
            // show the share a quiet machine gets.)
            if (sink.received_later == 0)
                return which + "none of the last " + std::to_string(frames / 2) + " frames arrived (" +
                       std::to_string(sink.received.load()) + " of all " + std::to_string(frames) + ")";
        }
        return {};
    }));
}

// A sender whose receiver has stalled leaves its connection to that receiver busy with what it
// had begun to send. The next sender to the same receiver (its reconnection) gets a connection of
// its own, whose messages do not queue behind that backlog.
TEST(QuicTransportNetns, TheConnectionOfAStalledSenderTakesNoNewStream) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        constexpr uint32_t first_id = 41, second_id = 42;
        qel::test::channel to_sender;
        qel::test::child_process receiver([&] {
            qel::test::recording_sink first_sink, second_sink;
            receive_type::config_type config;
            config.key = make_quic_stream_key(first_id);
            receive_type first(config, &first_sink);
            config.key = make_quic_stream_key(second_id);
            receive_type second(config, &second_sink);
            to_sender.put(first.failed() || second.failed() ? uint16_t{0} : first.port());
            ::pause();  // until killed
            return 0;
        });
        uint16_t port = 0;
        if (!to_sender.get(port, 30s) || port == 0) return "the receiver failed";
        const qel::test::kill_at_scope_end guard{receiver};
        auto device = QEL_quic::details::device();
        static const std::vector<uint8_t> payload(64 * 1024, 9);
        send_type first(sender_config(port, first_id));
        if (first.failed()) return "the first sender failed";
        ::kill(receiver.pid, SIGSTOP);
        int status = 0;
        if (::waitpid(receiver.pid, &status, WUNTRACED) != receiver.pid || !WIFSTOPPED(status))
            return "the receiver did not stop";
        const auto stopped = std::chrono::steady_clock::now();
        while (!first.receiver_stalled() && !first.failed() && std::chrono::steady_clock::now() - stopped < 20s) {
            first(packetize(payload.data(), payload.size()), {0, 0}, [](bool) {});
            std::this_thread::sleep_for(16ms);
        }
        if (!first.receiver_stalled()) return "the first sender's receiver never counted as stalled";
        ::kill(receiver.pid, SIGCONT);
        // The first sender is still there, as when the receiver connects again at once.
        send_type second(sender_config(port, second_id));
        if (second.failed()) return "the second sender failed";
        if (device->manager.connection_count() != 2)
            return "the second sender shares the stalled one's connection (" +
                   std::to_string(device->manager.connection_count()) + " connections)";
        std::promise<bool> done;
        second(packetize(payload.data(), payload.size()), {0, 0}, [&](bool ok) { done.set_value(ok); });
        auto f = done.get_future();
        if (f.wait_for(20s) != std::future_status::ready || !f.get()) return "the second sender's message failed";
        return {};
    }));
}

// The path to a receiver falls silent for five seconds (a link down) while the sender sends a
// large frame ten times a second. The frames that had begun to go out when the path fell silent
// go on once it is back, as a reliable stream must; every frame that had not gone out by the time
// the receiver counted as stalled is dropped, and so is each later one as soon as a newer one
// comes: once the path is back the receiver gets the newest frames, not the seconds of backlog
// that twenty frames waiting for room would be. The sender neither fails nor reports a failed
// message. (Large frames keep the silent path's window to the first few after the cut.)
TEST(QuicTransportNetns, AStalledReceiverGetsTheNewestFramesNotTheBacklogOnceThePathIsBack) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        constexpr uint32_t id = 95;
        constexpr auto period = 100ms;
        std::deque<uint64_t> numbers;  // each frame's first piece; outlives the sender
        const std::vector<uint8_t> body(1 << 20, 0x5A);
        numbered_sink sink(UINT64_MAX);
        receive_type::config_type config;
        config.key = make_quic_stream_key(id);
        receive_type receiver(config, &sink);
        if (receiver.failed()) return "the receiver failed";
        qel::test::quic::loopback_relay relay(receiver.port());
        std::atomic<int> falses{0};
        uint64_t cut_at = 0, lifted_at = 0, next = 0;
        bool stalled = false;
        {
            send_type sender(sender_config(relay.port(), id));
            if (sender.failed()) return "the sender failed";
            const auto send_one = [&] {
                numbers.push_back(next++);
                send_type::packetize_type packetizer;
                packetizer([&](std::size_t m, std::size_t piece) -> std::pair<const void*, std::size_t> {
                    if (m > 0 || piece > 1) return {nullptr, 0};
                    if (piece == 0) return {&numbers.back(), 8};
                    return {body.data(), body.size()};
                });
                sender(packetizer[0], {0, 0}, [&](bool ok) { falses += !ok; });
                std::this_thread::sleep_for(period);
            };
            // The path works.
            for (const auto end = std::chrono::steady_clock::now() + 30s;
                 sink.received.load() < 5 && std::chrono::steady_clock::now() < end;)
                send_one();
            if (sink.received.load() < 5) return "no frame arrived before the silence";
            relay.silence();
            cut_at = next;
            // The outage itself is the scenario's time.
            for (const auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
                send_one();
                stalled = stalled || sender.receiver_stalled();
            }
            relay.lift_silence();
            lifted_at = next;
            const auto lifted = std::chrono::steady_clock::now();
            const auto came_after_lift = [&] {
                const std::vector<uint64_t> got = sink.numbers();
                return std::any_of(got.begin(), got.end(), [&](uint64_t n) { return n >= lifted_at; });
            };
            while (!came_after_lift() && std::chrono::steady_clock::now() - lifted < 20s) send_one();
            if (!came_after_lift()) return "no frame made after the path came back arrived within 20 s";
            if (sender.failed()) return "the sender failed";
            // Those still on their way when the sender ends may be cut short (its end waits at most
            // half a second): only the ones before count.
            if (falses != 0) return std::to_string(falses.load()) + " completions with false";
        }
        if (!stalled) return "the receiver never counted as stalled";
        if (sink.faults != 0) return std::to_string(sink.faults.load()) + " frames out of order or broken";
        // From half a second after the cut (the frames the silent path's window took) to half a
        // second before the lift, every frame was stale before it could go out.
        const uint64_t stale_from = cut_at + 5, stale_to = lifted_at - 5;
        std::string arrived;
        for (const uint64_t n : sink.numbers())
            if (n >= stale_from && n < stale_to) arrived += " " + std::to_string(n - cut_at);
        if (!arrived.empty())
            return "frames made this many tenths of a second into the silence arrived:" + arrived + " (of " +
                   std::to_string(lifted_at - cut_at) + ")";
        return {};
    }));
}

// A receiver's process dies while the sender's connection to it is quiet, and a new one takes its
// port. A sender of a new session (the new receiver's control connection) gets a connection of its
// own: put on the old connection, which the new server ends at its first packet, its first message
// would fail.
TEST(QuicTransportNetns, ANewSessionToARestartedReceiverGetsAConnectionOfItsOwn) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        constexpr uint32_t first_id = 51, second_id = 52;
        static const std::vector<uint8_t> payload(64 * 1024, 5);
        // Both receivers' processes are forked before this one has a QUIC engine (a child would
        // share its epoll set); the second starts its receiver when told.
        const auto receiver_body = [](qel::test::channel& go, qel::test::channel& ports, uint32_t id) {
            return [&go, &ports, id] {
                char start = 0;
                if (!go.get(start, 120s)) return 1;
                discarding_sink sink;
                receive_type::config_type config;
                config.key = make_quic_stream_key(id);
                receive_type transport(config, &sink);
                ports.put(transport.failed() ? uint16_t{0} : transport.port());
                ::pause();  // until killed
                return 0;
            };
        };
        const auto send_one = [](send_type& sender) {
            auto done = std::make_shared<std::promise<bool>>();
            auto f = done->get_future();
            sender(packetize(payload.data(), payload.size()), {0, 0}, [done](bool ok) { done->set_value(ok); });
            return f.wait_for(20s) == std::future_status::ready && f.get();
        };
        qel::test::channel first_go, first_port, second_go, second_port;
        auto first = std::make_unique<qel::test::child_process>(receiver_body(first_go, first_port, first_id));
        qel::test::child_process second(receiver_body(second_go, second_port, second_id));
        const qel::test::kill_at_scope_end guard{second};
        uint16_t port = 0;
        if (!first_go.put('S') || !first_port.get(port, 30s) || port == 0) return "the first receiver failed";
        auto config = sender_config(port, first_id);
        config.session = 1;
        send_type old_sender(config);
        if (old_sender.failed() || !send_one(old_sender)) return "the first receiver got nothing";
        first.reset();  // killed and reaped; its sender knows nothing of it yet
        uint16_t second_port_number = 0;
        if (!second_go.put('S') || !second_port.get(second_port_number, 30s) || second_port_number != port)
            return "the second receiver is not on the first one's port (" + std::to_string(second_port_number) + ")";
        config = sender_config(port, second_id);
        config.session = 2;
        send_type new_sender(config);
        if (new_sender.failed()) return "the new sender failed";
        if (!send_one(new_sender) || new_sender.failed()) return "the new receiver's first message failed";
        return {};
    }));
}

TEST(QuicTransportNetns, MessagesSurvivePacketLossInOrder) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        constexpr std::size_t count = 400;
        const traffic t(count, 5);
        checking_sink sink(t);
        receive_type::config_type config;
        config.key = make_quic_stream_key(4);
        receive_type receiver(config, &sink);
        if (receiver.failed()) return "the receiver failed";
        std::atomic<int> calls{0}, falses{0};
        {
            window_gate gate;  // outlives the sender, whose completions use it
            send_type sender(sender_config(receiver.port(), 4));
            if (sender.failed()) return "the sender failed";
            zub_quic::engine::set_receive_loss(20000, 9);  // 2 % of the datagrams both ways
            for (std::size_t i = 0; i < count; ++i) {
                if (!gate.wait_below(send_type::max_in_flight)) return "no completion for 20 s";
                gate.add();
                sender(packetize(t.block.data() + t.offsets[i], t.sizes[i]), {0, 0}, [&](bool ok) {
                    ++calls;
                    falses += !ok;
                    gate.done();
                });
            }
            if (!eventually([&] { return sink.completed.load() == count; }, 30s))
                return "received " + std::to_string(sink.completed.load());
            zub_quic::engine::set_receive_loss(0, 0);
        }
        if (sink.faults != 0) return std::to_string(sink.faults.load()) + " faults";
        if (calls != static_cast<int>(count) || falses != 0) return "completions " + std::to_string(calls.load());
        return {};
    }));
}

}  // namespace
