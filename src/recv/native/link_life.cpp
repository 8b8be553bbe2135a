// A connection's life, whatever its link's role (sender_link.h): the connect attempt on the
// reader's thread, the version element and the sender's greeting, then the receiver's own
// greeting. The main connection and a trial go through these same steps; the role decides only
// what follows each (a pause and the next attempt, or the transport choice's verdict).
//
// life       | allows                                 | ends it                          | deadline
// -----------|----------------------------------------|----------------------------------|---------------------
// connecting | one attempt, on its reader's thread    | connected -> greeting; refused,  | the attempt's own
//            | ("qelr:reconn" goes on)                | timed out -> attempt_failed      | time-out, and a second
//            |                                        |                                  | more here
// greeting   | the version element only; the sender's | greeted -> greeted; another name | the greeting's
//            | first messages are read, its media     | -> refused; closed -> closed     | allowance -> not_greeted
//            | dropped                                |                                  |
// greeted    | the greeting (identify, quality, the   | the role's: the main connection's| the role's
//            | request with the link's offer, the     | end, the choice closing or       |
//            | tally and the connection texts), then  | promoting a trial                |
//            | what the role sends                    |                                  |
#include <algorithm>
#include <cassert>
#include <mutex>
#include <shared_mutex>

#include "lib/clock.h"
#include "lib/log_lines.h"
#include "lib/xml.h"
#include "recv/native/connection.h"
#include "recv/native/receiver.h"
#include "recv/native/transport_slots.h"

namespace qel::reference::recv {

namespace {

// An attempt the connection's own time-out should have ended by now has ended: a margin for a
// busy machine before "qelr:reconn" cuts it short itself.
constexpr std::int64_t attempt_margin_ns = 1'000'000'000;

bool intercepted(const std::string& text) {
    // Texts of the application's that the receiver keeps (its decoder preference) never go to a
    // sender, in a greeting or after it.
    return text.starts_with("<qel_video_codec ");
}

}  // namespace

bool receiver::begin_life(sender_link& link, int timeout_ms, std::int64_t now_ns) {
    std::uint32_t address;
    std::uint16_t port;
    {
        std::lock_guard lock(address_lock_);
        address = source_address_;
        port = source_port_;
    }
    const subnet_entry* adapter = nullptr;
    if (!allowed_adapters_.empty())
        adapter = &allowed_adapters_[static_cast<std::size_t>(std::rand()) % allowed_adapters_.size()];
    link.control = std::make_unique<connection>(link, address, port, adapter);
    link.phase = sender_link::life::connecting;
    link.life_due_ns = now_ns + static_cast<std::int64_t>(timeout_ms) * 1'000'000 + attempt_margin_ns;
    if (address == 0 || port == 0) return false;
    return link.control->connect_in_background(timeout_ms, [this] { wake_link(); });
}

receiver::life_event receiver::advance_life(sender_link& link, std::int64_t now_ns, std::int64_t greeting_allowance_ns) {
    switch (link.phase) {
        case sender_link::life::idle:
        case sender_link::life::greeted:
            return life_event::none;
        case sender_link::life::connecting: {
            const connection::attempt state = link.control->state();
            if (state == connection::attempt::pending) {
                if (now_ns < link.life_due_ns) return life_event::none;
                // Its own time-out should have ended it: a busy machine's reader, cut short here.
                link.control->shutdown(end_cause::closed);
                return life_event::attempt_timed_out;
            }
            if (state != connection::attempt::connected)
                return state == connection::attempt::timed_out ? life_event::attempt_timed_out
                                                               : life_event::attempt_refused;
            // The version element first, as every receiver's first message: the sender reads the
            // protocol versions from it. Nothing else goes until the sender has greeted.
            link.phase = sender_link::life::greeting;
            link.greeting_sent_ns = now_ns;
            link.life_due_ns = now_ns + greeting_allowance_ns;
            message_ref version = make_text_message(version_text_.c_str(), 0, 1);
            if (version) link.control->send_message(version.get());
            return life_event::connected;
        }
        case sender_link::life::greeting: {
            if (link.greeting.load() == greeting_state::confirmed) {
                link.phase = sender_link::life::greeted;
                return life_event::greeted;
            }
            if (link.greeting.load() == greeting_state::refused) return life_event::refused;
            if (!link.control->is_connected()) return life_event::closed;
            if (now_ns >= link.life_due_ns) return life_event::not_greeted;
            return life_event::none;
        }
    }
    return life_event::none;
}

void receiver::greet(sender_link& link, const transport_offer& offer) {
    assert(link.phase == sender_link::life::greeted && "only a greeted connection is greeted back");
    const bool main = link.current_role() == sender_link::role::main;
    receiver& top = top_receiver();
    std::vector<std::string> texts;
    if (!top.display_name_.empty())
        texts.push_back(xml_element_text("qel_identify", {{"name", top.display_name_.c_str()}}));
    if (!quality_text_.empty()) texts.push_back(quality_text_);
    {
        // The stream request right after the name and quality, so that the sender starts the
        // media one message sooner. Whatever its transports leave out is closed once no lock is
        // held.
        adapter_list retired;
        std::string request;
        if (main) {
            std::unique_lock redirect(redirect_lock_);
            {
                std::lock_guard lock(streams_lock_);
                request = request_text_locked(link, offer, true, true, retired);
            }
            last_request_text_ = request;
        } else {
            std::shared_lock redirect(redirect_lock_);
            std::lock_guard lock(streams_lock_);
            request = request_text_locked(link, offer, true, true, retired);
        }
        closer_.close_later(retired);
        texts.push_back(std::move(request));
    }
    // The tally and the connection texts, so that the sender holds this receiver's state on this
    // connection. On the main connection of a receiver of its own they are read under the greeting
    // lock as texts start to be taken for the connection: one added before is among them, one
    // added after is queued and goes out after the greeting, so none is lost or sent twice. A
    // nested receiver's are its top receiver's, which sends them through it once it is told of the
    // connection (with no lock of this receiver's held: the top receiver may be joining this one's
    // threads under its own locks). A trial takes what they are as it greets, and is brought up to
    // date if it takes the picture.
    std::vector<std::string> state;
    if (main) {
        std::unique_lock greeting(greeting_lock_, std::defer_lock);
        if (parent_ == nullptr) greeting.lock();
        {
            std::lock_guard lock(outgoing_lock_);
            drain_outgoing();
            connected_.store(true);
        }
        if (parent_ == nullptr) state = connection_texts();
    } else {
        state = top.connection_texts();
    }
    std::erase_if(state, [](const std::string& text) { return text.empty() || intercepted(text); });
    link.greeted_texts = state;
    texts.insert(texts.end(), state.begin(), state.end());
    send_texts(link, texts);
    if (main && parent_ != nullptr) parent_->on_connection_state(true);
}

receiver& receiver::top_receiver() {
    receiver* top = this;
    while (top->parent_ != nullptr) top = top->parent_;
    return *top;
}

std::uint16_t receiver::text_version() const {
    const std::int32_t peer = metadata_state_.peer_version();
    return static_cast<std::uint16_t>(peer >= 1 && peer <= 3 ? peer : 3);
}

void receiver::send_texts(sender_link& link, const std::vector<std::string>& texts) {
    const std::uint16_t version = text_version();
    for (const std::string& text : texts) {
        if (text.empty()) continue;
        message_ref message = make_text_message(text.c_str(), 0, version);
        if (!message) continue;
        if (!link.control || !link.control->send_message(message.get())) break;
    }
}

}  // namespace qel::reference::recv
