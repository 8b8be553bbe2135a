// A receiver that takes video and audio from the sender's multicast groups
// loses its control connection while the sender keeps running: once it is
// connected again, the media has to come back over multicast, as it does on
// every other transport.
//
// The sender runs in one network namespace, the receiver in a forked process
// in another, linked by a veth pair. The connection is cut on the receiver's
// side with `ss -K` (the kernel's socket destroy), which resets it as a
// failing link or a firewall would; without that support in the kernel the
// receiver's socket is shut down instead.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recv/native/receiver.h"
#include "recv/scripted_sender.h"
#include "send/log_file.h"
#include "send/sender_fixture.h"
#include "support/config_env.h"
#include "support/netns_child.h"
#include "support/uyvy_frame.h"

namespace qel::reference::recv {
namespace {

constexpr const char* sender_address = "10.77.4.1";
constexpr const char* receiver_address = "10.77.4.2";

// What the receiving process counted since the last reset.
struct media_seen {
    int video = 0;
    int audio = 0;
};

// Captures for up to `limit` until both kinds reached `wanted` frames.
media_seen capture_until(receiver& r, int wanted, std::chrono::seconds limit) {
    media_seen seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    while ((seen.video < wanted || seen.audio < wanted) && std::chrono::steady_clock::now() < end) {
        QELlib_video_frame_v2_t video{};
        audio_frame_v3 audio{};
        switch (r.capture_v3(&video, &audio, nullptr, 100)) {
            case recv_frame_type_video:
                ++seen.video;
                r.free_video(&video);
                break;
            case recv_frame_type_audio:
                ++seen.audio;
                r.free_audio(&audio);
                break;
            default:
                break;
        }
    }
    return seen;
}

// The local port of this process's TCP connection to the sender's control
// port, or 0 (read from /proc, so it needs no help from the receiver).
std::uint16_t control_connection_port(std::uint16_t sender_port, int* fd_out = nullptr) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    std::uint16_t found = 0;
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2) continue;
        sockaddr_in peer{}, local{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
        int type = 0;
        length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
        length = sizeof local;
        if (ntohs(peer.sin_port) != sender_port || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            continue;
        found = ntohs(local.sin_port);
        if (fd_out != nullptr) *fd_out = fd;
        break;
    }
    ::closedir(fds);
    return found;
}

// Cuts the receiver's control connection (local port `first`); false when it could not.
bool cut_control_connection(std::uint16_t sender_port, std::uint16_t first) {
    const std::string command =
        "ss -K -t dst " + std::string(sender_address) + " dport = :" + std::to_string(sender_port) + " >/dev/null 2>&1";
    std::fflush(nullptr);
    (void)std::system(command.c_str());
    // Gone, or already replaced by the receiver's next connection.
    for (int i = 0; i < 100; ++i) {
        if (control_connection_port(sender_port) != first) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // ss succeeds without destroying anything where the kernel lacks socket destroy.
    int fd = -1;
    if (control_connection_port(sender_port, &fd) != first) return true;
    return ::shutdown(fd, SHUT_RDWR) == 0;
}

// The receiving process: media over multicast, the cut, media over multicast again.
std::string receive_across_cut(std::uint16_t port) {
    auto context = test::make_recv_context(
        R"("qel.tcp.recv.enable": false, "qel.unicast.recv.enable": false, "qel.rudp.recv.enable": false)");
    receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});

    const media_seen before = capture_until(r, 20, std::chrono::seconds(30));
    if (before.video < 20 || before.audio < 20)
        return "before the cut: " + std::to_string(before.video) + " video, " + std::to_string(before.audio) +
               " audio frames";
    if (r.received_over(recv_transport_type::udp_multicast) == 0) return "before the cut: nothing came by multicast";

    const std::uint16_t first = control_connection_port(port);
    if (first == 0) return "no control connection found";
    if (!cut_control_connection(port, first)) return "the control connection could not be cut";

