/*
 * Keeps one receive handle alive across changes of source: connect closes the old receiver and
 * opens the new one at once, or starts a thread that waits until the source shows up in the
 * finder's or the plug-in host's list. Calls on the handle take handle_lock_ shared and forward to
 * receiver_; opening and closing take it exclusively. Tally, stream choices and connection
 * metadata are remembered here, so that each new receiver starts with them. The owning form
 * creates the context with configuration, logger and allocators; the nested form, made for a
 * redirect, borrows it.
 */
#include "recv/exports/receiver_wrapper.h"

#include <strings.h>

#include <cassert>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "discovery/finder.h"
#include "lib/net_address.h"
#include "lib/system.h"
#include "lib/threads.h"
#include "lib/url_parser.h"
#include "lib/fault_point.h"
#include "lib/log_lines.h"
#include "lib/frame_records.h"

namespace qel::reference::recv {
namespace {

using namespace std::chrono_literals;

// Sizes are compared first, so a mere prefix does not count as equal.
bool equals_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The prefix length bounds the comparison, and a shorter text fails at its terminator.
bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

std::string or_empty(const char* text) { return text ? std::string(text) : std::string(); }

// Copies into malloc memory that is given back through free_string. An empty text and a failed
// allocation both come back as null; "abc" takes four bytes with its terminator.
char* heap_copy_or_null(const std::string& text) {
    if (text.empty()) return nullptr;
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// The plug-in host's "sources changed" signal, waited on by the source wait between its passes.
class qel_plugin_finder final : public QEL_plugin_interface_v2::find_interface::find_changed_interface {
  public:
    // The flag stays set until wait reads it, so a change reported while the waiting thread is
    // busy with a pass is not lost.
    void changed() override {
        {
            std::lock_guard lock(mutex_);
            changed_ = true;
        }
        condition_.notify_all();
    }

    // True when a change came (the flag is cleared) or `stop` was raised within the wait.
    bool wait(std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
        std::unique_lock lock(mutex_);
        // Raising stop alone wakes nobody; connect therefore calls changed after setting it.
        condition_.wait_for(lock, timeout, [&] { return changed_ || stop.load(); });
        // Read and cleared under the same lock; several changes since the last wait count as one.
        return std::exchange(changed_, false);
    }

  private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool changed_ = false;
};

// Names a listener in a slot for one scope, however the scope ends, so that whoever wakes it
// through the slot never reaches a dead one.
class listener_slot {
  public:
    using listener = QEL_plugin_interface_v2::find_interface::find_changed_interface;
    // connect holds this same mutex while it calls the listener, so the destructor below cannot
    // clear the slot, and the listener cannot die, in the middle of that call.
    listener_slot(std::mutex& mutex, listener*& slot, listener* named) : mutex_(mutex), slot_(slot) {
        std::lock_guard lock(mutex_);
        slot_ = named;
    }
    ~listener_slot() {
        std::lock_guard lock(mutex_);
        slot_ = nullptr;
    }
    listener_slot(const listener_slot&) = delete;
    listener_slot& operator=(const listener_slot&) = delete;

  private:
    std::mutex& mutex_;
    listener*& slot_;
};

// Keeps a listener on the plug-in host's list for one scope: however the scope ends, the host
// lets go of it before it dies, so no later change call reaches a dead listener.
class plugin_finder_registration {
  public:
    plugin_finder_registration(QEL_plugin_interface_v2::find_interface* host,
                               QEL_plugin_interface_v2::find_interface::find_changed_interface* listener)
        : host_(host), listener_(listener) {
        // Without a host neither registration nor removal takes place.
        if (host_) host_->add_finder(listener_);
    }
    ~plugin_finder_registration() {
        // Destructors are noexcept by default, so an exception leaving this one would end the
        // process.
        try {
            if (host_) host_->remove_finder(listener_);
        } catch (...) {
            // A host that cannot let go has nothing better to be told from a destructor.
        }
    }
    plugin_finder_registration(const plugin_finder_registration&) = delete;
    plugin_finder_registration& operator=(const plugin_finder_registration&) = delete;

  private:
    QEL_plugin_interface_v2::find_interface* host_;
    QEL_plugin_interface_v2::find_interface::find_changed_interface* listener_;
};

// The entries are copied and the list is given back before anyone acts on them, because the host's
// lock is held from get_sources to release_sources. Null names or addresses become empty strings;
// no host gives an empty result.
std::vector<std::pair<std::string, std::string>> copy_plugin_sources(QEL_plugin_interface_v2::find_interface* host) {
    std::vector<std::pair<std::string, std::string>> copies;
    if (!host) return copies;
    uint32_t count = 0;
    const auto* list = host->get_sources(&count);
    // A null list comes back with the host's lock already released: giving it back again would
    // unlock a lock nobody holds.
    if (!list) return copies;
    try {
        copies.reserve(count);
        for (uint32_t i = 0; i < count; ++i) copies.emplace_back(or_empty(list[i].name), or_empty(list[i].url_address));
    } catch (...) {
        // A failed copy must still give the list back, or the host's lock would stay held.
        host->release_sources();
        throw;
    }
    host->release_sources();
    return copies;
}

// Called only for a handle that owns its context and has no test finder. Plug-ins are switched off
// in these options; the source wait reads their list from the host itself.
std::unique_ptr<mdns::finder> make_library_finder(const config_store* store) {
    mdns::finder::settings options;
    options.service_type = "_qel._tcp";
    options.group_filter = false;
    options.use_discovery_clients = true;
    options.show_local = true;
    options.show_remote = true;
    options.use_plugins = false;
    options.use_apps = false;
    return std::make_unique<mdns::finder>(store, options);
}

// A line written out at once, as the tools read it.
void log_prompt(Processing::QEL::Config::logger& log, log_level level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_prompt(Processing::QEL::Config::logger& log, log_level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log.vlog(level, format, args, true);
    va_end(args);
}

}  // namespace

const recv_factories& recv_factories::library() {
    // A function-local static is built once, on first use, even when threads race for it. With the
    // two null hooks the wrapper creates its own plug-in handler and goes without a test finder.
    static const recv_factories factories{
        open_native_receiver,
        open_plugin_receiver,
        nullptr,
        nullptr,
    };
    return factories;
}

// context_ is taken from owned_context_, so owned_context_ has to be declared before it in the
// class. The body builds up what connect relies on, and connect comes last because it may start a
// thread that uses all of it.
receiver_wrapper::receiver_wrapper(const create_settings& settings, const recv_factories& factories)
    : owned_context_(std::make_unique<recv_context>()), context_(owned_context_.get()), factories_(factories) {
    if (!factories_.plugin_find) plugin_handler_ = std::make_unique<qel_plugin_handler>();
    recv_context& context = *context_;
    context.config = config_store::from_json_text(settings.json_config);
    // When both flags are set audio_only wins, and the suffix is " A".
    const char* suffix = settings.audio_only ? " A" : settings.metadata_only ? " M" : "";
    claimed_name_ = claim_recv_name(context.config.get(), settings.recv_name, suffix);
    context.video_allocator.set_callbacks(nullptr, nullptr, nullptr);
    context.audio_allocator.set_callbacks(nullptr, nullptr, nullptr);

    // A handle without a claimed name is told apart in the log by its own address in memory.
    if (claimed_name_.name().empty()) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<void*>(this));
        logger_name_ = std::string("qelr|") + address;
    } else {
        logger_name_ = "qelr|" + claimed_name_.name();
    }
    context.logger = get_logger(logger_name_);
    // The tools read the lines of log_lines.h; they learn whether they can from this one, written
    // as the handle is made, whether its source is found now, later or never.
    if (context.logger) log_prompt(*context.logger, log_level::info, QEL_LINE_TOOL_LINES, qel_tool_lines_fingerprint());

