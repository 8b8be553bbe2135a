#include "send/server/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "network/info_header.h"
#include "network/udp/udp_receive.h"
#include "send/engine/zpn_settings.h"
#include "send/log_file.h"
#include "send/send_fakes.h"
#include "send/send_server_fixtures.h"
#include "support/fork_child.h"
#include "support/netns_child.h"
#include "support/test_receiver.h"

namespace qel::reference::send {
namespace {

using namespace server_fixtures;

using test::eventually;

extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

// Bytes the process holds on its heap and in byte buffers' own mappings.
std::size_t heap_in_use() {
    std::size_t heap = 0;
    if (&__sanitizer_get_current_allocated_bytes != nullptr) {
        heap = __sanitizer_get_current_allocated_bytes();
    } else {
        const struct mallinfo2 info = ::mallinfo2();
        heap = info.uordblks + info.hblkhd;
    }
    return heap + byte_buffer::mapped_bytes();
}

TEST(SendServer, GreetingInOrderWithStoredMessages) {
    recording_owner owner;
    auto s = make_server(owner, "STUDIO \"A\" <1> & (Cam)");
    ASSERT_TRUE(s->is_listening());
    ASSERT_NE(s->port(), 0);
    s->add_connection_metadata("<qel_capabilities web_control=\"http://%IP%:80/%IP%\" ntk=\"1\"/>", 0, false);
    s->set_failover("Back <up>", "10.0.0.9");
    s->add_tally(1, 0);
    s->add_connection_metadata("<first/>", 7, false);
    s->add_connection_metadata("<qel_routing/>", 8, false);

    auto r = connect_to(s->port());
    ASSERT_TRUE(r);
    std::uint16_t version = 0;
    EXPECT_EQ(next_text(*r, &version),
              "<qel_version text=\"3\" video=\"5\" audio=\"4\" sdk=\"5.5.1\" platform=\"LINUX\"/>");
    EXPECT_EQ(version, 1);
    EXPECT_EQ(next_text(*r, &version), "<qel_identify name='STUDIO \"A\" &lt;1&gt; &amp; (Cam)'/>");
    EXPECT_EQ(version, 1);
    EXPECT_EQ(next_text(*r), "<qel_capabilities web_control=\"http://127.0.0.1:80/127.0.0.1\" ntk=\"1\"/>");
    EXPECT_EQ(next_text(*r), "<qel_failover name=\"Back &lt;up&gt;\" ip=\"10.0.0.9\"/>");
    EXPECT_EQ(next_text(*r), "<qel_tally_echo on_program=\"true\" on_preview=\"false\"/>");
    auto first = r->read_message();
    ASSERT_TRUE(first);
    EXPECT_EQ(test::text_of(*first->message), "<first/>");
    std::int64_t timecode = 0;
    std::memcpy(&timecode, first->message->info_data(), sizeof timecode);
    EXPECT_EQ(timecode, 7);
    EXPECT_EQ(next_text(*r), "<qel_routing/>");
    EXPECT_TRUE(eventually([&] { return owner.connections == 1; }));

    // Changed capabilities reach the connected receiver at once; plain texts carry flag0 unless internal.
    s->add_connection_metadata("<qel_capabilities x=\"%IP%\"/>", 0, false);
    EXPECT_EQ(next_text(*r), "<qel_capabilities x=\"127.0.0.1\"/>");
    s->set_q_change_slow(true);
    EXPECT_EQ(next_text(*r), "<qel_capabilities x=\"127.0.0.1\" q_change_slow=\"true\"/>");
    s->set_q_change_slow(false);
    EXPECT_EQ(next_text(*r), "<qel_capabilities x=\"127.0.0.1\" q_change_slow=\"false\"/>");
    r->close();
    EXPECT_TRUE(eventually([&] { return owner.connections == 0; }));
}

// A receiver that has read the greeting of a server that stores nothing.
std::unique_ptr<test::raw_receiver> greeted_receiver(server& s) {
    auto r = connect_to(s.port());
    if (!r) return r;
    EXPECT_NE(next_text(*r).find("<qel_version "), std::string::npos);
    EXPECT_EQ(next_text(*r), "<qel_identify name=\"HOST (Cam)\"/>");
    return r;
}

TEST(SendServer, GreetingWithoutStoredMessagesAndQChangeSlowFromNothing) {
    recording_owner owner;
    auto s = make_server(owner);
    auto r = greeted_receiver(*s);
    ASSERT_TRUE(r);
    // The next message is the first one sent after the greeting: nothing else was stored.
    s->set_q_change_slow(true);
    EXPECT_EQ(next_text(*r), "<qel_capabilities q_change_slow=\"true\"/>");
    s.reset();
    EXPECT_TRUE(r->wait_closed());
    EXPECT_EQ(owner.connections, 0);
}

// The greeting is the sender's own burst, however many texts the application
// stored: a receiver gets every one, in order, and then its video; the queue's
// limit against slow readers starts only after it.
TEST(SendServer, FortyConnectionTextsAllArriveInOrderBeforeTheVideo) {
    recording_owner owner;
    auto s = make_server(owner);
    constexpr int texts = 40;
    for (int i = 0; i < texts; ++i)
        s->add_connection_metadata(("<text n=\"" + std::to_string(i) + "\"/>").c_str(), i, false);
    auto r = video_receiver(*s, owner, "high", "<ready/>");
    ASSERT_TRUE(r);
    EXPECT_NE(next_text(*r).find("<qel_version "), std::string::npos);
    EXPECT_EQ(next_text(*r), "<qel_identify name=\"HOST (Cam)\"/>");
    for (int i = 0; i < texts; ++i) ASSERT_EQ(next_text(*r), "<text n=\"" + std::to_string(i) + "\"/>");
    buffer_pack video(message_video);
    video.items[0] = video_message(1, 'V');
    s->send(video, nullptr);
    EXPECT_EQ(next_video(*r), (std::pair<char, std::int32_t>{'V', 1}));
    EXPECT_EQ(owner.connections, 1);
}

// A receiver that reads gets every text of a burst, stored or sent, once and
// in order on the connection it has, however many come at once.
TEST(SendServer, ABurstOfTextsReachesAReadingReceiverOnItsConnection) {
    recording_owner owner;
    auto s = make_server(owner);
    auto r = greeted_receiver(*s);
    ASSERT_TRUE(r);
    ASSERT_TRUE(eventually([&] { return owner.connections == 1; }));
    constexpr int texts = 1000;
    const auto text = [](int i) { return "<text n=\"" + std::to_string(i) + "\"/>"; };
    for (int i = 0; i < texts; ++i) {
        if (i % 2 == 0) {
            s->add_connection_metadata(text(i).c_str(), i, false);
            continue;
        }
        buffer_pack pack(message_metadata);
        pack.items[0] = make_text_message(text(i), 0, i, false);
        s->send(pack, nullptr);
    }
    for (int i = 0; i < texts; ++i) ASSERT_EQ(next_text(*r), text(i));
    s->set_q_change_slow(true);
    EXPECT_EQ(next_text(*r), "<qel_capabilities q_change_slow=\"true\"/>") << "nothing came twice";
    EXPECT_EQ(owner.connections, 1);
}

// Receivers that connect and never read hold references to the stored texts,
// not copies: together they pin about one copy, not one each.
TEST(SendServer, ReceiversThatNeverReadPinNoCopiesOfTheStoredTexts) {
    recording_owner owner;
    auto s = make_server(owner);
    constexpr int texts = 32;
    constexpr std::size_t text_size = 512 * 1024;
    for (int i = 0; i < texts; ++i) {
        std::string t = "<t n=\"" + std::to_string(i) + "\">";
        t.append(text_size - t.size() - 4, static_cast<char>('a' + i % 26)).append("</t>");
        s->add_connection_metadata(t.c_str(), i, false);
    }
    const std::size_t before = heap_in_use();
    constexpr int receivers = 8;
    std::vector<int> sockets;
    for (int i = 0; i < receivers; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        // A small window, so that little of the greeting leaves the sender.
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(s->port());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    // Each greeting is queued before its connection is counted.
    ASSERT_TRUE(eventually([&] { return owner.connections == receivers; }));
    const std::size_t grown = heap_in_use() - before;
    EXPECT_LT(grown, 2 * texts * text_size) << receivers << " receivers, " << texts * text_size << " bytes stored";
    s.reset();
    for (const int fd : sockets) ::close(fd);
}

TEST(SendServer, MetadataFlagsAndReplacement) {
    recording_owner owner;
    auto s = make_server(owner);
    s->add_connection_metadata("<app/>", 0, false);
    auto r = connect_to(s->port());
    ASSERT_TRUE(r);
    next_text(*r);
    next_text(*r);
    EXPECT_EQ(next_text(*r), "<app/>");
    // A receiver that turned metadata off gets only the library's own texts.
    ASSERT_TRUE(r->send_text("<qel_enabled_streams text=\"false\"/>"));
    ASSERT_TRUE(r->send_text("<sync/>"));
    ASSERT_TRUE(eventually([&] { return !owner.copy(owner.metadata).empty(); }));
    s->add_connection_metadata("<app2/>", 0, false);
    s->replace_connection_metadata("<qel_routing a=\"2\"/>", 5);
    EXPECT_EQ(next_text(*r), "<qel_routing a=\"2\"/>");

    // A later receiver gets only what replaced the rest.
    auto later = connect_to(s->port());
    ASSERT_TRUE(later);
    next_text(*later);
    next_text(*later);
    EXPECT_EQ(next_text(*later), "<qel_routing a=\"2\"/>");
    s->clear_connection_metadata();
    auto last = connect_to(s->port());
    ASSERT_TRUE(last);
    next_text(*last);
    next_text(*last);
    s->set_q_change_slow(false);
    EXPECT_EQ(next_text(*last), "<qel_capabilities q_change_slow=\"false\"/>");
}

TEST(SendServer, TallyEchoFollowsReceiversAndApplication) {
    recording_owner owner;
    auto s = make_server(owner);
    auto a = connect_to(s->port());
    auto b = connect_to(s->port());
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(eventually([&] { return owner.connections == 2; }));
    for (auto* r : {a.get(), b.get()}) {
        next_text(*r);
        next_text(*r);
    }
    ASSERT_TRUE(a->send_text("<qel_tally on_program=\"true\" on_preview=\"true\"/>"));
    const std::string on = "<qel_tally_echo on_program=\"true\" on_preview=\"true\"/>";
    EXPECT_EQ(next_text(*a), on);
    EXPECT_EQ(next_text(*b), on);
    ASSERT_TRUE(eventually([&] { return !owner.copy(owner.tallies).empty(); }));
    EXPECT_EQ(owner.copy(owner.tallies).back(), std::make_pair(true, true));

    a->close();
    EXPECT_EQ(next_text(*b), "<qel_tally_echo on_program=\"false\" on_preview=\"false\"/>");
    EXPECT_EQ(owner.copy(owner.tallies).back(), std::make_pair(false, false));

    // The application's own tally counts too.
    s->add_tally(1, 0);
    s->send_tally_echo(nullptr);
    EXPECT_EQ(next_text(*b), "<qel_tally_echo on_program=\"true\" on_preview=\"false\"/>");
}

TEST(SendServer, ReceiverVersionsAndForwarding) {
    recording_owner owner;
    auto s = make_server(owner);
    auto r = connect_to(s->port());
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->send_text("<qel_version video=\"1\" audio=\"3\" text=\"2\"/>"));
    ASSERT_TRUE(eventually([&] { return !owner.copy(owner.versions).empty(); }));
    EXPECT_EQ(owner.copy(owner.versions).back(), std::make_tuple(2, 3, 2));
    ASSERT_TRUE(r->send_text("<hello/>"));
    ASSERT_TRUE(eventually([&] { return !owner.copy(owner.metadata).empty(); }));
    EXPECT_EQ(owner.copy(owner.metadata).front(), "<hello/>");
    r->close();
    ASSERT_TRUE(eventually([&] { return owner.copy(owner.versions).size() == 2; }));
    EXPECT_EQ(owner.copy(owner.versions).back(), std::make_tuple(2, 1, 1));
}

TEST(SendServer, PortOfCounterSkipsZero) {
    EXPECT_EQ(send_server_port_of(5961), 5961);
    EXPECT_EQ(send_server_port_of(65535), 0);
    EXPECT_EQ(send_server_port_of(131070), 0);
    EXPECT_EQ(send_server_port_of(65536), 1);
}

// Accepting fails as it does when the process has run out of descriptors (EMFILE, then ENFILE),
// a few times, then works. Starving the process for real would also starve the sanitizers'
// runtime, which opens files of its own while it checks calls on other threads.
std::atomic<int> failed_accepts{0};
int accept_out_of_descriptors(int fd, sockaddr* address, socklen_t* length, int flags) {
    const int n = failed_accepts.fetch_add(1);
    if (n < 3) {
        errno = n == 1 ? ENFILE : EMFILE;
        return -1;
    }
    return ::accept4(fd, address, length, flags);
}

TEST(SendServer, AcceptSurvivesRunningOutOfDescriptors) {
    recording_owner owner;
    server::options options{true, nullptr};
    options.accept_call = accept_out_of_descriptors;
    server s(nullptr, &owner, owner.settings(), true, "HOST (Cam)", options);
    ASSERT_TRUE(s.is_listening());
    auto first = connect_to(s.port());
    ASSERT_TRUE(first);
    // The pending connection is accepted once accepting works again, and so is a new one.
    EXPECT_NE(next_text(*first).find("<qel_version "), std::string::npos);
    EXPECT_GE(failed_accepts.load(), 3);
    auto second = connect_to(s.port());
    ASSERT_TRUE(second);
    EXPECT_NE(next_text(*second).find("<qel_version "), std::string::npos);
}

}  // namespace
}  // namespace qel::reference::send

