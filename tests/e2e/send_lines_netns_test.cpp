// What the send example prints is true: the port it listens on, also when another sender starts
// beside it; and on standard error, besides the cause, what to do about it when multicast is not
// offered or its name lost a clash.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/avahi_netns.h"
#include "support/config_env.h"
#include "support/plain_netns.h"
#include "support/test_receiver.h"

namespace {

using namespace std::chrono_literals;
using qel::test::avahi_machine;
using qel::test::example_process;
using qel::test::first_line;
using qel::test::enter_netns;
using qel::test::plain_machine;

// The port of the sender's "listening" line; 0 when the line does not name one.
int listening_port(example_process& sender) {
    if (!sender.wait_for("listening\t", 30s) || !sender.wait_for("\n", 5s, sender.output().find("listening\t")))
        return 0;
    const std::string line = first_line(sender.output(), "listening\t");
    return std::atoi(line.c_str() + 10);
}

// The name the sender at 127.0.0.1:port of the machine greets with; empty when none greets.
std::string name_at(const std::string& netns, int port) {
    std::string name;
    std::thread([&] {
        if (!enter_netns(netns)) return;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            if (fd >= 0) ::close(fd);
            return;
        }
        qel::test::raw_receiver peer(fd);
        // The version first, then the name: a greeting is a handful of messages.
        for (int i = 0; i < 8 && name.empty(); ++i) {
            auto message = peer.read_message(30000);
            if (!message) return;
            const std::string text = qel::test::text_of(*message->message);
            const std::string tag = "<qel_identify name=\"";
            if (text.rfind(tag, 0) == 0) name = text.substr(tag.size(), text.find('"', tag.size()) - tag.size());
        }
    }).join();
    return name;
}

// A process that inherited many sockets (from a program that starts it) still finds the port:
// it is asked of the process's own listening socket, not looked for among the first sockets.
TEST(SendListeningNetns, ThePortIsKnownBesideManyInheritedSockets) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"sendfds"};
    ASSERT_EQ(machine.failure(), "");
    std::vector<int> inherited;
    for (int i = 0; i < 300; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        inherited.push_back(fd);
    }
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", qel::test::unique_source_name()}, {}, machine);
    for (const int fd : inherited) ::close(fd);
    const std::string name = qel::test::wait_for_published_name(sender);
    ASSERT_NE(name, "") << sender.output();
    EXPECT_EQ(listening_port(sender), 5961) << sender.output();
    // Its addresses, loopback last, one blank between two and none after the last.
    const std::string line = first_line(sender.output(), "listening\t");
    EXPECT_TRUE(line.size() > 14 && line.compare(line.size() - 14, 14, "127.0.0.1:5961") == 0) << "[" << line << "]";
    EXPECT_EQ(line.find("  "), std::string::npos) << "[" << line << "]";
    sender.finish(SIGTERM, 30s);
}

// Two senders started together, while listeners of other programs come and go in the
// namespace: each prints the port where it greets with its own name.
TEST(SendListeningNetns, TwoSendersStartedTogetherEachPrintTheirOwnPort) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"sendpair"};
    ASSERT_EQ(machine.failure(), "");
    std::atomic<bool> stop{false};
    std::thread others([&] {
        if (!enter_netns(machine.netns())) return;
        int held[16];
        for (int& fd : held) fd = -1;
        // Bounded by the test: stopped as soon as both senders printed their ports.
        for (unsigned i = 0; !stop; ++i) {
            int& fd = held[i % 16];
            if (fd >= 0) ::close(fd);
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(static_cast<std::uint16_t>(20000 + i % 512));
            if (fd >= 0 &&
                (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, 4) != 0)) {
                ::close(fd);
                fd = -1;
            }
        }
        for (const int fd : held)
            if (fd >= 0) ::close(fd);
    });
    example_process first(QEL_SEND_EXAMPLE, {"-r", "25", qel::test::unique_source_name()}, {}, machine);
    example_process second(QEL_SEND_EXAMPLE, {"-r", "25", qel::test::unique_source_name()}, {}, machine);
    const std::string names[2] = {qel::test::wait_for_published_name(first),
                                  qel::test::wait_for_published_name(second)};
    const int ports[2] = {listening_port(first), listening_port(second)};
    stop = true;
    others.join();
    ASSERT_NE(names[0], "") << first.output();
    ASSERT_NE(names[1], "") << second.output();
    EXPECT_NE(ports[0], 0) << first.output();
    EXPECT_NE(ports[1], 0) << second.output();
    for (int i = 0; i < 2; ++i) {
        if (ports[i] != 0) {
            EXPECT_EQ(name_at(machine.netns(), ports[i]), names[i]) << ports[i];
        }
    }
    first.finish(SIGTERM, 30s);
    second.finish(SIGTERM, 30s);
}

