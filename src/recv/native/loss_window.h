// The share of a stream that its sender sent by UDP and that did not arrive whole, over the last
// few seconds: what the user of the stream lost. A message short of one datagram is lost as a
// whole, and nothing resends it; a 1080p picture is tens to hundreds of datagrams, so a path that
// drops one datagram in fifty loses most of the pictures while the stream still seems to flow.
//
// Fed the transport's accounts (the sender's sequence numbers the stream moved past, and those of
// messages that arrived whole; QEL_multicast::buffer_destination_t::account) with their time. A
// sender that pauses sends no sequence numbers, so only what it sent is judged; and only a stream
// that was sending through most of the window, and enough of it, so that the message cut off
// where a stream was joined, or a lost picture of a still source that sends one now and then, is
// no share. A path that drops datagrams loses pictures in every second; a busy machine loses a
// burst of them now and then (a sender catching up overflows the receiver's socket): the share
// must be lost in most seconds of the window, not only over the whole of it.
//
// Threads: a loss_window has no lock, its owner guards it; a loss_judge guards its own.
// Every time is passed in (monotonic ns), so that tests drive them by a clock of their own.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace qel::reference::recv {

class loss_window {
  public:
    // The window: the last bucket_count buckets of bucket_ns, the current one included.
    static constexpr std::int64_t bucket_ns = 250'000'000;
    static constexpr std::size_t bucket_count = 16;
    static constexpr std::int64_t window_ns = bucket_ns * static_cast<std::int64_t>(bucket_count);
    // Before the window is judged: sequence numbers sent within it (tens of pictures of a stream
    // at its usual size), and buckets in which some were sent (a stream sends many pictures a
    // second, a still source one now and then).
    static constexpr std::int64_t least_sent = 1024;
    static constexpr int least_buckets_sending = static_cast<int>(bucket_count * 3 / 4);
    // The share lost that gives a stream up, over the window and in at least three quarters of
    // its seconds that sent. A busy machine that misses a picture now and then loses a few
    // percent; a path that drops one datagram in a hundred, over half of a 1080p stream.
    static constexpr std::int64_t too_lossy_percent = 20;
    static constexpr std::int64_t buckets_per_second = 1'000'000'000 / bucket_ns;
    // A transport tried again after it lost the video is judged sooner: a second of the stream,
    // a few pictures, the same share. A trial that fails costs that second, not the window.
    static constexpr std::int64_t least_sent_soon = 256;
    static constexpr int least_buckets_sending_soon = static_cast<int>(buckets_per_second);

    struct share {
        std::int64_t sent = 0;
        std::int64_t lost = 0;
        int buckets_sending = 0;
        // Seconds of the window (whole or in part) in which some were sent, and of those, the ones
        // that lost too_lossy_percent or more.
        int seconds_sending = 0;
        int seconds_lossy = 0;
        std::int64_t percent() const { return sent > 0 ? lost * 100 / sent : 0; }
        bool too_lossy() const {
            return sent >= least_sent && buckets_sending >= least_buckets_sending &&
                   lost * 100 >= sent * too_lossy_percent && seconds_lossy * 4 >= seconds_sending * 3;
        }
        bool too_lossy_soon() const {
            return sent >= least_sent_soon && buckets_sending >= least_buckets_sending_soon &&
                   lost * 100 >= sent * too_lossy_percent && seconds_lossy * 4 >= seconds_sending * 3;
        }
    };

    void add(std::int64_t now_ns, std::uint32_t sent, std::uint32_t whole);
    void clear() { buckets_ = {}; }
    // What the window that ends at `now_ns` holds.
    share over_window(std::int64_t now_ns) const;

  private:
    struct bucket {
        // now_ns / bucket_ns of the time the bucket holds (-1: none).
        std::int64_t index = -1;
        std::int64_t sent = 0;
        std::int64_t whole = 0;
    };
    std::array<bucket, bucket_count> buckets_{};
};

// A loss_window judged while its stream is watched: the intake (the transport's thread) feeds it
// and learns when the window has just become too lossy, so that "qelr:reconn" looks now;
// "qelr:reconn" starts it, reads its verdict and stops it. The multicast watch judges the groups'
// video by one, the receiver the UDP unicast video by another. Its lock is a leaf.
class loss_judge {
  public:
    // True once, when the window has just become too lossy: "qelr:reconn" should look now.
    // Nothing is noted while the judge is stopped.
    bool note(std::int64_t now_ns, std::uint32_t sent, std::uint32_t whole);
    // The window's share when it is too lossy at `now_ns`; sent 0 otherwise.
    loss_window::share verdict(std::int64_t now_ns);
    // What the window holds at `now_ns`, lossy or not (nothing while the judge is stopped).
    loss_window::share measure(std::int64_t now_ns);
    // Judges from now on, from an empty window, by the sooner measure until `soon_until_ns` (a
    // trial); or no longer.
    void start(std::int64_t soon_until_ns = 0);
    // Ends the sooner measure of a start that lasts until no later than `until_ns` (not a
    // trial's, which lasts as long as the trial).
    void settle(std::int64_t until_ns);
    void stop();

  private:
    bool judged_lossy(const loss_window::share& share, std::int64_t now_ns) const {
        return share.too_lossy() || (now_ns < soon_until_ns_ && share.too_lossy_soon());
    }

    std::mutex lock_;
    loss_window window_;
    bool judging_ = false;
    bool flagged_ = false;
    std::int64_t soon_until_ns_ = 0;
    // Whether a start's sooner measure is still on: every video message asks settle() to end it,
    // and only the first finds anything to do (no lock taken after it).
    std::atomic<bool> settling_{false};
};

}  // namespace qel::reference::recv
