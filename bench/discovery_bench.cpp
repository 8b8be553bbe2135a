// The discovery server path on TCP 5960: reading a 1,000-service document into sorted
// records (goal: 5 ms), beside a bare XML parse of the same text; and the time from
// add_service to the new document at 1 and at 100 loopback clients (goals: 50 ms and
// 200 ms), beside one plain loopback write and read of the same bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <rapidxml/rapidxml.hpp>

#include "discovery/discovery_client.h"
#include "discovery/discovery_document.h"
#include "discovery/discovery_server.h"

namespace {

using qel::reference::mdns::discovery_client_records;

// Two benchmarks time the reading of one large generated document in memory, and two time the
// delivery of a small one over loopback sockets. In the server benchmark a service is added and
// each client connection is then read until the document has arrived; the plain benchmark sends
// its text from one end of a connection to the other and reads it with the same function. Both
// rely on a NUL byte as the end mark of a document, and on no second document being under way
// while one is read.
std::string thousand_services() {
    std::vector<discovery_service> services;
    for (int i = 0; i < 1000; ++i) {
        // Only 37 machine names occur, but the camera number keeps each full name unique. Ports
        // run from 5961 to 6960.
        services.push_back({"MACHINE" + std::to_string(i % 37) + " (Camera " + std::to_string(i) + ")",
                            static_cast<std::uint16_t>(5961 + i),
                            {"public", "studio"},
                            i % 3 == 0,
                            false});
    }
    return discovery_document(services);
}

void parse_document(benchmark::State& state) {
    const std::string text = thousand_services();
    for (auto _ : state) {
        // The length leaves out the NUL that ends the document.
        auto records = discovery_client_records(text.data(), text.size() - 1, 0x0100000a, true, {"public"});
        benchmark::DoNotOptimize(records);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}

void bare_xml_parse(benchmark::State& state) {
    const std::string text = thousand_services();
    auto document = std::make_unique<rapidxml::xml_document<char>>();
    for (auto _ : state) {
        // The nodes point into this copy instead of owning their text, so it must outlive their
        // use below. Making the copy is part of the measured time.
        std::string copy = text;
        // Gives back the memory pool of the previous parse, which would otherwise grow with each
        // iteration.
        document->clear();
        document->parse<rapidxml::parse_fastest>(copy.data());
        benchmark::DoNotOptimize(document->first_node());
    }
}

// The caller owns the returned descriptor and closes it; on a failed connect it is closed here and
// -1 returned.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads until the NUL ending a document.
bool read_document(int fd) {
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Waits at most 5 s for each chunk, so a document that never comes ends in false and not
        // in a hang.
        if (::poll(&p, 1, 5000) != 1) return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        // Only the chunk's last byte is tested. A 10,000-byte document takes at least three reads,
        // and the earlier ones end in the middle of the text.
        if (chunk[n - 1] == '\0') return true;
    }
}

// One iteration: add_service, then every client has the new document.
void add_service_to_clients(benchmark::State& state) {
    qel::reference::mdns::discovery_server::options o;
    // Port 0 lets the system choose a free port, which bound_port() then reports.
    o.port = 0;
    qel::reference::mdns::discovery_server server(o);
    std::vector<int> clients;
    // connect can succeed before the server has taken up the connection, hence the wait that
    // follows: a client not yet counted could miss the first document.
    for (int i = 0; i < state.range(0); ++i) clients.push_back(connect_loopback(server.bound_port()));
    while (server.connection_count() < clients.size()) ::usleep(1000);
    int id = -1;
    for (auto _ : state) {
        // Removing the service of the previous iteration also sends a document to each client. It
        // is read here, untimed, so that the next read sees the one caused by add_service.
        if (id >= 0) {
            state.PauseTiming();
            server.remove_service(id);
            for (int fd : clients) read_document(fd);
            state.ResumeTiming();
        }
        id = server.add_service("MACHINE (Camera)", 5961, {"public"}, false, false);
        for (int fd : clients) {
            if (!read_document(fd)) state.SkipWithError("a client missed a document");
        }
    }
    for (int fd : clients) ::close(fd);
}

// The same bytes through one loopback connection, the floor of the figures above.
void plain_loopback_document(benchmark::State& state) {
    const std::string text = discovery_document({{"MACHINE (Camera)", 5961, {"public"}, false, false}});
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    // The kernel completes the connection from the listen backlog, so a single thread can connect
    // first and accept afterwards.
    const int client = connect_loopback(ntohs(a.sin_port));
    const int peer = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (auto _ : state) {
        ::send(peer, text.data(), text.size(), MSG_NOSIGNAL);
        if (!read_document(client)) state.SkipWithError("lost");
    }
    ::close(peer);
    ::close(client);
    ::close(listener);
}

}  // namespace

BENCHMARK(parse_document)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_xml_parse)->Unit(benchmark::kMillisecond);
// Wall time, because this thread mostly sleeps in poll while the server works, and its CPU time
// would miss that.
BENCHMARK(add_service_to_clients)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(plain_loopback_document)->Unit(benchmark::kMillisecond)->UseRealTime();