    // Connected again (a new local port) within a bound that only a receiver
    // that never reconnects can exceed.
    std::uint16_t second = 0;
    for (int i = 0; i < 1000 && (second == 0 || second == first || !r.is_connected()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        second = control_connection_port(port);
    }
    if (second == 0 || second == first) return "the receiver did not connect again";

    // What was queued before the cut does not count.
    for (int i = 0; i < 1000; ++i) {
        QELlib_video_frame_v2_t video{};
        audio_frame_v3 audio{};
        const recv_frame_type got = r.capture_v3(&video, &audio, nullptr, 0);
        if (got == recv_frame_type_video) r.free_video(&video);
        if (got == recv_frame_type_audio) r.free_audio(&audio);
        if (got != recv_frame_type_video && got != recv_frame_type_audio) break;
    }
    const std::int64_t multicast_before = r.received_over(recv_transport_type::udp_multicast);
    const media_seen after = capture_until(r, 20, std::chrono::seconds(20));
    const std::int64_t by_multicast = r.received_over(recv_transport_type::udp_multicast) - multicast_before;
    if (after.video < 20 || after.audio < 20)
        return "after the cut: " + std::to_string(after.video) + " video, " + std::to_string(after.audio) +
               " audio frames (" + std::to_string(by_multicast) + " messages by multicast)";
    // Most of those frames must have come by multicast (none do without the groups joined again); an
    // overloaded machine may still take a few over the control connection while the stream moves.
    if (by_multicast < 20) return "after the cut only " + std::to_string(by_multicast) + " messages by multicast";
    return {};
}

// A receiver allowed multicast (the sender is on its subnet) and multi-TCP, from a
// sender that has no multicast route: its media comes by multi-TCP.
std::string receive_without_multicast(std::uint16_t port) {
    auto context = test::make_recv_context(R"("qel.unicast.recv.enable": false, "qel.rudp.recv.enable": false)");
    receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});
    const media_seen seen = capture_until(r, 20, std::chrono::seconds(30));
    if (seen.video < 20 || seen.audio < 20)
        return std::to_string(seen.video) + " video, " + std::to_string(seen.audio) + " audio frames";
    if (r.received_over(recv_transport_type::multi_tcp) == 0) return "nothing came by multi-TCP";
    if (r.received_over(recv_transport_type::udp_multicast) != 0) return "something came by multicast";
    return {};
}

// Polls the log written so far for `text` while capturing, for at most `limit`.
bool capture_until_logged(receiver& r, const std::string& dir, const std::string& text, std::chrono::seconds limit) {
    const std::string path = dir + "/qel_log_" + std::to_string(::getpid()) + ".txt";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        capture_until(r, 1, std::chrono::seconds(1));
        std::ifstream in(path, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        if (content.str().find(text) != std::string::npos) return true;
    }
    return false;
}

