// The source addresses of a UDP receiver's sender.
#include "network/udp/udp_source_filter.h"

#include <algorithm>
#include <utility>

namespace QEL_multicast::details {

source_filter::source_filter(std::optional<asio::ip::address> sender, std::vector<asio::ip::address> local,
                             std::int64_t now_ns)
    : local_(std::move(local)), sender_heard_ns_(now_ns) {
    // An unset or unspecified address keeps the default rule, so every source is taken.
    if (!sender || sender->is_unspecified()) return;
    sender_ = *sender;
    rule_ = sender_.is_loopback() ? rule::this_machine : rule::sender_first;
}

source_filter::admission source_filter::admit(const asio::ip::address& source, std::int64_t now_ns) {
    switch (rule_) {
        case rule::anyone:
            return admission::taken;
        case rule::this_machine:
            // The list is fixed at construction: an address this machine gains later is dropped
            // unless it is loopback.
            return source.is_loopback() || std::find(local_.begin(), local_.end(), source) != local_.end()
                       ? admission::taken
                       : admission::dropped;
        case rule::sender_first:
            if (source == sender_) {
                // Other addresses never refresh this time, so once the quiet has passed they stay
                // taken until the sender is heard again.
                sender_heard_ns_ = now_ns;
                return admission::taken;
            }
            // Last heard at 1'000'000'000, another address is taken outright from 1'500'000'000
            // on.
            return now_ns - sender_heard_ns_ >= sender_quiet_ns ? admission::taken : admission::if_it_continues;
    }
    return admission::dropped;
}

}  // namespace QEL_multicast::details
