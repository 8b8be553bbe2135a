// A raw receiver offers a real transport; the connection's messages reach it
// through that transport, adapted and scrambled as on the control connection.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/info_header.h"
#include "network/quic/quic_receive.h"
#include "network/quic/quic_test_support.h"
#include "network/tcp/receive.h"
#include "network/udp/udp_receive.h"
#include "send/send_fakes.h"
#include "send/wire_sink.h"

namespace qel::reference::send {
namespace {

using test::eventually;
using test::fake_host;
using test::raw_receiver;
using test::wire_sink;

// Byte i is (frame * 31 + i * 7) modulo 256: frame 1 starts 31, 38, 45. The pattern depends on
// both frame and position, so a shifted, swapped or stale piece of payload shows up in transfer's
// memcmp.
void fill(buffer_item& m, std::uint32_t frame) {
    std::uint8_t* p = m.payload_data(0);
    for (std::uint32_t i = 0; i < m.payload_size(0); ++i) p[i] = static_cast<std::uint8_t>(frame * 31 + i * 7);
}

// Returns a raw pointer that the caller must take over; transfer does so with message_ref::adopt.
// The frame number goes into the timecode as well as the payload, so the header alone tells which
// frame arrived.
buffer_item* make_video(std::uint32_t payload, std::uint32_t frame) {
    video_info info;
    info.fourcc = 0x324E505A;  // "ZPN2"
    info.width = 1920;
    info.height = 1080;
    info.timecode = frame;
    info.metadata = "<frame/>";
    // The 8 is the length of "<frame/>"; changing that text means changing this size too.
    buffer_item* m = buffer_item::make(message_video, 5, video_info_size(8), payload, 0, true);
    write_video_info(m->info_data(), m->info_size(), 5, info);
    m->set_payload_size(payload);
    fill(*m, frame);
    return m;
}

constexpr int frame_count = 300;

// Sends frames one at a time (each waits for the last to arrive, so UDP is
// never overloaded) and checks every one byte for byte.
std::string transfer(fake_host& host, raw_receiver& receiver, connection& c, wire_sink& sink, const std::string& offer,
                     transport_slot slot, item_transport expected_transport) {
    receiver.send_text("<qel_version video=\"5\" audio=\"4\" text=\"3\" sdk=\"5.5.1\"/>");
    receiver.send_text(offer);
    // The offer is acted on asynchronously, so nothing is queued until the slot is filled;
    // otherwise the first frame could fail the transport check below.
    if (!eventually([&] { return c.slot_occupied(slot); })) return "the transport was not created";
    // Both packetizers live outside the loop, so one object serves the whole run. Only the one
    // matching expected_transport is used, and multi-TCP needs neither.
    QEL_multicast::send::packetize udp_packetizer;
    QEL_quic::send_type::packetize_type quic_packetizer;
    for (std::uint32_t frame = 0; frame < frame_count; ++frame) {
        buffer_pack pack(message_video);
        // Sizes jump about between 1000 and 200999 bytes: frame 0 gives 1000, frame 1 gives 8919,
        // frame 25 gives 198975 and frame 26 wraps round to 6894.
        const std::uint32_t size = 1000 + (frame * 7919) % 200000;
        pack.items[0] = message_ref::adopt(make_video(size, frame));
        item_ptr item = c.queue_pack(pack, false);
        if (!item) return "no item for frame " + std::to_string(frame);
        // Without this check, frames that took another route would be noticed only as a timeout at
        // the sink.
        if (item->transport != expected_transport)
            return "transport " + std::to_string(static_cast<int>(item->transport));
        // UDP and QUIC items get their packets attached here, before push, because push takes the
        // item away.
        if (expected_transport == item_transport::udp_unicast && !attach_udp_message(udp_packetizer, *item))
            return "UDP packetizing failed";
        if (expected_transport == item_transport::quic && !attach_quic_message(quic_packetizer, *item))
            return "QUIC packetizing failed";
        c.push(std::move(item));
        // The sink counts only complete messages. The exact comparison also makes a surplus
        // message fail, and it keeps sink index and frame number equal.
        if (!eventually([&] { return sink.count() == frame + 1; }, 10000))
            return "frame " + std::to_string(frame) + " did not arrive";
        const auto wire = sink.message(frame);
        bool scrambled = false;
        auto m = test::from_wire(wire.data(), wire.size(), &scrambled);
        if (!m || !scrambled) return "frame " + std::to_string(frame) + " arrived damaged or unscrambled";
        video_info info;
        if (!read_video_info(m->info_data(), m->info_size(), 5, 0, info) || info.timecode != frame ||
            info.quality != 1 || info.metadata != "<frame/>")
            return "frame " + std::to_string(frame) + ": info header differs";
        // The size is compared first so that memcmp stays within both payloads. The pack still
        // holds the sent message, which serves as the reference.
        if (m->payload_size(0) != size || std::memcmp(m->payload_data(0), pack.items[0]->payload_data(0), size) != 0)
            return "frame " + std::to_string(frame) + ": payload differs";
    }
    if (!c.is_open()) return "the control connection closed";
    receiver.close();
    if (!host.wait_removed(1)) return "the connection did not end";
    // The test expects zero rather than an earlier count, so no item may be held elsewhere when
    // this runs.
    if (outstanding_send_items() != 0) return "items outstanding";
    // An empty text means success; any other return names the first check that failed.
    return {};
}

// Gives each test one loopback control connection: the receiver takes the client end, and the test
// passes the server end to host.open. As members are destroyed in reverse order, the receiver goes
// before the host.
struct control_pair {
    control_pair() {
        auto [server_fd, client_fd] = test::loopback_tcp_pair();
        receiver = std::make_unique<raw_receiver>(client_fd);
        server = server_fd;
    }
    fake_host host;
    std::unique_ptr<raw_receiver> receiver;
    int server = -1;
};

TEST(SendTransportsConcurrency, MultiTcpReceiverGetsEveryFrameIntact) {
    control_pair p;
    p.host.transports.tcp = true;
    wire_sink sink;
    // Declared after the sink it writes to, so it is destroyed first and cannot deliver into a
    // dead sink. The other tests keep the same order.
    QEL_tcp::receive transport(QEL_tcp::receive::config_type{}, &sink);
    ASSERT_FALSE(transport.failed());
    connection* c = p.host.open(p.server);
    const std::string offer = "<qel_enabled_streams video=\"true\" video_tcp_port_v1=\"" +
                              std::to_string(transport.local_endpoint()) + "\"/>";
    EXPECT_EQ(transfer(p.host, *p.receiver, *c, sink, offer, slot_video_tcp, item_transport::multi_tcp), "");
}

TEST(SendTransportsConcurrency, UdpUnicastReceiverGetsEveryFrameIntact) {
    control_pair p;
    p.host.transports.unicast = true;
    wire_sink sink;
    QEL_multicast::receive transport(
        QEL_multicast::receive::config_unicast_type{asio::ip::address_v4::any(), 0, 0x5151, {}}, &sink);
    ASSERT_FALSE(transport.failed());
    connection* c = p.host.open(p.server);
    const std::string offer = "<qel_enabled_streams video=\"true\" video_unicast_port_v2=\"" +
                              std::to_string(transport.local_port()) + "\" video_unicast_id_v2=\"" +
                              std::to_string(0x5151) + "\"/>";
    EXPECT_EQ(transfer(p.host, *p.receiver, *c, sink, offer, slot_video_udp, item_transport::udp_unicast), "");
}

TEST(SendTransportsNetns, QuicReceiverGetsEveryFrameIntact) {
    QEL_SKIP_WITHOUT_NETNS();
    // The body reports by returned text instead of ASSERT macros, which need a function returning
    // void.
    EXPECT_TRUE(test::run_in_quic_namespace([]() -> std::string {
        control_pair p;
        p.host.transports.rudp = true;
        wire_sink sink;
        // The 77 in the stream key and the video_quic_id_v1 in the offer must stay the same.
        QEL_quic::receive_type transport(QEL_quic::receive_type::config_type{make_quic_stream_key(77)}, &sink);
        if (transport.failed()) return "the QUIC receiver failed";
        connection* c = p.host.open(p.server);
        const std::string offer = "<qel_enabled_streams video=\"true\" video_quic_port_v1=\"" +
                                  std::to_string(transport.port()) + "\" video_quic_id_v1=\"77\"/>";
        return transfer(p.host, *p.receiver, *c, sink, offer, slot_video_quic, item_transport::quic);
    }));
}

}  // namespace
}  // namespace qel::reference::send