    apps_ = config_store::get_object_list(context.config.get(), "qel.networks.apps");
    if (!apps_.empty()) {
        const std::string machine = config_store::get_machine_name(context.config.get());
        for (auto& app : apps_) {
            auto name = app.find("name");
            // An app called Cam on a machine STUDIO becomes "STUDIO (Cam)", the form that
            // resolve_app_url compares with later. Entries without a name are left alone.
            if (name != app.end() && !name->second.empty()) name->second = machine + " (" + name->second + ")";
        }
    }
    // The library's finder browses the network; a handle that only ever connects by address
    // never starts it (see connect).
    if (factories_.make_test_finder) test_finder_ = factories_.make_test_finder();
    // Captures nothing and gets the context as an argument, so it does not depend on this wrapper.
    context.make_redirect = [](recv_context& shared, const redirect_request& request) {
        return make_redirect_handle(shared, request);
    };

    // Set only when both halves exist; otherwise the display name is not touched.
    const std::string host = host_name_upper();
    if (!host.empty() && !claimed_name_.name().empty()) display_name_ = host + " (" + claimed_name_.name() + ")";

    settings_.lowest_bandwidth = settings.lowest_bandwidth;
    settings_.metadata_only = settings.metadata_only;
    settings_.audio_only = settings.audio_only;
    settings_.color_no_alpha = settings.color_no_alpha;
    settings_.color_with_alpha = settings.color_with_alpha;
    settings_.keep_separate_fields = settings.keep_separate_fields;
    settings_.progressive_only = settings.progressive_only;
    settings_.video_passthrough_level = settings.video_passthrough_level;
    settings_.audio_passthrough_level = settings.audio_passthrough_level;
    // The outermost handle has no parent and starts with this depth; the nested constructor
    // replaces both values with those it is given.
    settings_.parent = nullptr;
    settings_.redirect_depth = 8;
    connect(&settings.source);
}

receiver_wrapper::receiver_wrapper(const std::string& target_name, const std::string& target_address,
                                   const recv_settings& settings, receiver* parent, int32_t redirect_depth,
                                   recv_context& context, const stream_choices& streams,
                                   const recv_factories& factories)
    : settings_(settings),
      context_(&context),
      factories_(factories),
      enabled_video_(streams.video),
      enabled_audio_(streams.audio),
      enabled_metadata_(streams.text) {
    // In this nested form owned_context_ stays empty, and connect and the destructor go by that:
    // creating the finder and taking the context apart are left to the owner. The stream choices
    // are already set above, because open puts them into its request.
    if (!factories_.plugin_find) plugin_handler_ = std::make_unique<qel_plugin_handler>();
    if (factories_.make_test_finder) test_finder_ = factories_.make_test_finder();
    settings_.parent = parent;
    settings_.redirect_depth = redirect_depth;
    // The pointers are only borrowed; connect copies the strings into settings_ before it returns.
    const source_target target{target_name.c_str(), target_address.c_str()};
    connect(&target);
}

receiver_wrapper::~receiver_wrapper() {
    // Stops and joins the source wait and closes the receiver while the context and the members
    // they use still exist.
    connect(nullptr);
    if (owned_context_) {
        // The finder reads the configuration store, and the allocators give back every frame
        // still out when they go: finder first, allocators last (audio, then video).
        owned_context_->finder.reset();
        owned_context_->config.reset();
        owned_context_->logger.reset();
        owned_context_.reset();
    }
}

void receiver_wrapper::log_line(const char* format, const std::string& name) {
    log_printf(context_->logger, log_level::info, format, name.empty() ? "Unknown Name" : name.c_str());
}

// A test finder takes precedence. The result is null as long as the handle has not needed a
// finder; a nested handle gets the one in its owner's context.
mdns::discovery_server_finder* receiver_wrapper::source_finder() {
    if (test_finder_) return test_finder_.get();
    return context_->finder.get();
}

// plugin_handler_ is created only when there is no plugin_find hook, so the two never compete. The
// result may be null, which the callers here accept.
QEL_plugin_interface_v2::find_interface* receiver_wrapper::plugin_find() {
    if (factories_.plugin_find) return factories_.plugin_find();
    return plugin_handler_ ? plugin_handler_->get_find_interface() : nullptr;
}

// Null, or a target with neither name nor address, only disconnects. Otherwise a native receiver
// is tried first, then a plug-in, and if neither opens the source wait takes over, so connect
// returns without waiting for a source to appear.
void receiver_wrapper::connect(const source_target* target) {
    // Two connects at once would both join the same thread; one retargets at a time.
    std::lock_guard serial(connect_mutex_);
    stop_.store(true);
    // A finder wait, or one on the plug-in sources, would otherwise run out its full second
    // before the thread sees the flag.
    if (auto* finder = source_finder()) finder->changed();
    {
        std::lock_guard lock(wait_listener_mutex_);
        if (wait_listener_ != nullptr) wait_listener_->changed();
    }
    // Joined before close, since the thread could otherwise open a receiver just after close had
    // removed the old one. The flag may be lowered only once the thread is gone, or it would miss
    // the stop.
    if (wait_thread_.joinable()) wait_thread_.join();
    stop_.store(false);
    close();

    // Held until connect returns, so other calls see no half-made change and a new wait thread
    // cannot open anything before this call is done.
    std::unique_lock lock(handle_lock_);
    if (!target) return;
    const bool has_name = target->name && *target->name;
    const bool has_address = target->address && *target->address;
    if (!has_name && !has_address) return;
    settings_.source_name = has_name ? target->name : "";
    settings_.url_address = has_address ? target->address : "";
    log_printf(context_->logger, log_level::info, "opening receiver to %s @ %s", settings_.source_name.c_str(),
               settings_.url_address.empty() ? "?" : settings_.url_address.c_str());

    // A source that has a name may be looked up by it, now or when the receiver reconnects.
    if (owned_context_ && !test_finder_ && !owned_context_->finder && !settings_.source_name.empty())
        owned_context_->finder = make_library_finder(owned_context_->config.get());
    if (try_open_native() || open_plugin(false)) return;
    resolve_app_url();
    // A handle that was given only an address gets its finder here, once opening it directly has
    // failed.
    if (owned_context_ && !test_finder_ && !owned_context_->finder)
        owned_context_->finder = make_library_finder(owned_context_->config.get());
    // Set before the thread starts; set afterwards, it could overwrite the false of a thread that
    // had already ended.
    waiting_.store(true);
    try {
        wait_thread_ = qel::lib::start_thread(
            "qelr:wrap", [this] { wait_for_source(); }, [this] { waiting_.store(false); });
    } catch (...) {
        waiting_.store(false);
        throw;
    }
}

bool receiver_wrapper::try_open_native() {
    const std::string& address = settings_.url_address;
    if (starts_with(address, "qel://")) return open_native(address);
    if (address.find("://") != std::string::npos || address.find(":\\\\") != std::string::npos) return false;
    uint32_t ip = 0;
    uint16_t port = 0;
    // The parsed values serve only as a test; the receiver gets the address as text.
    if (address.empty() || !parse_ipv4_port(address, ip, port)) return false;
    return open_native(address);
}

bool receiver_wrapper::open_native(const std::string& address) { return open(receiver_kind::native, address); }

// Refuses at video passthrough level 1 and without an address. The source wait passes true, as it
// has just taken the name from the host's list. For connect the name is looked up here, and then
// the address in the settings is opened, not the listed one.
bool receiver_wrapper::open_plugin(bool already_listed) {
    if (settings_.video_passthrough_level == 1 || settings_.url_address.empty()) return false;
    if (!already_listed) {
        bool listed = false;
        for (const auto& [name, url] : copy_plugin_sources(plugin_find()))
            if (equals_ignoring_case(name, settings_.source_name)) listed = true;
        if (!listed) return false;
    }
    return open(receiver_kind::plugin, settings_.url_address);
}

// Callers hold handle_lock_ exclusively, so no capture sees receiver_ change, and no tally or
// stream choice slips in between the values read here and the new receiver. On failure receiver_
// stays empty and the result is false.
bool receiver_wrapper::open(receiver_kind kind, const std::string& address) {
    // Only connect (after close) and the source wait (which runs while nothing is open) get here.
    assert(!receiver_);
    const recv_open_request request{settings_,
                                    address,
                                    display_name_,
                                    *context_,
                                    {enabled_video_.load(), enabled_audio_.load(), enabled_metadata_.load()}};
    const auto& factory = kind == receiver_kind::native ? factories_.open_native : factories_.open_plugin;
    std::unique_ptr<recv_endpoint> opened;
    try {
        if (factory) opened = factory(request);
    } catch (...) {
        // An exception counts as a source that did not open, so connect goes on to its next way
        // and the source wait to its next candidate.
        opened.reset();
    }
    if (!opened) return false;
    if (opened->failed()) {
        if (kind == receiver_kind::plugin) log_line("plugin receiver closed to %s", settings_.source_name);
        return false;
    }
    log_line(kind == receiver_kind::native ? "native receiver created to %s" : "plugin receiver created to %s",
             settings_.source_name);
    {
        std::shared_lock texts(connection_metadata_lock_);
        for (const auto& text : connection_metadata_) opened->add_connection_metadata(text.c_str());
    }
    // Texts and tally go in before receiver_ is set, so the receiver has them before any call on
    // the handle can reach it.
    opened->set_tally(on_program_.load(), on_preview_.load());
    receiver_ = std::move(opened);
    kind_ = kind;
    broadcast_opened();
    return true;
}

// Counts openings instead of raising a flag: each waiting capture compares with the number it saw,
// and nobody has to reset anything.
void receiver_wrapper::broadcast_opened() {
    {
        std::lock_guard lock(capture_mutex_);
        ++opened_generation_;
    }
    capture_condition_.notify_all();
}

void receiver_wrapper::close() {
    std::unique_ptr<recv_endpoint> old;
    receiver_kind kind;
    {
        std::unique_lock lock(handle_lock_);
        old = std::move(receiver_);
        // Read under the same lock as the pointer, so that it describes the receiver just taken
        // out.
        kind = kind_;
    }
    // Destroyed outside the lock: a native receiver joins its threads, which may be waiting to
    // forward through this handle.
    if (old) {
        log_line(kind == receiver_kind::native ? "native receiver closed to %s" : "plugin receiver closed to %s",
                 settings_.source_name);
        old.reset();
    }
}

// Looks for a configured app whose name begins with the wanted one, ignoring case; the first match
// wins. The wanted name is the source name or, without one, the path of a qel-app: address. A
// match clears the address, since the source wait fills in the one it finds.
void receiver_wrapper::resolve_app_url() {
    std::string wanted = settings_.source_name;
    if (wanted.empty() && starts_with(settings_.url_address, "qel-app:")) {
        try {
            Processing::QEL::Plugins::Lib::URL::parser url(settings_.url_address);
            wanted = url.get_path();
        } catch (...) {
            // An address that cannot be parsed names no app, and the settings stay as they are.
            wanted.clear();
        }
    }
    if (wanted.empty()) return;
    for (const auto& app : apps_) {
        auto name = app.find("name");
        if (name == app.end()) continue;
        if (name->second.size() < wanted.size() || strncasecmp(name->second.data(), wanted.data(), wanted.size()) != 0)
            continue;
        if (settings_.source_name.empty()) settings_.source_name = wanted;
        settings_.url_address.clear();
        return;
    }
}

// Each pass goes through the network sources first, then the plug-in sources, and opens the first
// one of the wanted name that works. Between passes the thread sleeps until a list changes or
// connect raises stop_. It ends with an open receiver, on a stop or on an exception, and clears
// waiting_ in each case.
void receiver_wrapper::wait_for_source() {
    try {
        qel_plugin_finder plugin_listener;
        // This and the registration below are declared after the listener and so destroyed before
        // it: connect and the host both let go while it still exists.
        const listener_slot woken_by_connect(wait_listener_mutex_, wait_listener_, &plugin_listener);
        QEL_plugin_interface_v2::find_interface* plugins = plugin_find();
        const plugin_finder_registration registration(plugins, &plugin_listener);
        // Read without the handle lock: connect writes the name before it starts this thread and
        // joins the thread before it writes again.
        const std::string wanted = settings_.source_name;

        auto try_open = [&](receiver_kind kind, const std::string& address) {
            // Taken for each attempt only, so that other calls on the handle can go on while the
            // thread waits.
            std::unique_lock lock(handle_lock_);
            // After a stop, a new receiver would be closed at once by the connect that is waiting
            // for this thread.
            if (stop_.load()) return false;
            const std::string previous = settings_.url_address;
            // open passes settings_ to the receiver, so the address has to be in place first; a
            // failed attempt puts the old one back.
            settings_.url_address = address;
            const bool opened = kind == receiver_kind::native ? open_native(address) : open_plugin(true);
            if (!opened) settings_.url_address = previous;
            return opened;
        };

        bool opened = false;
        while (!opened && !stop_.load()) {
            qel::lib::fault_point("recv.source_wait");
            if (auto* finder = source_finder()) {
                for (const auto& source : finder->current_sources()) {
                    if (!equals_ignoring_case(source.name, wanted)) continue;
                    if ((opened = try_open(receiver_kind::native, source.url_address))) break;
                }
            }
            if (opened || stop_.load()) break;
            // Copied and given back before anything opens, so the host's list lock is never held
            // across the handle lock or a plug-in's create.
            for (const auto& [name, url] : copy_plugin_sources(plugins)) {
                if (!equals_ignoring_case(name, wanted)) continue;
                if ((opened = try_open(receiver_kind::plugin, url))) break;
            }
            if (opened) break;
            // A source that was listed but did not open is tried again only after a change. The
            // two waits take turns, up to a second each; a plug-in change during the finder's turn
            // stays in the listener's flag and is seen about a second later at most.
            do {
                if (auto* finder = source_finder(); finder && finder->wait_for_change(1000)) break;
                if (stop_.load()) break;
                if (plugin_listener.wait(1000ms, stop_)) break;
            } while (!stop_.load());
        }
    } catch (...) {
        // The handle remains without a receiver after this; only a new connect starts another
        // wait.
        log_printf(context_->logger, log_level::debug, "%s", "source wait ended by an internal failure");
    }
    waiting_.store(false);
}

bool receiver_wrapper::has_receiver() {
    std::shared_lock lock(handle_lock_);
    return receiver_ != nullptr;
}

// Called with the handle lock held shared. The generation is read before that lock is released,
// and open runs under the exclusive lock, so no opening can fall between the caller's test and
// this wait. The result is none even when a receiver has opened; the next capture reaches it.
recv_frame_type receiver_wrapper::wait_without_receiver(std::shared_lock<writer_preferring_lock>& lock,
                                                        uint32_t wait_ms) {
    std::unique_lock capture(capture_mutex_);
    const uint64_t seen = opened_generation_;
    lock.unlock();
    capture_condition_.wait_for(capture, std::chrono::milliseconds(wait_ms),
                                [&] { return opened_generation_ != seen; });
    return recv_frame_type_none;
}

recv_frame_type receiver_wrapper::capture_v3(QELlib_video_frame_v2_t* video, audio_frame_v3* audio,
                                             metadata_frame* metadata, uint32_t wait_ms) {
    // Kept for the whole capture, so the receiver cannot be destroyed under it; a connect has to
    // wait until the capture returns.
    std::shared_lock lock(handle_lock_);
    if (!receiver_) return wait_without_receiver(lock, wait_ms);
    return receiver_->capture_v3(video, audio, metadata, wait_ms);
}

recv_frame_type receiver_wrapper::capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2* audio,
                                             metadata_frame* metadata, uint32_t wait_ms, bool release_frame_text) {
    std::shared_lock lock(handle_lock_);
    if (!receiver_) return wait_without_receiver(lock, wait_ms);
    const recv_frame_type result = receiver_->capture_v2(video, audio, metadata, wait_ms);
    if (release_frame_text) {
        // Known here, while the receiver that delivered the frame is still the open one.
        const char** text = result == recv_frame_type_video   ? &video->metadata
                            : result == recv_frame_type_audio ? &audio->metadata
                                                              : nullptr;
        // Video and audio results carry such a text; for others there is nothing to drop. The
        // pointer is cleared whether or not the text was freed, so the caller is not left with one
        // to a text that is gone.
        if (text) {
            if (receiver_->owns_frame_metadata()) std::free(const_cast<char*>(*text));
            *text = nullptr;
        }
    }
    return result;
}

