/*
 * Checks how a byte source is cut into framed chunks and how those chunks reach a TCP receiver.
 * The first three tests run packetize alone and inspect its chunk lists. The rest use a fixture in
 * which raw sockets play the receiver: start_sender builds a sender and answers its connection
 * with a control chunk, message_of turns a string into a message, and read_chunk parses what
 * arrives. Messages point into the caller's bytes, so those must stay alive until the completion
 * has run. Several tests destroy the sender before reading their completion counters, because
 * destruction is expected to finish every posted message.
 */
#include "network/tcp/send.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/tcp/tcp_peers.h"

namespace {

using packetize = QEL_tcp::send::packetize;
using qel::test::tcp::raw_listener;
using qel::test::tcp::raw_socket;

// A source of one message made of the given ranges.
packetize::range_source ranges_of(const std::vector<packetize::range>& ranges) {
    // The list is captured by value, so a temporary list is fine, but the bytes behind the ranges
    // are not copied. An empty range ends the current message, and a message whose first range is
    // empty ends the whole source, so a non-empty list gives one message and an empty list gives
    // none.
    return [ranges](std::uint64_t message, std::uint64_t index) -> packetize::range {
        if (message != 0 || index >= ranges.size()) return {nullptr, 0};
        return ranges[index];
    };
}

// Walks the linked chunks, starting at the one embedded in the message, and returns the piece
// lengths of each. On the way it checks two rules for every chunk: bytes equals the sum of its
// entries, header included, and entry 0 points at the chunk's own header.
std::vector<std::vector<std::size_t>> entry_lengths(const packetize::send_message_t& message) {
    std::vector<std::vector<std::size_t>> chunks;
    for (const auto* chunk = &message.first; chunk; chunk = chunk->next) {
        std::vector<std::size_t> lengths;
        for (std::uint32_t i = 0; i < chunk->entry_count; ++i) lengths.push_back(chunk->entries[i].iov_len);
        EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::size_t{0}), chunk->bytes);
        EXPECT_EQ(chunk->entries[0].iov_base, &chunk->header);
        chunks.push_back(lengths);
    }
    return chunks;
}

TEST(TcpPacketize, CutsRangesIntoChunksAndEntries) {
    // Static, so that the captureless lambda below can use it. Its 100000 bytes cover the largest
    // case.
    static std::vector<std::uint8_t> bytes(100000);
    const auto at = [](std::size_t offset) { return static_cast<const void*>(bytes.data() + offset); };
    struct case_type {
        const char* name;
        std::vector<packetize::range> ranges;
        std::vector<std::vector<std::size_t>> chunks;
    };
    // Each inner list is one chunk: the 6 byte header, then pieces of at most 2048 bytes. A full
    // chunk is 16384 bytes, so its last piece shrinks to 2042: 6 + 7 * 2048 + 2042. That leaves
    // 16378 data bytes per chunk, and 40000 - 2 * 16378 = 7244 = 3 * 2048 + 1100 for the third.
    const std::vector<case_type> cases = {
        {"100 bytes", {{at(0), 100}}, {{6, 100}}},
        {"range of 5000", {{at(0), 12}, {at(12), 5000}}, {{6, 12, 2048, 2048, 904}}},
        {"40000 bytes",
         {{at(0), 40000}},
         {{6, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2042},
          {6, 2048, 2048, 2048, 2048, 2048, 2048, 2048, 2042},
          {6, 2048, 2048, 2048, 1100}}},
        {"ends at the range that empties", {{at(0), 12}, {at(12), 3}, {nullptr, 0}, {at(20), 5}}, {{6, 12, 3}}},
    };
    // One packetizer serves all cases, so the size check in the loop also shows that a call does
    // not add to the messages of the previous one.
    packetize packetizer;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packetizer(ranges_of(c.ranges));
        ASSERT_EQ(packetizer.messages().size(), 1u);
        const auto& message = *packetizer.messages()[0];
        EXPECT_EQ(entry_lengths(message), c.chunks);
        EXPECT_EQ(message.chunk_count, c.chunks.size());
    }
}