namespace qel::reference::send {
namespace {

using namespace server_fixtures;

// The real port search, in a namespace of its own so 5961 and up are free.
TEST(SendServerNetns, PortSearchFrom5961AndReuse) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(test::run_in_netns([]() -> std::string {
        std::string failure = test::run_commands({"ip link set lo up"});
        if (!failure.empty()) return failure;
        recording_owner owner;
        QEL_CHILD_CHECK(next_send_server_port_for_testing() == 5961);
        auto first = std::make_unique<server>(nullptr, &owner, owner.settings(), true, "A");
        auto second = std::make_unique<server>(nullptr, &owner, owner.settings(), true, "B");
        QEL_CHILD_CHECK(first->is_listening() && first->port() == 5961);
        QEL_CHILD_CHECK(second->is_listening() && second->port() == 5962);
        // A port held by someone else is passed over.
        const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5963);
        QEL_CHILD_CHECK(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
        auto third = std::make_unique<server>(nullptr, &owner, owner.settings(), true, "C");
        QEL_CHILD_CHECK(third->port() == 5964);
        // A destroyed server's port is tried first by the next one.
        first.reset();
        auto again = std::make_unique<server>(nullptr, &owner, owner.settings(), true, "D");
        QEL_CHILD_CHECK(again->port() == 5961);
        auto r = connect_to(again->port());
        QEL_CHILD_CHECK(r && next_text(*r) != "<nothing>");
        ::close(holder);
        return {};
    }));
}

// Whether a connection whose local port is `port` waits out its TIME-WAIT in this namespace.
bool in_time_wait(std::uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned slot = 0, local_address = 0, local_port = 0, remote_address = 0, remote_port = 0, state = 0;
        if (std::sscanf(line.c_str(), " %u: %x:%x %x:%x %x", &slot, &local_address, &local_port, &remote_address,
                        &remote_port, &state) == 6 &&
            local_port == port && state == 6 /* TIME_WAIT */)
            return true;
    }
    return false;
}

