/*
 * Turns a configuration store into a running, announced source and takes it down again. Creation
 * reads and normalises the settings, lets the constructor fix the full name and draw the multicast
 * groups, hands the result to a new server, and announces the source once that server is
 * listening. The order matters: the server's settings copy the multicast groups, and the
 * announcement needs the server's port. After that, calls on the sender mostly forward to the
 * server, and outgoing packs pass through one dispatch point. Only the application's own tally is
 * changed here after creation, under its own lock.
 */
#include "send/engine/sender.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include <asio/ip/address.hpp>

#include "codecs/zephrin/job_worker.h"
#include "discovery/external_discovery_clients.h"
#include "discovery/mdns_advertiser.h"
#include "lib/config_store.h"
#include "lib/groups.h"
#include "lib/stream_ids.h"
#include "lib/system.h"

namespace qel::reference::send {

namespace zc = Processing::QEL::Codecs;

namespace {

constexpr std::uint16_t default_discovery_server_port = 5959;

// A run of one bits from the top followed only by zeros, neither none nor all.
bool usable_netmask(std::uint32_t mask) {
    if (mask == 0 || mask == 0xFFFFFFFFu) return false;
    const std::uint32_t inverted = ~mask;
    return (inverted & (inverted + 1)) == 0;
}

// IPv6 first, then dotted IPv4; nothing for text that is neither.
std::optional<asio::ip::address> parse_address(std::string_view text) {
    asio::error_code error;
    const std::string s(text);
    const auto v6 = asio::ip::make_address_v6(s, error);
    if (!error) return asio::ip::address(v6);
    const auto v4 = asio::ip::make_address_v4(s, error);
    if (!error) return asio::ip::address(v4);
    return std::nullopt;
}

// Checks a prefix and mask as a pair, so one bad half rejects both. The prefix comes back as
// written, host bits included; multicast_range does the masking.
std::optional<std::pair<asio::ip::address_v4, asio::ip::address_v4>> usable_range(std::string_view prefix_text,
                                                                                  std::string_view mask_text) {
    const auto prefix = parse_address(prefix_text);
    const auto mask = parse_address(mask_text);
    // An IPv4 address written in IPv6-mapped form parses as IPv6 and is refused here as well.
    if (!prefix || !mask || !prefix->is_v4() || !mask->is_v4()) return std::nullopt;
    if ((prefix->to_v4().to_uint() >> 28) != 0xE) return std::nullopt;
    if (!usable_netmask(mask->to_v4().to_uint())) return std::nullopt;
    return std::make_pair(prefix->to_v4(), mask->to_v4());
}

// Any family other than AF_INET6 is read through the IPv4 member, so the caller must pass an
// address of one of the two families or filter the result.
asio::ip::tcp::endpoint endpoint_of(const socket_address& a) {
    if (a.generic.sa_family == AF_INET6) {
        asio::ip::address_v6::bytes_type bytes;
        // The IPv6 address is copied as bytes because both sides hold it in network order; the
        // IPv4 address below goes through an integer in host order and therefore needs ntohl.
        std::memcpy(bytes.data(), &a.v6.sin6_addr, bytes.size());
        return {asio::ip::address_v6(bytes, a.v6.sin6_scope_id), ntohs(a.v6.sin6_port)};
    }
    return {asio::ip::address_v4(ntohl(a.v4.sin_addr.s_addr)), ntohs(a.v4.sin_port)};
}

}  // namespace

std::pair<asio::ip::address_v4, asio::ip::address_v4> multicast_range(std::string_view prefix, std::string_view mask) {
    // A configured prefix is never combined with a default mask or the reverse: if either text is
    // unusable, both values are taken from the defaults.
    auto range = usable_range(prefix, mask);
    if (!range) {
        range = usable_range(config_default_value("qel.multicast.send.netprefix"),
                             config_default_value("qel.multicast.send.netmask"));
    }
    // The built-in defaults are a usable range; this only guards a broken table.
    if (!range)
        range = std::make_pair(asio::ip::make_address_v4("239.255.0.0"), asio::ip::make_address_v4("255.255.0.0"));
    return {asio::ip::address_v4(range->first.to_uint() & range->second.to_uint()), range->second};
}

std::vector<asio::ip::tcp::endpoint> discovery_server_list(const std::string& text) {
    std::vector<asio::ip::tcp::endpoint> servers;
    for (const std::string& item : split_list_string(text)) {
        const asio::ip::tcp::endpoint e = endpoint_of(parse_host_port(item, default_discovery_server_port));
        // An unspecified address or port 0 names nothing that can be connected to, so the item is
        // skipped and the rest of the list still counts.
        if (e.address().is_unspecified() || e.port() == 0) continue;
        servers.push_back(e);
    }
    // Sorting also brings equal endpoints together, which announce() relies on to skip duplicates;
    // they are not removed here.
    std::sort(servers.begin(), servers.end());
    return servers;
}

std::string sender_machine_text(const std::string& configured) {
    std::string text = configured.empty() ? host_name_upper() : configured;
    // The cut comes before the parentheses are removed, so a long name containing some ends up
    // shorter than 63 bytes. They have to go because the full name uses them to set off the source
    // part.
    if (text.size() > 63) text.resize(63);
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char for
    // bytes above 127.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::erase_if(text, [](char c) { return c == '(' || c == ')'; });
    return text;
}

sender_settings read_sender_settings(const config_store* store, bool routing) {
    sender_settings s;
    send_config& c = s.config;
    s.groups = config_store::get_string(store, "qel.groups.send");
    c.machine_name = config_store::get_string(store, "qel.machinename");
    // For a routing sender these flags keep their false defaults, which also skips the
    // congestion-control and multicast keys further down, as each of those is read only when its
    // transport is enabled.
    if (!routing) {
        c.tcp_send_enable = config_store::get_bool(store, "qel.tcp.send.enable");
        c.unicast_send_enable = config_store::get_bool(store, "qel.unicast.send.enable");
        c.rudp_send_enable =
            config_store::get_bool(store, "qel.rudp.send.enable") && config_key_usable("qel.rudp.send.enable");
        c.multicast_send_enable = config_store::get_bool(store, "qel.multicast.send.enable");
    }
    c.send_metadata = config_store::get_string(store, "qel.send.metadata");
    c.connections_per_address = std::max(1, config_store::get_int(store, "qel.send.max_connections_per_address"));
    if (c.tcp_send_enable) c.tcp_congestion_control = config_store::get_bool(store, "qel.tcp.send.congestion_control");
    if (c.unicast_send_enable)
        c.unicast_congestion_control = config_store::get_bool(store, "qel.unicast.send.congestion_control");
    if (c.multicast_send_enable) {
        c.multicast_congestion_control = config_store::get_bool(store, "qel.multicast.send.congestion_control");
        const auto range = multicast_range(config_store::get_string(store, "qel.multicast.send.netprefix"),
                                           config_store::get_string(store, "qel.multicast.send.netmask"));
        c.multicast_netprefix = range.first;
        c.multicast_netmask = range.second;
        // The multicast transport takes hop limits of 1 to 255 and fails on anything else.
        c.multicast_ttl = std::clamp(config_store::get_int(store, "qel.multicast.send.ttl"), 1, 255);
    }
    c.discovery_servers = discovery_server_list(config_store::get_string(store, "qel.networks.discovery"));
    c.allowed_adapters =
        filter_local_addresses(parse_subnet_list(config_store::get_string(store, "qel.adapters.allowed")));
    // A negative setting becomes 0, which puts every non-empty frame above the copy threshold.
    s.embedded.max_copy_size = std::max(0, config_store::get_int(store, "qel.embedded.send.max_copy_size"));
    s.embedded.always_copy = config_store::get_bool(store, "qel.embedded.send.always_copy");
    s.codec = read_zpn_codec_settings(store);
    return s;
}

// Growing moves the block, so pointers from an earlier call become invalid. When allocation fails,
// the old block and capacity stay as they were. Asking for 0 bytes before anything was allocated
// also returns null.
std::uint8_t* scratch_buffer::reserve(std::size_t size) {
    if (size <= capacity_) return data_.get();
    std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[size]);
    if (!grown) return nullptr;
    // Only the old capacity is copied; bytes beyond it are uninitialised. The test avoids a memcpy
    // from the null pointer of an empty buffer.
    if (capacity_ > 0) std::memcpy(grown.get(), data_.get(), capacity_);
    data_ = std::move(grown);
    capacity_ = size;
    return data_.get();
}