std::string log_text(const std::string& dir) {
    std::ifstream in(dir + "/qel_log_" + std::to_string(::getpid()) + ".txt", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

constexpr const char* gave_up_line = "nothing came by multicast in ";

// How many connections the receiver made to its sender, as its log says (a trial that takes the
// picture on a second connection is none: the receiver stays connected throughout).
int connections_logged(const std::string& text) {
    int count = 0;
    for (auto at = text.find("] connected to "); at != std::string::npos; at = text.find("] connected to ", at + 1))
        ++count;
    return count;
}

// A receive context whose receivers take multicast or multi-TCP only, logging into `dir`.
std::unique_ptr<recv_context> multi_tcp_context_logging_to(const std::string& dir, const char* log_name) {
    test::log_to_directory(dir);
    auto context = test::make_recv_context(R"("qel.unicast.recv.enable": false, "qel.rudp.recv.enable": false)");
    context->logger = get_logger(log_name);
    return context;
}

// A receiver allowed multicast and multi-TCP whose groups bring nothing (the sender sends them,
// but a firewall drops them): a second connection shows the sender sending, the picture moves to
// it, and its media come by multi-TCP soon after, without a reconnection; the log says why at
// warning. Having learned that, it does not ask that sender for multicast again when it connects
// anew.
std::string receive_despite_dropped_multicast(std::uint16_t port) {
    test::temp_dir logs;
    if (logs.path().empty()) return "no log directory";
    auto context = multi_tcp_context_logging_to(logs.path(), "qelr|mcast");
    {
        receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});
        if (!capture_until_logged(r, logs.path(), gave_up_line, std::chrono::seconds(60)))
            return "the receiver never gave multicast up";
        // The picture moves to multi-TCP on a trial once the control connection carries it.
        const auto by_tcp = [&] { return r.received_over(recv_transport_type::multi_tcp); };
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             by_tcp() < 20 && std::chrono::steady_clock::now() < end;)
            capture_until(r, 1, std::chrono::seconds(1));
        const std::int64_t tcp_before = by_tcp();
        const media_seen seen = capture_until(r, 20, std::chrono::seconds(60));
        if (seen.video < 20 || seen.audio < 20)
            return "after giving multicast up: " + std::to_string(seen.video) + " video, " +
                   std::to_string(seen.audio) + " audio frames";
        if (by_tcp() - tcp_before < 20) return "little came by multi-TCP";
        if (connections_logged(log_text(logs.path())) != 1)
            return "the receiver connected again instead:\n" + log_text(logs.path());

        // A new connection to the same sender goes by multi-TCP at once.
        const std::uint16_t first = control_connection_port(port);
        if (first == 0) return "no control connection found";
        if (!cut_control_connection(port, first)) return "the control connection could not be cut";
        const auto reconnected = [&] { return connections_logged(log_text(logs.path())) >= 2 && r.is_connected(); };
        for (int i = 0; i < 1000 && !reconnected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!reconnected()) return "the receiver did not connect again";
        const std::int64_t tcp_again = by_tcp();
        const media_seen again = capture_until(r, 20, std::chrono::seconds(60));
        if (again.video < 20 || again.audio < 20) return "after connecting again: too few frames";
        if (by_tcp() - tcp_again < 20) return "after connecting again little came by multi-TCP";
    }
    const std::string text = test::log_file_through(context->logger, logs.path());
    const auto warning = text.find(gave_up_line);
    if (warning == std::string::npos || text.rfind("[warning] ", warning) == std::string::npos)
        return "no warning saying why in\n" + text;
    if (text.find(gave_up_line, warning + 1) != std::string::npos) return "multicast given up twice:\n" + text;
    if (text.find("not asking for multicast") == std::string::npos)
        return "the second connection asked for multicast again:\n" + text;
    return {};
}

// A sender with working multicast that is quiet when the receiver connects (it sends
// nothing for longer than the watch waits): once it sends, its media come by multicast,
// and nothing says a firewall drops them.
std::string receive_from_a_late_sender(std::uint16_t port) {
    test::temp_dir logs;
    if (logs.path().empty()) return "no log directory";
    auto context = multi_tcp_context_logging_to(logs.path(), "qelr|late");
    {
        receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});
        const media_seen first = capture_until(r, 20, std::chrono::seconds(60));
        if (first.video < 20 || first.audio < 20) return "too few frames from the late sender";
        // Moved back to the groups once the sender was seen sending: most frames from then on
        // come by multicast.
        const std::int64_t multicast_before = r.received_over(recv_transport_type::udp_multicast);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (r.received_over(recv_transport_type::udp_multicast) - multicast_before < 40 &&
               std::chrono::steady_clock::now() < end)
            capture_until(r, 1, std::chrono::seconds(1));
        if (r.received_over(recv_transport_type::udp_multicast) - multicast_before < 40)
            return "the late sender's media did not come by multicast";
    }
    const std::string text = test::log_file_through(context->logger, logs.path());
    if (text.find(gave_up_line) != std::string::npos) return "a quiet sender was taken for a firewall:\n" + text;
    return {};
}

std::string drop_multicast(const char* hook);

// Waits, capturing, until `done` or `limit`; the longest stretch without a video frame meanwhile.
std::chrono::milliseconds capture_while(receiver& r, const std::function<bool()>& done, std::chrono::seconds limit) {
    auto last = std::chrono::steady_clock::now();
    std::chrono::milliseconds gap{0};
    const auto end = last + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        QELlib_video_frame_v2_t video{};
        audio_frame_v3 audio{};
        const recv_frame_type got = r.capture_v3(&video, &audio, nullptr, 100);
        const auto now = std::chrono::steady_clock::now();
        if (got == recv_frame_type_video) {
            gap = std::max(gap, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
            last = now;
            r.free_video(&video);
        }
        if (got == recv_frame_type_audio) r.free_audio(&audio);
    }
    return std::max(gap, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last));
}

