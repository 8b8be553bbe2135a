// The process-wide plug-in host: loads the plug-in libraries the user configured
// plus the built-in one, and acts towards the library as one aggregate plug-in
// whose find, receive and send interfaces fan out to all of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "qel_plugin.hpp"

namespace Processing::QEL::Plugins::Lib::URL {
// A forward declaration is enough for the unique_ptr members below as long as the host's
// constructor and destructor are defined where the full class is known.
class parser;
}

namespace Processing::QEL::plugins {

// Each lock guards the list named with it, and sources_lock also covers the merged source lists.
// Where two are nested, sources_lock is taken before plugins_lock; keep that order.
class plugin_detection : public QEL_plugin_interface_v2::recv_interface,
                         public QEL_plugin_interface_v2::find_interface,
                         public QEL_plugin_interface_v2::find_interface::find_changed_interface,
                         public QEL_plugin_interface_v2::send_interface,
                         public QEL_plugin_interface_v2_ex {
  public:
    using recv_settings_type = QEL_plugin_interface_v2::recv_settings_type;
    using send_settings_type = QEL_plugin_interface_v2::send_interface::send_settings_type;
    using send_inst_interface = QEL_plugin_interface_v2::send_interface::send_inst_interface;
    using send_data_callbacks_type = QEL_plugin_interface_v2::send_interface::send_data_callbacks_type;
    using find_changed_interface = QEL_plugin_interface_v2::find_interface::find_changed_interface;

    // One loaded or added plug-in. The three interface pointers belong to the plug-in and are
    // valid only while owner is held.
    struct plugin_entry {
        std::string name;
        void* library = nullptr;  // dlopen handle; null for a plug-in added in-process
        // The same object as owner, kept as a plain pointer for calls.
        QEL_plugin_interface_v2_ex* plugin = nullptr;
        // Must be released before library is closed, since the plug-in's code runs when the last
        // reference goes.
        std::shared_ptr<QEL_plugin_interface_v2_ex> owner;
        QEL_plugin_interface_v2::recv_interface* recv = nullptr;
        QEL_plugin_interface_v2::find_interface* find = nullptr;
        QEL_plugin_interface_v2::send_interface* send = nullptr;
    };

    // Used for configured sources and for copies of those the plug-ins report.
    struct configured_source {
        std::string name;
        std::string address;
    };

    // The parent is what a creator of a sender receives; it holds one child for each plug-in that
    // accepted the settings.
    class send_parent_instance;
    class send_child_instance;

    // The live host, or a new one (which reads the plug-in configuration).
    static std::shared_ptr<plugin_detection> p_get();

    // Reads the configuration and loads libraries; p_get is the way to share a host instead of
    // building a second one.
    plugin_detection();
    plugin_detection(const plugin_detection&) = delete;
    plugin_detection& operator=(const plugin_detection&) = delete;
    ~plugin_detection();

    // Adds to plugins without a lock, so it must not run while other threads use the host.
    void load_builtin_plugins();

    // Receive side.
    bool recv_create(uint64_t* handle, const recv_settings_type* settings);
    // Unknown handles are ignored, including one already destroyed.
    void recv_destroy(uint64_t handle);
    bool create(uint64_t* handle, const recv_settings_type* settings) override { return recv_create(handle, settings); }
    void destroy(uint64_t handle) override { recv_destroy(handle); }

    // QEL_plugin_interface_v2_ex.
    bool is_valid() override { return true; }
    // These three return the host itself, after fetching the matching interface from each plug-in
    // on the first call.
    QEL_plugin_interface_v2::recv_interface* get_recv_interface() override;
    QEL_plugin_interface_v2::send_interface* get_send_interface() override;
    QEL_plugin_interface_v2::find_interface* get_find_interface() override;
    // With no name, the first plug-in that knows the identifier answers.
    void* get_interface(uint64_t identifier) override { return get_interface_by_name(nullptr, identifier); }
    bool add_plugin(const char* name, std::shared_ptr<QEL_plugin_interface_v2_ex> plugin) override;
    void* get_interface_by_name(const char* name, uint64_t identifier) override;

    // Find side.
    void add_finder(find_changed_interface* listener) override;
    void remove_finder(find_changed_interface* listener) override;
    // A non-null result keeps sources_lock held and stays valid until release_sources; a second
    // call before that blocks.
    const plugin_source* get_sources(uint32_t* count) override;
    void release_sources() override;
    void changed() override;

    // Send side.
    bool send_create(send_inst_interface** instance, const send_settings_type* settings);
    void send_destroy(send_inst_interface* instance);
    // Differs from the receive-side create by its first parameter, so one object can serve both
    // interfaces.
    bool create(send_inst_interface** instance, const send_settings_type* settings) override {
        return send_create(instance, settings);
    }
    void destroy(send_inst_interface* instance) override { send_destroy(instance); }

    // What the configuration listed (for tests and diagnostics).
    const std::vector<configured_source>& configured() const { return configured_sources; }
    // Can be lower than the number of configured sources, as an address that fails to parse or
    // decode leaves no record.
    size_t configured_url_count() const { return configured_urls.size(); }
    std::vector<std::string> plugin_names() const;

  private:
    void load_configuration();
    void load_library(const std::string& name, const std::string& path);
    void add_configured_source(const std::string& name, const std::string& address);
    template <typename Fetch>
    void fetch_interfaces(std::atomic<bool>& fetched, Fetch fetch);

    // In load order, which is also the order in which plug-ins are asked for receivers and
    // interfaces.
    std::vector<plugin_entry> plugins;
    mutable std::shared_mutex plugins_lock;
    // Each flag turns true once, under plugins_lock, when that interface has been fetched from the
    // plug-ins present.
    std::atomic<bool> find_fetched{false};
    std::atomic<bool> recv_fetched{false};
    std::atomic<bool> send_fetched{false};

    std::shared_mutex finders_lock;
    // Not owned; listeners must be removed before they are destroyed.
    std::vector<find_changed_interface*> finders;

    std::shared_mutex sources_lock;
    // Starts true so that the first get_sources builds the list.
    std::atomic<bool> sources_changed{true};
    // Copies of the plug-ins' strings, so they outlast the release of each plug-in's own list.
    std::vector<configured_source> plugin_sources;
    std::vector<configured_source> configured_sources;
    // Used only to recognise plug-in sources that are already configured.
    std::vector<std::unique_ptr<Processing::QEL::Plugins::Lib::URL::parser>> configured_urls;
    // Holds pointers into the strings of plugin_sources and configured_sources, and must be
    // rebuilt when either changes.
    std::vector<plugin_source> source_array;

    std::shared_mutex receivers_lock;
    // Maps a handle to the plug-in interface that created it, which is the one that must destroy
    // it.
    std::map<uint64_t, QEL_plugin_interface_v2::recv_interface*> receivers;
};

}  // namespace Processing::QEL::plugins

