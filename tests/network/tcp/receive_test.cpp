/*
 * Raw loopback sockets play the sender and write hand-built chunks to a real receiver, and a
 * recording sink shows which messages come out and in what order. Most tests share a fixture that
 * starts the receiver on a free port; each connection opened through it has read the receiver's
 * control chunk before it writes. The receiver works on its own, so the tests force an order with
 * short sleeps between writes and wait on the sink before they compare. The last test holds the
 * sink's begin shut to build up a backlog and see which message is dropped.
 */
#include "network/tcp/receive.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/trace.h"
#include "network/tcp/tcp_peers.h"
#include "support/recording_sink.h"
#include "support/socket_queue.h"

namespace {

using qel::test::recording_sink;
using qel::test::tcp::connect_to;
using qel::test::tcp::make_chunk;
using qel::test::tcp::raw_socket;

// Flag bits in a chunk's header: a message opens with a chunk marked first and ends with one
// marked last, and chunks in between carry 0.
constexpr std::uint8_t first = 1;
constexpr std::uint8_t last = 2;
// Both bits together, 1 | 2 = 3: a message that fits in one chunk.
constexpr std::uint8_t whole = 3;
constexpr std::uint8_t control = 4;

// Gives the receiver time to read what was just written. Nothing tells the test when that has
// happened, and without the pause chunks written to different connections could be read in another
// order than the test means.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }

// A receiver on a port of the system's choice, fed by raw connections that
// play the sender.
class TcpReceive : public ::testing::Test {
  protected:
    // The default config leaves the port to the system, so the tests must ask for it afterwards; a
    // port of 0 would mean there is nothing to connect to.
    void SetUp() override {
        receiver = std::make_unique<QEL_tcp::receive>(QEL_tcp::receive::config_type{}, &sink);
        ASSERT_FALSE(receiver->failed());
        port = receiver->local_endpoint();
        ASSERT_NE(port, 0);
    }

    // A sender's connection: usable once the receiver's control chunk is read.
    raw_socket open_connection() {
        // Uses EXPECT rather than ASSERT, since a fatal assertion returns without a value and
        // cannot stand in a function that returns a socket. The answer is an empty control chunk:
        // length 6, which counts the header itself, and flags 4.
        raw_socket s = connect_to(port);
        EXPECT_TRUE(s.valid());
        std::uint8_t answer[6] = {};
        EXPECT_TRUE(s.read_exact(answer, 6));
        EXPECT_EQ(std::vector<std::uint8_t>(answer, answer + 6), (std::vector<std::uint8_t>{6, 0, 0, 0, 0, 4}));
        return s;
    }

    // Declared before the receiver, which holds a pointer to it: members are destroyed in reverse
    // order, so the sink outlives the receiver that feeds it.
    recording_sink sink;
    std::unique_ptr<QEL_tcp::receive> receiver;
    std::uint16_t port = 0;
};

// The chunks arrive as 2, 0, 1, each on a connection of its own, so sequence numbers alone decide
// the order. Chunk 2 has to wait for both others, and the sink must see one begin for the whole
// message, not one per chunk.
TEST_F(TcpReceive, ReorderedChunksOverThreeConnectionsFormOneMessage) {
    raw_socket a = open_connection(), b = open_connection(), c = open_connection();
    ASSERT_TRUE(c.write_all(make_chunk(2, last, "gamma")));
    settle();
    ASSERT_TRUE(a.write_all(make_chunk(0, first, "alpha-")));
    settle();
    ASSERT_TRUE(b.write_all(make_chunk(1, 0, "beta-")));
    ASSERT_TRUE(sink.wait_for(1));
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"alpha-beta-gamma"});
    EXPECT_EQ(sink.begin_count(), 1);
}

