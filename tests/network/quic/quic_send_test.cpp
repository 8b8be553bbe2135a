#include "network/quic/quic_send.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>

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
                struct counting_sink final : QEL_quic::buffer_destination_type {
                    bool begin(std::size_t) override { return true; }
                    std::size_t data(const void*, std::size_t n) override { return n; }
                    void end(bool) override { ++ended; }
                    std::atomic<int> ended{0};
                } sink;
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
// twenty unacknowledged ones are dropped (their completion succeeds) for as long as the receiver
// could still be catching up; once it has acknowledged nothing for half a second, the sender fails,
// well within a second, and its messages complete with false.
TEST(QuicTransportNetns, AReceiverThatStopsReadingFailsTheSenderWithinASecond) {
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
            struct kill_first {
                qel::test::child_process& child;
                ~kill_first() { child.kill_now(); }
            } guard{receiver};
            if (sender.failed()) return "the sender failed";
            ::kill(receiver.pid, SIGSTOP);
            int status = 0;
            if (::waitpid(receiver.pid, &status, WUNTRACED) != receiver.pid || !WIFSTOPPED(status))
                return "the receiver did not stop";
            static const uint8_t payload[100] = {};
            // A frame every 16 ms, as a 60 frames/s stream, until the sender refuses one.
            const auto stopped = std::chrono::steady_clock::now();
            auto failed_after = std::chrono::steady_clock::duration::zero();
            for (bool accepted = true; accepted && std::chrono::steady_clock::now() - stopped < 5s; ++offered) {
                const auto next = std::chrono::steady_clock::now() + 16ms;
                accepted = sender(packetize(payload, sizeof payload), {0, 0}, [&](bool ok) {
                    ++calls;
                    ++(ok ? trues : falses);
                });
                if (!accepted) failed_after = std::chrono::steady_clock::now() - stopped;
                std::this_thread::sleep_until(next);
            }
            if (!sender.failed()) return "the sender never failed while the receiver was stopped";
            if (failed_after < send_type::stall_floor)
                failure = "the sender failed after " +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(failed_after).count()) +
                          " ms, before the receiver could be judged stalled";
            if (failure.empty() && failed_after > 1s)
                failure = "the sender failed only after " +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(failed_after).count()) +
                          " ms";
            const int dropped = static_cast<int>(sender.dropped());
            if (failure.empty() && (dropped < 1 || offered != send_type::max_in_flight + dropped + 1))
                failure = std::to_string(offered) + " messages offered with " + std::to_string(dropped) + " dropped";
            // The dropped ones completed at once, with true; the refused one with false.
            if (failure.empty() && (trues != dropped || falses != 1))
                failure = std::to_string(trues.load()) + " completions with true and " + std::to_string(falses.load()) +
                          " with false before the receiver went";
            // The twenty it held fail with the stream.
            receiver.kill_now();
        }
        if (failure.empty() && calls != offered) failure = std::to_string(calls.load()) + " completions";
        if (failure.empty() && falses != send_type::max_in_flight + 1)
            failure = std::to_string(falses.load()) + " completions with false";
        return failure;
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
