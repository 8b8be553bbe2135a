/*
 * Runs two clients over a connection: one sends a source's description, the other sends a query
 * and keeps the list built from the replies. Each reply is parsed, applied under a mutex and
 * counted, then wakes waiting threads and runs the owner's callback. A caller copies the list with
 * its count and hands that count back to wait for something newer.
 */
#include "discovery/external_discovery_clients.h"

#include <chrono>
#include <optional>
#include <system_error>

namespace QEL_tdns::client {

namespace {

// The text the server answers with its list, after every connect.
constexpr char query_text[] = "<query/>";

// A client without a thread announces and lists nothing; it is no error to its owner.
std::unique_ptr<connection> open_connection(const asio::ip::tcp::endpoint& server, std::string text,
                                            connection::text_handler handler, retry_delays delays) {
    try {
        return std::make_unique<connection>(server, std::move(text), std::move(handler), delays);
    } catch (const std::system_error&) {
        // Only system_error, which a failed thread start throws, becomes null; other exceptions
        // such as bad_alloc reach the caller.
        return nullptr;
    }
}

asio::ip::tcp::endpoint endpoint_of(const std::unique_ptr<connection>& connection) {
    return connection ? connection->endpoint() : asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0);
}

}  // namespace

advertise::advertise(const asio::ip::tcp::endpoint& server, const source_description& source, retry_delays delays)
    : source_(source) {
    // Set in the body because connection_ is declared before source_, whose finished value the
    // text is made from.
    connection_ = open_connection(server, source_to_xml(source_), nullptr, delays);
}

advertise::~advertise() { connection_.reset(); }

bool advertise::state_flag() const { return connection_ ? connection_->state_flag() : true; }

asio::ip::tcp::endpoint advertise::endpoint() const { return endpoint_of(connection_); }

query::query(const asio::ip::tcp::endpoint& server, change_callback on_change, retry_delays delays)
    : on_change_(std::move(on_change)) {
    connection_ = open_connection(
        server, query_text, [this](const char* text, std::size_t length) { on_message(text, length); }, delays);
}

query::~query() { connection_.reset(); }

void query::on_message(const char* text, std::size_t length) {
    // Read whole before the list is touched: a faulty message leaves it as it was.
    const std::optional<server_message> message = read_server_message(text, length);
    if (!message) return;
    {
        std::lock_guard guard(mutex_);
        apply_server_message(*message, sources_);
        // Raised under the same lock as the list changes, so a copied list and its count belong
        // together.
        ++counter_;
    }
    changed_.notify_all();
    if (on_change_) on_change_();
}

std::uint64_t query::get_sources(source_list& out) {
    std::lock_guard guard(mutex_);
    out = sources_;
    return counter_;
}

std::uint64_t query::wait(std::uint64_t counter, std::uint32_t timeout_ms) {
    std::unique_lock guard(mutex_);
    // With counter 3 and a count already at 4 the wait ends at once, so a change made before the
    // call is not missed; a time-out returns 3.
    const auto arrived = [&] { return counter_ > counter; };
    if (timeout_ms == wait_forever)
        changed_.wait(guard, arrived);
    else
        changed_.wait_until(guard, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms), arrived);
    return counter_;
}

bool query::state_flag() const { return connection_ ? connection_->state_flag() : true; }

asio::ip::tcp::endpoint query::endpoint() const { return endpoint_of(connection_); }

}  // namespace QEL_tdns::client
