// The exported finder family: null handles, the name filter and the publication.
#include "discovery/find_exports.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "QELlib.h"
#include "lib/base64.h"
#include "support/config_env.h"
#include "support/fork_child.h"

namespace {

using qel::test::run_in_child;

// The count starts at 7 before each refused call, so a call that returns null but leaves the count
// alone fails the test too: a refusal must also write 0.
TEST(FindExports, NullHandlesAreRefused) {
    std::uint32_t count = 7;
    EXPECT_EQ(QELlib_find_get_current_sources(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
    count = 7;
    EXPECT_EQ(QELlib_find_get_current_sources_v2(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
    // A null handle must be refused before any waiting starts: with 0xFFFFFFFF, a call that waited
    // first would hang the test instead of failing it.
    for (std::uint32_t timeout : {0u, 1u, 0xFFFFFFFFu}) {
        count = 7;
        EXPECT_EQ(QELlib_find_get_sources(nullptr, &count, timeout), nullptr);
        EXPECT_EQ(count, 0u);
        EXPECT_FALSE(QELlib_find_wait_for_sources(nullptr, timeout));
    }
    // The count pointer may be null as well, so the refusal must not write through it unchecked.
    EXPECT_EQ(QELlib_find_get_current_sources(nullptr, nullptr), nullptr);
    QELlib_find_destroy(nullptr);
}

// Builds one entry for qel.networks.apps. The path goes in as base64, and /bin/sh serves because
// it names a file that exists.
std::string app(const std::string& name) {
    const std::string path = "/bin/sh";
    return R"({"name": ")" + name + R"(", "path": ")" +
           base64_encode(reinterpret_cast<const std::uint8_t*>(path.data()), path.size()) + R"("})";
}

// Apps give sources without a network: their names exercise the filter.
std::vector<std::string> listed_with_filter(const char* expression) {
    // The expression is pasted into the JSON unescaped, so a backslash must arrive already
    // doubled: the JSON text .*\\(c.* reaches the filter as .*\(c.*, a literal parenthesis.
    const std::string json = std::string(R"({"qel.machinename": "studio", "qel.sourcefilter.regex": ")") + expression +
                             R"(", "qel.networks.apps": [)" + app("Cam") + "," + app("cam 2") + "," +
                             app(std::string(1100, 'x')) + "]}";
    find_create_settings_v2 settings{false, nullptr, nullptr};
    QELlib_find_instance_t handle = QELlib_find_create_v3(&settings, json.c_str());
    std::vector<std::string> names;
    std::uint32_t count = 0;
    const source_v2* list = QELlib_find_get_current_sources_v2(handle, &count);
    for (std::uint32_t i = 0; i < count; ++i) {
        names.push_back(list[i].name);
        // A trailing "!" spoils the name, so a wrong address or missing metadata shows up as a
        // mismatch in the caller's comparison.
        if (list[i].metadata == nullptr || std::string(list[i].address).rfind("qel-app:", 0) != 0) names.back() += "!";
    }
    // The entry just past the last source must be all null, even when count is 0, so the list
    // itself may not be null here.
    if (list[count].name != nullptr || list[count].address != nullptr || list[count].metadata != nullptr)
        names.emplace_back("unterminated");
    QELlib_find_destroy(handle);
    return names;
}

TEST(FindExports, NameFilterMatchesWholeNamesCaseSensitively) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir dir;
        qel::test::isolate_with_settings(dir.path());
        // At 1109 characters this name is expected when no usable filter is set, but not under
        // STUDIO.*, although that pattern would cover its text.
        const std::string long_name = "STUDIO (" + std::string(1100, 'x') + ")";
        const struct {
            const char* expression;
            std::vector<std::string> expected;
        } cases[] = {
            {"", {"STUDIO (cam 2)", "STUDIO (Cam)", long_name}},
            {"STUDIO.*", {"STUDIO (cam 2)", "STUDIO (Cam)"}},
            {"Cam.*", {}},
            {"studio.*", {}},
            {".*\\\\(c.*", {"STUDIO (cam 2)"}},
            // Does not compile: every source.
            {"(unclosed", {"STUDIO (cam 2)", "STUDIO (Cam)", long_name}},
        };
        // Expected lists are in list order, which ignores case: "cam 2" precedes "Cam" because a
        // blank sorts before the closing parenthesis. Cam.* finds nothing since the whole "STUDIO
        // (Cam)" has to match.
        for (const auto& c : cases) {
            auto names = listed_with_filter(c.expression);
            if (names != c.expected) {
                std::string got;
                for (const auto& n : names) got += n.substr(0, 20) + "; ";
                return std::string("filter ") + c.expression + ": " + got;
            }
        }
        return {};
    }));
}

TEST(FindExports, WaitsAndEmptyLists) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir dir;
        qel::test::isolate_with_settings(dir.path(), {{"qel.groups.recv", "nobody-here"}});
        QELlib_find_instance_t handle = QELlib_find_create(nullptr);
        QEL_CHILD_CHECK(handle != nullptr);
        std::uint32_t count = 5;
        // With a time-out of 0 an unchanged finder still gives a list, empty but terminated; with
        // 1, below, null reports that the wait ran out.
        const source* list = QELlib_find_get_sources(handle, &count, 0);
        QEL_CHILD_CHECK(list != nullptr && count == 0 && list[0].name == nullptr && list[0].address == nullptr);
        count = 5;
        QEL_CHILD_CHECK(QELlib_find_get_sources(handle, &count, 1) == nullptr && count == 0);
        QELlib_find_destroy(handle);

        // One change is seen by the first wait only.
        handle = QELlib_find_create_v2(nullptr);
        // Raised before anyone waits, the change must be kept, or the longest wait on the next
        // line would not return.
        handle->finder.changed();
        QEL_CHILD_CHECK(QELlib_find_wait_for_sources(handle, 0xFFFFFFFFu));
        QEL_CHILD_CHECK(!QELlib_find_wait_for_sources(handle, 1));
        handle->finder.changed();
        count = 0;
        // Only the non-null result counts: the pending change ends the wait, even though there may
        // be no source to list.
        QEL_CHILD_CHECK(QELlib_find_get_sources(handle, &count, 1000) != nullptr);
        QELlib_find_destroy(handle);
        return {};
    }));
}

TEST(FindExportsConcurrency, CreateListDestroyOnSeveralThreads) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        qel::test::temp_dir dir;
        qel::test::isolate_with_settings(dir.path());
        const std::string json = R"({"qel.machinename": "m", "qel.networks.apps": [)" + app("A") + "]}";
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 4; ++t) {
            // The threads share json and failures by reference, so both must outlive the joins
            // below; each handle stays within its own thread.
            threads.emplace_back([&] {
                for (int i = 0; i < 5; ++i) {
                    QELlib_find_instance_t handle = QELlib_find_create_v3(nullptr, json.c_str());
                    std::uint32_t count = 0;
                    // The app must be listed straight after creation, without waiting for a
                    // change.
                    if (QELlib_find_get_current_sources(handle, &count) == nullptr || count != 1) ++failures;
                    (void)QELlib_find_wait_for_sources(handle, 0);
                    QELlib_find_destroy(handle);
                }
            });
        }
        for (auto& t : threads) t.join();
        QEL_CHILD_CHECK(failures == 0);
        return {};
    }));
}

}  // namespace