// Reads what is left on the socket until the peer's end; false when it does not come.
bool reads_to_the_end(int fd) {
    char bytes[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        const ssize_t n = ::read(fd, bytes, sizeof bytes);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

// Whether the condition holds within the time (looked at every few milliseconds).
bool within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A TCP socket bound to `port`, listening when asked, with or without address reuse; -1 when the
// port cannot be had.
int hold_port(std::uint16_t port, bool reuse, bool listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && ::listen(fd, 8) != 0)) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// A sender stopped while a receiver was connected and made again at once listens where its
// receivers by address look, though its last connection still waits out TIME-WAIT on the port.
TEST(SendServerNetns, ARestartedServerTakesItsPortOverAConnectionInTimeWait) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(test::run_in_netns([]() -> std::string {
        std::string failure = test::run_commands({"ip link set lo up"});
        if (!failure.empty()) return failure;
        recording_owner owner;
        auto first = std::make_unique<server>(nullptr, &owner, owner.settings(), true, "A");
        QEL_CHILD_CHECK(first->is_listening() && first->port() == 5961);
        {
            auto r = connect_to(5961);
            QEL_CHILD_CHECK(r && next_text(*r) != "<nothing>");
            // The server ends its connections first; the receiver reads to the end and closes, as a
            // receiver does, which leaves the server's side in TIME-WAIT.
            first.reset();
            QEL_CHILD_CHECK(reads_to_the_end(r->fd()));
        }
        QEL_CHILD_CHECK(within(std::chrono::seconds(10), [] { return in_time_wait(5961); }));
        // The port is held: a socket without address reuse cannot have it.
        const int plain = hold_port(5961, false, false);
        if (plain >= 0) ::close(plain);
        QEL_CHILD_CHECK(plain < 0);
        auto again = std::make_unique<server>(nullptr, &owner, owner.settings(), true, "A");
        QEL_CHILD_CHECK(again->is_listening() && again->port() == 5961);
        auto r = connect_to(5961);
        QEL_CHILD_CHECK(r && next_text(*r) != "<nothing>");
        return {};
    }));
}

