// Both ends of the multi-TCP transport over real loopback sockets, carrying
// real messages from the send records' byte ranges into a sink that rebuilds
// them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/trace.h"
#include "network/buffer_item.h"
#include "network/rebuilding_sink.h"
#include "network/transport_item.h"
#include "network/tcp/receive.h"
#include "network/tcp/send.h"

namespace {

using qel::reference::buffer_item;

// Sends a seeded mix of message sizes from a sender to a receiver in the same process and checks
// each message as it comes out. run_transfer takes every non-empty payload from one random buffer
// at an offset computed from the message number, so checking_sink can find the expected bytes from
// that number alone. The number itself travels in the info header. The sink counts finished
// messages under its mutex, and the sending loop reads that count to limit what is under way. The
// slack is the room that the varying offsets need behind the largest message.
constexpr std::size_t source_slack = 4096;

// Checks every rebuilt message against what was sent, in order, and lets the
// sending side wait for deliveries.
class checking_sink final : public QEL_multicast::buffer_destination_t {
  public:
    // Both vectors are kept by reference, so they must outlive the sink and stay unchanged while
    // messages arrive.
    checking_sink(const std::vector<std::uint32_t>& sizes, const std::vector<std::uint8_t>& source)
        : sizes_(sizes), source_(source) {}

    bool begin(std::size_t total) override { return inner_.begin(total); }
    std::size_t data(const void* bytes, std::size_t n) override { return inner_.data(bytes, n); }
    void end() override {
        inner_.end();
        // Read without the lock because only end() writes next_; this holds as long as calls to
        // end() do not overlap.
        const std::size_t index = next_;
        if (inner_.delivered.size() != 1) {
            failure("message " + std::to_string(index) + " was not rebuilt");
        } else {
            buffer_item* m = inner_.delivered.front();
            // Emptying the list lets the check for exactly one rebuilt message work again for the
            // next one. The message stays alive through m until the release below.
            inner_.delivered.clear();
            // The sending loop stored the message's number in the first eight bytes of its info
            // header, so a swapped or repeated message is told apart from a damaged one.
            std::uint64_t carried = 0;
            std::memcpy(&carried, m->info_data(), sizeof carried);
            if (carried != index) {
                failure("message " + std::to_string(carried) + " arrived in place of " + std::to_string(index));
            } else if (m->header().payload_size != sizes_[index] ||
                       (sizes_[index] != 0 &&
                        std::memcmp(m->payload_data(0), source_.data() + offset_of(index), sizes_[index]) != 0)) {
                failure("message " + std::to_string(index) + " has other bytes");
            }
            m->release();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A message that failed a check is counted too; otherwise the sending loop would stall
            // on it instead of going on to report the first failure.
            ++next_;
        }
        condition_.notify_all();
    }

    // Neighbouring messages start at different bytes, so one payload in place of another shows up.
    // The result is at most 4095, which keeps offset plus size inside the buffer of largest +
    // source_slack bytes. For example, message 316 starts at 4108 % 4096 = 12.
    static std::size_t offset_of(std::size_t index) { return (index * 13) % source_slack; }

    std::size_t delivered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_;
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wake-ups and a count reached before the call; false means
        // that the limit passed first.
        return condition_.wait_for(lock, limit, [&] { return next_ >= n; });
    }
    std::string first_failure() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }

  private:
    void failure(const std::string& text) {
        // Takes the mutex itself, so callers must not hold it. Only the first text is kept, as
        // later mismatches often follow from it.
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_.empty()) failure_ = text;
    }

    const std::vector<std::uint32_t>& sizes_;
    const std::vector<std::uint8_t>& source_;
    qel::test::rebuilding_sink inner_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::size_t next_ = 0;
    std::string failure_;
};