TEST_F(TcpReceive, ConnectsBackToThePortTheSenderCameFrom) {
    // The sender's own listener shares its port with its outgoing connection.
    const int one = 1;
    // The listener must be up before the outgoing connection is made, because the receiver
    // connects back to that connection's source port and would otherwise find nobody there.
    raw_socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    ::setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // Port 0 lets the system choose; getsockname then writes the chosen port back into this same
    // address, which the outgoing socket binds to below.
    sockaddr_in address = qel::test::tcp::loopback_address(0);
    ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.fd(), 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    raw_socket out(::socket(AF_INET, SOCK_STREAM, 0));
    ::setsockopt(out.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(out.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    // Two sockets can hold this port only because SO_REUSEPORT was set on both before their bind.
    ASSERT_EQ(::bind(out.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const sockaddr_in receiver_address = qel::test::tcp::loopback_address(port);
    ASSERT_EQ(::connect(out.fd(), reinterpret_cast<const sockaddr*>(&receiver_address), sizeof receiver_address), 0);
    std::uint8_t answer[6];
    ASSERT_TRUE(out.read_exact(answer, 6));

    // accept alone would block for good if the receiver did not connect back, so the wait is
    // bounded to five seconds first.
    pollfd waiter{listener.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&waiter, 1, 5000), 1);
    raw_socket back(::accept(listener.fd(), nullptr, nullptr));
    ASSERT_TRUE(back.valid());
    // Both directions carry chunks of one stream.
    ASSERT_TRUE(back.write_all(make_chunk(0, first, "two ")));
    // Chunk 0 went over the connect-back and chunk 1 goes over the sender's own connection, so the
    // message is complete only if both feed the same sequence.
    ASSERT_TRUE(out.write_all(make_chunk(1, last, "ways")));
    ASSERT_TRUE(sink.wait_for(1));
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"two ways"});
}

// A sink that throws costs the message it was fed; the next one arrives.
TEST_F(TcpReceive, ThrowingSinkLosesOnlyItsMessage) {
    using where = recording_sink::throw_at;
    raw_socket a = open_connection();
    sink.ends_every_message = false;
    std::uint16_t sequence = 0;
    std::vector<std::string> expected;
    // Each turn sends one message that meets the throw and one that must survive it. The lost ones
    // use sequences 0, 2 and 4, the kept ones 1, 3 and 5: a lost message still uses up its
    // sequence number.
    for (const where w : {where::begin, where::data, where::end}) {
        {
            // The delivery runs on another thread and reads this field, hence the lock.
            std::lock_guard lock(sink.mutex);
            sink.throw_next = w;
        }
        ASSERT_TRUE(a.write_all(make_chunk(sequence++, whole, "lost")));
        const std::string kept = "kept " + std::to_string(static_cast<int>(w));
        ASSERT_TRUE(a.write_all(make_chunk(sequence++, whole, kept)));
        expected.push_back(kept);
        // Only kept messages count here, so the wait is for 1, then 2, then 3. It also ensures
        // that this turn's throw has been used before the next one is armed.
        ASSERT_TRUE(sink.wait_for(expected.size()));
    }
    EXPECT_EQ(sink.texts(), expected);
    EXPECT_TRUE(sink.faults.empty()) << sink.faults.front();
}

TEST_F(TcpReceive, ControlChunksAreSkippedWithoutTakingASequence) {
    raw_socket a = open_connection();
    std::vector<std::uint8_t> bytes = make_chunk(0, first, "one ");
    // The control chunks carry sequence 0, which the first data chunk already used. A data chunk
    // doing so would count as a duplicate and close the connection, so this shows that a control
    // chunk's number is not looked at. The "xyz" in one of them must not turn up in a message.
    for (auto chunk : {make_chunk(0, control, ""), make_chunk(1, last, "message"), make_chunk(0, control, "xyz"),
                       make_chunk(2, whole, "next")}) {
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    ASSERT_TRUE(a.write_all(bytes));
    ASSERT_TRUE(sink.wait_for(2));
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{"one message", "next"}));
}