// Here the limit reached is the number of entries, not bytes: 40 ranges of one byte come nowhere
// near 16384, yet they need three chunks.
TEST(TcpPacketize, ManyTinyRangesNeverOverflowAChunk) {
    std::vector<std::uint8_t> bytes(40);
    std::vector<packetize::range> ranges;
    for (std::size_t i = 0; i < bytes.size(); ++i) ranges.push_back({bytes.data() + i, 1});
    packetize packetizer;
    packetizer(ranges_of(ranges));
    const auto chunks = entry_lengths(*packetizer.messages()[0]);
    // 15 data pieces per chunk at most: 15 + 15 + 10.
    ASSERT_EQ(chunks.size(), 3u);
    // One entry more than the data pieces, for the header: 15 + 1 here and 10 + 1 in the last
    // chunk.
    EXPECT_EQ(chunks[0].size(), 16u);
    EXPECT_EQ(chunks[2].size(), 11u);
    // Pieces keep their order.
    const std::uint8_t* expected = bytes.data();
    for (const auto* chunk = &packetizer.messages()[0]->first; chunk; chunk = chunk->next) {
        // Starts at 1 to skip the header. Comparing addresses rather than values proves both the
        // order across chunks and that the entries refer to the source bytes without copying them.
        for (std::uint32_t i = 1; i < chunk->entry_count; ++i) EXPECT_EQ(chunk->entries[i].iov_base, expected++);
    }
}

TEST(TcpPacketize, OneMessagePerSourceMessageUntilAnEmptyOne) {
    std::vector<std::uint8_t> bytes(64);
    packetize packetizer;
    packetizer([&](std::uint64_t message, std::uint64_t index) -> packetize::range {
        // Each message has a single range, of 10, 20 and 30 bytes. Message 3 is empty at index 0,
        // which ends the list.
        if (message >= 3 || index > 0) return {nullptr, 0};
        return {bytes.data(), 10 * (message + 1)};
    });
    ASSERT_EQ(packetizer.messages().size(), 3u);
    // 30 data bytes plus the 6 byte header.
    EXPECT_EQ(packetizer.messages()[2]->first.bytes, 36u);
    // A new call replaces the list.
    packetizer(ranges_of({}));
    EXPECT_TRUE(packetizer.messages().empty());
}

// A receiver played by raw sockets: it accepts the sender's connection and
// answers with a control chunk (or whatever the test writes).
class TcpSend : public ::testing::Test {
  protected:
    // Points the sender at this fixture's listener. The time-out is in microseconds, so the
    // default is 2.5 seconds.
    QEL_tcp::send::config_unicast_type config(std::uint32_t timeout_us = 2500000) {
        QEL_tcp::send::config_unicast_type c;
        c.address = asio::ip::make_address("127.0.0.1");
        c.port = listener.port();
        c.connect_timeout_us = timeout_us;
        return c;
    }

    // Starts a sender and accepts its one outgoing connection.
    std::unique_ptr<QEL_tcp::send> start_sender() {
        std::unique_ptr<QEL_tcp::send> sender;
        // The constructor waits for a usable connection, and that needs the control chunk written
        // below, so it runs on its own thread. Building it on the test's thread would block before
        // accept is reached.
        std::thread building([&] { sender = std::make_unique<QEL_tcp::send>(config()); });
        peer = listener.accept();
        EXPECT_TRUE(peer.valid());
        EXPECT_TRUE(peer.write_all(QEL_tcp::tcp_details::control_chunk, 6));
        // The join must come before sender is read, since the other thread assigns it.
        building.join();
        EXPECT_FALSE(sender->failed());
        return sender;
    }

    // length is the value on the wire and includes the 6 byte header, while data holds what
    // follows the header: 100 data bytes give length 106.
    struct chunk_seen {
        std::uint16_t length, sequence;
        std::uint8_t flags;
        std::string data;
    };
    // Length and sequence are little-endian 16 bit fields, so the bytes 0x00 0x40 mean 16384. Byte
    // 5 carries the flags; byte 4 is not looked at.
    static bool read_chunk(const raw_socket& from, chunk_seen& chunk) {
        std::uint8_t header[6];
        if (!from.read_exact(header, 6)) return false;
        chunk.length = static_cast<std::uint16_t>(header[0] | header[1] << 8);
        chunk.sequence = static_cast<std::uint16_t>(header[2] | header[3] << 8);
        chunk.flags = header[5];
        chunk.data.assign(chunk.length - 6u, '\0');
        return chunk.length >= 6 && from.read_exact(chunk.data.data(), chunk.data.size());
    }

    // The message refers to the memory of bytes, so the string must outlive its sending. The
    // returned shared_ptr keeps the message alive when the next call replaces the packetizer's
    // list.
    static std::shared_ptr<packetize::send_message_t> message_of(packetize& packetizer, const std::string& bytes) {
        packetizer(ranges_of({{bytes.data(), bytes.size()}}));
        return packetizer.messages().at(0);
    }

