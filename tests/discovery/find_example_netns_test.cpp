// The finder example on a simulated machine lists an advertiser of another machine, and
// the source-name expression given in its environment filters it.
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "mdns_watch.h"
#include "support/avahi_netns.h"
#include "support/config_env.h"

namespace {

#ifdef QEL_FIND_EXAMPLE

using qel::test::advertiser_process;
using qel::test::avahi_machine;

// Runs the example on the machine for the given seconds and returns its output.
std::string run_example(const avahi_machine& machine, const std::string& environment, int seconds) {
    const std::string command = "env DBUS_SYSTEM_BUS_ADDRESS=" + machine.bus_address() + " " + environment +
                                " ip netns exec " + machine.netns() + " " + QEL_FIND_EXAMPLE + " " +
                                std::to_string(seconds) + " 2>&1";
    std::string output;
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, out) != nullptr) output += line;
        ::pclose(out);
    }
    return output;
}

// Runs the example for a few seconds at a time until its output holds the text
// (bounded: a loaded machine may take longer than the daemon usually does).
std::string run_until(const avahi_machine& machine, const std::string& environment, const std::string& text) {
    std::string output;
    for (int attempt = 0; attempt < 6; ++attempt) {
        output = run_example(machine, environment, 4);
        if (output.find(text) != std::string::npos) break;
    }
    return output;
}

TEST(FindExampleNetns, ListsTheOtherMachineAndFiltersByName) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    avahi_machine a{"qelfinda"};
    avahi_machine b{"qelfindb"};
    ASSERT_EQ(a.failure(), "");
    ASSERT_EQ(b.failure(), "");
    ASSERT_EQ(qel::test::link_machines(a, "10.78.1.1/24", b, "10.78.1.2/24"), "");
    advertiser_process advertiser(a, "HOSTA (Cam)", 5961, 0, "", false);

    qel::test::temp_dir config;
    const std::string isolated = "QEL_CONFIG_DIR=" + config.path();
    const auto start = std::chrono::steady_clock::now();
    const std::string line = "source\tHOSTA (Cam)\t10.78.1.1:5961\t";
    const std::string listed = run_until(b, isolated, line);
    EXPECT_NE(listed.find(line), std::string::npos) << listed;
    std::printf("[ timing   ] listed by the example after %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    const std::string kept = run_until(b, isolated + " 'qel.sourcefilter.regex=HOSTA.*'", line);
    EXPECT_NE(kept.find(line), std::string::npos) << kept;
    const std::string filtered = run_example(b, isolated + " 'qel.sourcefilter.regex=OTHER.*'", 4);
    EXPECT_EQ(filtered.find("HOSTA (Cam)"), std::string::npos) << filtered;
}

#endif

}  // namespace