TEST_F(TcpReceive, ChunkSplitAcrossReadsIsCompleted) {
    raw_socket a = open_connection();
    std::vector<std::uint8_t> bytes = make_chunk(0, whole, "first");
    const std::vector<std::uint8_t> second = make_chunk(1, whole, std::string(3000, 'x'));
    // The second chunk is 3006 bytes with its header; 1000 go out now and 2006 later. The first
    // message must be delivered without waiting for the rest.
    bytes.insert(bytes.end(), second.begin(), second.begin() + 1000);
    ASSERT_TRUE(a.write_all(bytes));
    ASSERT_TRUE(sink.wait_for(1));
    settle();
    // Also a header cut in two.
    std::vector<std::uint8_t> rest(second.begin() + 1000, second.end());
    const std::vector<std::uint8_t> third = make_chunk(2, whole, "third");
    // Three bytes are half of the six-byte header, so the receiver cannot even know the chunk's
    // length yet.
    rest.insert(rest.end(), third.begin(), third.begin() + 3);
    ASSERT_TRUE(a.write_all(rest));
    settle();
    ASSERT_TRUE(a.write_all(third.data() + 3, third.size() - 3));
    ASSERT_TRUE(sink.wait_for(3));
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{"first", std::string(3000, 'x'), "third"}));
}

