// A finder lists the sources of the loaded plug-ins, and is told when they change.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "discovery/finder.h"
#include "plugins/plugin_detection.h"
#include "plugins/test_plugin_state.h"
#include "support/config_env.h"
#include "support/fork_child.h"

namespace {

using qel::reference::mdns::finder;
using qel::test::run_in_child;

// A test plug-in is the only origin of sources here: its shared state is filled first, then two
// finders are built with mDNS off, one without groups and one in "blue", and only the first may
// list them. Everything runs in a child, where an empty returned string means success.
TEST(FinderPlugins, ListsPluginSourcesOnlyInPublic) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir home;
        qel::test::isolate_with_settings(home.path());
        setenv("HOME", home.path().c_str(), 1);
        home.write(".qel/qel-plugins.v1.json",
                   std::string(R"({"QEL_MAJOR_VERSION": 5, "QEL_MINOR_VERSION": 5, "Plugins": {"alpha": {"dylib": ")") +
                       QEL_TEST_PLUGIN_DIR + R"(/test_plugin_a.so"}}})");
        qel_plugin_handler handler;
        auto* state = static_cast<qel::test::test_plugin_state*>(
            handler.host().get_interface_by_name("alpha", qel::test::test_state_id));
        QEL_CHILD_CHECK(state != nullptr);
        {
            std::lock_guard g(state->lock);
            state->sources = {{"Plug (B)", "qel://plug-b"}, {"plug (a)", "qel://plug-a"}};
        }
        finder::settings s;
        s.use_mdns = false;
        s.use_plugins = true;
        s.group_filter = true;
        finder in_public(nullptr, s);
        // in_public is already built at this point, so only in_blue is created with a group.
        s.groups = "blue";
        finder in_blue(nullptr, s);
        // Sources already there were signalled at creation.
        QEL_CHILD_CHECK(in_public.wait_for_change(0));
        QEL_CHILD_CHECK(in_blue.current_sources().empty());

        auto list = in_public.current_sources();
        QEL_CHILD_CHECK(list.size() == 2);
        // "Plug (B)" was stored first and would also come first in byte order, since 'P' sorts
        // before 'p'; "plug (a)" at index 0 shows an ordering by name that ignores case.
        QEL_CHILD_CHECK(list[0].name == "plug (a)" && list[0].address == "qel://plug-a" &&
                        list[0].url_address == "qel://plug-a");
        QEL_CHILD_CHECK(list[1].name == "Plug (B)");
        {
            std::lock_guard g(state->lock);
            // Drops "plug (a)", the last one stored, so one source is left when the listeners are
            // told.
            state->sources.pop_back();
        }
        for (auto* listener : state->listeners) listener->changed();
        QEL_CHILD_CHECK(in_public.wait_for_change(0));
        QEL_CHILD_CHECK(in_public.current_sources().size() == 1);
        return {};
    }));
}

}  // namespace
