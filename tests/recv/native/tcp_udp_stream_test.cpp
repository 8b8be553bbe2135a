// The stream adapter fed by hand (random chunking, hostile headers, the edge
// cases of the sink protocol), the port search against fake transports, and
// real UDP-unicast and multi-TCP receivers on loopback.
#include "recv/native/tcp_udp_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config_store.h"
#include "network/quic/quic_test_support.h"
#include "network/tcp/send.h"
#include "network/udp/udp_format.h"
#include "network/udp/udp_send.h"
#include "support/netns_child.h"

namespace {

using namespace std::chrono_literals;
using qel::reference::buffer_item;
using qel::reference::buffer_item_header;
using qel::reference::recv::recv_transport_type;
using qel::reference::recv::tcp_udp_stream;
using bytes = std::vector<std::uint8_t>;

// A message as it must come out of the adapter, and its form on the wire.
struct wire_message {
    std::uint16_t type = 0;
    std::uint16_t version = 0;  // without the scrambled bit
    bytes info;
    bytes payload;
    bytes wire;
};

// A scrambled message of the given type with random contents; `index` in the
// first 8 info bytes.
wire_message make_wire_message(std::mt19937_64& random, std::uint16_t type, std::uint32_t payload_size,
                               std::uint64_t index, bool scrambled = true) {
    buffer_item* m = buffer_item::make(type, 0, 0, payload_size, 0, true);
    EXPECT_NE(m, nullptr);
    wire_message w;
    w.type = type;
    w.version = m->header().version_number();
    std::uint8_t* info = m->info_data();
    for (std::uint32_t i = 0; i < m->info_size(); ++i) info[i] = static_cast<std::uint8_t>(random());
    std::memcpy(info, &index, sizeof index);
    std::uint8_t* payload = payload_size > 0 ? m->reserve_payload(payload_size) : nullptr;
    for (std::uint32_t i = 0; i < payload_size; ++i) payload[i] = static_cast<std::uint8_t>(random());
    w.info.assign(info, info + m->info_size());
    w.payload.assign(payload, payload + payload_size);
    if (scrambled) m->finalize_header();
    w.wire.resize(12);
    m->header().to_bytes(w.wire.data());
    w.wire.insert(w.wire.end(), m->info_data(), m->info_data() + m->info_size());
    if (payload_size > 0) w.wire.insert(w.wire.end(), m->payload_data(0), m->payload_data(0) + payload_size);
    m->release();
    return w;
}

// The receiver's side: keeps a copy of every delivered message.
class recording_owner final : public qel::reference::recv::stream_owner {
  public:
    struct delivered {
        buffer_item_header header;
        bytes info;
        bytes payload;
        recv_transport_type kind;
    };

    void on_message(buffer_item* message, recv_transport_type kind) override {
        delivered d{message->header(), {}, {}, kind};
        d.info.assign(message->info_data(), message->info_data() + message->info_size());
        if (message->payload_part_count() > 0)
            d.payload.assign(message->payload_data(0), message->payload_data(0) + message->payload_size(0));
        {
            std::lock_guard lock(mutex);
            if (check) check(d);
            if (keep) messages.push_back(std::move(d));
            ++count;
        }
        changed.notify_all();
    }
    std::shared_ptr<Processing::QEL::Config::logger> stream_logger() override {
        ++logger_requests;
        return nullptr;
    }
    std::string source_name() override { return "TEST (source)"; }
    void on_sender_reached(recv_transport_type kind) override {
        {
            std::lock_guard lock(mutex);
            reached.push_back(kind);
        }
        changed.notify_all();
    }

    bool wait_for_reached(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return reached.size() >= n; });
    }
    std::vector<recv_transport_type> reached_kinds() {
        std::lock_guard lock(mutex);
        return reached;
    }

    bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return count >= n; });
    }
    std::size_t delivered_count() {
        std::lock_guard lock(mutex);
        return count;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<delivered> messages;
    std::vector<recv_transport_type> reached;
    std::size_t count = 0;
    bool keep = true;
    std::function<void(const delivered&)> check;
    std::atomic<int> logger_requests{0};
};

// Feeds bytes in chunks of at most `chunk` through either sink interface,
// checking that the adapter never takes nothing while bytes remain.
template <class Sink>
void feed(Sink& sink, const std::uint8_t* p, std::size_t n, const std::function<std::size_t()>& chunk) {
    while (n > 0) {
        const std::size_t offered = std::min(n, chunk());
        const std::size_t taken = sink.data(p, offered);
        ASSERT_GT(taken, 0u);
        ASSERT_LE(taken, offered);
        p += taken;
        n -= taken;
    }
}