    raw_listener listener;
    raw_socket peer;
};

TEST_F(TcpSend, WritesNumberedChunksWithFirstAndLastFlags) {
    auto sender = start_sender();
    EXPECT_EQ(sender->connection_count(), 1u);
    packetize packetizer(sender.get());
    std::string small(100, 's'), large(40000, '\0');
    // The pattern repeats every 256 bytes, and a full chunk's 16378 data bytes are not a multiple
    // of that, so swapped chunks would show up in the comparison of the joined data.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);

    std::atomic<int> done{0}, succeeded{0};
    const auto completion = [&](bool ok) {
        ++done;
        if (ok) ++succeeded;
    };
    EXPECT_TRUE((*sender)(message_of(packetizer, small), {1001, 30000}, completion));
    auto second = message_of(packetizer, large);
    EXPECT_TRUE((*sender)(second, {1001, 30000}, completion));

    chunk_seen chunk;
    ASSERT_TRUE(read_chunk(peer, chunk));
    // A message that fits one chunk is both first and last, so its flags are 1 | 2 = 3.
    EXPECT_EQ(chunk.length, 106);
    EXPECT_EQ(chunk.sequence, 0);
    EXPECT_EQ(chunk.flags, 3);
    EXPECT_EQ(chunk.data, small);
    std::string joined;
    // The 40000 bytes travel as 16378 + 16378 + 7244, each plus 6 for the header. Only the ends
    // carry a flag: 1 on the first chunk, 2 on the last.
    const std::vector<std::uint16_t> lengths = {16384, 16384, 7250};
    const std::vector<std::uint8_t> flags = {1, 0, 2};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(read_chunk(peer, chunk));
        EXPECT_EQ(chunk.length, lengths[i]);
        // Numbering runs on across messages: the small one took 0, so these are 1, 2 and 3.
        EXPECT_EQ(chunk.sequence, i + 1);
        EXPECT_EQ(chunk.flags, flags[i]);
        joined += chunk.data;
    }
    EXPECT_EQ(joined, large);
    // Destroying the sender first makes the counters final, as both completions must have run by
    // the time it returns.
    sender.reset();
    EXPECT_EQ(done.load(), 2);
    EXPECT_EQ(succeeded.load(), 2);
}

TEST_F(TcpSend, ConnectionWithoutControlChunkIsClosed) {
    std::unique_ptr<QEL_tcp::send> sender;
    std::thread building([&] { sender = std::make_unique<QEL_tcp::send>(config(300000)); });
    peer = listener.accept();
    ASSERT_TRUE(peer.valid());
    // As long as a control chunk but with other contents, so the refusal rests on the bytes and
    // not on a short read.
    ASSERT_TRUE(peer.write_all("hello!", 6));
    EXPECT_TRUE(peer.closed_by_peer());
    building.join();
    EXPECT_TRUE(sender->failed());
    EXPECT_EQ(sender->connection_count(), 0u);
}

