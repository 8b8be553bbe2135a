// Every end of a receiver's connection is logged once, with its cause and the
// peer: at warning when something failed or was refused, at info when the
// receiver left or the sender closed it.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/logger.h"
#include "network/info_header.h"
#include "send/log_file.h"
#include "send/send_fakes.h"
#include "send/server/connection.h"
#include "support/fork_child.h"

namespace qel::reference::send {
namespace {

using test::eventually;
using test::fake_host;
using test::fake_mode;
using test::fake_transports;
using test::raw_receiver;

const char* const version_text = test::receiver_version_text;

// A small video message of its own in slot 0.
struct small_video : buffer_pack {
    small_video() : buffer_pack(message_video) {
        video_info info;
        info.fourcc = 0x324E505A;  // "ZPN2"
        info.width = 16;
        info.height = 9;
        buffer_item* m = buffer_item::make(message_video, 5, video_info_size(0), 64, 0, true);
        write_video_info(m->info_data(), m->info_size(), 5, info);
        m->set_payload_size(64);
        items[0] = message_ref::adopt(m);
    }
};

// The log's lines that report the close of the connection to `peer`.
std::vector<std::string> close_lines(const std::string& log, const std::string& peer) {
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("connection to " + peer + " closed: ") != std::string::npos) found.push_back(line);
    return found;
}

struct close_case {
    const char* name;
    fake_mode mode;
    // The receiver takes video by multi-TCP (through the fake transports)
    // rather than on the control connection.
    bool by_tcp;
    // Brings the close about; the connection, the socket's two ends and the
    // transports are given.
    std::function<void(connection&, int server_fd, raw_receiver&, fake_transports&)> cause;
    const char* level;
    const char* words;
};

TEST(SendConnectionClose, EachCloseIsLoggedOnceWithItsCauseAndPeer) {
    const close_case cases[] = {
        {"queue limit", fake_mode::gate, true,
         [](connection& c, int, raw_receiver&, fake_transports&) {
             // The first item holds the send thread at the gate; the rest wait in the queue.
             const small_video pack;
             for (int i = 0; i < 18 && c.is_open(); ++i) {
                 item_ptr item = c.queue_pack(pack, false);
                 c.push(std::move(item));
             }
         },
         "warning", "the receiver did not keep up"},
        {"failed transport", fake_mode::complete_false, true,
         [](connection& c, int, raw_receiver&, fake_transports&) { c.push(c.queue_pack(small_video(), false)); },
         "warning", "a transport could not complete a send (receiving by multi-TCP video)"},
        {"failed write", fake_mode::complete_true, false,
         [](connection& c, int server_fd, raw_receiver&, fake_transports&) {
             ::shutdown(server_fd, SHUT_WR);
             c.queue_pack(small_video(), false);
         },
         "warning", "writing on the control connection failed (Broken pipe)"},
        {"refused message", fake_mode::complete_true, false,
         [](connection&, int, raw_receiver& r, fake_transports&) {
             const char request[] = "GET / HTTP/1.0\r\n\r\n";
             r.send_bytes(request, sizeof request - 1);
         },
         "warning", "a message from the receiver was refused"},
        {"text slower than the least rate", fake_mode::complete_true, false,
         [](connection& c, int server_fd, raw_receiver& r, fake_transports&) {
             const timeval second{1, 0};  // the sender's
             ::setsockopt(server_fd, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
             std::uint8_t start[12];
             buffer_item_header{0x8003, message_metadata, 8, 100000}.to_bytes(start);
             r.send_bytes(start, sizeof start);
             // A byte every 100 ms: never quiet for a receive time-out. Bounded
             // (10 s), for a reader that would let it go on.
             for (int i = 0; i < 100 && c.is_open(); ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                 const std::uint8_t byte = 's';
                 r.send_bytes(&byte, 1);
             }
         },
         "warning",
         "the receiver sent a text slower than the least rate (more than 6 s behind 16 KiB/s since its first byte)"},
        {"receiver left", fake_mode::complete_true, false,
         [](connection&, int, raw_receiver& r, fake_transports&) { r.close(); }, "info",
         "the receiver closed the connection"},
        // A receiver closes its transports first: the failed send they cause
        // comes just before its control connection ends.
        {"receiver left as its transport failed", fake_mode::hold, true,
         [](connection& c, int, raw_receiver& r, fake_transports& transports) {
             c.push(c.queue_pack(small_video(), false));
             (void)eventually([&] { return transports.handed.load() == 1; });
             transports.complete_held(false);
             r.close();
         },
         "info", "the receiver closed the connection"},
        {"sender closed", fake_mode::complete_true, false,
         [](connection& c, int, raw_receiver&, fake_transports&) { c.close_socket(); }, "info", "the sender closed it"},
    };

    test::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    EXPECT_TRUE(test::run_in_child([&]() -> std::string {
        test::log_to_directory(dir.path());
        std::vector<std::string> peers;
        auto log = get_logger("qels|close");
        {
            for (const close_case& k : cases) {
                fake_transports transports;  // outlives the host, which waits for its connections
                transports.mode = k.mode;
                fake_host host;
                host.transports.tcp = true;
                host.log = log;
                auto [server_fd, client_fd] = test::loopback_tcp_pair();
                raw_receiver receiver(client_fd);
                connection* c = host.open(server_fd, &transports);
                QEL_CHILD_CHECK(c != nullptr);
                peers.push_back(c->name());
                receiver.send_text(version_text);
                receiver.send_text(k.by_tcp ? "<qel_enabled_streams video=\"true\" video_tcp_port_v1=\"7000\"/>"
                                            : "<qel_enabled_streams video=\"true\"/>");
                QEL_CHILD_CHECK(
                    eventually([&] { return k.by_tcp ? c->slot_occupied(slot_video_tcp) : c->state().video_enabled; }));
                if (k.mode == fake_mode::gate) {
                    c->push(c->queue_pack(small_video(), false));
                    QEL_CHILD_CHECK(eventually([&] { return transports.waiting_at_gate.load() == 1; }));
                }
                k.cause(*c, server_fd, receiver, transports);
                if (k.mode == fake_mode::gate) {
                    QEL_CHILD_CHECK(!c->is_open());
                    transports.open_gate();
                }
                if (!host.wait_removed(1)) return std::string(k.name) + ": the connection did not end";
            }
        }
        // Every connection has ended and logged.
        const std::string text = test::log_file_through(log, dir.path());
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto lines = close_lines(text, peers[i]);
            if (lines.size() != 1)
                return std::string(cases[i].name) + ": " + std::to_string(lines.size()) + " close lines in\n" + text;
            if (lines[0].find(std::string("[") + cases[i].level + "]") == std::string::npos ||
                lines[0].find(cases[i].words) == std::string::npos)
                return std::string(cases[i].name) + ": " + lines[0];
        }
        return {};
    }));
}

// A transport that gives its receiver up for silence has waited its own limit: the connection
// closes at once, logged as a transport's failure, and hands its transports nothing more, where
// a failed send leaves the receiver a second to show it is leaving.
TEST(SendConnectionClose, AReceiverGivenUpForSilenceIsClosedAtOnce) {
    test::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    EXPECT_TRUE(test::run_in_child([&]() -> std::string {
        test::log_to_directory(dir.path());
        auto log = get_logger("qels|silent");
        std::string peer;
        {
            test::tcp_video_connection f(fake_mode::silent, log);
            QEL_CHILD_CHECK(f.ready);
            peer = f.c->name();
            f.c->push(f.c->queue_pack(small_video(), false));
            QEL_CHILD_CHECK(eventually([&] { return f.transports.handed.load() == 1; }));
            // Queued after the transport gave up, while the receiver keeps its control connection.
            f.c->push(f.c->queue_pack(small_video(), false));
            if (!f.host.wait_removed(1, 10000)) return std::string("the connection did not end");
            if (f.transports.handed.load() != 1)
                return std::to_string(f.transports.handed.load()) + " items handed to the transport";
        }
        const std::string text = test::log_file_through(log, dir.path());
        const auto lines = close_lines(text, peer);
        if (lines.size() != 1) return std::to_string(lines.size()) + " close lines in\n" + text;
        if (lines[0].find("[warning]") == std::string::npos ||
            lines[0].find("a transport could not complete a send (receiving by multi-TCP video)") == std::string::npos)
            return lines[0];
        return {};
    }));
}

}  // namespace
}  // namespace qel::reference::send