// Chunks without data carry only their flags: they neither end nor split the
// message they belong to, whichever position they hold.
TEST_F(TcpReceive, EmptyChunksKeepTheirFlagsAndAddNothing) {
    raw_socket a = open_connection();
    std::vector<std::uint8_t> bytes;
    std::uint16_t sequence = 0;
    // Nine chunks with sequences 0 to 8 form three messages. The empty ones still take a sequence
    // number each, and an empty first or last chunk still opens or ends its message.
    for (const auto& [flags, data] :
         std::vector<std::pair<std::uint8_t, std::string>>{{first, ""},
                                                           {0, "ab"},
                                                           {0, ""},
                                                           {0, "cd"},
                                                           {last, ""},     // empty first and last
                                                           {whole, "ef"},  // one chunk
                                                           {first, "gh"},
                                                           {0, ""},
                                                           {last, "ij"}}) {
        const auto chunk = make_chunk(sequence++, flags, data);
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    ASSERT_TRUE(a.write_all(bytes));
    ASSERT_TRUE(sink.wait_for(3));
    // An empty chunk wrongly taken for a message could arrive after the third one, so the test
    // waits a little longer before it compares.
    settle();
    EXPECT_EQ(sink.texts(), (std::vector<std::string>{"abcd", "ef", "ghij"}));
}

namespace {

// The process's resident memory in KiB. The second number in statm counts resident pages, so with
// 4096-byte pages each counts as 4 KiB; if the file cannot be read the result is 0.
long resident_kib() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

// A peer that sends tiny chunks one at a time, each in a read of its own, must
// not make the receiver hold a whole receive packet per chunk while the
// message stays open: a few bytes on the wire would pin megabytes.
TEST_F(TcpReceive, TinyChunksOneAtATimeDoNotPinAPacketEach) {
    raw_socket a = open_connection();
    std::uint16_t sequence = 0;
    ASSERT_TRUE(a.write_all(make_chunk(sequence++, first, "x")));
    // The first chunk is taken in before memory is measured, so what the connection and the open
    // message need at the start is not counted as growth.
    settle();
    const long before = resident_kib();
    for (int i = 0; i < 1000; ++i) {
        // Each write is 7 bytes, six of header and one of data. The short sleep after it keeps the
        // receiver from finding several chunks in one read, which would hide the cost per chunk.
        ASSERT_TRUE(a.write_all(make_chunk(sequence++, 0, "y")));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_TRUE(a.write_all(make_chunk(sequence++, last, "z")));
    ASSERT_TRUE(sink.wait_for(1));
    // 7 KB arrived; a packet per chunk would have added tens of megabytes.
    EXPECT_LT(resident_kib() - before, 8 * 1024);
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"x" + std::string(1000, 'y') + "z"});
}

TEST_F(TcpReceive, SequenceWrapsWithoutAGap) {
    raw_socket a = open_connection();
    // Batches small enough that the receiver never counts itself overloaded.
    std::uint32_t sequence = 0;
    std::size_t sent = 0;
    // Sends sequences 0 to 65534 as messages of one chunk, in 1365 batches of 48 and a last one of
    // 15. Waiting for each batch to come out keeps the backlog within one batch.
    while (sequence < 65535) {
        std::vector<std::uint8_t> batch;
        for (int i = 0; i < 48 && sequence < 65535; ++i, ++sequence, ++sent) {
            const auto chunk = make_chunk(static_cast<std::uint16_t>(sequence), whole, "m");
            batch.insert(batch.end(), chunk.begin(), chunk.end());
        }
        ASSERT_TRUE(a.write_all(batch));
        ASSERT_TRUE(sink.wait_for(sent));
    }
    // The message that crosses the wrap opens with 65535, the highest 16-bit number, and ends with
    // 0. Sequence 0 was used at the start of the test, so the receiver must take it as the next
    // one and not as a duplicate.
    std::vector<std::uint8_t> tail = make_chunk(65535, first, "across ");
    for (auto chunk : {make_chunk(0, last, "the wrap"), make_chunk(1, whole, "after")}) {
        tail.insert(tail.end(), chunk.begin(), chunk.end());
    }
    ASSERT_TRUE(a.write_all(tail));
    ASSERT_TRUE(sink.wait_for(sent + 2));
    const auto messages = sink.texts();
    ASSERT_EQ(messages.size(), sent + 2);
    EXPECT_EQ(messages[sent], "across the wrap");
    EXPECT_EQ(messages[sent + 1], "after");
}

TEST_F(TcpReceive, MalformedChunkLengthClosesOnlyThatConnection) {
    raw_socket good = open_connection();
    // The last argument of make_chunk replaces the length field. 0 and 5 are shorter than the
    // header they would have to count, 16385 and 65535 are too long.
    for (std::uint16_t length : {0, 5, 16385, 65535}) {
        SCOPED_TRACE(length);
        raw_socket bad = open_connection();
        ASSERT_TRUE(bad.write_all(make_chunk(0, whole, "", length)));
        EXPECT_TRUE(bad.closed_by_peer());
    }
    // The refused chunks all carried sequence 0 too, so its arrival here also shows that they used
    // up no number.
    ASSERT_TRUE(good.write_all(make_chunk(0, whole, "still fine")));
    ASSERT_TRUE(sink.wait_for(1));
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"still fine"});
}

TEST_F(TcpReceive, ChunkCutOffByAClosedConnectionIsTakenFromItsResend) {
    raw_socket a = open_connection(), b = open_connection();
    std::vector<std::uint8_t> bytes = make_chunk(0, first, "head ");
    const auto tail = make_chunk(1, last, "and tail");
    // Five bytes of chunk 1 are less than its header. An unfinished chunk must not count as
    // received, or the full copy on the other connection would be refused as a duplicate.
    bytes.insert(bytes.end(), tail.begin(), tail.begin() + 5);
    ASSERT_TRUE(a.write_all(bytes));
    settle();
    a.close();
    settle();
    ASSERT_TRUE(b.write_all(tail));
    ASSERT_TRUE(sink.wait_for(1));
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"head and tail"});
}