// Frames go straight back to the handle's allocators, which recorded who made each buffer and
// who owns its metadata text: the receiver open now may not be the one that delivered the frame.
void receiver_wrapper::free_video(const video_frame* frame) {
    // Null frames and frames without data are ignored, here and in the three v2 and v3 forms.
    if (frame && frame->data) free_v1(context_->video_allocator, *frame);
}

void receiver_wrapper::free_video_v2(const QELlib_video_frame_v2_t* frame) {
    if (frame && frame->data) context_->video_allocator.free_with_metadata(*frame);
}

void receiver_wrapper::free_audio(const audio_frame* frame) {
    if (frame && frame->data) free_v1(context_->audio_allocator, *frame);
}

void receiver_wrapper::free_audio_v2(const audio_frame_v2* frame) {
    // The allocator takes frames in the latest layout, so the v2 frame is converted first.
    if (frame && frame->data) context_->audio_allocator.free_with_metadata(send::to_latest(*frame));
}

void receiver_wrapper::free_audio_v3(const audio_frame_v3* frame) {
    if (frame && frame->data) context_->audio_allocator.free_with_metadata(*frame);
}

// Only the text is freed; the frame structure stays with the caller. A null text does no harm, as
// free ignores it.
void receiver_wrapper::free_metadata(const metadata_frame* frame) {
    if (frame) std::free(frame->data);
}

