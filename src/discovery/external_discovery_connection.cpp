/*
 * Drives a client socket through an endless cycle on one io thread: connect, send the text, read
 * until something fails, pause, connect again. Each completion re-enters through run_step, so a
 * throw ends in the same drop and retry as a read error. Completions also carry the generation
 * current when their operation began, and a stale one returns before it touches the socket or the
 * framer.
 */
#include "discovery/external_discovery_connection.h"

#include <cstring>

#include <asio/post.hpp>
#include <asio/write.hpp>

#include "lib/threads.h"

namespace QEL_tdns {

connection::connection(const asio::ip::tcp::endpoint& server, std::string text, text_handler handler,
                       retry_delays delays)
    : device_(1, 0),
      socket_(device_.io_context()),
      retry_timer_(device_.io_context()),
      server_(server),
      text_(std::move(text.append(1, '\0'))),
      handler_(std::move(handler)),
      delays_(delays) {
    // The socket belongs to the connection's thread from the first connect on.
    asio::post(device_.io_context(), [this] { connect(); });
    busy_.store(false, std::memory_order_release);
}

connection::~connection() {
    // Must come first: the socket and timer have no lock, so they may be touched here only once
    // the thread has ended.
    device_.stop();
    std::error_code ignored;
    if (socket_.is_open()) {
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
    retry_timer_.cancel();
}

template <typename Step>
void connection::run_step(Step&& step) {
    qel::lib::run_guarded("qel:io", std::forward<Step>(step), [this] {
        drop_socket();
        retry_after(delays_.after_loss);
    });
}

void connection::drop_socket() {
    std::error_code ignored;
    if (socket_.is_open()) socket_.close(ignored);
    // Bumped even when no socket was open. The first connect runs as generation 1; a loss makes it
    // 2 and the reconnect 3, so a late completion from 1 matches nothing.
    ++generation_;
}

void connection::connect() {
    drop_socket();
    // Taken after drop_socket, which changes the number; an earlier copy would make on_connect
    // ignore this attempt.
    const std::uint64_t generation = generation_;
    std::error_code error;
    socket_.open(server_.protocol(), error);
    if (error) {
        // A failed open takes the same path as a refused connect, so on_connect alone chooses the
        // pause.
        asio::post(device_.io_context(), [this, generation, error] { run_step([&] { on_connect(generation, error); }); });
        return;
    }
    socket_.async_connect(server_, [this, generation](const std::error_code& result) {
        run_step([&] { on_connect(generation, result); });
    });
}

void connection::retry_after(std::chrono::milliseconds delay) {
    // Setting the expiry cancels a wait still pending, so only one retry is ever due.
    retry_timer_.expires_after(delay);
    retry_timer_.async_wait([this](const std::error_code& error) {
        if (error != asio::error::operation_aborted) run_step([&] { connect(); });
    });
}

void connection::on_connect(std::uint64_t generation, const std::error_code& error) {
    if (generation != generation_) return;
    if (error) {
        drop_socket();
        retry_after(delays_.after_failed_connect);
        return;
    }
    std::error_code ignored;
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    // Whatever an earlier connection left unfinished belongs to no text of this one.
    framer_.reset();
    start_read(generation);
    // A failed write ends nothing by itself: the server closes, and the read notices.
    asio::async_write(socket_, asio::buffer(text_), [](const std::error_code&, std::size_t) {});
}

void connection::start_read(std::uint64_t generation) {
    socket_.async_read_some(asio::buffer(framer_.reserve(read_size), read_size),
                            [this, generation](const std::error_code& error, std::size_t received) {
                                run_step([&] { on_read(generation, error, received); });
                            });
}

void connection::on_read(std::uint64_t generation, const std::error_code& error, std::size_t received) {
    if (generation != generation_) return;
    const auto deliver = [this](const char* text, std::size_t length) {
        if (!handler_) return;
        try {
            handler_(text, length);
        } catch (...) {  // the handler's failure costs its text, not the connection
        }
    };
    // On an error commit is not called, so bytes that came with it are never delivered.
    if (error || !framer_.commit(received, deliver)) {
        drop_socket();
        retry_after(delays_.after_loss);
        return;
    }
    // The next read starts only after commit is done with the buffer, so one read at most is
    // pending per socket.
    start_read(generation);
}

}  // namespace QEL_tdns