// The search never takes a port from a live listener, even one that allows address reuse as a
// server of another process does; and a port that another listener takes between the search's
// bind and its listen is passed over, not the end of the server.
int rival = -1;
int listen_after_a_rival(int fd, int backlog) {
    if (rival < 0) {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        rival = hold_port(ntohs(a.sin_port), true, true);
    }
    return ::listen(fd, backlog);
}

TEST(SendServerNetns, LiveListenersKeepTheirPortsFromTheSearch) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(test::run_in_netns([]() -> std::string {
        std::string failure = test::run_commands({"ip link set lo up"});
        if (!failure.empty()) return failure;
        recording_owner owner;
        const int other_sender = hold_port(5961, true, true);
        QEL_CHILD_CHECK(other_sender >= 0);
        auto first = std::make_unique<server>(nullptr, &owner, owner.settings(), true, "A");
        QEL_CHILD_CHECK(first->is_listening() && first->port() == 5962);
        server::options options;
        options.listen_call = listen_after_a_rival;
        auto second = std::make_unique<server>(nullptr, &owner, owner.settings(), true, "B", options);
        QEL_CHILD_CHECK(rival >= 0);  // the rival did take 5963 between the bind and the listen
        QEL_CHILD_CHECK(second->is_listening() && second->port() == 5964);
        auto r = connect_to(5964);
        QEL_CHILD_CHECK(r && next_text(*r) != "<nothing>");
        ::close(rival);
        ::close(other_sender);
        return {};
    }));
}

}  // namespace
}  // namespace qel::reference::send