// Multicast on, and no route for it: the library offers receivers no multicast and says why only
// in its log. The example says it on standard error, with the way out.
TEST(SendMulticastNetns, WithoutAMulticastRouteItSaysSoAndWhatToDo) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"sendmcast"};
    ASSERT_EQ(machine.failure(), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", qel::test::unique_source_name()},
                           {"qel.multicast.send.enable=true"}, machine);
    ASSERT_NE(qel::test::wait_for_published_name(sender), "") << sender.output();
    // The log is written out some seconds after the line comes.
    ASSERT_TRUE(sender.wait_for("qel-send: multicast is not offered: ", 60s)) << sender.output();
    ASSERT_TRUE(sender.wait_for("\n", 5s, sender.output().find("qel-send: multicast"))) << sender.output();
    const std::string line = first_line(sender.output(), "qel-send: multicast");
    EXPECT_EQ(line.rfind("qel-send: multicast is not offered: no route for group 239.255.", 0), 0u) << line;
    EXPECT_NE(line.find("; add one: ip route add 224.0.0.0/4 dev IF"), std::string::npos) << line;
    EXPECT_TRUE(sender.finish(SIGTERM, 30s)) << sender.output();
    EXPECT_EQ(qel::test::lines_after(sender.output(), "qel-send: multicast").size(), 1u) << sender.output();
}

// Whether the machine's daemon resolves a service whose name holds part.
bool resolves(const avahi_machine& machine, const std::string& part) {
    for (const std::string& line : qel::test::resolved_services(machine))
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// Two machines' senders with one full name clash over mDNS, and one of them stays unannounced
// (which one is mDNS's choice). Its line says the cause and, as for any clash, how to recover.
TEST(SendClashNetns, TheSenderThatGaveWaySaysHowToRecover) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    avahi_machine a{"qelsaya"};
    avahi_machine b{"qelsayb"};
    ASSERT_EQ(a.failure(), "");
    ASSERT_EQ(b.failure(), "");
    ASSERT_EQ(qel::test::link_machines(a, "10.79.9.1/24", b, "10.79.9.2/24"), "");
    // Name claims live in the temporary directory: one each, as on two machines.
    qel::test::temp_dir a_dir, b_dir;
    const std::string shared = qel::test::unique_source_name();
    example_process first(QEL_SEND_EXAMPLE, {"-r", "25", shared}, {"TMPDIR=" + a_dir.path(), "qel.machinename=studio7"},
                          &a);
    const std::string name = qel::test::wait_for_published_name(first);
    ASSERT_NE(name, "") << first.output();
    const auto seen_by = std::chrono::steady_clock::now() + 60s;
    while (!resolves(b, shared) && std::chrono::steady_clock::now() < seen_by) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(resolves(b, shared)) << "b never saw " << name;
    example_process second(QEL_SEND_EXAMPLE, {"-r", "25", shared},
                           {"TMPDIR=" + b_dir.path(), "qel.machinename=studio7"}, &b);
    ASSERT_EQ(qel::test::wait_for_published_name(second), name) << second.output();
    const std::string said =
        "qel-send: not announced over mDNS: another service on the network has that name; restart it under another "
        "name (see ";
    // The log is written out some seconds after the clash.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        found = first.wait_for(said, 200ms) || second.wait_for(said, 200ms);
    }
    EXPECT_TRUE(found) << first.output() << second.output();
    first.finish(SIGTERM, 30s);
    second.finish(SIGTERM, 30s);
}

// A name is held by one sender on the machine at a time: a second qel-send of it names the
// sender that has it, rather than leaving the network in doubt.
TEST(SendLinesNetns, ASecondSenderOfANameSaysAnotherSenderHasIt) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"sendtwice"};
    ASSERT_EQ(machine.failure(), "");
    const std::string name = qel::test::unique_source_name();
    example_process first(QEL_SEND_EXAMPLE, {"-r", "25", name}, {}, machine);
    ASSERT_TRUE(first.wait_for("listening\t", 30s)) << first.output();
    example_process second(QEL_SEND_EXAMPLE, {"-r", "25", name}, {}, machine);
    second.finish(0, 60s);
    EXPECT_EQ(qel::test::exit_code(second.status()), 1) << second.output();
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(qel::test::first_line(second.output(), "qel-send: ")
                  .rfind("qel-send: cannot publish \"" + name + "\": process " + std::to_string(first.pid()) +
                             " (qel-send, user " + user->pw_name + ") holds it; choose another name, or end that "
                             "process (see ",
                         0),
              0u)
        << second.output();
    first.finish(SIGTERM, 30s);
}

// Read through a pipe (qel-send ... | tee log), each line comes as it is printed: a receiver's
// reply shows while the receiver is still connected, not once the connections change.
TEST(SendLinesNetns, AReceiversReplyReachesAPipeAtOnce) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"sendpipe"};
    ASSERT_EQ(machine.failure(), "");
    example_process sender(QEL_SEND_EXAMPLE, {"-r", "25", qel::test::unique_source_name()}, {}, machine);
    ASSERT_TRUE(sender.wait_for("listening\t5961\t", 30s)) << sender.output();
    example_process receiver(QEL_RECV_EXAMPLE, {"-a", "127.0.0.1:5961", "-t", "600", "--reply", "<hello from=\"b\"/>"},
                             {}, machine);
    // The receiver stays connected all along: nothing else makes the sender write its output.
    EXPECT_TRUE(sender.wait_for("metadata\t<hello from=\"b\"/>\n", 60s)) << sender.output();
    EXPECT_EQ(sender.output().find("connections\t0\t", sender.output().find("connections\t1\t")), std::string::npos)
        << sender.output();
    receiver.finish(SIGINT, 30s);
    sender.finish(SIGTERM, 30s);
}

}  // namespace