bool same(const recording_owner::delivered& d, const wire_message& w) {
    return d.header.type == w.type && d.header.version == w.version && !d.header.scrambled() && d.info == w.info &&
           d.payload == w.payload && d.header.payload_size == w.payload.size() && d.header.info_size == w.info.size();
}

// Random messages cut at random points, mixed with messages abandoned half
// way, headers no sender writes and random bytes: exactly the whole scrambled
// messages come out, bit-exact and in order, through both sink interfaces.
TEST(RecvStreamAdapter, RandomChunkingRebuildsWholeMessagesAndSurvivesHostileInput) {
    std::mt19937_64 random(20261214);
    recording_owner owner;
    tcp_udp_stream adapter(recv_transport_type::quic, &owner, 32);
    QEL_multicast::buffer_destination_t& udp = adapter;
    QEL_quic::buffer_destination_type& quic = adapter;
    std::vector<wire_message> expected;
    const auto chunk = [&]() -> std::size_t {
        switch (random() % 4) {
            case 0:
                return 1 + random() % 3;
            case 1:
                return 1 + random() % 64;
            case 2:
                return 1 + random() % 5000;
            default:
                return 1 << 20;
        }
    };

    for (std::uint64_t i = 0; i < 600; ++i) {
        const auto type = static_cast<std::uint16_t>(random() % 3);
        const auto size = static_cast<std::uint32_t>(random() % 4 == 0 ? random() % 70000 : random() % 300);
        const wire_message w = make_wire_message(random, type, size, i);
        const bool via_quic = random() % 2 == 0;
        switch (random() % 8) {
            case 0: {  // abandoned half way, then started again by begin
                ASSERT_TRUE(udp.begin(w.wire.size()));
                feed(udp, w.wire.data(), random() % w.wire.size(), chunk);
                break;
            }
            case 1: {  // the stream closed in the middle
                ASSERT_TRUE(quic.begin(w.wire.size()));
                feed(quic, w.wire.data(), random() % w.wire.size(), chunk);
                quic.end(false);
                break;
            }
            case 2: {  // random bytes announced as a message
                bytes junk(12 + random() % 200);
                for (auto& b : junk) b = static_cast<std::uint8_t>(random());
                if (udp.begin(junk.size())) {
                    feed(udp, junk.data(), junk.size(), chunk);
                    udp.end();
                }
                break;
            }
            case 3: {  // a header whose info size or type no sender writes
                bytes spoiled = w.wire;
                buffer_item_header h = buffer_item_header::from_bytes(spoiled.data());
                if (random() % 2)
                    h.info_size = static_cast<std::uint32_t>(spoiled.size() - 11 + random() % 0x7fffffff);
                else
                    h.type = static_cast<std::uint16_t>(3 + random() % 1000);
                h.to_bytes(spoiled.data());
                ASSERT_TRUE(udp.begin(spoiled.size()));
                feed(udp, spoiled.data(), spoiled.size(), chunk);
                udp.end();
                break;
            }
            default: {
                if (via_quic) {
                    ASSERT_TRUE(quic.begin(w.wire.size()));
                    feed(quic, w.wire.data(), w.wire.size(), chunk);
                    quic.end(true);
                } else {
                    ASSERT_TRUE(udp.begin(w.wire.size()));
                    feed(udp, w.wire.data(), w.wire.size(), chunk);
                    udp.end();
                }
                expected.push_back(w);
            }
        }
    }
    ASSERT_EQ(owner.messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_TRUE(same(owner.messages[i], expected[i])) << "message " << i;
}

// Cases of the sink protocol, each on a fresh adapter.
TEST(RecvStreamAdapter, SinkProtocolEdgeCases) {
    std::mt19937_64 random(7);
    const wire_message w = make_wire_message(random, 0, 500, 1);

    {  // a short begin leaves the message being rebuilt in place
        recording_owner owner;
        tcp_udp_stream a(recv_transport_type::udp_unicast, &owner, 0);
        ASSERT_TRUE(a.begin(w.wire.size()));
        EXPECT_EQ(a.data(w.wire.data(), 100), 12u) << "the header is taken alone";
        EXPECT_EQ(a.data(w.wire.data() + 12, 100), 57u) << "then the info header alone";
        EXPECT_FALSE(a.begin(11));
        EXPECT_EQ(a.data(w.wire.data() + 69, w.wire.size()), w.wire.size() - 69);
        EXPECT_EQ(a.data(w.wire.data(), 10), 0u) << "nothing past the end";
        a.end();
        ASSERT_EQ(owner.messages.size(), 1u);
        EXPECT_TRUE(same(owner.messages[0], w));
    }
    {  // a total of 12 is a message of its own (nothing to deliver without an info header)
        recording_owner owner;
        tcp_udp_stream a(recv_transport_type::udp_unicast, &owner, 0);
        ASSERT_TRUE(a.begin(12));
        EXPECT_EQ(a.data(w.wire.data(), 12), 12u);
        a.end();
        EXPECT_TRUE(owner.messages.empty());
    }
    {  // beyond anything a header may announce: refused before a byte arrives
        recording_owner owner;
        tcp_udp_stream a(recv_transport_type::multi_tcp, &owner, 0);
        EXPECT_FALSE(a.begin(qel::reference::max_message_size + 1));
        EXPECT_TRUE(a.begin(qel::reference::max_message_size));
    }
}

// The payload is what the announced total leaves after the info header,
// whatever the header claims; a header that cannot fit is read and dropped.
TEST(RecvStreamAdapter, HeaderSizesAreFittedToTheTotalOrRefused) {
    struct row {
        const char* name;
        std::int64_t info_size;  // -1: as made
        std::uint32_t header_payload;
        std::uint16_t type;
        std::uint32_t total_payload;  // what follows the info header
        bool delivered;
    };
    const row rows[] = {
        {"payload claimed larger than sent", -1, 1000, 2, 300, true},
        {"payload claimed smaller than sent", -1, 100, 0, 300, true},
        {"payload claimed near 4 GiB", -1, 0xFFFFFFF0u, 1, 50, true},
        {"info header larger than the total", 400, 0, 2, 100, false},
        {"info header above 64 KiB", 64 * 1024 + 1, 0, 0, 70000, false},
        {"info header of 0 bytes", 0, 0, 2, 10, false},
        {"unknown type", -1, 20, 3, 20, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        recording_owner owner;
        tcp_udp_stream a(recv_transport_type::udp_multicast, &owner, 0);
        buffer_item_header h;
        h.version = 3;
        h.type = r.type;
        h.info_size = r.info_size < 0 ? 8u : static_cast<std::uint32_t>(r.info_size);
        h.payload_size = r.header_payload;
        const std::uint32_t info_bytes = r.info_size < 0 ? 8u : static_cast<std::uint32_t>(r.info_size);
        bytes wire(12, 0);
        h.to_bytes(wire.data());
        // An info header that cannot fit is announced with the bytes that follow.
        const std::size_t follows = r.info_size > 0 && static_cast<std::uint32_t>(r.info_size) > r.total_payload
                                        ? r.total_payload
                                        : info_bytes + r.total_payload;
        for (std::size_t i = 0; i < follows; ++i) wire.push_back(static_cast<std::uint8_t>(i * 7));
        ASSERT_TRUE(a.begin(wire.size()));
        std::size_t at = 0;
        while (at < wire.size()) {
            const std::size_t taken = a.data(wire.data() + at, wire.size() - at);
            ASSERT_GT(taken, 0u) << "a refused message is still taken to its end";
            at += taken;
        }
        a.end();
        ASSERT_EQ(owner.messages.size(), r.delivered ? 1u : 0u);
        if (r.delivered) {
            EXPECT_EQ(owner.messages[0].payload.size(), r.total_payload);
            EXPECT_EQ(owner.messages[0].header.payload_size, r.total_payload);
            EXPECT_EQ(owner.messages[0].info.size(), info_bytes);
        }
    }
}

// Every sender scrambles: an unscrambled message is delivered from a
// multicast group only. end(false) and a missing byte drop the message.
TEST(RecvStreamAdapter, DeliveryDependsOnScramblingKindAndCompleteness) {
    std::mt19937_64 random(11);
    const wire_message plain = make_wire_message(random, 2, 40, 5, false);
    const wire_message scrambled = make_wire_message(random, 2, 40, 6, true);
    struct row {
        recv_transport_type kind;
        bool plain_delivered;
    };
    for (const row r : {row{recv_transport_type::udp_unicast, false}, row{recv_transport_type::udp_multicast, true},
                        row{recv_transport_type::multi_tcp, false}, row{recv_transport_type::quic, false}}) {
        SCOPED_TRACE(qel::reference::recv::transport_log_name(r.kind));
        recording_owner owner;
        tcp_udp_stream a(r.kind, &owner, 0);
        for (const wire_message* w : {&plain, &scrambled}) {
            ASSERT_TRUE(a.begin(w->wire.size()));
            ASSERT_EQ(a.data(w->wire.data(), 12), 12u);
            ASSERT_EQ(a.data(w->wire.data() + 12, w->wire.size()), 8u);
            ASSERT_EQ(a.data(w->wire.data() + 20, w->wire.size()), 40u);
            a.end(true);
        }
        // Incomplete: the stream closed, or end came before the last byte.
        ASSERT_TRUE(a.begin(scrambled.wire.size()));
        a.data(scrambled.wire.data(), 12);
        a.data(scrambled.wire.data() + 12, 8);
        a.end(false);
        ASSERT_TRUE(a.begin(scrambled.wire.size()));
        a.data(scrambled.wire.data(), 12);
        a.end(true);

        ASSERT_EQ(owner.messages.size(), r.plain_delivered ? 2u : 1u);
        EXPECT_TRUE(same(owner.messages.back(), scrambled));
        for (const auto& d : owner.messages) EXPECT_EQ(d.kind, r.kind);
        if (r.plain_delivered) {
            EXPECT_TRUE(same(owner.messages[0], plain));
        }
    }
}

TEST(RecvStreamAdapter, TheReceivingLineIsAskedForOnceOnTheFirstBeginEvenARefusedOne) {
    recording_owner owner;
    tcp_udp_stream a(recv_transport_type::multi_tcp, &owner, 0);
    EXPECT_FALSE(a.begin(3));
    EXPECT_TRUE(a.begin(100));
    EXPECT_TRUE(a.begin(100));
    EXPECT_EQ(owner.logger_requests.load(), 1);
    tcp_udp_stream b(recv_transport_type::multi_tcp, &owner, 0);
    EXPECT_TRUE(b.begin(100));
    EXPECT_EQ(owner.logger_requests.load(), 2);
}

// ---- factory ----

// Transports that exist only as records: ports listed in `taken` fail.
class fake_transports final : public qel::reference::recv::receive_transports {
  public:
    struct opened final : qel::reference::recv::transport_receiver {
        explicit opened(fake_transports* owner) : owner(owner) {}
        ~opened() override { ++owner->closed; }
        fake_transports* owner;
    };

    std::unique_ptr<qel::reference::recv::transport_receiver> udp_unicast(
        std::uint16_t port, std::uint32_t id, const asio::ip::address& sender, const std::vector<subnet_entry>&,
        QEL_multicast::buffer_destination_t*) override {
        tried.push_back(port);
        last_id = id;
        last_sender = sender;
        return open(port);
    }
    std::unique_ptr<qel::reference::recv::transport_receiver> udp_multicast(
        const asio::ip::address& group, std::uint16_t port, std::uint32_t id, const asio::ip::address& sender,
        QEL_multicast::buffer_destination_t*) override {
        last_group = group;
        last_id = id;
        last_sender = sender;
        tried.push_back(port);
        return open(port);
    }
    std::unique_ptr<qel::reference::recv::transport_receiver> multi_tcp(std::uint16_t port,
                                                                        const asio::ip::address& sender,
                                                                        const std::vector<subnet_entry>&,
                                                                        QEL_multicast::buffer_destination_t*) override {
        tried.push_back(port);
        last_sender = sender;
        return open(port);
    }
    std::unique_ptr<qel::reference::recv::transport_receiver> quic(std::uint32_t id, QEL_quic::buffer_destination_type*,
                                                                   std::uint16_t& port) override {
        last_id = id;
        port = 5353;
        return fail_all ? nullptr : std::make_unique<opened>(this);
    }

    std::unique_ptr<qel::reference::recv::transport_receiver> open(std::uint16_t port) {
        if (fail_all || taken.count(port)) return nullptr;
        return std::make_unique<opened>(this);
    }

    std::set<std::uint16_t> taken;
    bool fail_all = false;
    std::vector<std::uint16_t> tried;
    std::uint32_t last_id = 0;
    asio::ip::address last_group;
    asio::ip::address last_sender;
    int closed = 0;
};

TEST(RecvStreamAdapter, PortSearchSkipsTakenPortsAndGivesThePortBack) {
    recording_owner owner;
    for (const auto kind : {recv_transport_type::udp_unicast, recv_transport_type::multi_tcp}) {
        SCOPED_TRACE(qel::reference::recv::transport_log_name(kind));
        fake_transports transports;
        transports.taken = {6960, 6961};
        auto& counter = *qel::reference::recv::port_counter(kind);
        counter = 6960;
        {
            auto a =
                kind == recv_transport_type::udp_unicast
                    ? tcp_udp_stream::create(kind, &owner, "4242", asio::ip::make_address("10.0.0.5"), {}, 32,
                                             transports)
                    : tcp_udp_stream::create_tcp(kind, &owner, asio::ip::make_address("10.0.0.5"), {}, 32, transports);
            ASSERT_NE(a, nullptr);
            EXPECT_TRUE(a->is_open());
            EXPECT_EQ(a->port(), 6962);
            EXPECT_EQ(counter.load(), 6963u);
            if (kind == recv_transport_type::udp_unicast) {
                EXPECT_EQ(transports.last_id, 4242u);
            }
            EXPECT_EQ(transports.last_sender, asio::ip::make_address("10.0.0.5"));
        }
        EXPECT_EQ(transports.closed, 1);
        EXPECT_EQ(counter.load(), 6962u) << "the next adapter tries the freed port first";

        // The counter runs modulo 65535: 65535 is port 0, skipped; 65536 is port 1.
        counter = 65535;
        transports.tried.clear();
        auto b = kind == recv_transport_type::udp_unicast
                     ? tcp_udp_stream::create(kind, &owner, "1", {}, {}, 0, transports)
                     : tcp_udp_stream::create_tcp(kind, &owner, asio::ip::make_address("10.0.0.5"), {}, 0, transports);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->port(), 1);
        EXPECT_EQ(transports.tried, std::vector<std::uint16_t>{1});
    }
    // The two counters are separate.
    EXPECT_NE(qel::reference::recv::port_counter(recv_transport_type::udp_unicast),
              qel::reference::recv::port_counter(recv_transport_type::multi_tcp));
}

TEST(RecvStreamAdapter, FactoryRefusals) {
    recording_owner owner;
    fake_transports transports;
    EXPECT_EQ(tcp_udp_stream::create(recv_transport_type::udp_multicast, &owner, "1", {}, {}, 0, transports), nullptr);
    EXPECT_EQ(tcp_udp_stream::create(recv_transport_type::single_tcp, &owner, "1", {}, {}, 0, transports), nullptr);
    EXPECT_EQ(tcp_udp_stream::create(recv_transport_type::udp_unicast, &owner, "12x", {}, {}, 0, transports), nullptr);
    EXPECT_EQ(tcp_udp_stream::create(recv_transport_type::quic, &owner, "", {}, {}, 0, transports), nullptr);
    EXPECT_TRUE(transports.tried.empty());

    // Every port failing: all 65535 counter values are tried, port 0 among
    // them without a transport, and the search ends.
    transports.fail_all = true;
    *qel::reference::recv::port_counter(recv_transport_type::multi_tcp) = 6960;
    EXPECT_EQ(tcp_udp_stream::create_tcp(recv_transport_type::multi_tcp, &owner, {}, {}, 0, transports), nullptr);
    EXPECT_EQ(transports.tried.size(), 65534u);
    EXPECT_EQ(std::set<std::uint16_t>(transports.tried.begin(), transports.tried.end()).size(), 65534u);
    EXPECT_EQ(tcp_udp_stream::create(recv_transport_type::quic, &owner, "9", {}, {}, 0, transports), nullptr);
    transports.fail_all = false;

    // QUIC: the low 32 bits of the id, the port of the process's server.
    auto q = tcp_udp_stream::create(recv_transport_type::quic, &owner, "4294967302", {}, {}, 0, transports);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(transports.last_id, 6u);
    EXPECT_EQ(q->port(), 5353);
}

TEST(RecvStreamAdapter, MulticastJoinsOnlyAnnouncedGroupsWithPortAndId) {
    recording_owner owner;
    fake_transports transports;
    socket_address v4{};
    v4.v4.sin_family = AF_INET;
    v4.v4.sin_port = htons(5961);
    v4.v4.sin_addr.s_addr = htonl(0xEF010203);  // 239.1.2.3
    auto a = tcp_udp_stream::create_multicast(&owner, "77", v4, asio::ip::make_address("10.0.0.5"), 32, transports);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->port(), 0) << "nothing to advertise";
    EXPECT_EQ(a->kind(), recv_transport_type::udp_multicast);
    EXPECT_EQ(transports.last_group, asio::ip::make_address("239.1.2.3"));
    EXPECT_EQ(transports.tried, std::vector<std::uint16_t>{5961});
    EXPECT_EQ(transports.last_id, 77u);
    EXPECT_EQ(transports.last_sender, asio::ip::make_address("10.0.0.5"));

    socket_address v6{};
    v6.v6.sin6_family = AF_INET6;
    v6.v6.sin6_port = htons(6000);
    v6.v6.sin6_addr.s6_addr[0] = 0xff;
    v6.v6.sin6_addr.s6_addr[1] = 0x15;
    v6.v6.sin6_addr.s6_addr[15] = 1;
    v6.v6.sin6_scope_id = 3;
    ASSERT_NE(tcp_udp_stream::create_multicast(&owner, "1", v6, {}, 0, transports), nullptr);
    EXPECT_TRUE(transports.last_group.is_v6());
    EXPECT_EQ(transports.last_group.to_v6().scope_id(), 3u);

    const std::size_t before = transports.tried.size();
    socket_address no_port = v4;
    no_port.v4.sin_port = 0;
    socket_address unspecified = v4;
    unspecified.v4.sin_addr.s_addr = 0;
    socket_address unspecified6 = v6;
    std::memset(&unspecified6.v6.sin6_addr, 0, sizeof unspecified6.v6.sin6_addr);
    EXPECT_EQ(tcp_udp_stream::create_multicast(&owner, "1", no_port, {}, 0, transports), nullptr);
    EXPECT_EQ(tcp_udp_stream::create_multicast(&owner, "1", unspecified, {}, 0, transports), nullptr);
    EXPECT_EQ(tcp_udp_stream::create_multicast(&owner, "1", unspecified6, {}, 0, transports), nullptr);
    EXPECT_EQ(tcp_udp_stream::create_multicast(&owner, "", v4, {}, 0, transports), nullptr);
    EXPECT_EQ(transports.tried.size(), before);
    transports.fail_all = true;
    EXPECT_EQ(tcp_udp_stream::create_multicast(&owner, "1", v4, {}, 0, transports), nullptr);
}