namespace qel::reference::send {
namespace {

using namespace server_fixtures;

TEST(SendServerFanOutConcurrency, EachReceiverGetsItsQualityAndLateReceiversTheStoredKeyFrame) {
    recording_owner owner;
    auto s = make_server(owner);
    auto high = video_receiver(*s, owner, "high", "<h/>");
    auto low = video_receiver(*s, owner, "low", "<l/>");
    ASSERT_TRUE(high && low);

    buffer_pack pack(message_video);
    pack.items[0] = video_message(1, 'H');
    pack.items[2] = video_message(0, 'L');
    const auto shared_before = test::wire_bytes(*pack.items[0]);
    s->send(pack, nullptr);
    EXPECT_EQ(next_video(*high), std::make_pair('H', 1));
    EXPECT_EQ(next_video(*low), std::make_pair('L', 0));
    EXPECT_EQ(test::wire_bytes(*pack.items[0]), shared_before);

    // A receiver that starts video later is sent the stored key frame of its quality.
    auto late = video_receiver(*s, owner, "low", "<late/>");
    ASSERT_TRUE(late);
    EXPECT_EQ(next_video(*late), std::make_pair('L', 0));

    // Once resend mode ends, nothing is stored any more: a joining receiver only asks for a key frame.
    s->stop_resend();
    auto later = video_receiver(*s, owner, "high", "<later/>");
    ASSERT_TRUE(later);
    EXPECT_TRUE(eventually([&] { return owner.keyframe.load() == 1; }));

    // The fan-out, the stored key frames and the pack the resend made gave back every reference.
    s.reset();
    EXPECT_EQ(pack.items[0]->reference_count(), 1);
    EXPECT_EQ(pack.items[2]->reference_count(), 1);
}

TEST(SendServerFanOutConcurrency, KeyFrameRequestsWithoutResendMode) {
    recording_owner owner;
    auto s = std::make_unique<server>(nullptr, &owner, owner.settings(), false, "K", server::options{true, nullptr});
    auto low = video_receiver(*s, owner, "low", "<kl/>");
    auto high = video_receiver(*s, owner, "high", "<kh/>");
    ASSERT_TRUE(low && high);
    // Requests of one pass are gathered into one call; across passes each quality is asked for.
    ASSERT_TRUE(eventually([&] {
        auto calls = owner.copy(owner.keyframes);
        const bool both = std::find(calls.begin(), calls.end(), 2) != calls.end() ||
                          (std::find(calls.begin(), calls.end(), 0) != calls.end() &&
                           std::find(calls.begin(), calls.end(), 1) != calls.end());
        return both;
    }));
    for (std::int32_t which : owner.copy(owner.keyframes)) EXPECT_TRUE(which >= 0 && which <= 2);
}

}  // namespace
}  // namespace qel::reference::send

namespace qel::reference::send {
namespace {

using namespace server_fixtures;

// The three groups of a multicast-enabled owner, each with a receiver on loopback.
struct multicast_groups {
    std::array<wire_sink, 3> sinks;
    std::array<std::unique_ptr<QEL_multicast::receive>, 3> receivers;