// Counterpart of heap_copy_or_null; null is accepted.
void receiver_wrapper::free_string(const char* text) { std::free(const_cast<char*>(text)); }

void receiver_wrapper::get_performance(recv_performance* total, recv_performance* dropped) {
    // Zeroed first, so that a handle without a receiver reports zeros.
    if (total) *total = recv_performance{};
    if (dropped) *dropped = recv_performance{};
    std::shared_lock lock(handle_lock_);
    if (receiver_) receiver_->get_performance(total, dropped);
}

void receiver_wrapper::get_queue(recv_queue* queue) {
    if (queue) *queue = recv_queue{};
    std::shared_lock lock(handle_lock_);
    if (receiver_) receiver_->get_queue(queue);
}

bool receiver_wrapper::send_metadata(const char* text, int64_t timecode, bool from_application) {
    if (!text) return false;
    std::shared_lock lock(handle_lock_);
    if (!receiver_) return false;
    // From the application, elements of these two kinds are dropped yet reported as sent. The
    // blank ends the element name, so a longer name such as qel_video_x is not caught and goes on
    // to the receiver.
    if (from_application && (starts_with(text, "<qel_video ") || starts_with(text, "<qel_enabled_streams ")))
        return true;
    return receiver_->send_metadata(text, timecode, from_application);
}

