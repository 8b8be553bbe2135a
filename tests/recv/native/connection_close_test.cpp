// A receiver's control connection knows why it ended, so that the receiver's
// line about the disconnect can say it.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "network/buffer_item_header.h"
#include "recv/native/connection.h"
#include "recv/scripted_sender.h"

namespace qel::reference::recv {
namespace {

using qel::test::raw_receiver;
using qel::test::scripted_sender;

// Counts the losses the reader reports.
class loss_owner final : public stream_owner {
  public:
    // A null message is how the reader reports that the stream is lost; real messages are ignored.
    // The report may come from another thread, hence the lock.
    void on_message(buffer_item* message, recv_transport_type) override {
        if (message != nullptr) return;
        std::lock_guard lock(mutex_);
        ++lost_;
        changed_.notify_all();
    }
    std::shared_ptr<Processing::QEL::Config::logger> stream_logger() override { return nullptr; }
    std::string source_name() override { return "test"; }
    // The predicate also catches a loss reported before the wait began. The result is false if
    // none comes within ten seconds.
    bool wait_lost() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return lost_ > 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int lost_ = 0;
};

// Each row ends a fresh connection in its own way, two from the peer's side and two from the
// receiver's, and names the cause that must remain.
TEST(RecvConnectionClose, TheFirstCauseOfTheEndIsKept) {
    const struct {
        const char* what;
        std::function<void(connection&, raw_receiver&)> end;
        end_cause expected;
    } rows[] = {
        {"the sender closes", [](connection&, raw_receiver& peer) { peer.close(); }, end_cause::sender_ended},
        {"a header no sender writes",
         [](connection&, raw_receiver& peer) {
             std::uint8_t bytes[12];
             buffer_item_header{0x8003, 7, 8, 4}.to_bytes(bytes);
             peer.send_bytes(bytes, sizeof bytes);
         },
         end_cause::refused},
        // The reader then sees the stream end; the receiver's own cause stays.
        {"the receiver drops it", [](connection& c, raw_receiver&) { c.shutdown(end_cause::dropped); },
         end_cause::dropped},
        {"the receiver closes it", [](connection& c, raw_receiver&) { c.shutdown(); }, end_cause::closed},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        scripted_sender sender;
        // Declared before the connection, so it outlives the object that reports to it.
        loss_owner owner;
        connection c(owner, htonl(INADDR_LOOPBACK), sender.port(), nullptr);
        ASSERT_TRUE(c.connect(nullptr));
        auto peer = sender.accept();
        ASSERT_TRUE(peer);
        EXPECT_EQ(c.cause(), end_cause::none);
        r.end(c, *peer);
        // An end made by the peer is noticed only when the reader gets to it, so the cause is not
        // read until the loss is reported.
        ASSERT_TRUE(owner.wait_lost());
        EXPECT_FALSE(c.is_connected());
        EXPECT_EQ(c.cause(), r.expected);
        // Later failures do not overwrite it.
        EXPECT_FALSE(c.send_all("x", 1));
        // A plain close must not replace an earlier cause: in the first row it stays sender_ended.
        c.close();
        EXPECT_EQ(c.cause(), r.expected);
        // Wrapping one side in std::string compares the characters, not the pointers.
        EXPECT_NE(std::string(end_cause_text(c.cause())), end_cause_text(end_cause::none));
    }
}

}  // namespace
}  // namespace qel::reference::recv