    // Empty on success.
    std::string open(recording_owner& owner) {
        static constexpr const char* addresses[3] = {"239.255.61.1", "239.255.61.2", "239.255.61.3"};
        owner.transports.multicast = true;
        for (std::size_t i = 0; i < 3; ++i) {
            const auto address = asio::ip::make_address(addresses[i]);
            const auto id = static_cast<std::uint32_t>(0x51000 + i);
            receivers[i] = std::make_unique<QEL_multicast::receive>(
                QEL_multicast::receive::config_multicast_type{address, 0, id}, &sinks[i]);
            if (receivers[i]->failed()) return std::string("multicast receiver failed for ") + addresses[i];
            owner.groups[i] = parse_multicast_stream_info_string(
                std::string(addresses[i]) + ":" + std::to_string(receivers[i]->local_port()), id);
        }
        return {};
    }
};

// A receiver taking video (at `quality`) and audio by multicast; empty when its
// settings were not seen to apply.
std::unique_ptr<test::raw_receiver> multicast_receiver(server& s, recording_owner& owner, const char* quality,
                                                       const std::string& marker) {
    return receiver_with(s, owner, quality, marker, 5,
                         "<qel_enabled_streams video=\"true\" audio=\"true\" video_multicast_v2=\"true\" "
                         "audio_multicast_v2=\"true\"/>");
}

std::string offer_text(const recording_owner& owner) {
    std::string text = "<qel_multicast_v2>";
    const char* types[3] = {"vmclq", "vmchq", "amc"};
    for (std::size_t i = 0; i < 3; ++i)
        text += std::string("<stream type=\"") + types[i] + "\" address=\"" + owner.groups[i].address_text +
                "\" id=\"" + owner.groups[i].id_text + "\"/>";
    return text + "</qel_multicast_v2>";
}

// In a namespace whose loopback carries multicast: the offer in the greeting,
// then unscrambled copies on each group, the low group's saying quality 0 even
// when the high-quality picture sat in the low slots. The configured hop limits
// are out of range (0 and 1000) and are brought into 1..255 rather than failing
// the senders.
TEST(SendServerNetns, MulticastCopiesReachEachGroup) {
    QEL_SKIP_WITHOUT_NETNS();
    const auto body = []() -> std::string {
        std::string failure =
            test::run_commands({"ip link set lo up", "ip link set lo multicast on", "ip route add 224.0.0.0/4 dev lo"});
        if (!failure.empty()) return failure;
        recording_owner owner;
        multicast_groups groups;
        failure = groups.open(owner);
        if (!failure.empty()) return failure;
        owner.ttls = {0, 1000, -3};
        const std::int64_t items_before = outstanding_send_items();
        message_ref picture;
        {
            auto s = make_server(owner);
            QEL_CHILD_CHECK(s->is_listening());
            auto low = multicast_receiver(*s, owner, "low", "<ml/>");
            auto high = multicast_receiver(*s, owner, "high", "<mh/>");
            QEL_CHILD_CHECK(low && high);
            for (auto* r : {low.get(), high.get()}) {
                next_text(*r);
                next_text(*r);
                QEL_CHILD_CHECK(next_text(*r) == offer_text(owner));
            }
            const std::array<std::int32_t, 3> streams{1, 1, 2};  // low, high, audio
            QEL_CHILD_CHECK(eventually([&] { return owner.copy(owner.streams) == streams; }));

            // No proxy: the high-quality picture in both pairs.
            buffer_pack video(message_video);
            video.items[0] = video_message(1, 'H');
            video.items[2] = message_ref::share(video.items[0].get());
            picture = message_ref::share(video.items[0].get());
            const auto shared_before = test::wire_bytes(*video.items[0]);
            s->send(video, nullptr);
            QEL_CHILD_CHECK(test::wire_bytes(*video.items[0]) == shared_before);

            buffer_pack audio(message_audio);
            audio.items[0] = audio_message('A');
            s->send(audio, nullptr);
            buffer_pack text(message_metadata);
            text.items[0] = message_ref::adopt(test::make_text_message("<m/>").release());
            s->send(text, nullptr);

            for (std::size_t g = 0; g < 3; ++g) {
                auto wire = groups.sinks[g].next();
                QEL_CHILD_CHECK(wire.has_value());
                bool scrambled = true;
                auto m = test::from_wire(wire->data(), wire->size(), &scrambled);
                QEL_CHILD_CHECK(m && !scrambled);
                QEL_CHILD_CHECK(m->payload_size(0) == 16);
                if (g < 2) {
                    video_info info;
                    QEL_CHILD_CHECK(m->header().type == message_video);
                    QEL_CHILD_CHECK(read_video_info(m->info_data(), m->info_size(), 5, 0, info));
                    QEL_CHILD_CHECK(info.quality == static_cast<std::int32_t>(g));
                    QEL_CHILD_CHECK(m->payload_data(0)[0] == 'H');
                } else {
                    QEL_CHILD_CHECK(m->header().type == message_audio);
                    QEL_CHILD_CHECK(m->payload_data(0)[0] == 'A');
                }
            }
            // Multicast receivers get nothing of these streams on their control connection.
            auto more = low->read_message(200);
            QEL_CHILD_CHECK(!more || more->header.type == message_metadata);
        }
        // One copy per group and pack, no more.
        for (auto& sink : groups.sinks) QEL_CHILD_CHECK(sink.count() == 1);
        QEL_CHILD_CHECK(eventually([&] { return outstanding_send_items() == items_before; }));
        QEL_CHILD_CHECK(picture->reference_count() == 1);  // the group copies gave theirs back
        return {};
    };
    EXPECT_TRUE(test::run_in_netns(body));
}

// Without a multicast route the senders cannot be made. Receivers are then not
// offered multicast, and one that asks for it all the same (a receiver allowed
// multicast always does) gets its streams by its next transport, here the
// control connection. The failure is logged once, at warning, with the
// system's reason, however many receivers connect; and every copy the fan-out
// makes is given back.
TEST(SendServerNetns, WithoutAMulticastRouteReceiversTakeTheirNextTransport) {
    QEL_SKIP_WITHOUT_NETNS();
    test::temp_dir logs;
    ASSERT_FALSE(logs.path().empty());
    const auto body = [&]() -> std::string {
        std::string failure = test::run_commands({"ip link set lo up"});
        if (!failure.empty()) return failure;
        test::log_to_directory(logs.path());
        auto log = get_logger("qels|route");
        recording_owner owner;
        owner.transports.multicast = true;
        for (std::size_t i = 0; i < 3; ++i)
            owner.groups[i] = parse_multicast_stream_info_string("239.255.62." + std::to_string(i + 1) + ":6000",
                                                                 static_cast<std::uint32_t>(i + 1));
        const std::int64_t items_before = outstanding_send_items();
        {
            auto s = std::make_unique<server>(log, &owner, owner.settings(), true, "HOST (Cam)",
                                              server::options{true, nullptr});
            QEL_CHILD_CHECK(s->is_listening());
            auto first = multicast_receiver(*s, owner, "low", "<f/>");
            auto second = multicast_receiver(*s, owner, "high", "<g/>");
            QEL_CHILD_CHECK(first && second);
            const std::array<std::int32_t, 3> streams{1, 1, 2};  // low, high, audio
            QEL_CHILD_CHECK(eventually([&] { return owner.copy(owner.streams) == streams; }));
            for (int i = 0; i < 3; ++i) {
                buffer_pack video(message_video);
                video.items[0] = video_message(1, 'H');
                video.items[2] = video_message(0, 'L');
                s->send(video, nullptr);
                buffer_pack audio(message_audio);
                audio.items[0] = audio_message('A');
                s->send(audio, nullptr);
            }
            // The greeting holds no offer: the first message after it is media.
            for (auto [r, fill] : {std::pair{first.get(), 'L'}, std::pair{second.get(), 'H'}}) {
                QEL_CHILD_CHECK(next_text(*r).find("<qel_version ") == 0);
                QEL_CHILD_CHECK(next_text(*r) == "<qel_identify name=\"HOST (Cam)\"/>");
                auto m = r->read_message();
                QEL_CHILD_CHECK(m && m->header.type != message_metadata);
                QEL_CHILD_CHECK(next_video(*r).first == fill);
            }
            QEL_CHILD_CHECK(eventually([&] { return outstanding_send_items() == items_before; }));
        }
        // Both receivers were accepted, and each accept tried the senders again.
        const std::string text = test::log_file_through(log, logs.path());
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = text.find("multicast is not offered", at)) != std::string::npos; ++at) ++lines;
        if (lines != 1) return std::to_string(lines) + " multicast failure lines in\n" + text;
        if (text.find("[warning] multicast is not offered to receivers: the sender for group 239.255.62.1:6000 "
                      "could not be made (Network is unreachable)") == std::string::npos)
            return "no warning with the system's reason in\n" + text;
        return {};
    };
    EXPECT_TRUE(test::run_in_netns(body));
}