// ---- real transports ----

// 10,000 scrambled messages through a real transport into an adapter made by
// the factory, at most `window` bytes on their way at a time (what a stream
// paced at its frame rate keeps in flight): they arrive bit-exact and in order.
// The window fits in the UDP receiver's socket buffer and ring however long the
// receiver is kept from running, but a UDP receiver whose datagrams stop for
// half a second takes it for a silence and drops the message it was rebuilding:
// a crowded machine that holds the sender (or the receiver's reading thread)
// that long mid-message costs that message. So with `lossy` whole messages may
// be missing, counted and at most one in a hundred; without, a missing message
// is a fault. Corrupt, repeated or reordered messages are faults either way.
// End markers (index `count`) follow the last message until one arrives, so a
// lost last message is told from one still on its way. Messages are checked as
// they arrive and not kept.
template <class Send>
std::string transfer(recording_owner& owner, bool lossy, Send&& send_one) {
    constexpr std::size_t count = 10000;
    constexpr std::size_t window = 64 * 1024;
    std::mt19937_64 random(99);
    std::vector<std::uint32_t> sizes(count + 1);
    for (std::size_t i = 0; i < count; ++i)
        sizes[i] = static_cast<std::uint32_t>(random() % 8 == 0 ? random() % 30000 : random() % 1500);
    sizes[count] = 16;

    // The expected contents are rebuilt from the index, so nothing is kept.
    const auto message = [&](std::uint64_t index) {
        std::mt19937_64 r(index);
        return make_wire_message(r, static_cast<std::uint16_t>(index % 3), sizes[index], index);
    };
    std::mutex failure_mutex;
    std::string failure;
    // Under the owner's lock, as the check runs: the index after the last message that came
    // (or was passed by a later one), the messages missing, and whether an end marker came.
    std::size_t reached = 0, missing = 0;
    bool ended = false;
    owner.keep = false;
    owner.check = [&](const recording_owner::delivered& d) {
        std::uint64_t index = 0;
        if (d.info.size() >= 8) std::memcpy(&index, d.info.data(), 8);
        std::string fault;
        if (index > count || (index >= reached && !same(d, message(index))))
            fault = "message " + std::to_string(reached) + " is corrupt";
        else if (index < reached)
            fault = "message " + std::to_string(index) + " came again or late";
        else if (index == count)
            ended = true;
        else if (index > reached && !lossy)
            fault = "message " + std::to_string(reached) + " is missing (" + std::to_string(index) + " came)";
        if (index >= reached && index < count) {
            missing += index - reached;
            reached = index + 1;
        }
        if (!fault.empty()) {
            std::lock_guard lock(failure_mutex);
            if (failure.empty()) failure = fault;
        }
    };

    // The check refers to this frame: it goes before the frame does.
    struct unhook {
        recording_owner& owner;
        ~unhook() {
            std::lock_guard lock(owner.mutex);
            owner.check = nullptr;
        }
    } unhook_check{owner};

    std::vector<std::size_t> wire_sizes(count);
    std::size_t in_flight_from = 0, in_flight_bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const wire_message w = message(i);
        wire_sizes[i] = w.wire.size();
        for (;;) {
            std::size_t arrived = 0, done = 0;
            {
                std::lock_guard lock(owner.mutex);
                arrived = owner.count;
                done = reached;
            }
            while (in_flight_from < done) in_flight_bytes -= wire_sizes[in_flight_from++];
            if (in_flight_from == i || in_flight_bytes + w.wire.size() <= window) break;
            if (!owner.wait_for(arrived + 1, 20s))
                return "no delivery for 20 s after message " + std::to_string(done);
        }
        in_flight_bytes += w.wire.size();
        if (!send_one(std::make_shared<bytes>(w.wire))) return "sending message " + std::to_string(i) + " failed";
    }
    const wire_message marker = message(count);
    const auto marker_came = [&] {
        std::lock_guard lock(owner.mutex);
        return ended;
    };
    for (int attempt = 0; attempt < 20 && !marker_came(); ++attempt) {
        if (!send_one(std::make_shared<bytes>(marker.wire))) return "sending the end marker failed";
        std::unique_lock lock(owner.mutex);
        owner.changed.wait_for(lock, 1s, [&] { return ended; });
    }
    std::lock_guard lock(owner.mutex);
    if (!ended) return "no end marker came; messages reached: " + std::to_string(reached);
    missing += count - reached;
    std::lock_guard failure_lock(failure_mutex);
    if (!failure.empty()) return failure;
    if (!lossy && missing > 0) return "the last " + std::to_string(missing) + " messages are missing";
    if (missing > count / 100) return std::to_string(missing) + " of " + std::to_string(count) + " messages missing";
    if (missing > 0) std::fprintf(stderr, "%zu of %zu messages missing (a busy machine)\n", missing, count);
    return {};
}