// ---- what the server reads ----

server::settings sender::server_settings() {
    // Must run after the constructor has filled the multicast streams, since they are copied by
    // value into the result.
    server::settings s;
    const send_config& c = config_;
    // Positional initialisation: the order has to match the members of the transports type, and
    // swapping two flags would still compile.
    s.transports = {c.multicast_send_enable, c.unicast_send_enable, c.tcp_send_enable, c.rudp_send_enable};
    s.tcp_congestion_control = c.tcp_congestion_control;
    s.unicast_congestion_control = c.unicast_congestion_control;
    s.multicast_congestion_control = c.multicast_congestion_control;
    s.allowed_adapters = c.allowed_adapters;
    s.connections_per_address = c.connections_per_address;
    if (c.multicast_send_enable) {
        for (std::size_t i = 0; i < 3; ++i) s.multicast_groups[i] = multicast_streams_[i];
        s.multicast_ttls.fill(c.multicast_ttl);
    }
    // The callback captures this, so the server must be gone before the pools are; the destructor
    // resets the server first.
    s.trim_buffer_pools = [this] { trim_buffer_pools(); };
    return s;
}

void sender::trim_buffer_pools() {
    low_ring_.drain();
    high_ring_.drain();
    audio_ring_.drain();
}

// ---- construction ----