// The values are kept even when nothing is open, and open gives them to the next receiver; false
// can thus mean only that no receiver has taken them yet.
bool receiver_wrapper::set_tally(bool on_program, bool on_preview) {
    std::shared_lock lock(handle_lock_);
    on_program_.store(on_program);
    on_preview_.store(on_preview);
    return receiver_ && receiver_->set_tally(on_program, on_preview);
}

bool receiver_wrapper::set_enabled_streams(const stream_choices& choices) {
    std::shared_lock lock(handle_lock_);
    // Kept like the tally, but the next receiver gets them through the request that open builds.
    enabled_video_.store(choices.video);
    enabled_audio_.store(choices.audio);
    enabled_metadata_.store(choices.text);
    return receiver_ && receiver_->set_enabled_streams(choices);
}

// Answers from the remembered choices, so it works without a receiver too.
stream_choices receiver_wrapper::get_enabled_streams() const {
    return {enabled_video_.load(), enabled_audio_.load(), enabled_metadata_.load()};
}

void receiver_wrapper::add_connection_metadata(const char* text) {
    if (!text || !*text) return;
    {
        // Kept before it is forwarded, so a receiver that opens in the meantime finds the text in
        // the list. This lock is released before the handle lock is taken: open takes the two in
        // the opposite order, and holding both here could deadlock.
        std::unique_lock texts(connection_metadata_lock_);
        connection_metadata_.emplace_back(text);
    }
    std::shared_lock lock(handle_lock_);
    if (receiver_) receiver_->add_connection_metadata(text);
}

