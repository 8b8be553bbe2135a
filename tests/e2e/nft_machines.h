// Two simulated machines on one link, either of which may get a firewall (nftables): the
// end-to-end tests of what a receiver does when the network drops some or all of a kind of
// traffic.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "support/plain_netns.h"

namespace qel::test {

inline bool nft_missing() { return std::system("nft --version >/dev/null 2>&1") != 0; }

// Two machines on one link, a (the sender) at <subnet>.1 and b (the receiver) at <subnet>.2,
// both routing multicast to the link; `failure` is empty when they are up.
struct two_machines {
    plain_machine a;
    plain_machine b;
    std::string failure;
    two_machines(const std::string& name, const std::string& subnet) : a{name + "a"}, b{name + "b"} {
        failure = !a.failure().empty()   ? a.failure()
                  : !b.failure().empty() ? b.failure()
                                         : link_machines(a, subnet + ".1/24", b, subnet + ".2/24");
        for (const auto& [machine, device] : {std::pair{&a, "qa"}, std::pair{&b, "qb"}}) {
            if (!failure.empty()) break;
            const std::string route = "ip -n " + machine->netns() + " route add 224.0.0.0/4 dev " + device;
            if (std::system(route.c_str()) != 0) failure = "command failed: " + route;
        }
    }
};

// Adds a firewall to the machine: one nftables rule on the given hook ("input" or "output"), given
// to nft as one argument (a rule may hold "<").
inline std::string add_firewall(const plain_machine& machine, const std::string& hook, const std::string& rule) {
    const std::string in = "ip netns exec " + machine.netns() + " nft ";
    for (const std::string& command :
         {in + "add table inet qelfw",
          in + "'add chain inet qelfw filter { type filter hook " + hook + " priority 0; }'",
          in + "add rule inet qelfw filter '" + rule + "'"}) {
        std::fflush(nullptr);
        if (std::system(command.c_str()) != 0) return "command failed: " + command;
    }
    return {};
}

}  // namespace qel::test