constexpr const char* stopped_line = "multicast stopped while the sender still sends";

// Multicast first; then the receiver's own firewall drops the groups, the stream moves to
// multi-TCP on the same connection; the rule lifted and the connection cut, multicast again.
// Groups given up whose way is clear again: tried again when their verdict runs out, on the same
// connection, while the next transport carries the stream, and taken back once they bring it.
std::string groups_taken_back(receiver& r, const std::string& logs) {
    const std::int64_t multicast_before = r.received_over(recv_transport_type::udp_multicast);
    // The verdict's wait (doubled once or twice by trials during the drops), and a bound only a
    // receiver that never tries them again reaches.
    capture_while(
        r, [&] { return r.received_over(recv_transport_type::udp_multicast) - multicast_before >= 40; },
        std::chrono::seconds(7 * transport_verdicts::first_wait_ns / 1'000'000'000 + 20));
    if (r.received_over(recv_transport_type::udp_multicast) - multicast_before < 40)
        return "the groups were not taken back:\n" + log_text(logs);
    if (log_text(logs).find("trying multicast on a second connection") == std::string::npos)
        return "no line says the groups are tried again:\n" + log_text(logs);
    if (log_text(logs).find("multicast brought whole media on a second connection") == std::string::npos)
        return "no line says the picture moved back to the groups:\n" + log_text(logs);
    return {};
}

std::string receive_across_a_midstream_drop(std::uint16_t port) {
    test::temp_dir logs;
    if (logs.path().empty()) return "no log directory";
    auto context = multi_tcp_context_logging_to(logs.path(), "qelr|midstream");
    {
        receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});
        capture_while(r, [&] { return r.received_over(recv_transport_type::udp_multicast) >= 40; },
                      std::chrono::seconds(60));
        if (r.received_over(recv_transport_type::udp_multicast) < 40) return "nothing came by multicast at first";
        std::string failure = drop_multicast("input");
        if (!failure.empty()) return failure;
        const std::int64_t tcp_before = r.received_over(recv_transport_type::multi_tcp);
        // The stream goes on by the control connection within a second or two, then by multi-TCP;
        // a bound only a receiver that never moves reaches.
        const auto gap = capture_while(
            r, [&] { return r.received_over(recv_transport_type::multi_tcp) - tcp_before >= 40; },
            std::chrono::seconds(40));
        if (r.received_over(recv_transport_type::multi_tcp) - tcp_before < 40)
            return "the stream did not go on by multi-TCP:\n" + log_text(logs.path());
        std::fprintf(stderr, "longest gap without video across the drop: %lld ms\n",
                     static_cast<long long>(gap.count()));
        const auto warned = [&] { return log_text(logs.path()).find(stopped_line) != std::string::npos; };
        capture_while(r, warned, std::chrono::seconds(20));
        if (!warned()) return "no warning saying why:\n" + log_text(logs.path());
        if (connections_logged(log_text(logs.path())) != 1) return "the receiver connected again instead";

        // Lifted: the groups are tried again on a second connection when their verdict runs out,
        // and take the picture back.
        std::fflush(nullptr);
        if (std::system("nft delete table inet qel") != 0) return "the rule could not be lifted";
        if (std::string failure = groups_taken_back(r, logs.path()); !failure.empty()) return failure;
        if (connections_logged(log_text(logs.path())) != 1) return "the receiver connected again instead";
    }
    return {};
}

