/*
 * Counts sent and wholly arrived sequence numbers in a ring of time buckets, and turns the recent
 * ones into a loss share. The judge puts a lock and an on/off state around one such window: note()
 * feeds it and reports a crossing, verdict() reads it again and re-arms that report. Counts are
 * taken only between start() and stop().
 */
#include "recv/native/loss_window.h"

#include <algorithm>
#include <cassert>

namespace qel::reference::recv {

void loss_window::add(std::int64_t now_ns, std::uint32_t sent, std::uint32_t whole) {
    assert(now_ns >= 0 && "monotonic times are never negative");
    const std::int64_t index = now_ns / bucket_ns;
    // Slots are reused in turn: index 35 lands in slot 3, where 19 was, so a differing index means
    // stale counts to be dropped before adding.
    bucket& b = buckets_[static_cast<std::size_t>(index) % bucket_count];
    if (b.index != index) b = bucket{index, 0, 0};
    b.sent += sent;
    b.whole += whole;
}

loss_window::share loss_window::over_window(std::int64_t now_ns) const {
    const std::int64_t current = now_ns / bucket_ns;
    // At index 35 the window is 20 to 35. The floor of 0 keeps unused buckets, whose index is -1,
    // out of an early window.
    const std::int64_t first = std::max<std::int64_t>(0, current - static_cast<std::int64_t>(bucket_count) + 1);
    const auto in_window = [&](const bucket& b) { return b.index >= first && b.index <= current; };
    // A message that arrived whole counts all its sequence numbers, some of which may have been
    // sent before the window (or before the first datagram seen): never a negative loss.
    const auto lost = [](std::int64_t sent, std::int64_t whole) { return sent > whole ? sent - whole : 0; };
    share out;
    std::int64_t whole = 0;
    for (const bucket& b : buckets_) {
        if (!in_window(b)) continue;
        out.sent += b.sent;
        whole += b.whole;
        if (b.sent > 0) ++out.buckets_sending;
    }
    // Taken from the totals, so a surplus of whole messages in one bucket offsets a shortfall in
    // another.
    out.lost = lost(out.sent, whole);
    // Seconds are aligned to the clock, not the window: indexes 22 to 37 touch seconds 5 to 9, the
    // outer two in part.
    for (std::int64_t second = first / buckets_per_second; second <= current / buckets_per_second; ++second) {
        std::int64_t second_sent = 0;
        std::int64_t second_whole = 0;
        for (const bucket& b : buckets_) {
            if (!in_window(b) || b.index / buckets_per_second != second) continue;
            second_sent += b.sent;
            second_whole += b.whole;
        }
        if (second_sent == 0) continue;
        ++out.seconds_sending;
        if (lost(second_sent, second_whole) * 100 >= second_sent * too_lossy_percent) ++out.seconds_lossy;
    }
    return out;
}

bool loss_judge::note(std::int64_t now_ns, std::uint32_t sent, std::uint32_t whole) {
    std::lock_guard lock(lock_);
    if (!judging_) return false;
    window_.add(now_ns, sent, whole);
    // Once flagged, the window is no longer summed here, until verdict() finds it recovered or
    // start() runs.
    if (flagged_ || !judged_lossy(window_.over_window(now_ns), now_ns)) return false;
    flagged_ = true;
    return true;
}

loss_window::share loss_judge::verdict(std::int64_t now_ns) {
    std::lock_guard lock(lock_);
    if (!judging_) return {};
    const loss_window::share share = window_.over_window(now_ns);
    if (judged_lossy(share, now_ns)) return share;
    // It recovered before "qelr:reconn" looked: the intake flags it again if it falls back.
    flagged_ = false;
    return {};
}

loss_window::share loss_judge::measure(std::int64_t now_ns) {
    std::lock_guard lock(lock_);
    if (!judging_) return {};
    return window_.over_window(now_ns);
}

void loss_judge::start(std::int64_t soon_until_ns) {
    std::lock_guard lock(lock_);
    window_.clear();
    judging_ = true;
    flagged_ = false;
    soon_until_ns_ = soon_until_ns;
    settling_.store(soon_until_ns != 0, std::memory_order_relaxed);
}

void loss_judge::settle(std::int64_t until_ns) {
    if (!settling_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(lock_);
    // A later deadline stays and runs out by time in judged_lossy().
    if (soon_until_ns_ != 0 && soon_until_ns_ <= until_ns) soon_until_ns_ = 0;
    settling_.store(false, std::memory_order_relaxed);
}

void loss_judge::stop() {
    std::lock_guard lock(lock_);
    judging_ = false;
    flagged_ = false;
}

}  // namespace qel::reference::recv
