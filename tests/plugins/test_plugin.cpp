// A plug-in library for the host's tests. Built several times with different
// TEST_PLUGIN_ID values; TEST_PLUGIN_DECLINE makes the entry point offer nothing,
// TEST_PLUGIN_NO_ENTRY leaves the entry point out, TEST_PLUGIN_SELF_REF keeps a
// reference to its own object.
#include <cstring>
#include <memory>
#include <stdexcept>

#include "test_plugin_state.h"

#ifndef TEST_PLUGIN_ID
#error "TEST_PLUGIN_ID must name the plug-in"
#endif

namespace {

using qel::test::test_plugin_state;

// One object plays every role: the plug-in itself, its source finder, and the maker of receivers
// and senders. The get_..._interface calls therefore return this, and those pointers stay valid
// only as long as the object does. Calls on all roles leave their traces in the one state member.
class test_plugin final : public QEL_plugin_interface_v2_ex,
                          public QEL_plugin_interface_v2::find_interface,
                          public QEL_plugin_interface_v2::recv_interface,
                          public QEL_plugin_interface_v2::send_interface {
  public:
    test_plugin() = default;

    bool is_valid() override { return true; }
    QEL_plugin_interface_v2::recv_interface* get_recv_interface() override { return this; }
    QEL_plugin_interface_v2::send_interface* get_send_interface() override { return this; }
    QEL_plugin_interface_v2::find_interface* get_find_interface() override { return this; }
    // The result is an untyped pointer to a member, so the caller must cast it to
    // test_plugin_state and must not delete it. An id other than test_state_id gives null.
    void* get_interface(uint64_t id) override { return id == qel::test::test_state_id ? &state : nullptr; }
    bool add_plugin(const char*, std::shared_ptr<QEL_plugin_interface_v2_ex>) override { return false; }
    void* get_interface_by_name(const char*, uint64_t id) override { return get_interface(id); }

    void add_finder(find_changed_interface* l) override {
        std::lock_guard g(state.lock);
        state.listeners.push_back(l);
    }
    void remove_finder(find_changed_interface* l) override {
        std::lock_guard g(state.lock);
        for (auto it = state.listeners.begin(); it != state.listeners.end(); ++it)
            if (*it == l) {
                // Erasing invalidates the iterator, so the loop has to end here. A listener that
                // was added twice therefore stays registered once after one removal.
                state.listeners.erase(it);
                break;
            }
    }
    const plugin_source* get_sources(uint32_t* count) override {
        ++state.get_sources_calls;
        // The exchange clears the flag, so one setting makes one call throw and the next call
        // works again. The throw comes after the call is counted and before the lock and the list
        // are touched.
        if (state.throw_in_get_sources.exchange(false)) throw std::runtime_error("no sources");
        std::lock_guard g(state.lock);
        // The entries point into the strings of state.sources and the returned array is listed
        // itself. The result is thus good only until the next get_sources call or a change to
        // state.sources; the lock is already released when the caller reads it.
        listed.clear();
        for (auto& [name, url] : state.sources) listed.push_back({name.c_str(), url.c_str()});
        if (count) *count = static_cast<uint32_t>(listed.size());
        return listed.empty() ? nullptr : listed.data();
    }
    void release_sources() override { ++state.release_calls; }

    bool create(uint64_t* handle, const recv_settings_type* settings) override {
        std::string url = settings->url_address ? settings->url_address : "";
        std::string prefix = state.accept_scheme;
        prefix.append("://");
        if (state.accept_scheme.empty() || url.compare(0, prefix.size(), prefix) != 0) return false;
        auto* instance = new receiver;
        *handle = reinterpret_cast<uint64_t>(instance);
        std::lock_guard g(state.lock);
        state.live_receivers.push_back(*handle);
        return true;
    }
    void destroy(uint64_t handle) override {
        // The handle is the receiver's address as a number, so it must come from create and be
        // destroyed once. After the delete it serves only as a value to find in live_receivers.
        delete reinterpret_cast<receiver*>(handle);
        ++state.receivers_destroyed;
        std::lock_guard g(state.lock);
        for (auto it = state.live_receivers.begin(); it != state.live_receivers.end(); ++it)
            if (*it == handle) {
                state.live_receivers.erase(it);
                break;
            }
    }

    bool create(send_inst_interface** out, const send_settings_type* settings) override {
        if (!state.accept_send) return false;
        *out = new sender(state, settings->callbacks);
        std::lock_guard g(state.lock);
        // The callbacks pointer stays in this list after the sender is destroyed, because the
        // matching destroy does not remove it.
        state.senders.push_back(settings->callbacks);
        return true;
    }
    void destroy(send_inst_interface* instance) override { delete static_cast<sender*>(instance); }

  private:
    struct receiver final : QEL_plugin_recv_instance {
        void send_metadata(const char*, int64_t) override {}
    };

    struct sender final : send_inst_interface {
        sender(test_plugin_state& s, send_data_callbacks_type* c) : state(s), callbacks(c) {}
        // Settles the completion of all three send calls. A null completion needs nothing; with
        // hold_completions set the pointer is queued in state.held and stays uncompleted here;
        // otherwise completed() runs on the calling thread before the send returns.
        void finish(QEL_send_async_completion* c) {
            if (!c) return;
            if (state.hold_completions) {
                std::lock_guard g(state.lock);
                state.held.push_back(c);
                return;
            }
            c->completed();
        }
        void send_frame(const void*, QEL_send_async_completion* c) override {
            ++state.frames;
            finish(c);
        }
        void send_metadata(const void*, QEL_send_async_completion* c) override {
            ++state.metadata;
            finish(c);
        }
        void send_other(const void*, QEL_send_async_completion* c) override {
            ++state.others;
            finish(c);
        }
        test_plugin_state& state;
        send_data_callbacks_type* callbacks;
    };

    test_plugin_state state;
    // Backing store for the array returned by get_sources, kept as a member so that it outlives
    // the call.
    std::vector<plugin_source> listed;
};

}  // namespace

#ifndef TEST_PLUGIN_NO_ENTRY
extern "C" __attribute__((visibility("default"))) bool qel_plugin_v2(std::shared_ptr<QEL_plugin_interface_v2_ex>* out) {
#ifdef TEST_PLUGIN_DECLINE
    (void)out;
    return true;  // offers nothing although it says yes
#else
    *out = std::make_shared<test_plugin>();
#ifdef TEST_PLUGIN_SELF_REF
    // Keeps a reference to its own object, as a plug-in with its own threads may.
    static std::shared_ptr<QEL_plugin_interface_v2_ex> self;
    // The static shares ownership, so the object is not destroyed when the host drops its last
    // pointer.
    self = *out;
#endif
    return true;
#endif
}
#endif