// Multicast, a pause of the sender's media, and multicast again on the same connection: a second
// connection asked whether the sender sends brought nothing new either, so nothing was judged.
std::string receive_across_a_pause(std::uint16_t port) {
    test::temp_dir logs;
    if (logs.path().empty()) return "no log directory";
    auto context = multi_tcp_context_logging_to(logs.path(), "qelr|pause");
    {
        receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});
        capture_while(r, [&] { return r.received_over(recv_transport_type::udp_multicast) >= 40; },
                      std::chrono::seconds(60));
        if (r.received_over(recv_transport_type::udp_multicast) < 40) return "nothing came by multicast at first";
        // The pause is found, and the groups bring the media again once the sender sends.
        const auto asked = [&] {
            return log_text(logs.path()).find("asking a second connection whether the sender still sends") !=
                   std::string::npos;
        };
        capture_while(r, asked, std::chrono::seconds(60));
        if (!asked()) return "the pause was not looked into:\n" + log_text(logs.path());
        const std::int64_t multicast_before = r.received_over(recv_transport_type::udp_multicast);
        capture_while(r, [&] { return r.received_over(recv_transport_type::udp_multicast) - multicast_before >= 40; },
                      std::chrono::seconds(60));
        if (r.received_over(recv_transport_type::udp_multicast) - multicast_before < 40)
            return "the stream did not come back by multicast:\n" + log_text(logs.path());
    }
    const std::string text = test::log_file_through(context->logger, logs.path());
    if (text.find("[warning]") != std::string::npos) return "a pause was warned of:\n" + text;
    if (connections_logged(text) != 1) return "the receiver connected again:\n" + text;
    if (text.find("media came by the first connection: nothing is judged") == std::string::npos)
        return "the media that came again did not end the look:\n" + text;
    int probes = 0;
    for (auto at = text.find("asking a second connection whether the sender still sends"); at != std::string::npos;
         at = text.find("asking a second connection whether the sender still sends", at + 1))
        ++probes;
    if (probes != 1) return "not one look for one pause:\n" + text;
    return {};
}

constexpr const char* lost_video_line = "multicast lost ";

// Multicast first; then the receiver's own firewall drops the groups 3 s in every 6 s: each drop
// is shorter than the watch's silence, and yet half the stream is lost. The stream moves to
// multi-TCP on the same connection with a warning; the rule lifted and the connection cut, the
// groups are asked for again and bring the media.
std::string receive_while_multicast_comes_and_goes(std::uint16_t port) {
    test::temp_dir logs;
    if (logs.path().empty()) return "no log directory";
    auto context = multi_tcp_context_logging_to(logs.path(), "qelr|comesgoes");
    {
        receiver r(test::settings_for(std::string(sender_address) + ":" + std::to_string(port)), "", *context, {});
        capture_while(r, [&] { return r.received_over(recv_transport_type::udp_multicast) >= 40; },
                      std::chrono::seconds(60));
        if (r.received_over(recv_transport_type::udp_multicast) < 40) return "nothing came by multicast at first";

        // The firewall: 2 s dropping, 2 s letting through, for at most a minute: gaps that take half
        // the stream, each well short of the watch's silence even when a crowded machine stretches
        // nft's runs (a 3 s drop stretched to 3.7 s, with the receiver's own stall after it, was
        // once taken for groups that stopped). How long each drop really lasted is measured.
        std::atomic<bool> stop{false};
        std::atomic<bool> rule_failed{false};
        std::atomic<std::int64_t> longest_drop_ms{0};
        std::thread firewall([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            const auto wait = [&](std::chrono::seconds d) {
                const auto until = std::chrono::steady_clock::now() + d;
                while (!stop.load() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            };
            while (!stop.load() && std::chrono::steady_clock::now() < end) {
                if (!drop_multicast("input").empty()) rule_failed.store(true);
                const auto dropping = std::chrono::steady_clock::now();
                wait(std::chrono::seconds(2));
                std::fflush(nullptr);
                if (std::system("nft delete table inet qel") != 0) rule_failed.store(true);
                const auto lasted =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dropping);
                longest_drop_ms.store(std::max<std::int64_t>(longest_drop_ms.load(), lasted.count()));
                wait(std::chrono::seconds(2));
            }
        });
        const auto began = std::chrono::steady_clock::now();
        // The line that says why the groups were left: the one for groups that stopped (a drop of
        // two seconds is a path that stopped while the sender sends), or, where a crowded
        // machine's sender sent in bursts that overflowed the receiver's socket (most pictures
        // lost while the groups were up), the one for groups that lose the video.
        const auto left_line = [&]() -> const char* {
            const std::string text = log_text(logs.path());
            if (text.find(stopped_line) != std::string::npos) return stopped_line;
            if (text.find(lost_video_line) != std::string::npos) return lost_video_line;
            return nullptr;
        };
        // Two drops and what the watch needs to see them end, on a crowded machine too.
        capture_while(r, [&] { return left_line() != nullptr; }, std::chrono::seconds(40));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        const std::int64_t tcp_before = r.received_over(recv_transport_type::multi_tcp);
        const char* const why = left_line();
        if (why != nullptr)
            capture_while(r, [&] { return r.received_over(recv_transport_type::multi_tcp) - tcp_before >= 40; },
                          std::chrono::seconds(30));
        stop.store(true);
        firewall.join();
        std::fflush(nullptr);
        (void)std::system("nft delete table inet qel >/dev/null 2>&1");
        if (rule_failed.load()) return "nft could not make or lift the firewall rule";
        if (why == nullptr) return "no warning that the groups come and go:\n" + log_text(logs.path());
        std::fprintf(stderr, "the groups were left %lld ms after the first drop began (longest drop %lld ms)\n",
                     static_cast<long long>(took.count()), static_cast<long long>(longest_drop_ms.load()));
        const std::string text = log_text(logs.path());
        const auto at = text.find(why);
        const auto line_start = text.rfind('\n', at);
        const std::string line = text.substr(line_start == std::string::npos ? 0 : line_start + 1,
                                             at - (line_start == std::string::npos ? 0 : line_start + 1));
        if (line.find("[warning]") == std::string::npos) return "the line is no warning:\n" + text;
        std::fprintf(stderr, "%s\n", text.substr(at, text.find('\n', at) - at).c_str());
        if (r.received_over(recv_transport_type::multi_tcp) - tcp_before < 40)
            return "the stream did not go on by multi-TCP:\n" + log_text(logs.path());
        if (connections_logged(log_text(logs.path())) != 1) return "the receiver connected again instead";

        // The firewall is gone: the groups are tried again on a second connection when their
        // verdict runs out, and take the picture back.
        if (std::string failure = groups_taken_back(r, logs.path()); !failure.empty()) return failure;
        if (connections_logged(log_text(logs.path())) != 1) return "the receiver connected again instead";
    }
    const std::string text = test::log_file_through(context->logger, logs.path());
    if (text.find(gave_up_line) != std::string::npos) return "taken for groups that never worked:\n" + text;
    return {};
}

