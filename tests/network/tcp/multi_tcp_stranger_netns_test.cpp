// A multi-TCP sender, its receiver and a stranger on three machines of one
// link: the stranger reaches the sender's listening port like the receiver's
// connect-backs do, or the receiver's port like the sender does, and must get
// nothing of the stream nor put anything into it.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/tcp/receive.h"
#include "network/tcp/send.h"
#include "network/tcp/tcp_peers.h"
#include "support/netns_child.h"
#include "support/plain_netns.h"
#include "support/recording_sink.h"

namespace {

using namespace std::chrono_literals;
using qel::test::plain_machine;
using qel::test::recording_sink;
using qel::test::tcp::raw_socket;

constexpr const char* sender_address = "10.77.8.1";
constexpr const char* receiver_address = "10.77.8.2";
constexpr const char* stranger_address = "10.77.8.3";
// A second address of the sender's interface, on the same subnet: the system
// connects from the first one when left to choose.
constexpr const char* sender_alias_address = "10.77.8.5";
// The sender machine's address on a second network.
constexpr const char* sender_second_address = "10.77.9.1";

std::string run_all(const std::vector<std::string>& commands) {
    for (const std::string& command : commands) {
        std::fflush(nullptr);
        if (std::system(command.c_str()) != 0) return "command failed: " + command;
    }
    return {};
}

// Runs the body on a thread inside the machine: the sockets it opens, and the
// threads it starts (a transport's workers), belong to that machine.
std::string on_machine(const plain_machine& machine, const std::function<std::string()>& body) {
    std::string result;
    std::thread inside([&] {
        const int fd = ::open(("/run/netns/" + machine.netns()).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            result = "cannot enter " + machine.netns();
        } else {
            result = body();
        }
        if (fd >= 0) ::close(fd);
    });
    inside.join();
    return result;
}

// The sender's, the receiver's and a stranger's machine. The sender's one
// interface is a bridge; the receiver and the stranger hang on it by veth
// pairs, so the three sit on one subnet as on a switch.
class three_machines : public ::testing::Test {
  protected:
    void SetUp() override {
        QEL_SKIP_WITHOUT_NETNS();
        sender_host.emplace("snd");
        receiver_host.emplace("rcv");
        stranger_host.emplace("str");
        for (const auto* m : {&sender_host, &receiver_host, &stranger_host}) ASSERT_EQ((*m)->failure(), "");
        ASSERT_EQ(wire(), "");
    }

    // A second network of the sender's machine, on an interface of its own,
    // which the receiver reaches through the sender's first address.
    std::string add_second_network() {
        const std::string s = "ip -n " + sender_host->netns() + " ";
        return run_all({s + "link add d1 type veth peer name d1p",
                        s + "addr add " + sender_second_address + "/24 dev d1", s + "link set d1p up",
                        s + "link set d1 up",
                        "ip -n " + receiver_host->netns() + " route add 10.77.9.0/24 via " + sender_address});
    }

    std::string add_sender_alias() {
        return run_all({"ip -n " + sender_host->netns() + " addr add " + sender_alias_address + "/24 dev br0"});
    }

