// The QUIC engine on loopback: handshake time, one stream's throughput and small messages.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "network/quic/engine/engine.h"
#include "platform/zubrak/tls_stub.h"

namespace {

namespace eng = zub_quic::engine;
const std::string alpn_name = "QEL_SDK_v5";

struct waiter {
    std::mutex m;
    std::condition_variable cv;
    // Runs pred with m held, so it may read the plain fields the callbacks write under m. Returns
    // false if pred is still false after ms milliseconds.
    template <typename P>
    bool wait(P pred, int ms = 20000) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
    void notify() { cv.notify_all(); }
};

// Serves as callback context for a connection and its stream, so it must outlive the events of
// both.
struct sender_state : waiter {
    uint64_t completed = 0;
    bool connected = false;
    bool done = false;
};

// The lists are guarded by m and collect what ~loopback must close.
struct receiver_state : waiter {
    std::atomic<uint64_t> received{0};
    std::vector<eng::stream*> streams;
    std::vector<eng::connection*> connections;
};

int send_events(eng::stream*, void* ctx, eng::stream_event* ev) {
    auto* s = static_cast<sender_state*>(ctx);
    if (ev->type == eng::stream_event_send_complete) {
        {
            // Changed under m so that the increment cannot fall between a waiter's test and its
            // sleep, which would lose the wakeup.
            std::lock_guard lock(s->m);
            s->completed++;
        }
        s->notify();
    }
    return 0;
}

// Either event ends the wait in connect(): a connection that shuts down without connecting sets
// done alone, so the caller is not held for the full 20 s.
int client_events(eng::connection*, void* ctx, eng::connection_event* ev) {
    auto* s = static_cast<sender_state*>(ctx);
    if (ev->type == eng::connection_event_connected || ev->type == eng::connection_event_shutdown_complete) {
        {
            std::lock_guard lock(s->m);
            if (ev->type == eng::connection_event_connected)
                s->connected = true;
            else
                s->done = true;
        }
        s->notify();
    }
    return 0;
}

int receive_events(eng::stream*, void* ctx, eng::stream_event* ev) {
    if (ev->type == eng::stream_event_receive)
        static_cast<receiver_state*>(ctx)->received += ev->receive.total_buffer_length;
    return 0;
}

int server_events(eng::connection*, void* ctx, eng::connection_event* ev) {
    auto* r = static_cast<receiver_state*>(ctx);
    if (ev->type == eng::connection_event_peer_stream_started) {
        eng::stream_set_callback_handler(ev->peer_stream_started.strm, receive_events, r);
        std::lock_guard lock(r->m);
        r->streams.push_back(ev->peer_stream_started.strm);
    }
    return 0;
}

struct loopback {
    loopback() {
        eng::registration_open("zub_quic", 0, &registration);
        eng::buffer alpn{static_cast<uint32_t>(alpn_name.size()),
                         reinterpret_cast<uint8_t*>(const_cast<char*>(alpn_name.data()))};
        eng::settings s{};
        s.peer_bidi_stream_count = 65535;
        eng::configuration_open(registration, &alpn, 1, &s, &server_config);
        // The credential is freed only after the configuration has loaded it.
        auto* cred = zub_quic::tls::tls_stub_make_credential();
        eng::configuration_load_credential(server_config, cred);
        zub_quic::tls::tls_stub_free_credential(cred);
        eng::configuration_open(registration, &alpn, 1, &s, &client_config);
        zub_quic::tls::tls_stub_credential client_cred{};
        // The server's credential is made on the spot, so the client is told not to validate it.
        client_cred.flags = zub_quic::tls::tls_stub_flag_client | zub_quic::tls::tls_stub_flag_no_validation;
        eng::configuration_load_credential(client_config, &client_cred);
        eng::listener_open(registration, on_listener, this, &listener);
        eng::address local{};
        local.family = eng::address_family_inet;
        local.ipv4_be_or_flowinfo = htonl(INADDR_LOOPBACK);
        eng::listener_start(listener, &alpn, 1, &local);
        eng::address bound{};
        // The port in local was left zero, so the one chosen is read back here, in network byte
        // order, for connect() to dial.
        eng::listener_get_local_address(listener, &bound);
        port = ntohs(bound.port_be);
    }
    // Closes in dependency order: the listener first, so that no new connection joins the list
    // while it is walked, then streams before their connections, and the registration last, as the
    // rest was opened under it.
    ~loopback() {
        eng::listener_close(listener);
        for (eng::stream* s : receiver.streams) eng::stream_close(s);
        for (eng::connection* c : receiver.connections) eng::connection_close(c);
        eng::configuration_close(server_config);
        eng::configuration_close(client_config);
        eng::registration_close(registration);
    }
    // Handler and configuration are set before the callback returns, so the handshake goes on with
    // server_config and its events reach the receiver.
    static int on_listener(eng::listener*, void* ctx, eng::listener_event* ev) {
        auto* self = static_cast<loopback*>(ctx);
        eng::connection* c = ev->new_connection.conn;
        eng::connection_set_callback_handler(c, server_events, &self->receiver);
        eng::connection_set_configuration(c, self->server_config);
        std::lock_guard lock(self->receiver.m);
        self->receiver.connections.push_back(c);
        return 0;
    }
    // Blocks until the handshake ends or 20 s pass and returns the connection either way, so
    // success shows only in state.connected.
    eng::connection* connect(sender_state& state) {
        eng::connection* c = nullptr;
        eng::connection_open(registration, client_events, &state, &c);
        eng::connection_start(c, client_config, eng::address_family_inet, "127.0.0.1", port);
        state.wait([&] { return state.connected || state.done; });
        return c;
    }
    eng::registration* registration = nullptr;
    eng::configuration* server_config = nullptr;
    eng::configuration* client_config = nullptr;
    eng::listener* listener = nullptr;
    uint16_t port = 0;
    receiver_state receiver;
};

void BM_QuicHandshake(benchmark::State& state) {
    loopback lb;
    for (auto _ : state) {
        sender_state s;
        eng::connection* c = lb.connect(s);
        if (!s.connected) state.SkipWithError("handshake failed");
        state.PauseTiming();
        eng::connection_shutdown(c, 0, 0);
        // client_events may write to s until shutdown completes, and s dies at the end of this
        // pass.
        s.wait([&] { return s.done; });
        eng::connection_close(c);
        state.ResumeTiming();
    }
}
// Real time is used because the calling thread sleeps in wait(), which its CPU time would leave
// out.
BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

// Sends `count` messages of `size` bytes with at most `window` unacknowledged.
void pump(benchmark::State& state, size_t size, size_t window, uint64_t count) {
    loopback lb;
    sender_state s;
    eng::connection* c = lb.connect(s);
    eng::stream* st = nullptr;
    eng::stream_open(c, 0, send_events, &s, &st);
    eng::stream_start(st, 0);
    // One buffer per unacknowledged slot: message n is sent from ring[n % window], which is reused
    // once enough earlier sends have completed.
    std::vector<std::vector<uint8_t>> ring(window, std::vector<uint8_t>(size, 0x5A));
    uint64_t issued = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint64_t goal = issued + count;
        while (issued < goal) {
            const uint64_t before = issued;
            // With a window of 16, the 17th send (before = 16) waits until completed reaches 1,
            // since 0 + 16 > 16 is false.
            s.wait([&] { return s.completed + window > before; });
            eng::buffer b{static_cast<uint32_t>(size), ring[issued % window].data()};
            if (eng::status_failed(eng::stream_send(st, &b, 1, 0, nullptr))) {
                state.SkipWithError("send refused");
                break;
            }
            issued++;
        }
        // Waits out the sends still in flight, so their time belongs to this pass and the next one
        // starts with an empty window.
        s.wait([&] { return s.completed == issued; });
        bytes += count * size;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(static_cast<int64_t>(issued));
    state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1e9, benchmark::Counter::kIsRate);
    eng::stream_close(st);
    eng::connection_shutdown(c, 0, 0);
    s.wait([&] { return s.done; });
    eng::connection_close(c);
}

// Messages of 1 MiB with at most 16 MiB outstanding; each of the 4 iterations sends 256 MiB.
void BM_QuicOneStreamThroughput(benchmark::State& state) { pump(state, 1 << 20, 16, 256); }
BENCHMARK(BM_QuicOneStreamThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// 100-byte messages with 20 unacknowledged at most, as a sender of small messages keeps.
void BM_QuicSmallMessages(benchmark::State& state) { pump(state, 100, 20, 100000); }
// Each iteration sends 10 MB in 100000 messages.
BENCHMARK(BM_QuicSmallMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