// Where multicast is routed in the two namespaces, and where a firewall drops it.
enum class multicast_routes {
    none,
    // Both ends route it to the link.
    link,
    // Both route it to the link; the receiver's firewall drops it on input.
    dropped_on_receiver_input,
    // Both route it to the link; the sender's firewall drops it on output.
    dropped_on_sender_output,
};

// A table and chain of nft that drop multicast on `hook` ("input" or "output").
std::string drop_multicast(const char* hook) {
    const std::string chain = std::string("nft add chain inet qel ") + hook + " '{ type filter hook " + hook +
                              " priority 0; }'";
    const std::string rule = std::string("nft add rule inet qel ") + hook + " ip daddr 224.0.0.0/4 drop";
    std::fflush(nullptr);
    if (std::system("nft add table inet qel") != 0 || std::system(chain.c_str()) != 0 ||
        std::system(rule.c_str()) != 0)
        return "nft could not make the firewall rule";
    return {};
}

// How the sender sends.
struct sending {
    // How long it sends no media once the receiver has connected, and whether its application
    // sends a text every half second meanwhile.
    std::chrono::seconds quiet_for{0};
    bool texts_while_quiet = false;
    // 0: the small picture at 60 frames/s; else a 1080p picture with moving detail (each frame of
    // the size a camera's would be) at this rate.
    int rate_1080p = 0;
    // A still source: after this many frames it sends no media for `pause_for`.
    std::int64_t pause_after_frames = 0;
    std::chrono::seconds pause_for{0};
};