// A receiver greeted while multicast could not be sent was never told the
// groups. Once a route appears and a later receiver's accept opens the
// multicast senders, the first one asking again (video off and on, as a
// receiver allowed multicast does) must still get its video by its next
// transport, here the control connection, not by groups it never learnt.
TEST(SendServerNetns, MulticastIsGrantedOnlyToReceiversItWasOffered) {
    QEL_SKIP_WITHOUT_NETNS();
    const auto body = []() -> std::string {
        std::string failure = test::run_commands({"ip link set lo up", "ip link set lo multicast on"});
        if (!failure.empty()) return failure;
        recording_owner owner;
        owner.transports.multicast = true;
        for (std::size_t i = 0; i < 3; ++i)
            owner.groups[i] = parse_multicast_stream_info_string("239.255.63." + std::to_string(i + 1) + ":6000",
                                                                 static_cast<std::uint32_t>(i + 1));
        auto s = make_server(owner);
        QEL_CHILD_CHECK(s->is_listening());
        auto early = multicast_receiver(*s, owner, "low", "<early/>");
        QEL_CHILD_CHECK(early);
        failure = test::run_commands({"ip route add 224.0.0.0/4 dev lo"});
        if (!failure.empty()) return failure;
        auto late = multicast_receiver(*s, owner, "high", "<late/>");
        QEL_CHILD_CHECK(late);
        next_text(*late);
        next_text(*late);
        QEL_CHILD_CHECK(next_text(*late) == offer_text(owner));

        early->send_text("<qel_enabled_streams video=\"false\" audio=\"false\"/>");
        early->send_text(
            "<qel_enabled_streams video=\"true\" audio=\"true\" video_multicast_v2=\"true\" "
            "audio_multicast_v2=\"true\"/>");
        early->send_text("<again/>");
        QEL_CHILD_CHECK(eventually([&] {
            auto seen = owner.copy(owner.metadata);
            return std::find(seen.begin(), seen.end(), "<again/>") != seen.end();
        }));
        buffer_pack video(message_video);
        video.items[0] = video_message(1, 'H');
        video.items[2] = video_message(0, 'L');
        s->send(video, nullptr);
        QEL_CHILD_CHECK(next_video(*early).first == 'L');
        return {};
    };
    EXPECT_TRUE(test::run_in_netns(body));
}

}  // namespace
}  // namespace qel::reference::send

