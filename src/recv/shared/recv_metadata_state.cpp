#include "recv/shared/recv_metadata_state.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "network/metadata_kind.h"
#include "lib/receiver_text.h"

namespace qel::reference::recv {

namespace {

using node = rapidxml::xml_node<char>;
using send::leading_part_of;

std::string_view name_of(const node& element) { return {element.name(), element.name_size()}; }

// A received root name that is a leading part of the expected one counts as
// it ("zub_record_start", the command, reads as "zub_record_started").
bool root_is(const node& root, std::string_view expected) {
    const std::string_view name = name_of(root);
    return name.size() <= expected.size() && expected.starts_with(name);
}

// The value of the attribute of exactly this name, entities decoded (the
// fastest parse leaves them as written).
std::optional<std::string> attribute(const node& element, std::string_view name) {
    for (const auto* a = element.first_attribute(); a != nullptr; a = a->next_attribute())
        if (std::string_view(a->name(), a->name_size()) == name)
            return xml_unescape(std::string(a->value(), a->value_size()));
    return std::nullopt;
}

// Senders write "true"; any leading part of it, in any case, reads as true
// (the empty value too), and a missing attribute as false.
bool means_true(const std::optional<std::string>& value) { return value && leading_part_of(*value, "true"); }

// The text of one attribute as the fall-back scanner finds it: the first
// occurrence of the key, the value between the next two double quotes. False
// when a quote is missing; `value` stays empty when the key is.
bool scan_value(std::string_view text, std::string_view key, std::string& value) {
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return true;
    const std::size_t open = text.find('"', at + key.size());
    if (open == std::string_view::npos) return false;
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    value = xml_unescape(std::string(text.substr(open + 1, close - open - 1)));
    return true;
}

// An address the receiver can use as it stands: a numeric IPv4 address and a
// port. Host names are left to the receiver that connects (resolving one here
// would block the metadata thread on the peer's say-so).
void read_numeric_ipv4_port(const std::string& text, std::uint32_t& ip, std::uint16_t& port) {
    ip = 0;
    port = 0;
    const std::string host = text.substr(0, text.rfind(':'));
    in_addr numeric{};
    if (::inet_pton(AF_INET, host.c_str(), &numeric) != 1) return;
    std::uint32_t address = 0;
    std::uint16_t number = 0;
    if (!parse_ipv4_port(text, address, number)) return;
    ip = address;
    port = number;
}

bool deliver(const buffer_item& message, std::string_view text, metadata_frame* out) {
    if (out == nullptr) return false;
    // The application gives every metadata text back the same way, whatever receiver made it.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = 0;
    std::int64_t timecode = 0;
    if (message.info_size() >= sizeof timecode) std::memcpy(&timecode, message.info_data(), sizeof timecode);
    out->length = static_cast<std::int32_t>(text.size() + 1);
    out->timecode = timecode;
    out->data = copy;
    return true;
}

}  // namespace

std::optional<std::string> sender_identity(const buffer_item& message) {
    if (message.header().type != message_metadata || message.payload_part_count() == 0) return std::nullopt;
    // A message with no text has no payload storage at all.
    const auto* chars = reinterpret_cast<const char*>(message.payload_data(0));
    if (chars == nullptr) return std::nullopt;
    const std::string_view text(chars, ::strnlen(chars, message.payload_size(0)));
    static constexpr std::string_view tag = "<qel_identify";
    if (!text.starts_with(tag) || text.size() > max_control_text) return std::nullopt;
    rapidxml::xml_document<char> document;
    if (!xml_parse_if_tag(text.data(), text.size(), document, true)) return std::nullopt;
    const node* root = document.first_node();
    if (root == nullptr || name_of(*root) != tag.substr(1)) return std::nullopt;
    return attribute(*root, "name").value_or("");
}

void recv_metadata_state::init(std::int32_t redirect_depth) {
    std::lock_guard lock(lock_);
    redirect_depth_ = redirect_depth;
    routing_changed_ = false;
    routing_ = {};
    routing_ip_ = 0;
    routing_port_ = 0;
    failover_changed_ = false;
    failover_ = {};
    status_changed_ = true;
    peer_version_ = 1;
    ptz_supported_ = false;
    record_supported_ = false;
    recording_ = false;
    kvm_supported_ = false;
    recording_filename_.clear();
    recording_error_.clear();
    web_control_.clear();
    start_timecode_ = 0;
    last_timecode_ = 0;
    num_frames_ = 0;
    multicast_changed_ = false;
    multicast_forgotten_ = false;
    multicast_video_low_ = {};
    multicast_video_high_ = {};
    multicast_audio_ = {};
}

recv_metadata_state::element recv_metadata_state::classify(std::string_view text) {
    if (text.starts_with("<qel_")) {
        const std::string_view rest = text.substr(5);
        if (rest.starts_with("capabilities")) return element::capabilities;
        if (rest.starts_with("close")) return element::close;
        if (rest.starts_with("multicast_v2")) return element::multicast;
        if (rest.starts_with("version")) return element::version;
        if (rest.starts_with("routing")) return element::routing;
        if (rest.starts_with("failover")) return element::failover;
        return element::other;
    }
    return text.starts_with("<zub_record") ? element::recording : element::other;
}

bool recv_metadata_state::parse(const buffer_item& message, metadata_frame* out, bool redirected) {
    const std::uint8_t* bytes = message.payload_part_count() > 0 ? message.payload_data(0) : nullptr;
    const std::size_t n = bytes != nullptr ? message.payload_size(0) : 0;
    if (n == 0) return false;
    // The text ends at its NUL, or with the payload when the sender left it out.
    const auto* chars = reinterpret_cast<const char*>(bytes);
    const std::string_view text(chars, ::strnlen(chars, n));

    const element kind = text.size() <= max_control_text ? classify(text) : element::other;
    rapidxml::xml_document<char> document;
    const auto parsed_root = [&]() -> const node* {
        if (!xml_parse_if_tag(text.data(), text.size(), document, true)) return nullptr;
        return document.first_node();
    };
    switch (kind) {
        case element::close:
            return false;
        case element::capabilities:
            if (const node* root = parsed_root(); root != nullptr && root_is(*root, "qel_capabilities"))
                on_capabilities(*root);
            break;
        case element::multicast:
            if (const node* root = parsed_root(); root != nullptr && root_is(*root, "qel_multicast_v2")) {
                on_multicast(*root);
                return false;
            }
            break;
        case element::version:
            if (const node* root = parsed_root(); root != nullptr && root_is(*root, "qel_version")) {
                on_version(*root);
                return false;
            }
            break;
        // Routing and failover are obeyed only while the chain of redirected
        // receivers has room for one more.
        case element::routing:
            if (redirect_depth_ > 0) on_routing(text);
            return false;
        case element::failover:
            if (redirect_depth_ > 0) on_failover(text);
            return false;
        case element::recording:
            if (const node* root = parsed_root(); root != nullptr) on_recording(*root);
            break;
        case element::other:
            break;
    }
    // A redirected receiver shows what the target sends, not this sender.
    if (redirected || is_internal_sender_metadata(text)) return false;
    return deliver(message, text, out);
}

void recv_metadata_state::free_metadata_frame(metadata_frame* frame) {
    if (frame == nullptr) return;
    std::free(frame->data);
    frame->data = nullptr;
    frame->length = 0;
}

// ---- elements ----

void recv_metadata_state::on_capabilities(const node& root) {
    {
        std::lock_guard lock(lock_);
        record_supported_ = means_true(attribute(root, "zub_record"));
        ptz_supported_ = means_true(attribute(root, "zub_ptz"));
        kvm_supported_ = means_true(attribute(root, "zub_kvm"));
        web_control_ = attribute(root, "web_control").value_or("");
    }
    status_changed_ = true;
}

void recv_metadata_state::on_multicast(const node& root) {
    if (multicast_forgotten_.exchange(false, std::memory_order_acq_rel)) {
        multicast_video_low_ = {};
        multicast_video_high_ = {};
        multicast_audio_ = {};
    }
    for (const node* stream = root.first_node(); stream != nullptr; stream = stream->next_sibling()) {
        if (name_of(*stream) != "stream") continue;
        const auto type = attribute(*stream, "type");
        const auto address = attribute(*stream, "address");
        const auto id = attribute(*stream, "id");
        if (!type || !address || !id || type->empty() || address->empty() || id->empty()) continue;
        multicast_stream_info offer = parse_multicast_stream_info(address->data(), address->size(), 0);
        if (const auto number = send::uint32_value(*id)) {
            offer.id = *number;
            offer.id_text = *id;
        } else {
            offer = {};
        }
        multicast_stream_info* stored = nullptr;
        if (leading_part_of(*type, multicast_type_video_low))
            stored = &multicast_video_low_;
        else if (leading_part_of(*type, multicast_type_video_high))
            stored = &multicast_video_high_;
        else if (leading_part_of(*type, multicast_type_audio))
            stored = &multicast_audio_;
        if (stored == nullptr || same_offer(*stored, offer)) continue;
        *stored = std::move(offer);
        multicast_changed_ = true;
    }
}

void recv_metadata_state::on_version(const node& root) {
    const auto text = attribute(root, "text");
    if (!text) return;
    const auto version = send::int32_value(*text);
    if (!version) return;
    // Versions outside the known range would reach the header's version field,
    // where a negative one sets the scrambled bit.
    std::lock_guard lock(lock_);
    peer_version_ = std::clamp(*version, 1, 3);
}

namespace {

// The name and ip attributes of a routing or failover element, read as
// attributes; only a text that does not parse is scanned for them. Nothing
// when neither holds a value.
std::optional<std::pair<std::string, std::string>> connect_attributes(std::string_view text) {
    std::string name, ip;
    rapidxml::xml_document<char> document;
    if (xml_parse_if_tag(text.data(), text.size(), document, true) && document.first_node() != nullptr) {
        name = attribute(*document.first_node(), "name").value_or("");
        ip = attribute(*document.first_node(), "ip").value_or("");
    } else if (!scan_value(text, "name=", name) || !scan_value(text, "ip=", ip)) {
        return std::nullopt;
    }
    if (name.empty() && ip.empty()) return std::nullopt;
    return std::make_pair(std::move(name), std::move(ip));
}

}  // namespace

// A target with a name is new unless the name or the (non-empty) address is
// the stored one; a target with only an address is new unless the address is.
bool recv_metadata_state::take_new_target(connect_target& stored, const std::string& name, const std::string& address) {
    if (!name.empty() ? (name == stored.name || (!address.empty() && address == stored.address))
                      : address == stored.address)
        return false;
    stored.name = name;
    stored.address = address;
    return true;
}

void recv_metadata_state::on_routing(std::string_view text) {
    const auto target = connect_attributes(text);
    if (!target) {
        // An empty routing element sends the receiver back to its own sender.
        if (routing_.name.empty() && routing_.address.empty() && routing_ip_ == 0 && routing_port_ == 0) return;
        routing_ = {};
        routing_ip_ = 0;
        routing_port_ = 0;
        routing_changed_ = true;
        return;
    }
    if (!take_new_target(routing_, target->first, target->second)) return;
    read_numeric_ipv4_port(routing_.address, routing_ip_, routing_port_);
    routing_changed_ = true;
}

void recv_metadata_state::on_failover(std::string_view text) {
    const auto target = connect_attributes(text);
    if (target && take_new_target(failover_, target->first, target->second)) failover_changed_ = true;
}

void recv_metadata_state::on_recording(const node& root) {
    std::unique_lock lock(lock_);
    if (root_is(root, "zub_record_started")) {
        recording_ = true;
        recording_filename_ = attribute(root, "filename").value_or("");
    } else if (root_is(root, "zub_record_stopped")) {
        recording_ = false;
    } else if (root_is(root, "zub_recording")) {
        store_recording_times(root);
        return;  // progress, not a change of state
    } else if (root_is(root, "zub_record_error")) {
        recording_error_ = attribute(root, "error").value_or("");
    } else {
        return;
    }
    lock.unlock();
    status_changed_ = true;
}

// A missing time is 0; one that is no number keeps its last value.
void recv_metadata_state::store_recording_times(const node& root) {
    const std::pair<const char*, std::atomic<std::int64_t>*> times[] = {
        {"start_timecode", &start_timecode_}, {"last_timecode", &last_timecode_}, {"num_frames", &num_frames_}};
    for (const auto& [name, field] : times) {
        const auto value = attribute(root, name);
        if (!value)
            *field = 0;
        else if (const auto number = send::int64_value(*value))
            *field = *number;
    }
}

// ---- plug-in status texts ----

namespace {

bool same_word(std::string_view value, std::string_view word) {
    return value.size() == word.size() && leading_part_of(value, word);
}

}  // namespace

recv_metadata_state::plugin_text recv_metadata_state::read_plugin_text(std::string_view text) {
    const bool recording = text.starts_with("<zub_record");
    const bool capabilities = text.starts_with("<qel_capabilities");
    if (!recording && !capabilities) return plugin_text::for_application;
    rapidxml::xml_document<char> document;
    if (text.size() > max_control_text || !xml_parse_if_tag(text.data(), text.size(), document, true) ||
        document.first_node() == nullptr)
        return plugin_text::consumed;
    const node& root = *document.first_node();
    const std::string_view name = name_of(root);
    {
        std::lock_guard lock(lock_);
        if (capabilities) {
            if (!same_word(name, "qel_capabilities")) return plugin_text::consumed;
            const auto is_true = [&](std::string_view key) {
                const auto value = attribute(root, key);
                return value && same_word(*value, "true");
            };
            record_supported_ = is_true("zub_record");
            ptz_supported_ = is_true("zub_ptz");
            kvm_supported_ = is_true("zub_kvm");
            web_control_ = attribute(root, "web_control").value_or("");
        } else if (same_word(name, "zub_record_started")) {
            recording_ = true;
            recording_filename_ = attribute(root, "filename").value_or("");
            recording_error_.clear();
        } else if (same_word(name, "zub_record_stopped")) {
            recording_ = false;
        } else if (same_word(name, "zub_recording")) {
            store_recording_times(root);
        } else if (same_word(name, "zub_record_error")) {
            recording_error_ = attribute(root, "error").value_or("");
        } else {
            return plugin_text::consumed;
        }
    }
    status_changed_ = true;
    return plugin_text::status_changed;
}

// ---- takes and reads ----

void recv_metadata_state::take_routing(std::string& name, std::string& address, std::uint32_t& ip,
                                       std::uint16_t& port) {
    name = routing_.name;
    address = routing_.address;
    ip = routing_ip_;
    port = routing_port_;
    routing_changed_ = false;
}

void recv_metadata_state::take_failover(std::string& name, std::string& address) {
    name = failover_.name;
    address = failover_.address;
    failover_changed_ = false;
}

void recv_metadata_state::take_multicast(multicast_stream_info& video_low, multicast_stream_info& video_high,
                                         multicast_stream_info& audio) {
    video_low = multicast_video_low_;
    video_high = multicast_video_high_;
    audio = multicast_audio_;
    multicast_changed_ = false;
}

void recv_metadata_state::reset_peer_version() {
    std::lock_guard lock(lock_);
    peer_version_ = 1;
}

std::string recv_metadata_state::recording_filename() const {
    std::lock_guard lock(lock_);
    return recording_filename_;
}

std::string recv_metadata_state::recording_error() const {
    std::lock_guard lock(lock_);
    return recording_error_;
}

std::string recv_metadata_state::web_control() const {
    std::lock_guard lock(lock_);
    return web_control_;
}

recv_recording_times recv_metadata_state::get_recording_times() const {
    return {num_frames_.load(), start_timecode_.load(), last_timecode_.load()};
}

}  // namespace qel::reference::recv
