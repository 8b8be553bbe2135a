// Runs a test body in a forked child inside a network namespace of its own.
//
// The namespace is anonymous: it has no name to clash with a parallel test and
// vanishes with the child (and every device made in it), even when the child
// crashes. Nothing done inside can reach another machine: the namespace has
// no route out, and its loopback stays down unless the body brings it up.
#pragma once

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fork_child.h"

namespace qel::test {

// Why namespace tests cannot run here, or an empty text when they can.
inline const std::string& netns_refusal() {
    static const std::string reason = [] {
        struct stat st {};
        if (::stat("/dev/net/tun", &st) != 0) return std::string("/dev/net/tun is missing");
        if (std::system("ip -V >/dev/null 2>&1") != 0) return std::string("the ip command (iproute2) is missing");
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) return std::string("fork failed");
        if (pid == 0) _exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::string("creating a network namespace (unshare CLONE_NEWNET) is refused");
        return std::string();
    }();
    return reason;
}

#define QEL_SKIP_WITHOUT_NETNS()                                                                 \
    do {                                                                                         \
        if (!::qel::test::netns_refusal().empty())                                               \
            GTEST_SKIP() << "network namespace tests skipped: " << ::qel::test::netns_refusal(); \
    } while (0)

// Runs shell commands (fixed texts of the test) in order; the failure text
// names the first that fails, else empty.
inline std::string run_commands(std::initializer_list<const char*> commands) {
    for (const char* command : commands) {
        std::fflush(nullptr);
        if (std::system(command) != 0) return std::string("command failed: ") + command;
    }
    return {};
}

// The body returns an empty text on success, else what went wrong.
inline ::testing::AssertionResult run_in_netns(const std::function<std::string()>& body) {
    return run_in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed";
        return body();
    });
}

// Links two named namespaces with a veth pair and gives each end an IPv4 address with
// prefix (e.g. "10.77.1.1/24"). The ends are made inside the namespaces, so no interface
// name is ever used in the caller's namespace. Empty text on success.
inline std::string link_named_netns(const std::string& na, const std::string& a_address, const std::string& nb,
                                    const std::string& b_address) {
    const std::string commands[] = {
        "ip -n " + na + " link add qa type veth peer name qb netns " + nb,
        "ip -n " + na + " addr add " + a_address + " dev qa",
        "ip -n " + nb + " addr add " + b_address + " dev qb",
        "ip -n " + na + " link set qa up",
        "ip -n " + nb + " link set qb up",
    };
    for (const std::string& command : commands) {
        std::fflush(nullptr);
        if (std::system(command.c_str()) != 0) return "command failed: " + command;
    }
    return {};
}

// Puts named namespaces on one LAN: a bridge inside the namespace hub (which takes no
// address) and a veth link from it to each member, whose end gets the given IPv4 address
// with prefix. Multicast snooping is off, so mDNS reaches every member. Empty text on
// success.
inline std::string bridge_named_netns(const std::string& hub,
                                      const std::vector<std::pair<std::string, std::string>>& members) {
    std::vector<std::string> commands = {
        "ip -n " + hub + " link add qbr type bridge mcast_snooping 0",
        "ip -n " + hub + " link set qbr up",
    };
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string port = "qp" + std::to_string(i);
        const auto& [netns, address] = members[i];
        commands.push_back("ip -n " + hub + " link add " + port + " type veth peer name qm netns " + netns);
        commands.push_back("ip -n " + hub + " link set " + port + " master qbr");
        commands.push_back("ip -n " + hub + " link set " + port + " up");
        commands.push_back("ip -n " + netns + " addr add " + address + " dev qm");
        commands.push_back("ip -n " + netns + " link set qm up");
    }
    for (const std::string& command : commands) {
        std::fflush(nullptr);
        if (std::system(command.c_str()) != 0) return "command failed: " + command;
    }
    return {};
}

}  // namespace qel::test
