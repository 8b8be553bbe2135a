// A Zephrin picture coded by our encoder goes through a whole sender, as the
// application's own compressed frame, to receivers in other processes, one per
// transport: the control connection, multi-TCP, UDP unicast, QUIC and the
// sender's high-quality multicast group. Each receiver speaks the protocol
// with the message layer and the transport receivers alone, decodes the
// picture and compares it with the picture that was coded.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/codec_factory.h"
#include "codecs/zephrin_decompress_port.h"
#include "lib/config_store.h"
#include "lib/fnv.h"
#include "network/quic/quic_receive.h"
#include "network/tcp/receive.h"
#include "network/udp/udp_receive.h"
#include "send/engine/sender.h"
#include "send/send_server_fixtures.h"
#include "support/external_discovery_server.h"
#include "support/netns_child.h"
#include "support/zephrin_picture.h"
#include "support/zephrin_test_card.h"

namespace qel::reference::send {
namespace {

using namespace server_fixtures;
using Processing::QEL::Codecs::video_frame_desc;

// The coding process and the receivers both use this size, to make the same test card and to check
// the header.
constexpr int picture_width = 640;
constexpr int picture_height = 360;

enum class transport { control, multi_tcp, udp_unicast, quic, multicast };

// Used in the failure messages, so that a failed run tells which transport it was.
const char* name_of(transport t) {
    switch (t) {
        case transport::control:
            return "control connection";
        case transport::multi_tcp:
            return "multi-TCP";
        case transport::udp_unicast:
            return "UDP unicast";
        case transport::quic:
            return "QUIC";
        case transport::multicast:
            return "multicast";
    }
    return "?";
}

// What the sending process tells a receiver process: where the sender listens,
// the group the sender drew for its high-quality multicast stream, and what
// was coded.
struct sender_facts {
    // Travels through a pipe as raw bytes. That works because both ends are forks of one program
    // with the same layout, and it requires the struct to hold plain values, no pointers.
    std::uint16_t port = 0;
    std::uint32_t group_address = 0;
    std::uint16_t group_port = 0;
    std::uint32_t group_id = 0;
    std::uint32_t coded_size = 0;
    std::uint32_t coded_hash = 0;
};

// Loops because a read may return fewer bytes than asked for. An error, or the end of the pipe
// before n bytes have come, counts as failure.
bool read_all(int fd, void* out, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Peak signal-to-noise ratio in decibels over n bytes, where n must not be zero. Identical
// pictures return 99 because the formula would divide by a zero error.
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += double(int(a[i]) - int(b[i])) * double(int(a[i]) - int(b[i]));
    if (sum == 0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

// The receiver's check of one video message; empty when the picture matches.
std::string check_picture(const buffer_item& m, const sender_facts& facts) {
    // The checks run from the outside in: message type, header, coded bytes, then the decoded
    // picture. A fault in transit is thus reported as such and not as a decoder problem.
    if (m.header().type != message_video) return "not a video message";
    video_info info;
    if (!read_video_info(m.info_data(), m.info_size(), m.header().version_number(), 0, info))
        return "unreadable video header";
    if (info.fourcc != fourcc_zpn2 || info.width != picture_width || info.height != picture_height || info.quality != 1)
        return "wrong video header";
    std::vector<std::uint8_t> coded;
    for (std::uint32_t i = 0; m.payload_data(i) != nullptr && m.payload_size(i) > 0; ++i)
        coded.insert(coded.end(), m.payload_data(i), m.payload_data(i) + m.payload_size(i));
    if (coded.size() != facts.coded_size || fnv1a_32_buffer(coded.data(), coded.size(), 0) != facts.coded_hash)
        return "the coded bytes differ from what was sent";
    const auto picture = test::decode_zephrin_uyvy(coded, info.fourcc, info.width, info.height);
    if (!picture) return "the decoder refused the picture";
    // The test card is made again here, so the original picture need not be passed between the
    // processes.
    const auto card = test::make_test_card(picture_width, picture_height);
    const double quality = psnr(picture->data(), card.uyvy.data(), picture->size());
    // The coding is lossy, so the pictures are not compared byte for byte. 30 dB corresponds to a
    // mean squared error of about 65 per byte.
    if (quality < 30.0) return "decoded picture does not match (PSNR " + std::to_string(quality) + ")";
    return {};
}

// The body of one receiver process.
std::string receive_picture(transport kind, int facts_fd) {
    sender_facts facts;
    // Blocks until the sending process has written the facts, which it does after its sender
    // exists. If it closes the pipe without writing, the receiver ends here.
    if (!read_all(facts_fd, &facts, sizeof facts)) return "no word from the sender";
    // Declared before the transport receivers, which are given a pointer to it, so that they are
    // destroyed first.
    wire_sink sink;
    std::unique_ptr<QEL_tcp::receive> tcp;
    std::unique_ptr<QEL_multicast::receive> udp;
    std::unique_ptr<QEL_quic::receive_type> quic;
    std::string offer;
    const std::uint32_t id = 0x5e1d;
    // The transport receiver is opened before the control connection, because the offer has to
    // name the port it really got. The control case leaves the offer empty.
    switch (kind) {
        case transport::control:
            break;
        case transport::multi_tcp:
            tcp = std::make_unique<QEL_tcp::receive>(QEL_tcp::receive::config_type{}, &sink);
            if (tcp->failed()) return "multi-TCP receiver failed";
            offer = " video_tcp_port_v1=\"" + std::to_string(tcp->local_endpoint()) + "\"";
            break;
        case transport::udp_unicast:
            udp = std::make_unique<QEL_multicast::receive>(
                QEL_multicast::receive::config_unicast_type{asio::ip::address_v4::any(), 0, id, {}}, &sink);
            if (udp->failed()) return "UDP receiver failed";
            offer = " video_unicast_port_v2=\"" + std::to_string(udp->local_port()) + "\" video_unicast_id_v2=\"" +
                    std::to_string(id) + "\"";
            break;
        case transport::quic:
            quic = std::make_unique<QEL_quic::receive_type>(
                QEL_quic::receive_type::config_type{make_quic_stream_key(id)}, &sink);
            if (quic->failed()) return "QUIC receiver failed";
            offer = " video_quic_port_v1=\"" + std::to_string(quic->port()) + "\" video_quic_id_v1=\"" +
                    std::to_string(id) + "\"";
            break;
        case transport::multicast:
            // Nothing but the wish for multicast goes into the offer. The group's address, port
            // and id come from the facts instead.
            udp = std::make_unique<QEL_multicast::receive>(
                QEL_multicast::receive::config_multicast_type{asio::ip::address_v4(facts.group_address),
                                                              facts.group_port, facts.group_id},
                &sink);
            if (udp->failed()) return "multicast receiver failed";
            offer = " video_multicast_v2=\"true\"";
            break;
    }
    auto control = connect_to(facts.port);
    if (!control) return "could not connect";
    control->send_text("<qel_version video=\"5\" audio=\"4\" text=\"3\" sdk=\"5.5.1\"/>");
    control->send_text("<qel_video quality=\"high\"/>");
    // The offer is part of the request that enables video, so the sender learns of the transport
    // together with the request.
    control->send_text("<qel_enabled_streams video=\"true\"" + offer + "/>");
    if (kind == transport::control) {
        // Other messages may come before the picture, so up to 40 are read and those that are not
        // video are passed over.
        for (int i = 0; i < 40; ++i) {
            auto m = control->read_message(20000);
            if (!m) return "nothing arrived on the control connection";
            if (m->header.type != message_video) continue;
            if (!m->scrambled) return "an unscrambled message on the control connection";
            return check_picture(*m->message, facts);
        }
        return "no picture among the control connection's messages";
    }
    // The control connection stays open while the picture comes another way.
    auto wire = sink.next(20000);
    if (!wire) return "no picture arrived";
    bool scrambled = false;
    // Rebuilds a message from the received bytes and reports whether it was scrambled, which is
    // checked per transport below.
    auto m = test::from_wire(wire->data(), wire->size(), &scrambled);
    if (!m) return "the message does not add up";
    // Multicast copies are shared by every receiver of the group and go out as they are.
    if (scrambled != (kind != transport::multicast)) return "wrong scrambling";
    return check_picture(*m, facts);
}

// Every transport on, announced only to a stand-in discovery server in the
// test's namespace.
std::unique_ptr<config_store> every_transport(std::uint16_t discovery_port) {
    const std::string text = "{\"qel.networks.discovery\": \"127.0.0.1:" + std::to_string(discovery_port) +
                             "\", \"qel.tcp.send.enable\": true, \"qel.unicast.send.enable\": true,"
                             " \"qel.rudp.send.enable\": true, \"qel.multicast.send.enable\": true,"
                             " \"qel.multicast.send.ttl\": 1}";
    return config_store::from_json_text(text.c_str());
}

TEST(SenderCrossProcessNetns, EveryTransportDeliversTheCodedPicture) {
    QEL_SKIP_WITHOUT_NETNS();
    // Returns an empty string on success and otherwise the reason for the failure.
    const auto body = []() -> std::string {
        // Brings up loopback with multicast and a route for the multicast range, so that the
        // group's packets have a way to reach the receivers.
        std::string failure =
            test::run_commands({"ip link set lo up", "ip link set lo multicast on", "ip route add 224.0.0.0/4 dev lo"});
        if (!failure.empty()) return failure;
        // A receiver that failed early has closed its pipe.
        ::signal(SIGPIPE, SIG_IGN);

        // The receivers start before this process has threads of its own.
        const std::array<transport, 5> kinds{transport::control, transport::multi_tcp, transport::udp_unicast,
                                             transport::quic, transport::multicast};
        std::array<pid_t, 5> children{};
        std::array<int, 5> to_child{};
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            int fds[2];
            if (::pipe(fds) != 0) return "pipe failed";
            // Flushes buffered output before the fork; otherwise both processes would hold it and
            // could print it twice.
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid < 0) return "fork failed";
            if (pid == 0) {
                ::close(fds[1]);
                std::string result;
                // An exception must not leave the child's branch, or the child would carry on in
                // the code meant for the parent.
                try {
                    result = receive_picture(kinds[i], fds[0]);
                } catch (const std::exception& e) {
                    result = std::string("exception: ") + e.what();
                }
                if (!result.empty()) std::fprintf(stderr, "%s receiver: %s\n", name_of(kinds[i]), result.c_str());
                std::fflush(nullptr);
                // Ends the child at once with its result as the exit status, without running the
                // exit handlers it inherited from the test program.
                _exit(result.empty() ? 0 : 1);
            }
            ::close(fds[0]);
            children[i] = pid;
            to_child[i] = fds[1];
        }

        const auto card = test::make_test_card(picture_width, picture_height);
        video_frame_desc in;
        in.width = picture_width;
        in.height = picture_height;
        in.metadata = "<compress><FourCC>ZPN</FourCC><Q>auto</Q></compress>";
        auto codec = Processing::QEL::Codecs::make_video_codec(&in, card.uyvy.data(), 2 * picture_width, 0);
        video_frame_desc coded, next;
        std::vector<std::uint8_t> bytes;
        // set_input comes first because it fills in coded.data_size, which sizes the buffer for
        // get_output. An empty buffer afterwards stands for any coding failure and is reported
        // further down.
        if (codec && codec->set_input(&coded, &in, card.uyvy.data(), 2 * picture_width)) {
            bytes.resize(coded.data_size);
            if (!codec->get_output(&next, &coded, bytes.data(), static_cast<std::int64_t>(bytes.size()))) bytes.clear();
        }

        // QUIC sending is on only where the kernel segments UDP; this process is the test's own.
        config_set_udp_segment_probe([] { return true; });
        // Declared before the engine so that it outlives it, and before the configuration that
        // needs its port.
        test::fake_discovery_server discovery;
        const auto store = every_transport(discovery.port());
        sender::create_options options;
        options.server_options.system_port = true;
        std::unique_ptr<sender> engine(
            sender::create(store.get(), nullptr, "Process", nullptr, 0, nullptr, false, false, std::move(options)));
        if (!engine) failure = "the sender could not be made";
        sender_facts facts;
        if (engine) {
            // Entry 1 is the stream whose group the multicast receiver joins; the group is known
            // only once the sender exists.
            const multicast_stream_info& group = engine->multicast_streams()[1];
            facts.port = static_cast<std::uint16_t>(engine->port());
            facts.group_address = group.address.to_v4().to_uint();
            facts.group_port = static_cast<std::uint16_t>(group.port);
            facts.group_id = group.id;
        }
        facts.coded_size = static_cast<std::uint32_t>(bytes.size());
        // Hashes the coded bytes before sending, with the same function and start value as
        // check_picture.
        facts.coded_hash = fnv1a_32_buffer(bytes.data(), bytes.size(), 0);
        if (bytes.empty()) failure = "the picture could not be coded";
        // After a failure nothing is written, but the pipes are still closed, so the waiting
        // receivers see the end and stop.
        for (int fd : to_child) {
            if (failure.empty() && ::write(fd, &facts, sizeof facts) != static_cast<ssize_t>(sizeof facts))
                failure = "a receiver could not be told the port";
            ::close(fd);
        }

        // The application's compressed frame: one block, referenced by nobody once the call returns.
        const frame_part block{bytes.data(), static_cast<std::int32_t>(bytes.size())};
        frame_type frame;
        frame.width = picture_width;
        frame.height = picture_height;
        frame.frame_rate_num = 30000;
        frame.frame_rate_den = 1001;
        frame.aspect_ratio = 16.0f / 9.0f;
        // The span refers to the local block, which therefore has to live as long as frame is
        // being sent.
        frame.parts = std::span<const frame_part>(&block, 1);
        frame.total_size = block.size;

        // The picture goes out every 50 ms until every receiver has had it or gave up;
        // a receiver's transport may come up after the first frames.
        std::array<int, 5> status{};
        std::array<bool, 5> ended{};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        // Ends when every child has exited or after 40 seconds. After a failure nothing more is
        // sent, but the loop still collects the children.
        while (std::count(ended.begin(), ended.end(), false) > 0 && std::chrono::steady_clock::now() < deadline) {
            if (failure.empty())
                engine->send_compressed_video(fourcc_zpn2, &frame, nullptr, nullptr, nullptr, false, nullptr);
            for (std::size_t i = 0; i < children.size(); ++i) {
                // WNOHANG makes this a poll: waitpid returns 0 for a child that still runs, and
                // the sending goes on. A collected child is marked so that it is not waited for
                // again.
                if (!ended[i] && ::waitpid(children[i], &status[i], WNOHANG) == children[i]) ended[i] = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (ended[i]) continue;
            ::kill(children[i], SIGKILL);
            ::waitpid(children[i], &status[i], 0);
            // Keeps an earlier failure, which is more likely to be the cause than a receiver that
            // ran out of time.
            if (failure.empty()) failure = std::string(name_of(kinds[i])) + " receiver did not finish";
        }
        // Stops the sender while its configuration and the discovery server still exist.
        engine.reset();
        // Reports the first failing transport in the order of kinds. A child ended by a signal
        // counts as failed too, not just one with a nonzero exit status.
        for (std::size_t i = 0; i < children.size() && failure.empty(); ++i) {
            if (!WIFEXITED(status[i]) || WEXITSTATUS(status[i]) != 0)
                failure = std::string(name_of(kinds[i])) + " receiver failed (see stderr)";
        }
        return failure;
    };
    EXPECT_TRUE(test::run_in_netns(body));
}

}  // namespace
}  // namespace qel::reference::send