TEST_F(TcpSend, ZeroTimeOutReturnsBeforeAnyConnectionIsUsable) {
    // With no time to wait, having no connection yet does not count as failure, unlike in the test
    // with a time-out that runs out.
    QEL_tcp::send sender(config(0));
    EXPECT_FALSE(sender.failed());
    EXPECT_EQ(sender.connection_count(), 0u);
    // A message without a connection completes with false.
    packetize packetizer(&sender);
    std::string bytes(50, 'x');
    // -1 stands for not called yet, which keeps a completion with false (0) apart from a missing
    // one. The loop below waits for it, about 20 seconds at the least before giving up.
    std::atomic<int> result{-1};
    EXPECT_FALSE(sender(message_of(packetizer, bytes), {0, 0}, [&](bool ok) { result = ok; }));
    for (int i = 0; i < 10000 && result.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(result.load(), 0);
}

TEST_F(TcpSend, NoReceiverWithinTheTimeOutFails) {
    QEL_tcp::send::config_unicast_type c = config(200000);
    {
        // A port nobody listens on.
        raw_listener closed;
        // The listener closes at the end of this block, which frees a port number the system had
        // just handed out.
        c.port = closed.port();
    }
    QEL_tcp::send sender(c);
    EXPECT_TRUE(sender.failed());
}

TEST_F(TcpSend, ThirdConnectionBetweenTheSameAddressesIsClosed) {
    auto sender = start_sender();
    ASSERT_NE(sender->listening_port(), 0);
    // Plays the receiver's connect-back, the second connection beside the sender's own. Nothing is
    // written on it, yet it is expected to count.
    raw_socket back = qel::test::tcp::connect_to(sender->listening_port());
    ASSERT_TRUE(back.valid());
    for (int i = 0; i < 10000 && sender->connection_count() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(sender->connection_count(), 2u);
    raw_socket third = qel::test::tcp::connect_to(sender->listening_port());
    ASSERT_TRUE(third.valid());
    EXPECT_TRUE(third.closed_by_peer());
    // The short time-out is how long the connection must stay open; the second check confirms that
    // refusing the third left the first two in place.
    EXPECT_FALSE(back.closed_by_peer(100));
    EXPECT_EQ(sender->connection_count(), 2u);
}

TEST_F(TcpSend, ConnectionFromAnotherAddressThanTheReceiversIsClosed) {
    auto sender = start_sender();
    // On this machine, but not where a receiver reached on loopback connects back from.
    raw_socket stranger(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in from = qel::test::tcp::loopback_address(0);
    from.sin_addr.s_addr = htonl(0x7f000002);
    const sockaddr_in to = qel::test::tcp::loopback_address(sender->listening_port());
    ASSERT_EQ(::bind(stranger.fd(), reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(::connect(stranger.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    EXPECT_TRUE(stranger.closed_by_peer());
    EXPECT_EQ(sender->connection_count(), 1u);

    raw_socket back = qel::test::tcp::connect_to(sender->listening_port());
    for (int i = 0; i < 10000 && sender->connection_count() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(sender->connection_count(), 2u);
}

TEST_F(TcpSend, ChunkThatFailsOnOneConnectionGoesOutOnAnother) {
    auto sender = start_sender();
    raw_socket back = qel::test::tcp::connect_to(sender->listening_port());
    for (int i = 0; i < 10000 && sender->connection_count() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(sender->connection_count(), 2u);
    // Reset the connect-back, so that sends on it fail.
    linger reset{1, 0};
    ::setsockopt(back.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // With linger on and a time of zero, close sends a reset instead of an orderly end. The pause
    // gives it time to reach the sender's side.
    back.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    packetize packetizer(sender.get());
    std::string bytes(40000, 'r');
    std::atomic<int> succeeded{0};
    for (int m = 0; m < 4; ++m) {
        EXPECT_TRUE((*sender)(message_of(packetizer, bytes), {0, 0}, [&](bool ok) { succeeded += ok; }));
    }
    chunk_seen chunk;
    // Four messages of three chunks each. All twelve must arrive on the remaining connection, in
    // order and without a gap, whichever connection they were first tried on.
    for (std::uint16_t s = 0; s < 12; ++s) {
        ASSERT_TRUE(read_chunk(peer, chunk));
        EXPECT_EQ(chunk.sequence, s);
    }
    sender.reset();
    EXPECT_EQ(succeeded.load(), 4);
}

// A full window (a peer that stops reading, as on a long path) when the
// sender is destroyed, e.g. because the receiver turned the stream off: the
// message cut short and those still posted are dropped, not failed. A failed
// completion would make the send engine close the receiver's whole
// connection.
TEST_F(TcpSend, DestructionEndsAWriterStuckOnAPeerThatStopsReadingAndDropsItsMessages) {
    auto sender = start_sender();
    packetize packetizer(sender.get());
    // 24 MiB, or 1537 chunks per message. It has to be far more than the socket buffers hold, or
    // the writer would not get stuck.
    std::string bytes(24 << 20, 'b');
    std::atomic<int> calls{0}, succeeded{0};
    for (int m = 0; m < 3; ++m) {
        auto message = message_of(packetizer, bytes);
        (*sender)(message, {0, 0}, [&](bool ok) {
            ++calls;
            succeeded += ok;
        });
    }
    // The writer is inside the first message once its first chunk arrives.
    chunk_seen first;
    ASSERT_TRUE(read_chunk(peer, first));
    EXPECT_EQ(first.flags, QEL_tcp::tcp_details::chunk_first);
    // Must return although the peer reads nothing more. The completions capture local counters by
    // reference, so they have to be over by then.
    sender.reset();
    EXPECT_EQ(calls.load(), 3);
    EXPECT_EQ(succeeded.load(), 3);
}

}  // namespace