    // The stranger's connection to a port of another machine; empty text when
    // it was made.
    std::string stranger_connects(raw_socket& stranger, const char* address, std::uint16_t port) {
        return on_machine(*stranger_host, [&]() -> std::string {
            stranger = raw_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            ::inet_pton(AF_INET, address, &to.sin_addr);
            if (::connect(stranger.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
                return std::string("the stranger cannot reach ") + address;
            return "";
        });
    }

    std::optional<plain_machine> sender_host, receiver_host, stranger_host;

  private:
    std::string wire() {
        const std::string s = "ip -n " + sender_host->netns() + " ";
        std::vector<std::string> commands = {
            s + "link add br0 type bridge",
            s + "addr add " + sender_address + "/24 dev br0",
            s + "link set br0 up",
        };
        const std::pair<const plain_machine*, const char*> hosts[] = {{&*receiver_host, receiver_address},
                                                                      {&*stranger_host, stranger_address}};
        int port = 0;
        for (const auto& [machine, address] : hosts) {
            const std::string end = "p" + std::to_string(port++);
            const std::string m = "ip -n " + machine->netns() + " ";
            commands.push_back(s + "link add " + end + " type veth peer name e0 netns " + machine->netns());
            commands.push_back(s + "link set " + end + " master br0");
            commands.push_back(s + "link set " + end + " up");
            commands.push_back(m + "addr add " + address + "/24 dev e0");
            commands.push_back(m + "link set e0 up");
        }
        return run_all(commands);
    }
};

class TcpSendStrangerNetns : public three_machines {};
class TcpReceiveStrangerNetns : public three_machines {};

// What a peer got before the other end closed: the byte count, and whether
// the close came within the time.
struct drained {
    std::size_t bytes = 0;
    bool closed = false;
};

drained drain_until_closed(const raw_socket& socket, std::chrono::milliseconds limit) {
    drained seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t scratch[16384];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiter{socket.fd(), POLLIN, 0};
        if (::poll(&waiter, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(socket.fd(), scratch, sizeof scratch, 0);
        if (n <= 0) {
            seen.closed = true;
            return seen;
        }
        seen.bytes += static_cast<std::size_t>(n);
    }
    return seen;
}

std::vector<std::uint8_t> message_bytes(std::size_t index) {
    std::vector<std::uint8_t> bytes(100000);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(index * 31 + k * 7);
    return bytes;
}

// Waits, within a bound no working transport comes near, until the sender
// holds `count` connections; whether it did.
bool wait_for_connections(QEL_tcp::send& sender, std::size_t count) {
    for (int i = 0; i < 10000 && sender.connection_count() < count; ++i) std::this_thread::sleep_for(2ms);
    return sender.connection_count() >= count;
}

// Sends `count` messages one at a time, each once the one before arrived, as
// a paced stream would (a burst could pass the receiver's overload mark,
// which drops messages of its own accord), and checks that the receiver got
// exactly those. Empty text when it did.
std::string stream_through(QEL_tcp::send& sender, recording_sink& sink, std::size_t count) {
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < count; ++i) sent.push_back(message_bytes(i));
    std::atomic<std::size_t> succeeded{0};
    {
        QEL_tcp::send::packetize packetizer(&sender);
        for (std::size_t i = 0; i < count; ++i) {
            const std::vector<std::uint8_t>& bytes = sent[i];
            packetizer([&](std::uint64_t m, std::uint64_t r) -> QEL_tcp::send::packetize::range {
                if (m != 0 || r != 0) return {nullptr, 0};
                return {bytes.data(), bytes.size()};
            });
            sender(packetizer.messages().at(0), {0, 0}, [&](bool ok) { succeeded += ok; });
            if (!sink.wait_for(i + 1, 20s)) return "message " + std::to_string(i) + " never reached the receiver";
        }
    }
    const auto delivered = sink.delivered();
    if (delivered.size() != count) return std::to_string(delivered.size()) + " messages delivered";
    for (std::size_t i = 0; i < count; ++i)
        if (delivered[i] != sent[i]) return "message " + std::to_string(i) + " is not the one sent";
    // Each completion ran before the next message was handed over (at most
    // three wait), and the last ones once the writer was done with them.
    for (int i = 0; i < 10000 && succeeded.load() < count; ++i) std::this_thread::sleep_for(2ms);
    if (succeeded.load() != count) return std::to_string(succeeded.load()) + " sends succeeded";
    std::lock_guard lock(sink.mutex);
    if (!sink.faults.empty()) return "the sink saw faults";
    return {};
}

// A receiver that takes connections from one address of the sender's only.
struct receiving_end {
    recording_sink sink;
    std::unique_ptr<QEL_tcp::receive> receiver;

    std::string open(const plain_machine& host, const char* sender = sender_address) {
        return on_machine(host, [&]() -> std::string {
            QEL_tcp::receive::config_type config;
            config.sender = asio::ip::make_address(sender);
            receiver = std::make_unique<QEL_tcp::receive>(config, &sink);
            return receiver->failed() ? "the receiver failed" : "";
        });
    }
};

// A sender to the receiver's port, connecting from `source` when given.
std::unique_ptr<QEL_tcp::send> send_to_receiver(const plain_machine& host, std::uint16_t port, std::string& failure,
                                                const char* source = nullptr) {
    std::unique_ptr<QEL_tcp::send> sender;
    failure = on_machine(host, [&]() -> std::string {
        QEL_tcp::send::config_unicast_type config;
        config.address = asio::ip::make_address(receiver_address);
        config.port = port;
        config.connect_timeout_us = 0;
        if (source != nullptr) config.source = asio::ip::make_address(source);
        sender = std::make_unique<QEL_tcp::send>(config);
        return sender->failed() ? "the sender failed" : "";
    });
    return sender;
}

// Writes the chunk a stream expects first, a whole message of its own.
void forge_first_message(const raw_socket& stranger) {
    // Length 10, sequence 0, first and last: four bytes of message.
    const std::uint8_t forged[] = {10, 0, 0, 0, 0, 3, 'f', 'a', 'k', 'e'};
    (void)stranger.write_all(forged, sizeof forged);
}

// Writes the chunk a stream expects first on a stranger's connection: empty
// text when the receiving end closes it unanswered.
std::string forged_chunk_is_refused(const raw_socket& stranger) {
    forge_first_message(stranger);
    const drained seen = drain_until_closed(stranger, 10s);
    if (!seen.closed) return "the stranger's connection stays open";
    if (seen.bytes != 0) return "the stranger was answered";
    return {};
}

TEST_F(TcpSendStrangerNetns, StrangerAtAThirdAddressIsClosedAtOnceAndTakesNoChunk) {
    recording_sink sink;
    std::unique_ptr<QEL_tcp::receive> receiver;
    ASSERT_EQ(on_machine(*receiver_host,
                         [&]() -> std::string {
                             receiver = std::make_unique<QEL_tcp::receive>(QEL_tcp::receive::config_type{}, &sink);
                             return receiver->failed() ? "the receiver failed" : "";
                         }),
              "");
    std::string failure;
    auto sender = send_to_receiver(*sender_host, receiver->local_endpoint(), failure);
    ASSERT_EQ(failure, "");
    // The sender's connection and the receiver's connect-back.
    ASSERT_TRUE(wait_for_connections(*sender, 2));
    ASSERT_EQ(sender->connection_count(), 2u);

    raw_socket stranger;
    ASSERT_EQ(stranger_connects(stranger, sender_address, sender->listening_port()), "");
    const drained before = drain_until_closed(stranger, 10s);
    EXPECT_TRUE(before.closed) << "the stranger's connection stays open";
    EXPECT_EQ(before.bytes, 0u);
    EXPECT_EQ(sender->connection_count(), 2u);

    // The whole stream still reaches the receiver, none of it the stranger.
    EXPECT_EQ(stream_through(*sender, sink, 40), "");
    if (!before.closed) {
        EXPECT_EQ(drain_until_closed(stranger, 100ms).bytes, 0u) << "the stranger read chunks";
    }
}

// The stranger found the receiver's port and writes the chunk the stream
// expects first. It is closed unanswered (no control chunk, no connect-back)
// and its message never reaches the sink; the sender's stream then arrives
// whole.
TEST_F(TcpReceiveStrangerNetns, StrangerAtAThirdAddressIsClosedUnansweredAndPutsNothingIn) {
    receiving_end end;
    ASSERT_EQ(end.open(*receiver_host), "");

    raw_socket stranger;
    ASSERT_EQ(stranger_connects(stranger, receiver_address, end.receiver->local_endpoint()), "");
    EXPECT_EQ(forged_chunk_is_refused(stranger), "");

    std::string failure;
    auto sender = send_to_receiver(*sender_host, end.receiver->local_endpoint(), failure);
    ASSERT_EQ(failure, "");
    // A message the sender is handed before it holds a connection goes nowhere (a live stream
    // does not wait): the stream starts once the connection and the connect-back stand.
    ASSERT_TRUE(wait_for_connections(*sender, 2));
    EXPECT_EQ(stream_through(*sender, end.sink, 20), "");
}

// The sender connects from every address of its machine, and the receiver
// takes only the connection from the address it reached the sender at: the
// one from the sender's second address is closed. The stream goes over the
// connections that remain (that one, and the receiver's connect-back to it).
TEST_F(TcpReceiveStrangerNetns, SendersOtherAddressesAreRefusedAndTheStreamGoesOverTheRest) {
    ASSERT_EQ(add_second_network(), "");
    receiving_end end;
    ASSERT_EQ(end.open(*receiver_host), "");

    std::string failure;
    auto sender = send_to_receiver(*sender_host, end.receiver->local_endpoint(), failure);
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(wait_for_connections(*sender, 2));
    EXPECT_EQ(stream_through(*sender, end.sink, 20), "");
    // Two connections from the second address would long be up by now.
    EXPECT_EQ(sender->connection_count(), 2u);
}

// The receiver reached the sender at the second address of its interface,
// which the system never picks to connect from: the sender connects from
// that address, so the receiver takes the connection and the stream goes by
// this transport. A stranger at a third address is still refused, and its
// message (sequence 0, the one the stream expects first) never arrives.
TEST_F(TcpReceiveStrangerNetns, SenderReachedAtItsSecondAddressConnectsFromItAndAStrangerStillPutsNothingIn) {
    ASSERT_EQ(add_sender_alias(), "");
    receiving_end end;
    ASSERT_EQ(end.open(*receiver_host, sender_alias_address), "");

    std::string failure;
    auto sender = send_to_receiver(*sender_host, end.receiver->local_endpoint(), failure, sender_alias_address);
    ASSERT_EQ(failure, "");
    ASSERT_TRUE(wait_for_connections(*sender, 2)) << "the receiver took no connection from the sender";

    raw_socket stranger;
    ASSERT_EQ(stranger_connects(stranger, receiver_address, end.receiver->local_endpoint()), "");
    EXPECT_EQ(forged_chunk_is_refused(stranger), "");

    EXPECT_EQ(stream_through(*sender, end.sink, 20), "");
    EXPECT_EQ(sender->connection_count(), 2u);
}

}  // namespace