TEST_F(TcpReceive, LostChunkDropsItsMessageAndTheStreamGoesOn) {
    raw_socket a = open_connection(), b = open_connection();
    // Chunk 1 went down with connection a before it was read.
    ASSERT_TRUE(a.write_all(make_chunk(0, first, "lost ")));
    // Connection b has gone past chunk 1, but a could still bring it, so chunks 2 and 3 wait. Once
    // a closes the gap is given up: chunks 0 and 2 are dropped as parts of a broken message and
    // chunk 3 is delivered.
    std::vector<std::uint8_t> bytes = make_chunk(2, last, "message");
    const auto next = make_chunk(3, whole, "next message");
    bytes.insert(bytes.end(), next.begin(), next.end());
    ASSERT_TRUE(b.write_all(bytes));
    settle();
    a.close();
    ASSERT_TRUE(sink.wait_for(1));
    // Leaves time for a wrongly delivered half of the lost message to show up before the
    // comparison.
    settle();
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"next message"});
    ASSERT_TRUE(b.write_all(make_chunk(4, whole, "and more")));
    ASSERT_TRUE(sink.wait_for(2));
    EXPECT_EQ(sink.texts().back(), "and more");
}

TEST_F(TcpReceive, ParkedChunkGoesWithItsConnection) {
    raw_socket a = open_connection(), b = open_connection();
    // Chunk 1 comes before chunk 0, so the receiver can only keep it aside. When its connection
    // closes it must be thrown away, or b's own chunk 1 would be a duplicate and the message would
    // end in "stale".
    ASSERT_TRUE(a.write_all(make_chunk(1, last, "stale")));
    settle();
    a.close();
    settle();
    std::vector<std::uint8_t> bytes = make_chunk(0, first, "genuine ");
    const auto chunk = make_chunk(1, last, "chunk");
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    ASSERT_TRUE(b.write_all(bytes));
    ASSERT_TRUE(sink.wait_for(1));
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"genuine chunk"});
}

TEST_F(TcpReceive, DuplicateSequenceClosesTheConnectionThatSentIt) {
    raw_socket a = open_connection(), b = open_connection(), c = open_connection();
    // This chunk waits for chunk 0. The second chunk 1 costs b its connection and must not replace
    // the waiting one, so the message reads "the end" and not "the copy".
    ASSERT_TRUE(a.write_all(make_chunk(1, last, "end")));
    settle();
    ASSERT_TRUE(b.write_all(make_chunk(1, last, "copy")));
    EXPECT_TRUE(b.closed_by_peer());
    ASSERT_TRUE(c.write_all(make_chunk(0, first, "the ")));
    ASSERT_TRUE(sink.wait_for(1));
    EXPECT_EQ(sink.texts(), std::vector<std::string>{"the end"});
    // Already delivered: also a duplicate.
    ASSERT_TRUE(c.write_all(make_chunk(0, whole, "again")));
    EXPECT_TRUE(c.closed_by_peer());
}