// A counted share of the plug-in host, held by each finder and receive wrapper.
class qel_plugin_handler : public QEL_plugin_interface_v2_ex {
  public:
    qel_plugin_handler();

    bool is_valid() override { return host_->is_valid(); }
    QEL_plugin_interface_v2::recv_interface* get_recv_interface() override { return host_->get_recv_interface(); }
    QEL_plugin_interface_v2::send_interface* get_send_interface() override { return host_->get_send_interface(); }
    QEL_plugin_interface_v2::find_interface* get_find_interface() override { return host_->get_find_interface(); }
    void* get_interface(uint64_t identifier) override { return host_->get_interface(identifier); }
    bool add_plugin(const char* name, std::shared_ptr<QEL_plugin_interface_v2_ex> plugin) override {
        return host_->add_plugin(name, plugin);
    }
    void* get_interface_by_name(const char* name, uint64_t identifier) override {
        return host_->get_interface_by_name(name, identifier);
    }

    // The reference is good only while this handler, or another share, keeps the host alive.
    Processing::QEL::plugins::plugin_detection& host() const { return *owner_; }

  private:
    // The object behind owner_, seen through its plug-in interface; it carries no ownership.
    QEL_plugin_interface_v2_ex* host_;
    std::shared_ptr<Processing::QEL::plugins::plugin_detection> owner_;
};
