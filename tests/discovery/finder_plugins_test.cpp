// The finder and the plug-in host's source list: the host holds its list lock from
// get_sources to release_sources, so the finder must give the list back on every way
// out of building its own, or every later list of the process waits for good.
#include "discovery/finder.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/fault_point.h"
#include "plugins/plugin_detection.h"
#include "qel_plugin.hpp"
#include "support/config_env.h"
#include "support/fork_child.h"

namespace {

using namespace std::chrono_literals;
using qel::reference::mdns::finder;
using qel::test::run_in_child;

// A plug-in that lists one source.
class listing_plugin final : public QEL_plugin_interface_v2_ex, public QEL_plugin_interface_v2::find_interface {
  public:
    using find = QEL_plugin_interface_v2::find_interface;

    bool is_valid() override { return true; }
    QEL_plugin_interface_v2::recv_interface* get_recv_interface() override { return nullptr; }
    QEL_plugin_interface_v2::send_interface* get_send_interface() override { return nullptr; }
    find* get_find_interface() override { return this; }
    void* get_interface(uint64_t) override { return nullptr; }
    bool add_plugin(const char*, std::shared_ptr<QEL_plugin_interface_v2_ex>) override { return false; }
    void* get_interface_by_name(const char*, uint64_t) override { return nullptr; }

    void add_finder(find::find_changed_interface*) override {}
    void remove_finder(find::find_changed_interface*) override {}
    const QEL_plugin_interface_v2::plugin_source_type* get_sources(uint32_t* count) override {
        *count = 1;
        return &source_;
    }
    void release_sources() override {}

  private:
    const QEL_plugin_interface_v2::plugin_source_type source_{"PLUG (Cam)", "qelplug://cam"};
};

bool lists_plugin_source(const std::vector<source_record>& list) {
    return list.size() == 1 && list[0].name == "PLUG (Cam)" && list[0].url_address == "qelplug://cam";
}

// A list that fails half-way (here at an armed fault point, in life running out of
// memory) gives the host's list back: the next list, from another thread, completes.
TEST(FinderPlugins, AListThatThrowsGivesTheHostsListBack) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir dir;
        qel::test::isolate_with_settings(dir.path());
        auto host = Processing::QEL::plugins::plugin_detection::p_get();
        QEL_CHILD_CHECK(host->add_plugin("qelplug", std::make_shared<listing_plugin>()));
        finder::settings settings;
        settings.use_plugins = true;
        settings.use_mdns = false;
        finder f(nullptr, settings);
        QEL_CHILD_CHECK(lists_plugin_source(f.current_sources()));

        qel::lib::arm_fault_point("discovery.merge");
        bool thrown = false;
        try {
            f.current_sources();
        } catch (const qel::lib::injected_fault&) {
            thrown = true;
        }
        QEL_CHILD_CHECK(thrown);

        // Another thread, as the host's lock is not meant to be taken twice by one.
        // A list takes microseconds; the bound only ends a test that would hang.
        std::promise<bool> listed;
        std::future<bool> result = listed.get_future();
        std::thread lister([&f, &listed] { listed.set_value(lists_plugin_source(f.current_sources())); });
        if (result.wait_for(30s) != std::future_status::ready) {
            // The lister holds the finder: leave without unwinding anything.
            std::fprintf(stderr, "child failed: the next list waited on the plug-in host's lock\n");
            std::fflush(nullptr);
            _exit(1);
        }
        lister.join();
        QEL_CHILD_CHECK(result.get());
        return {};
    }));
}

}  // namespace
