#include "recv/native/media_order.h"

namespace qel::reference::recv {

bool media_order::admit(std::int64_t timestamp, std::int64_t now_ns) {
    if (timestamp <= 0) return true;
    const auto take = [&] {
        known_ = true;
        newest_ = timestamp;
        newest_at_ns_ = now_ns;
        same_ = 0;
        run_ = 0;
        return true;
    };
    if (!known_) return take();
    // In 100 ns units, as timestamps are.
    const std::int64_t ahead = timestamp - newest_;
    const std::int64_t passed = (now_ns - newest_at_ns_) / 100;
    const std::int64_t misorder = max_misorder_ns / 100;
    if (ahead > 0 && ahead <= passed + max_dropout_ns / 100) return take();
    if (ahead == 0) return ++same_ >= confirm - 1;
    if (ahead < 0 && -ahead <= misorder && passed <= misorder) return false;
    // Far from the newest, or late for longer than a late picture can be: a new timeline once a
    // few pictures in a row go on from one another.
    const std::int64_t after_run = timestamp - run_last_;
    run_ = run_ > 0 && after_run > 0 && after_run <= misorder ? run_ + 1 : 1;
    run_last_ = timestamp;
    return run_ >= confirm ? take() : false;
}

}  // namespace qel::reference::recv