namespace qel::reference::send {
namespace {

using namespace server_fixtures;

// A connection to `port` at `to` from the local address `from`; -1 when it fails.
int connect_from(const char* from, const char* to, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::inet_pton(AF_INET, to, &remote.sin_addr);
    remote.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the other end closes the connection before it sends a byte. The
// wait is a bound only a server that never closes it reaches.
bool closed_without_a_byte(int fd) {
    pollfd waiter{fd, POLLIN, 0};
    if (::poll(&waiter, 1, 20000) != 1) return false;
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
}

// One address opens idle connections without end, as a stranger may: it gets
// the share one address may hold, the rest are closed at once (and logged
// once), and a receiver at another address is still greeted. A connection
// that ends gives its place back.
TEST(SendServerNetns, OneAddressHoldsAtMostItsShareOfConnections) {
    QEL_SKIP_WITHOUT_NETNS();
    test::temp_dir logs;
    ASSERT_FALSE(logs.path().empty());
    const auto body = [&]() -> std::string {
        std::string failure = test::run_commands(
            {"ip link set lo up", "ip addr add 10.77.31.1/24 dev lo", "ip addr add 10.77.31.2/24 dev lo",
             "ip addr add 10.77.31.3/24 dev lo"});
        if (!failure.empty()) return failure;
        test::log_to_directory(logs.path());
        auto log = get_logger("qels|bound");
        recording_owner owner;
        auto s = std::make_unique<server>(log, &owner, owner.settings(), true, "HOST (Cam)",
                                          server::options{true, nullptr});
        QEL_CHILD_CHECK(s->is_listening());
        constexpr int share = server::default_connections_per_address;

        std::vector<test::raw_receiver> flood;
        flood.reserve(share + 1);
        for (int i = 0; i < share; ++i) {
            const int fd = connect_from("10.77.31.2", "10.77.31.1", s->port());
            QEL_CHILD_CHECK(fd >= 0);
            flood.emplace_back(fd);
        }
        QEL_CHILD_CHECK(eventually([&] { return owner.connections.load() == share; }, 60000));
        for (int i = 0; i < 8; ++i) {
            const int fd = connect_from("10.77.31.2", "10.77.31.1", s->port());
            // Refused once accepted: the connect itself may already see the reset.
            if (fd < 0) continue;
            test::raw_receiver refused(fd);
            QEL_CHILD_CHECK(closed_without_a_byte(refused.fd()));
        }

        auto receiver = connect_from("10.77.31.3", "10.77.31.1", s->port());
        QEL_CHILD_CHECK(receiver >= 0);
        test::raw_receiver other(receiver);
        QEL_CHILD_CHECK(next_text(other).find("<qel_version ") == 0);
        QEL_CHILD_CHECK(eventually([&] { return owner.connections.load() == share + 1; }, 60000));

        // One that leaves makes room for the next from its address.
        flood.front().close();
        QEL_CHILD_CHECK(eventually([&] { return owner.connections.load() == share; }, 60000));
        const int again = connect_from("10.77.31.2", "10.77.31.1", s->port());
        QEL_CHILD_CHECK(again >= 0);
        flood.emplace_back(again);
        QEL_CHILD_CHECK(next_text(flood.back()).find("<qel_version ") == 0);

        const std::string text = test::log_file_through(log, logs.path());
        std::size_t lines = 0;
        for (std::size_t at = 0; (at = text.find("refuses further connections", at)) != std::string::npos; ++at)
            ++lines;
        if (lines != 1) return std::to_string(lines) + " refusal lines in\n" + text;
        if (text.find("[warning] server refuses further connections from 10.77.31.2: it holds " +
                      std::to_string(share)) == std::string::npos)
            return "no warning naming the address in\n" + text;
        return {};
    };
    EXPECT_TRUE(test::run_in_netns(body));
}

}  // namespace
}  // namespace qel::reference::send
