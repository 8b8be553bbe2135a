// A sender that mDNS cannot announce goes on sending, unannounced; its log says so, with
// its name and the reason, at the default warning level: a name longer than one DNS
// label, and a name that another machine's service already holds.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/avahi_netns.h"
#include "support/config_env.h"

namespace {

using namespace std::chrono_literals;
using qel::test::avahi_machine;
using qel::test::example_process;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A sender whose temporary directory (name claims and its log) is its own, so that
// two machines' senders may hold the same name as they would on two real machines.
struct logged_sender {
    qel::test::temp_dir dir;
    example_process process;

    logged_sender(const avahi_machine& machine, const std::string& name)
        : process(QEL_SEND_EXAMPLE, {"-r", "30", name},
                  {"TMPDIR=" + dir.path(), "qel.log.enable=true", "qel.log.level=warning"}, &machine) {}

    std::string log() const { return read_file(dir.path() + "/qel_log_" + std::to_string(process.pid()) + ".txt"); }

    // Waits until the log holds text (the log is written out every few seconds).
    bool wait_logged(const std::string& text, std::chrono::seconds patience) const {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }
};

// Whether the machine's daemon resolves a service whose name holds part (letters,
// digits and '-' only: the daemon's listing escapes everything else).
bool resolves(const avahi_machine& machine, const std::string& part) {
    for (const std::string& line : qel::test::resolved_services(machine))
        if (line.find(part) != std::string::npos) return true;
    return false;
}

TEST(MdnsAnnouncementNetns, AnUnannouncedSenderSaysWhyInItsLog) {
    QEL_SKIP_WITHOUT_AVAHI_NETNS();
    avahi_machine a{"qelannoa"};
    avahi_machine b{"qelannob"};
    ASSERT_EQ(a.failure(), "");
    ASSERT_EQ(b.failure(), "");
    ASSERT_EQ(qel::test::link_machines(a, "10.79.7.1/24", b, "10.79.7.2/24"), "");

    // Over 63 bytes: refused by the daemon at once.
    logged_sender long_named(a, std::string(64, 'L'));
    const std::string long_name = qel::test::wait_for_published_name(long_named.process);
    ASSERT_NE(long_name, "") << long_named.process.output();
    EXPECT_TRUE(long_named.wait_logged("[warning] \"" + long_name + "\" is not announced over mDNS: its name is " +
                                           std::to_string(long_name.size()) + " bytes, more than the 63",
                                       60s))
        << long_named.log();

    // The same full name on two machines clashes. Usually the second to come meets the first,
    // but on a busy machine the first may take the second's announcement for the clash: which
    // one gives way is mDNS's choice. One of them, and only one, says so; the other keeps the
    // name and says nothing.
    const std::string shared = qel::test::unique_source_name();
    logged_sender first(a, shared);
    const std::string name = qel::test::wait_for_published_name(first.process);
    ASSERT_NE(name, "") << first.process.output();
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!resolves(b, shared) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(resolves(b, shared)) << "b never saw " << name;
    logged_sender second(b, shared);
    ASSERT_EQ(qel::test::wait_for_published_name(second.process), name) << second.process.output();
    const std::string clash =
        "[warning] \"" + name + "\" is not announced over mDNS: another service on the network has that name";
    const auto clash_deadline = std::chrono::steady_clock::now() + 60s;
    while (first.log().find(clash) == std::string::npos && second.log().find(clash) == std::string::npos &&
           std::chrono::steady_clock::now() < clash_deadline)
        std::this_thread::sleep_for(100ms);
    const bool first_gave_way = first.log().find(clash) != std::string::npos;
    const bool second_gave_way = second.log().find(clash) != std::string::npos;
    EXPECT_TRUE(first_gave_way || second_gave_way) << first.log() << second.log();
    // The log is written out every few seconds: give the other one the same time to say it too,
    // were it to.
    const logged_sender& kept = first_gave_way ? second : first;
    EXPECT_FALSE(kept.wait_logged("not announced", 6s)) << kept.log();
    // The one that kept the name is still announced.
    const avahi_machine& other = first_gave_way ? a : b;
    const auto seen_deadline = std::chrono::steady_clock::now() + 60s;
    while (!resolves(other, shared) && std::chrono::steady_clock::now() < seen_deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(resolves(other, shared)) << name << " is announced by neither";
}

}  // namespace