void receiver_wrapper::clear_connection_metadata() {
    {
        // Emptied first, so a receiver opened from now on gets none of the old texts; the locks
        // are again taken one after the other.
        std::unique_lock texts(connection_metadata_lock_);
        connection_metadata_.clear();
    }
    std::shared_lock lock(handle_lock_);
    if (receiver_) receiver_->clear_connection_metadata();
}

int receiver_wrapper::get_no_connections() {
    std::shared_lock lock(handle_lock_);
    // Reduced to 1 or 0, whatever number the endpoint reports.
    return receiver_ && receiver_->get_no_connections() > 0 ? 1 : 0;
}

bool receiver_wrapper::ptz_is_supported() {
    std::shared_lock lock(handle_lock_);
    return receiver_ && receiver_->ptz_is_supported();
}

bool receiver_wrapper::recording_is_supported() {
    std::shared_lock lock(handle_lock_);
    return receiver_ && receiver_->recording_is_supported();
}

bool receiver_wrapper::kvm_is_supported() {
    std::shared_lock lock(handle_lock_);
    return receiver_ && receiver_->kvm_is_supported();
}

char* receiver_wrapper::get_web_control() {
    std::shared_lock lock(handle_lock_);
    // Null means no receiver or no text; anything else is to be given back through free_string.
    return receiver_ ? heap_copy_or_null(receiver_->web_control()) : nullptr;
}