sender::sender(std::shared_ptr<Processing::QEL::Config::logger> log, const sender_settings& settings,
               const char* source_name, const char* groups, std::function<void(const buffer_pack&)> pack_tap)
    : log_(std::move(log)),
      codec_settings_(settings.codec),
      config_(settings.config),
      embedded_(settings.embedded),
      pack_tap_(std::move(pack_tap)) {
    const std::string machine = sender_machine_text(config_.machine_name);
    const std::string source = source_name != nullptr ? source_name : "";
    full_name_ = machine + " (" + source + ")";
    // A machine part of the full 63 bytes leaves 61 for the source: 63 + 2 + 61 + 1 = 127.
    // Anything longer is cut from the end, so the closing parenthesis goes first.
    if (full_name_.size() > 127) full_name_.resize(127);
    groups_ = split_groups(groups != nullptr ? groups : "", "public");

    if (config_.multicast_send_enable) {
        minstd_generator generator = make_seeded_generator();
        auto addresses = random_unique_values(generator, 3, asio::ip::address(config_.multicast_netprefix),
                                              asio::ip::address(config_.multicast_netmask));
        if (addresses.size() < 3) {
            // A range too small for three groups: the built-in one always holds them.
            const auto range = multicast_range(config_default_value("qel.multicast.send.netprefix"),
                                               config_default_value("qel.multicast.send.netmask"));
            addresses =
                random_unique_values(generator, 3, asio::ip::address(range.first), asio::ip::address(range.second));
        }
        const auto ports = random_unique_ports(generator, 3);
        // Entries follow the order of multicast_streams_: low-quality video, high-quality video,
        // audio. The first number is shared by the two video streams, the second differs for each
        // stream.
        static constexpr std::pair<std::uint16_t, std::uint32_t> kinds[3] = {{0, 0}, {0, 1}, {1, 2}};
        for (std::size_t i = 0; i < 3 && i < addresses.size() && i < ports.size(); ++i) {
            multicast_stream_info& m = multicast_streams_[i];
            m.address = addresses[i];
            m.port = ports[i];
            m.id = make_stream_id(generator, machine, source, kinds[i].first, kinds[i].second, nullptr, 0);
            m.address_text = endpoint_to_string(m.address, m.port);
            m.id_text = std::to_string(m.id);
        }
    }

    // Kept as the last step because a constructor that throws does not get its destructor run, and
    // the destructor is what destroys this worker. create() checks the result for null.
    low_quality_worker_ = zc::job_worker_create(true, "qels:lowQ");
}

// Works in stages, with the unique_ptr owning the sender until the end, so each early return runs
// the destructor on whatever was built. On success the caller owns the raw pointer.
sender* sender::create(const config_store* store, std::shared_ptr<Processing::QEL::Config::logger> log,
                       const char* source_name, send::callbacks* owner, std::uint16_t discovery_port,
                       const char* groups, bool resend_mode, bool routing, create_options options) {
    const sender_settings settings = read_sender_settings(store, routing);
    const std::string groups_text = groups != nullptr && *groups != '\0' ? std::string(groups) : settings.groups;
    std::unique_ptr<sender> s;
    try {
        s.reset(new sender(log, settings, source_name, groups_text.c_str(), std::move(options.pack_tap)));
        if (s->low_quality_worker_ == nullptr) return nullptr;
        s->every_proxy_ = options.every_proxy;
        s->server_ = std::make_unique<server>(log, owner, s->server_settings(), resend_mode, s->full_name_.c_str(),
                                              options.server_options);
    } catch (const std::exception&) {
        return nullptr;
    }
    // Checked before announcing, so that no receiver is pointed at a source it cannot connect to.
    if (!s->server_->is_listening()) return nullptr;
    try {
        s->announce(discovery_port, routing, groups_text);
    } catch (const std::exception&) {
        return nullptr;
    }
    log_printf(log, log_level::info, "\"%s\" running on port %d", s->full_name_.c_str(), s->port());
    return s.release();
}

