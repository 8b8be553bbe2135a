// An engine thread that fails as it starts: it is never given work, the other one carries every
// connection, and nothing that waits on the path from a sender to its receiver waits for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "lib/fault_point.h"
#include "network/quic/quic_receive.h"
#include "network/quic/quic_send.h"
#include "network/quic/quic_test_support.h"
#include "support/recording_sink.h"

namespace {

using namespace std::chrono_literals;
using QEL_quic::receive_type;
using QEL_quic::send_type;
using qel::test::sender_config;

constexpr const char* worker_start = "quic.worker_start";

// Runs `steps` on a thread of its own and waits at most `limit` for it; a step that never returns
// is reported by name (the thread is then left behind: the forked child ends without it).
struct scenario {
    std::atomic<const char*> step{"starting"};
    std::atomic<bool> done{false};
    std::string failure;  // written by the scenario thread before `done`
};

std::string run_bounded(const std::function<std::string(scenario&)>& steps, std::chrono::seconds limit) {
    auto s = std::make_shared<scenario>();
    std::thread([s, steps] {
        s->failure = steps(*s);
        s->done = true;
    }).detach();
    if (!qel::test::eventually([&] { return s->done.load(); }, limit))
        return std::string("no return within the bound from: ") + s->step.load();
    return s->failure;
}

send_type::packetize_type::message_pointer message_of(const std::vector<uint8_t>& bytes) {
    send_type::packetize_type packetizer;
    packetizer([&](std::size_t m, std::size_t piece) -> std::pair<const void*, std::size_t> {
        if (m > 0 || piece > 1) return {nullptr, 0};
        return {bytes.data(), bytes.size()};
    });
    return packetizer[0];
}

// Bounds far above what a healthy run takes; the engine's own handshake time-out is 10 s.
constexpr auto step_bound = 40s;

// Sends five messages; empty text once the receiver has taken them all and the sender has seen
// them all acknowledged.
std::string deliver(send_type& sender, qel::test::recording_sink& sink) {
    static const std::vector<uint8_t> payload(3000, 0x5a);
    auto acknowledged = std::make_shared<std::atomic<int>>(0);  // completions may outlive a failed wait
    for (int i = 0; i < 5; ++i)
        sender(message_of(payload), {0, 0}, [acknowledged](bool ok) { *acknowledged += ok ? 1 : 0; });
    if (!sink.wait_for(5, step_bound)) return "messages missing";
    if (!qel::test::eventually([&] { return acknowledged->load() == 5; }, step_bound))
        return "messages unacknowledged";
    return {};
}

// One of the two engine threads fails at its start. Senders made one after another (each a new
// connection, so between them they would be placed on both threads) all reach the receiver, and
// every object ends promptly.
TEST(QuicWorkerFaultNetns, OneThreadFailingAtStartLeavesTheOtherToCarryEverything) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        qel::lib::arm_fault_point(worker_start, 1);
        return run_bounded(
            [](scenario& s) -> std::string {
                constexpr uint32_t id = 0x0f0f1234;
                for (uint32_t round = 0; round < 3; ++round) {
                    // A receiver takes the first stream of its key only: each sender gets its own.
                    qel::test::recording_sink sink;
                    s.step = "making a receiver";
                    receive_type receiver(receive_type::config_type{make_quic_stream_key(id + round)}, &sink);
                    if (receiver.failed()) return "receiver " + std::to_string(round) + " failed";
                    if (qel::lib::fault_point_hits(worker_start) != 1) return "the fault was not injected";
                    s.step = "making a sender";
                    auto sender = std::make_unique<send_type>(sender_config(receiver.port(), id + round));
                    if (sender->failed()) return "sender " + std::to_string(round) + " failed";
                    s.step = "delivering";
                    const std::string failure = deliver(*sender, sink);
                    if (!failure.empty()) return "sender " + std::to_string(round) + ": " + failure;
                    s.step = "destroying a sender";
                    sender.reset();
                    s.step = "destroying a receiver";
                }
                return {};
            },
            3 * step_bound);
    }));
}

// An engine thread fails as it takes up a new connection: the sender that waits for that
// connection gives up within a bound instead of for ever, and ends at once; the next sender is
// placed on the thread that still works and reaches its receiver.
TEST(QuicWorkerFaultNetns, AThreadFailingUnderANewConnectionEndsTheWaitForIt) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        return run_bounded(
            [](scenario& s) -> std::string {
                constexpr uint32_t id = 0x0e0e4321;
                qel::test::recording_sink lost_sink, sink;
                s.step = "making the receivers";
                receive_type lost_receiver(receive_type::config_type{make_quic_stream_key(id)}, &lost_sink);
                receive_type receiver(receive_type::config_type{make_quic_stream_key(id + 1)}, &sink);
                if (lost_receiver.failed() || receiver.failed()) return "a receiver failed";
                qel::lib::arm_fault_point("quic.connection_start", 1);
                s.step = "making the sender whose connection's thread fails";
                auto lost = std::make_unique<send_type>(sender_config(receiver.port(), id));
                if (qel::lib::fault_point_hits("quic.connection_start") != 1) return "the fault was not injected";
                if (!lost->failed()) return "a sender without a connection claims to work";
                s.step = "destroying that sender";
                lost.reset();
                s.step = "making the next sender";
                send_type sender(sender_config(receiver.port(), id + 1));
                if (sender.failed()) return "the next sender failed";
                s.step = "delivering";
                const std::string failure = deliver(sender, sink);
                if (!failure.empty()) return "the next sender: " + failure;
                s.step = "destroying the rest";
                return {};
            },
            2 * step_bound);
    }));
}

// Both engine threads fail at their start: the engine refuses to come up, so senders and
// receivers report failure at once (their owners move on to another transport) and end at once.
TEST(QuicWorkerFaultNetns, NoWorkingThreadFailsTransportsAtOnce) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        qel::lib::arm_fault_point(worker_start, 2);
        return run_bounded(
            [](scenario& s) -> std::string {
                qel::test::recording_sink sink;
                s.step = "making the receiver";
                receive_type receiver(receive_type::config_type{make_quic_stream_key(7)}, &sink);
                if (!receiver.failed()) return "a receiver without an engine thread claims to work";
                s.step = "making a sender";
                auto sender = std::make_unique<send_type>(sender_config(5960, 7));
                if (!sender->failed()) return "a sender without an engine thread claims to work";
                bool completed = false, verdict = true;
                const std::vector<uint8_t> payload(10, 1);
                (*sender)(message_of(payload), {0, 0}, [&](bool ok) {
                    completed = true;
                    verdict = ok;
                });
                if (!completed || verdict) return "a message on a failed sender did not fail at once";
                s.step = "destroying the sender";
                sender.reset();
                return {};
            },
            step_bound);
    }));
}

}  // namespace