bool receiver_wrapper::recording_is_recording() {
    std::shared_lock lock(handle_lock_);
    return receiver_ && receiver_->recording_is_recording();
}

char* receiver_wrapper::recording_get_filename() {
    std::shared_lock lock(handle_lock_);
    return receiver_ ? heap_copy_or_null(receiver_->recording_filename()) : nullptr;
}

char* receiver_wrapper::recording_get_error() {
    std::shared_lock lock(handle_lock_);
    return receiver_ ? heap_copy_or_null(receiver_->recording_error()) : nullptr;
}

bool receiver_wrapper::recording_get_times(recv_recording_times& out) {
    std::shared_lock lock(handle_lock_);
    // Without a receiver out keeps what it held.
    if (!receiver_) return false;
    out = receiver_->recording_times();
    return true;
}

bool receiver_wrapper::wait_for_switch() {
    std::shared_lock lock(handle_lock_);
    // Only a native receiver is asked; with a plug-in, or with nothing open, the answer is false
    // at once.
    return receiver_ && kind_ == receiver_kind::native && receiver_->wait_for_switch();
}

void receiver_wrapper::abort_capture_wait() {
    std::shared_lock lock(handle_lock_);
    // With nothing open this has no effect: a capture in wait_without_receiver ends only when a
    // receiver opens or its time runs out.
    if (receiver_) receiver_->abort_capture_wait();
}

}  // namespace qel::reference::recv