// Sends `count` messages, most of them small and `large_per_mille` of them
// between 128 KiB and `largest`; all must arrive whole, in order, and
// complete exactly once.
void run_transfer(std::size_t count, std::uint32_t largest, unsigned large_per_mille) {
    std::mt19937_64 random(20261214);
    std::vector<std::uint8_t> source(largest + source_slack);
    for (auto& byte : source) byte = static_cast<std::uint8_t>(random());

    // Mostly small messages, a few large ones up to 8 MiB: about 250 MiB.
    std::vector<std::uint32_t> sizes(count);
    std::uint64_t total_bytes = 0;
    for (auto& size : sizes) {
        const auto pick = random() % 1000;
        // With large_per_mille at 6, picks 0 to 899 are small, 900 to 993 medium and 994 to 999
        // large. The large branch needs `largest` to be at least 128 KiB, or its unsigned
        // subtraction wraps.
        if (pick < 900)
            size = static_cast<std::uint32_t>(random() % 2048);
        else if (pick < 1000 - large_per_mille)
            size = static_cast<std::uint32_t>(2048 + random() % (128 << 10));
        else
            size = static_cast<std::uint32_t>((128 << 10) + random() % (largest - (128 << 10) + 1));
        total_bytes += size;
    }
    // The first three sizes are fixed so that each run covers the edge cases whatever was drawn;
    // count must therefore be at least 3.
    sizes[0] = 0;
    sizes[1] = largest;
    // The header takes 12 bytes and the info header 57, which leaves 16309 bytes of payload.
    sizes[2] = 16384 - 6 - 12 - 57;  // exactly one full chunk
    ::testing::Test::RecordProperty("payload_bytes", std::to_string(total_bytes));

    std::atomic<int> drops{0};
    trace_set_handler([&](const char* text) {
        if (std::strstr(text, "Message dropped")) ++drops;
    });

    checking_sink sink(sizes, source);
    // These counters live outside the block below, so a completion that runs while the sender is
    // destroyed can still count.
    std::vector<std::atomic<int>> completions(count);
    std::atomic<std::size_t> succeeded{0};
    {
        // The receiver comes first because the sender needs its port; leaving the block destroys
        // them in the opposite order.
        QEL_tcp::receive receiver(QEL_tcp::receive::config_type{}, &sink);
        ASSERT_FALSE(receiver.failed());
        QEL_tcp::send::config_unicast_type config;
        config.address = asio::ip::make_address("127.0.0.1");
        config.port = receiver.local_endpoint();
        QEL_tcp::send sender(config);
        ASSERT_FALSE(sender.failed());
        // One connection each way.
        for (int i = 0; i < 10000 && sender.connection_count() < 2; ++i) {
            // Polls for about 20 seconds at most, after which the check below fails rather than
            // the test hanging.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(sender.connection_count(), 2u);

        QEL_tcp::send::packetize packetizer(&sender);
        qel::reference::iovec_list ranges;
        std::uint64_t sent_bytes = 0, delivered_bytes = 0;
        std::size_t delivered_seen = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // Keep what is on its way short of the receiver's overload mark, as
            // a stream paced at its frame rate would.
            for (;;) {
                const std::size_t delivered = sink.delivered();
                while (delivered_seen < delivered) delivered_bytes += sizes[delivered_seen++];
                // With nothing under way the next message goes out whatever its size; an 8 MiB one
                // would otherwise never fit the limit below.
                if (delivered == i) break;
                // Fewer than 16 messages and at most 512 KiB may be under way. With 400 KiB
                // outstanding, a message of 200 KiB waits.
                if (i - delivered < 16 && sent_bytes - delivered_bytes + sizes[i] <= (512u << 10)) break;
                ASSERT_TRUE(sink.wait_for(delivered + 1, std::chrono::seconds(30)))
                    << "stalled at " << delivered << ": " << sink.first_failure();
            }

            buffer_item* message = nullptr;
            if (sizes[i] == 0) {
                message = buffer_item::make(0, 0, 0, 0, 0, true);
            } else {
                // The part points into source, which therefore has to stay in place until the
                // message completes.
                qel::reference::part_list parts = {{source.data() + checking_sink::offset_of(i), sizes[i]}};
                message = buffer_item::make_with_parts(0, 0, 0, parts, nullptr, false, true, true);
            }
            ASSERT_NE(message, nullptr);
            const std::uint64_t index = i;
            std::memcpy(message->info_data(), &index, sizeof index);
            message->finalize_header();
            qel::reference::send_item item;
            // The item holds a reference of its own only while the ranges are built. The one from
            // make or make_with_parts stays with this loop until the completion releases it, which
            // keeps the memory behind the ranges alive during the send.
            item.message = qel::reference::message_ref::share(message);
            qel::reference::send_item::to_iovec(item, ranges);
            item.message.reset();
            packetizer([&](std::uint64_t m, std::uint64_t r) -> QEL_tcp::send::packetize::range {
                // A null range ends the message, and asking for a second message gets the same
                // answer, so each call makes one message.
                if (m != 0 || r >= ranges.size()) return {nullptr, 0};
                return {ranges[r].iov_base, ranges[r].iov_len};
            });
            // i and message are captured by value because the completion may run after the loop
            // has moved on.
            sender(packetizer.messages().at(0), {1001, 30000}, [&, i, message](bool ok) {
                ++completions[i];
                if (ok) ++succeeded;
                message->release();
            });
            sent_bytes += sizes[i];
        }
        ASSERT_TRUE(sink.wait_for(count, std::chrono::seconds(30))) << sink.first_failure();
    }
    trace_set_handler(nullptr);

    EXPECT_EQ(sink.first_failure(), "");
    EXPECT_EQ(drops.load(), 0);
    EXPECT_EQ(succeeded.load(), count);
    std::size_t not_once = 0;
    // Counted message by message, since in a plain total a missing completion and a double one
    // would cancel out.
    for (auto& c : completions) not_once += c.load() != 1;
    EXPECT_EQ(not_once, 0u);
}

// About 250 MiB in all.
TEST(TcpTransfer, TenThousandMessagesArriveWholeInOrderAndCompleteOnce) { run_transfer(10000, 8u << 20, 6); }

// A shorter run for the thread sanitizer.
TEST(TcpTransferConcurrency, MessagesArriveWholeInOrderAndCompleteOnce) { run_transfer(1500, 1u << 20, 10); }

}  // namespace