TEST(RecvStreamAdapter, UdpUnicastReceiverDeliversTenThousandMessagesBitExact) {
    recording_owner owner;
    auto adapter = tcp_udp_stream::create(recv_transport_type::udp_unicast, &owner, "31337", {}, {}, 32);
    ASSERT_NE(adapter, nullptr);
    ASSERT_TRUE(adapter->is_open());
    QEL_multicast::send sender(
        QEL_multicast::send::config_unicast_type{asio::ip::address_v4::loopback(), adapter->port(), 31337, {}});
    ASSERT_FALSE(sender.failed());
    QEL_multicast::send::packetize cut;
    EXPECT_EQ(transfer(owner, true,
                       [&](std::shared_ptr<bytes> wire) {
                           auto packets =
                               cut([&](std::uint64_t item, std::uint64_t range) {
                                   return item == 0 && range == 0
                                              ? std::pair<const void*, std::uint64_t>(wire->data(), wire->size())
                                              : std::pair<const void*, std::uint64_t>(nullptr, 0);
                               }).front();
                           return sender(packets, {1, 0}, [wire](bool) {});
                       }),
              "");
}

TEST(RecvStreamAdapter, MultiTcpReceiverDeliversTenThousandMessagesBitExact) {
    recording_owner owner;
    auto adapter =
        tcp_udp_stream::create_tcp(recv_transport_type::multi_tcp, &owner, asio::ip::make_address("127.0.0.1"), {}, 0);
    ASSERT_NE(adapter, nullptr);
    QEL_tcp::send::config_unicast_type config;
    config.address = asio::ip::make_address("127.0.0.1");
    config.port = adapter->port();
    QEL_tcp::send sender(config);
    ASSERT_FALSE(sender.failed());
    QEL_tcp::send::packetize cut(&sender);
    EXPECT_EQ(transfer(owner, false,
                       [&](std::shared_ptr<bytes> wire) {
                           cut([&](std::uint64_t m, std::uint64_t r) -> QEL_tcp::send::packetize::range {
                               if (m != 0 || r != 0) return {nullptr, 0};
                               return {wire->data(), wire->size()};
                           });
                           return sender(cut.messages().at(0), {1001, 30000}, [wire](bool) {});
                       }),
              "");
}