// Uses either mDNS or the discovery servers, never both: one configured server is enough to turn
// mDNS off. Needs server_ to exist, because its port is what gets announced.
void sender::announce(std::uint16_t discovery_port, bool routing, const std::string& groups_text) {
    const std::uint16_t port = server_->port();
    if (config_.discovery_servers.empty()) {
        mdns_advertiser_ = std::make_unique<mdns::advertiser>(full_name_, "_qel._tcp", port, discovery_port,
                                                              groups_text, routing, nullptr);
        return;
    }
    QEL_tdns::source_description description;
    description.name = full_name_;
    description.port = port;
    description.groups = groups_;
    description.metadata = config_.send_metadata;
    const asio::ip::tcp::endpoint* previous = nullptr;
    for (const auto& server_address : config_.discovery_servers) {
        // Comparing with the previous entry alone is enough because the list is sorted: A, A, B
        // gives two advertisers.
        if (previous != nullptr && *previous == server_address) continue;
        previous = &server_address;
        discovery_advertisers_.push_back(std::make_unique<QEL_tdns::client::advertise>(server_address, description));
    }
}

sender::~sender() {
    log_printf(log_, log_level::info, "\"%s\" shutting down", full_name_.c_str());
    // The announcements go first, so the source stops being advertised while its server is still
    // up.
    discovery_advertisers_.clear();
    mdns_advertiser_.reset();
    // Joins every thread that could still call back or hold a message.
    server_.reset();
    zc::job_worker_destroy(low_quality_worker_);
    low_quality_worker_ = nullptr;
    // By now the server's threads have been joined, so no trim_buffer_pools() call can run
    // alongside these drains.
    audio_ring_.drain();
    high_ring_.drain();
    low_ring_.drain();
}

std::int32_t sender::port() const { return server_ ? server_->port() : -1; }

// Passes the server changes rather than states, so the application's share of the combined tally
// can move without touching the receivers' share. Going from program only to preview only sends -1
// and +1. The lock is held through both server calls, which keeps the stored flags, the changes
// and the echoes of concurrent callers in the same order.
void sender::set_tally(bool program, bool preview) {
    std::unique_lock lock(tally_lock_);
    const std::int32_t program_change = static_cast<std::int32_t>(program) - static_cast<std::int32_t>(own_program_);
    const std::int32_t preview_change = static_cast<std::int32_t>(preview) - static_cast<std::int32_t>(own_preview_);
    // Repeating the current state must stop here, or receivers would get an echo with nothing new
    // in it.
    if (program_change == 0 && preview_change == 0) return;
    own_program_ = program;
    own_preview_ = preview;
    if (!server_) return;
    server_->add_tally(program_change, preview_change);
    server_->send_tally_echo(nullptr);
}

// This and the four forwarding methods below do nothing while server_ is null; create() sets it
// before handing the sender out.
void sender::set_q_change_slow(bool slow) {
    if (server_) server_->set_q_change_slow(slow);
}
void sender::add_connection_metadata(const char* text, std::int64_t timecode, bool as_capabilities) {
    if (server_) server_->add_connection_metadata(text, timecode, as_capabilities);
}
void sender::replace_connection_metadata(const char* text, std::int64_t timecode) {
    if (server_) server_->replace_connection_metadata(text, timecode);
}
void sender::clear_connection_metadata() {
    if (server_) server_->clear_connection_metadata();
}
void sender::set_failover(const char* name, const char* address) {
    if (server_) server_->set_failover(name, address);
}

// The tap runs synchronously on the sending thread, and since audio, metadata and video may be
// sent concurrently, it has to cope with overlapping calls.
void sender::dispatch(const buffer_pack& pack) {
    if (pack_tap_) pack_tap_(pack);
    if (server_) server_->send(pack, nullptr);
}

}  // namespace qel::reference::send