// The sender's side, in the namespace the test made: the link, the receiving process
// (`receive`), and media until that process is done.
std::string send_to(std::string (*receive)(std::uint16_t), multicast_routes routes, const sending& how = {}) {
    const bool multicast_route = routes != multicast_routes::none;
    std::string failure = test::run_commands({"ip link set lo up", "ip link add qa type veth peer name qb",
                                              "ip addr add 10.77.4.1/24 dev qa", "ip link set qa up"});
    if (failure.empty() && multicast_route) failure = test::run_commands({"ip route add 224.0.0.0/4 dev qa"});
    if (failure.empty() && routes == multicast_routes::dropped_on_sender_output) failure = drop_multicast("output");
    if (!failure.empty()) return failure;

    int port_pipe[2], ready_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(ready_pipe) != 0) return "pipe";
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return "fork";
    if (child == 0) {
        // Forked before the sender exists, so no lock is inherited held.
        ::close(port_pipe[1]);
        const bool own = ::unshare(CLONE_NEWNET) == 0;
        const char ready = own ? 'r' : 'x';
        (void)::write(ready_pipe[1], &ready, 1);
        std::uint16_t port = 0;
        const bool got = ::read(port_pipe[0], &port, sizeof port) == sizeof port;
        std::string result = !own ? "unshare" : got ? "" : "no port";
        if (result.empty())
            result = test::run_commands({"ip link set lo up", "ip addr add 10.77.4.2/24 dev qb", "ip link set qb up"});
        if (result.empty() && routes != multicast_routes::none)
            result = test::run_commands({"ip route add 224.0.0.0/4 dev qb"});
        if (result.empty() && routes == multicast_routes::dropped_on_receiver_input) result = drop_multicast("input");
        if (result.empty()) result = receive(port);
        if (!result.empty()) std::fprintf(stderr, "receiver: %s\n", result.c_str());
        std::fflush(nullptr);
        _exit(result.empty() ? 0 : 1);
    }
    ::close(port_pipe[0]);
    char ready = 0;
    if (::read(ready_pipe[0], &ready, 1) != 1 || ready != 'r') {
        ::waitpid(child, nullptr, 0);
        return "the receiver's process did not start";
    }
    const std::string move = "ip link set qb netns " + std::to_string(child);
    std::fflush(nullptr);
    if (std::system(move.c_str()) != 0) {
        ::close(port_pipe[1]);
        ::waitpid(child, nullptr, 0);
        return "moving the link failed";
    }

    test::sender_under_test t(R"("qel.multicast.send.enable": true)");
    const std::uint16_t port = t.engine ? static_cast<std::uint16_t>(t.engine->port()) : 0;
    (void)::write(port_pipe[1], &port, sizeof port);
    ::close(port_pipe[1]);
    const bool big = how.rate_1080p > 0;
    const int width = big ? 1920 : 320, height = big ? 1080 : 180;
    std::vector<std::uint8_t> picture(std::size_t{2} * width * height, 0x80);
    const std::vector<float> samples(2 * 768, 0.25f);
    const auto period = std::chrono::microseconds(big ? 1'000'000 / how.rate_1080p : 16'000);
    int status = 0;
    bool done = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto still = [&](std::chrono::seconds quiet, bool texts) {
        const auto until = std::chrono::steady_clock::now() + quiet;
        for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
            if (texts && t.engine) t.engine->send_metadata("<quiet_sender_text/>", n);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    };
    if (how.quiet_for.count() > 0) {
        // Quiet from the receiver's first connection on.
        while (t.engine && t.owner.connections.load() <= 0 && std::chrono::steady_clock::now() < end &&
               ::waitpid(child, &status, WNOHANG) != child)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        still(how.quiet_for, how.texts_while_quiet);
    }
    auto next = std::chrono::steady_clock::now();
    for (std::int64_t n = 0; t.engine && std::chrono::steady_clock::now() < end; ++n) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            done = true;
            break;
        }
        if (how.pause_after_frames > 0 && n == how.pause_after_frames) {
            still(how.pause_for, true);
            next = std::chrono::steady_clock::now();
        }
        if (big)
            for (std::size_t i = 0; i < picture.size(); ++i)
                picture[i] =
                    static_cast<std::uint8_t>((i & 1) ? (i * 13 + n * 5) ^ (i >> 9) : 128 + ((i >> 10) & 31));
        t.engine->send_video(test::uyvy_frame(picture, width, height, n), colorspace_type::uyvy, nullptr);
        t.engine->send_audio(samples.data(), 768 * 4, 768, 2, 48000, n, n, nullptr);
        next += period;
        std::this_thread::sleep_until(next);
    }
    return test::receiver_child_outcome(child, done, status);
}

TEST(MulticastReconnectNetns, MediaComesBackAfterTheControlConnectionIsCut) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss (iproute2) is missing";
    EXPECT_TRUE(test::run_in_netns([] { return send_to(receive_across_cut, multicast_routes::link); }));
}