// The real port search, in a namespace of its own so that the fixed ports
// clash with nothing: with 6960 and 6961 taken, a multi-TCP adapter gets 6962
// and gives it back to the counter when it ends.
TEST(RecvStreamAdapterNetns, MultiTcpAdapterSkipsPortsTakenByOthers) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_netns([]() -> std::string {
        if (std::system("ip link set lo up") != 0) return "loopback did not come up";
        int taken[2];
        for (int i = 0; i < 2; ++i) {
            taken[i] = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(6960 + i));
            if (::bind(taken[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(taken[i], 1) != 0)
                return "could not take a port";
        }
        recording_owner owner;
        auto& counter = *qel::reference::recv::port_counter(recv_transport_type::multi_tcp);
        counter = 6960;
        {
            auto a = tcp_udp_stream::create_tcp(recv_transport_type::multi_tcp, &owner,
                                                asio::ip::make_address("127.0.0.1"), {}, 0);
            if (!a) return "no adapter";
            if (a->port() != 6962) return "port " + std::to_string(a->port());
        }
        if (counter.load() != 6962) return "counter " + std::to_string(counter.load());
        ::close(taken[0]);
        ::close(taken[1]);
        return {};
    }));
}

// A sender reaches a transport as soon as it has made its end of the stream, with or without a
// message: a hello on UDP unicast, its connection on multi-TCP, its stream at QUIC. Each adapter
// tells its owner once, and says nothing for a muted adapter or for a peer that is not its sender
// (in a namespace of its own: the QUIC server's port search is fixed).
TEST(RecvStreamAdapterNetns, EachTransportTellsItsOwnerOnceWhenItsSenderReachesIt) {
    QEL_SKIP_WITHOUT_NETNS();
    EXPECT_TRUE(qel::test::run_in_quic_namespace([]() -> std::string {
        const auto loopback = asio::ip::make_address("127.0.0.1");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

        // UDP unicast: two hellos are told once; a muted adapter still answers, and tells nothing.
        for (const bool muted : {false, true}) {
            recording_owner owner;
            auto adapter = tcp_udp_stream::create(recv_transport_type::udp_unicast, &owner, "31337", {}, {}, 0);
            if (!adapter) return "no UDP unicast adapter";
            if (muted) adapter->mute();
            const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            std::uint8_t hello[QEL_multicast::udp::header_size];
            QEL_multicast::udp::make_hello(hello, 31337);
            to.sin_port = htons(adapter->port());
            for (int i = 0; i < 2; ++i)
                ::sendto(peer, hello, sizeof hello, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            // Both answers back: both hellos were taken.
            timeval wait{20, 0};
            ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            std::uint8_t answer[64];
            const bool answered =
                ::recv(peer, answer, sizeof answer, 0) > 0 && ::recv(peer, answer, sizeof answer, 0) > 0;
            ::close(peer);
            if (!answered) return "the hellos were not answered";
            if (!muted && !owner.wait_for_reached(1, 20s)) return "UDP unicast did not tell";
            // The answers leave before the adapter is told: its thread has moved on when the
            // adapter goes, and destroying it joins that thread.
            adapter.reset();
            if (owner.reached_kinds() !=
                std::vector<recv_transport_type>(muted ? 0 : 1, recv_transport_type::udp_unicast))
                return std::string("UDP unicast told ") + std::to_string(owner.reached_kinds().size()) + " times" +
                       (muted ? " while muted" : "");
        }

        // Multi-TCP: the sender's connection is told; a stranger's (the adapter waits for another
        // sender) is closed and not told.
        for (const bool from_sender : {true, false}) {
            recording_owner owner;
            auto adapter =
                tcp_udp_stream::create_tcp(recv_transport_type::multi_tcp, &owner,
                                           from_sender ? loopback : asio::ip::make_address("10.9.9.9"), {}, 0);
            if (!adapter) return "no multi-TCP adapter";
            const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            to.sin_port = htons(adapter->port());
            if (::connect(peer, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                ::close(peer);
                return "no connection to the multi-TCP port";
            }
            if (from_sender) {
                const bool told = owner.wait_for_reached(1, 20s);
                ::close(peer);
                if (!told) return "multi-TCP did not tell";
            } else {
                // Closed unanswered: the read ends.
                timeval wait{20, 0};
                ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                std::uint8_t byte;
                const ssize_t got = ::recv(peer, &byte, 1, 0);
                ::close(peer);
                if (got != 0) return "the stranger's connection was not closed";
            }
            adapter.reset();
            if (owner.reached_kinds() !=
                std::vector<recv_transport_type>(from_sender ? 1 : 0, recv_transport_type::multi_tcp))
                return std::string("multi-TCP told ") + std::to_string(owner.reached_kinds().size()) + " times" +
                       (from_sender ? "" : " for a stranger");
        }

        // QUIC: the sender's stream is told before anything is sent on it.
        if (config_key_usable("qel.rudp.recv.enable")) {
            recording_owner owner;
            auto adapter = tcp_udp_stream::create(recv_transport_type::quic, &owner, "4242", {}, {}, 0);
            if (!adapter) return "no QUIC adapter";
            QEL_quic::send_type sender(qel::test::sender_config(adapter->port(), 4242));
            if (sender.failed()) return "the QUIC sender failed";
            if (!owner.wait_for_reached(1, 20s)) return "QUIC did not tell";
            if (owner.reached_kinds() != std::vector<recv_transport_type>{recv_transport_type::quic})
                return "QUIC told more than once";
        }
        return {};
    }));
}

}  // namespace