// Garbage of every kind from many connections at once is dropped without
// harm: the sink is only ever fed whole messages within what they announced,
// and once the garbage connections are gone the receiver takes a genuine
// message from a new one; it still shuts down cleanly.
TEST_F(TcpReceive, RandomBytesFromManyConnections) {
    // A fixed seed gives the same bytes on every run, though how the connections interleave still
    // depends on timing.
    std::mt19937 random(12345);
    std::vector<raw_socket> peers;
    for (int i = 0; i < 12; ++i) peers.push_back(open_connection());
    for (int round = 0; round < 30; ++round) {
        for (auto& peer : peers) {
            if (!peer.valid()) continue;
            std::vector<std::uint8_t> bytes;
            const int pieces = 1 + static_cast<int>(random() % 6);
            for (int p = 0; p < pieces; ++p) {
                // Mostly plausible chunks with random fields, some raw noise.
                const auto length = static_cast<std::uint16_t>(random() % 4 == 0 ? random() : 6 + random() % 3000);
                const auto flags = static_cast<std::uint8_t>(random() % 8);
                const auto sequence = static_cast<std::uint16_t>(random() % 64);
                // At most 3000 bytes of data follow, whatever the length field says. With a length
                // of 10000 the receiver takes the chunks behind it for data of this one; a length
                // below 6 comes with no data.
                std::string data(length > 6 ? std::min<std::size_t>(length - 6, 3000) : 0, '\0');
                for (char& ch : data) ch = static_cast<char>(random());
                const auto chunk = make_chunk(sequence, flags, data, length);
                bytes.insert(bytes.end(), chunk.begin(), chunk.end());
            }
            ::send(peer.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            // A closed peer stays in the list and is passed over in later rounds, so connections
            // drop out at random points, often within a chunk.
            if (random() % 10 == 0) peer.close();
        }
    }
    for (auto& peer : peers) peer.close();

    // The garbage used sequence numbers below 64, so this one is ahead of
    // whatever the receiver expects now: it waits until every garbage
    // connection has ended, then the lost chunks are skipped and it is the
    // last message the sink can ever be given.
    raw_socket genuine = open_connection();
    ASSERT_TRUE(genuine.write_all(make_chunk(1000, whole, "after the noise")));
    // How many messages the garbage happens to form is unknown, so waiting for a count is no use;
    // the loop looks for the genuine text as the latest message instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool arrived = false;
    while (!arrived && std::chrono::steady_clock::now() < deadline) {
        const std::vector<std::string> texts = sink.texts();
        arrived = !texts.empty() && texts.back() == "after the noise";
        if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(arrived) << "the receiver took no genuine message after the garbage";
    // Destroyed before the faults are read, so that those from a delivery during shutdown are
    // counted as well.
    receiver.reset();
    std::lock_guard lock(sink.mutex);
    EXPECT_EQ(sink.faults, std::vector<std::string>{}) << "the sink protocol was broken";
}

TEST_F(TcpReceive, RefusedMessageIsSkipped) {
    class refusing_sink final : public QEL_multicast::buffer_destination_t {
      public:
        // begin is told the size of the whole message before any data: "ref" and "use" make 6 and
        // are refused, although they come in two chunks, while "taken" makes 5 and passes.
        bool begin(std::size_t total) override { return total != 6 && inner.begin(total); }
        std::size_t data(const void* bytes, std::size_t n) override { return inner.data(bytes, n); }
        void end() override { inner.end(); }
        recording_sink inner;
    } refusing;
    QEL_tcp::receive other(QEL_tcp::receive::config_type{}, &refusing);
    ASSERT_FALSE(other.failed());
    raw_socket a = connect_to(other.local_endpoint());
    std::uint8_t answer[6];
    ASSERT_TRUE(a.read_exact(answer, 6));
    std::vector<std::uint8_t> bytes = make_chunk(0, first, "ref");
    for (auto chunk : {make_chunk(1, last, "use"), make_chunk(2, whole, "taken")}) {
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    }
    ASSERT_TRUE(a.write_all(bytes));
    ASSERT_TRUE(refusing.inner.wait_for(1));
    EXPECT_EQ(refusing.inner.texts(), std::vector<std::string>{"taken"});
}

TEST(TcpReceivePort, TakenPortFails) {
    recording_sink sink;
    QEL_tcp::receive first_receiver(QEL_tcp::receive::config_type{}, &sink);
    ASSERT_FALSE(first_receiver.failed());
    QEL_tcp::receive::config_type config;
    // Asks for the very port the first receiver holds. The failure shows in failed() and in a port
    // of 0, not in an exception.
    config.port = first_receiver.local_endpoint();
    QEL_tcp::receive second_receiver(config, &sink);
    EXPECT_TRUE(second_receiver.failed());
    EXPECT_EQ(second_receiver.local_endpoint(), 0);
}

// A sink that holds the delivery thread in begin until released.
class gated_sink final : public QEL_multicast::buffer_destination_t {
  public:
    // The nth call returns only once opened_ has reached n. The wait gives up the mutex, so the
    // test can meanwhile call wait_entered and open_gates.
    bool begin(std::size_t total) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++entered_;
        condition_.notify_all();
        condition_.wait(lock, [&] { return opened_ >= entered_; });
        return inner.begin(total);
    }
    std::size_t data(const void* bytes, std::size_t n) override { return inner.data(bytes, n); }
    void end() override { inner.end(); }

    // Waits until begin has been called n times in all, whether or not those calls were let
    // through; false after 20 seconds.
    bool wait_entered(int n) {
        std::unique_lock<std::mutex> lock(mutex_);
        return condition_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
    }
    // Sets the total of calls let through and does not add to it: open_gates(1) frees the first
    // begin and still holds the second.
    void open_gates(int n) {
        std::lock_guard<std::mutex> lock(mutex_);
        opened_ = n;
        condition_.notify_all();
    }

    recording_sink inner;

  private:
    std::mutex mutex_;
    // Serves both directions, a begin waiting for its gate and a test waiting for a begin, which
    // is why the notifications wake all waiters.
    std::condition_variable condition_;
    int entered_ = 0;
    int opened_ = 0;
};

TEST(TcpReceiveOverload, MessageCompletedBehindALongQueueIsDroppedWhole) {
    // Atomic because the trace handler may run on one of the receiver's threads while the test
    // reads the count on its own.
    std::atomic<int> drops{0};
    trace_set_handler([&](const char* text) {
        if (std::string(text) == "[qel:tcp] Cannot keep up with incoming stream. Message dropped.\n") ++drops;
    });
    {
        gated_sink sink;
        QEL_tcp::receive receiver(QEL_tcp::receive::config_type{}, &sink);
        ASSERT_FALSE(receiver.failed());
        raw_socket a = connect_to(receiver.local_endpoint());
        std::uint8_t answer[6];
        ASSERT_TRUE(a.read_exact(answer, 6));

        // The delivery thread waits in the first message while A and B queue.
        ASSERT_TRUE(a.write_all(make_chunk(0, whole, "Z")));
        ASSERT_TRUE(sink.wait_entered(1));
        std::vector<std::uint8_t> bytes = make_chunk(1, whole, "A");
        const auto b = make_chunk(2, whole, "B");
        bytes.insert(bytes.end(), b.begin(), b.end());
        ASSERT_TRUE(a.write_all(bytes));
        // A and B must both be queued before the gate opens, so that the delivery thread takes
        // them together. If B came later it would join the queue of C chunks instead of standing
        // ahead of it.
        settle();
        sink.open_gates(1);
        // Now it waits in A, with B behind it in its own list, while 64 more
        // chunks queue up.
        ASSERT_TRUE(sink.wait_entered(2));
        bytes.clear();
        // Sequences 3 to 66, 64 messages of one chunk each, named C3 to C66.
        for (std::uint16_t s = 3; s < 3 + 64; ++s) {
            const auto chunk = make_chunk(s, whole, "C" + std::to_string(s));
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        }
        ASSERT_TRUE(a.write_all(bytes));
        // Once the receiver has read them, queuing them takes no time at all;
        // the sleep is a wide margin for that.
        ASSERT_TRUE(qel::test::queues_drained("/proc/net/tcp", receiver.local_endpoint()));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Far more than the messages sent, so no later begin is held up and the receiver can
        // finish.
        sink.open_gates(1000);
        // Z, A and the 64 C messages make 66 of the 67 sent. B is the one missing, since it was
        // completed while the long queue stood behind it; had it been kept, it would be at index 2
        // in place of C3.
        ASSERT_TRUE(sink.inner.wait_for(66));
        const auto messages = sink.inner.texts();
        ASSERT_EQ(messages.size(), 66u);
        EXPECT_EQ(messages[0], "Z");
        EXPECT_EQ(messages[1], "A");
        EXPECT_EQ(messages[2], "C3");
        EXPECT_EQ(messages.back(), "C66");
    }
    // The handler refers to the local counter, so it must be gone before the test returns.
    trace_set_handler(nullptr);
    EXPECT_EQ(drops.load(), 1);
}

}  // namespace