// A sender with multicast on that cannot send it (no multicast route) does not
// offer it, so a receiver allowed multicast takes its next transport.
TEST(MulticastReconnectNetns, WithoutAMulticastRouteMediaComesByTheNextTransport) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(test::run_in_netns([] { return send_to(receive_without_multicast, multicast_routes::none); }));
}

// A sender that can send multicast grants it; when a firewall on either side drops its
// datagrams, the receiver moves to the next transport rather than waiting for good, and
// remembers it for that sender.
TEST(MulticastReconnectNetns, MulticastThatAFirewallDropsGivesWayToTheNextTransport) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft (nftables) is missing";
    if (std::system("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss (iproute2) is missing";
    for (const multicast_routes where :
         {multicast_routes::dropped_on_receiver_input, multicast_routes::dropped_on_sender_output}) {
        SCOPED_TRACE(where == multicast_routes::dropped_on_receiver_input ? "receiver's input" : "sender's output");
        EXPECT_TRUE(test::run_in_netns([where] { return send_to(receive_despite_dropped_multicast, where); }));
    }
}

// A sender quiet for longer than the watch waits is not taken for a firewall: once it
// sends, its receiver takes its groups.
TEST(MulticastReconnectNetns, ASenderQuietAtFirstIsStillReceivedByMulticast) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(test::run_in_netns([] {
        // Longer than the watch waits for the groups' first media.
        return send_to(receive_from_a_late_sender, multicast_routes::link, sending{std::chrono::seconds(7)});
    }));
}

// The same while the sender's application sends a text every half second until its video begins:
// texts travel on the control connection, and say nothing of whether the groups bring anything.
TEST(MulticastReconnectNetns, TextsOfAQuietSenderAreNoSignThatItsGroupsAreDropped) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(test::run_in_netns([] {
        return send_to(receive_from_a_late_sender, multicast_routes::link, sending{std::chrono::seconds(7), true});
    }));
}

// 1080p30 by multicast until the receiver's firewall starts dropping the groups: within a second or
// two the stream goes on by the control connection (a second connection showed the sender sending),
// then by multi-TCP, with a warning and no reconnection; once the rule is gone, the groups are tried
// again on a second connection and take the picture back.
TEST(MulticastReconnectNetns, MulticastThatStopsMidStreamGivesWayToTheNextTransport) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft (nftables) is missing";
    if (std::system("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss (iproute2) is missing";
    EXPECT_TRUE(test::run_in_netns([] {
        sending how;
        how.rate_1080p = 30;
        return send_to(receive_across_a_midstream_drop, multicast_routes::link, how);
    }));
}

// 1080p60 by multicast until the receiver's firewall drops the groups 2 s in every 4 s: half the
// stream is lost. Within a bounded time the stream goes on by the next transport, with a warning
// and no reconnection; once the firewall is gone, the groups are tried again on a second connection
// and take the picture back.
TEST(MulticastReconnectNetns, MulticastThatComesAndGoesGivesWayToTheNextTransport) {
    QEL_SKIP_WITHOUT_NETNS();
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft (nftables) is missing";
    if (std::system("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss (iproute2) is missing";
    EXPECT_TRUE(test::run_in_netns([] {
        sending how;
#if !defined(__SANITIZE_THREAD__)
        how.rate_1080p = 60;
#endif
        // Under the thread checker a sender makes a few 1080p pictures a second: far too few to
        // show groups that come and go (a run between two gaps is ten messages or more), so the
        // small picture at 60 frames/s stands in.
        return send_to(receive_while_multicast_comes_and_goes, multicast_routes::link, how);
    }));
}

// A still source (no media for 8 s in the middle of the stream) is looked into once, on a second
// connection that brings nothing new either: it stays on multicast, with no warning and no verdict,
// on the same connection.
TEST(MulticastReconnectNetns, ASenderThatPausesKeepsItsGroups) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(test::run_in_netns([] {
        sending how;
        how.pause_after_frames = 300;
        how.pause_for = std::chrono::seconds(8);
        return send_to(receive_across_a_pause, multicast_routes::link, how);
    }));
}

}  // namespace
}  // namespace qel::reference::recv
