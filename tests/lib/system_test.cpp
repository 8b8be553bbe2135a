/*
 * Checks what the system helpers report about the temporary directory, the program's own name, the
 * host and machine names and a user's home directory. Cases that change the environment or the
 * host name run in a child process, so later tests in the runner don't see the change. The program
 * name is tested from outside, by running copies of a small probe under different names and
 * reading what they print.
 */
#include "lib/system.h"

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/config_store.h"
#include "support/config_env.h"
#include "support/fork_child.h"

using qel::test::run_in_child;

TEST(SystemHelpers, TempDirectoryAlwaysEndsWithSlash) {
    struct row {
        const char* tmpdir;  // null: unset
        const char* expected;
    };
    const row rows[] = {
        {nullptr, "/tmp/"}, {"", "/tmp/"}, {"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}, {"/", "/"},
    };
    for (const row& r : rows) {
        EXPECT_TRUE(run_in_child([&]() -> std::string {
            if (r.tmpdir == nullptr) {
                unsetenv("TMPDIR");
            } else {
                // The last argument replaces a TMPDIR that the runner passed on; with 0 an
                // inherited value would stay and the row would test nothing.
                setenv("TMPDIR", r.tmpdir, 1);
            }
            std::string got = temp_directory();
            if (got != r.expected) return "TMPDIR=" + std::string(r.tmpdir ? r.tmpdir : "(unset)") + " gave " + got;
            return {};
        }));
    }
}

// Only the part from the last dot on is dropped: my.tool.v2 keeps my.tool, while the one dot of
// .hidden comes first and leaves an empty name.
TEST(SystemHelpers, ExecutableNameDropsDirectoryAndLastExtension) {
    qel::test::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    struct row {
        const char* file_name;
        const char* expected;
    };
    // Copies, not links: the kernel resolves /proc/self/exe through links.
    const row rows[] = {{"player.bin", "player"}, {"my.tool.v2", "my.tool"}, {".hidden", ""}, {"plain", "plain"}};
    for (const row& r : rows) {
        std::string copy = dir.path() + "/" + r.file_name;
        std::filesystem::copy_file(QEL_EXE_NAME_PROBE, copy);
        // popen hands the text to a shell, so the quotes keep a path with blanks in one piece.
        std::FILE* out = popen(("'" + copy + "'").c_str(), "r");
        ASSERT_NE(out, nullptr);
        char line[256] = {};
        const bool got_line = std::fgets(line, sizeof line, out) != nullptr;
        // Closing comes before the fatal check on the line, so the stream and its process are
        // cleaned up even when nothing was printed.
        EXPECT_EQ(pclose(out), 0) << r.file_name;
        ASSERT_TRUE(got_line) << r.file_name;
        EXPECT_EQ(std::string(line), std::string(r.expected) + "\n") << r.file_name;
    }
}

TEST(SystemHelpers, HostNameUpperAndMachineNameInOwnUtsNamespace) {
    EXPECT_TRUE(run_in_child([]() -> std::string {
        // The child gets a host name of its own, so sethostname below doesn't rename the real
        // machine.
        if (unshare(CLONE_NEWUTS) != 0) return {};  // not permitted here: nothing to check
        const char name[] = "studio-3(b)";
        QEL_CHILD_CHECK(sethostname(name, sizeof name - 1) == 0);
        // The host name is only upper-cased and keeps its parentheses; the machine name derived
        // from it below loses them.
        QEL_CHILD_CHECK(host_name_upper() == "STUDIO-3(B)");
        qel::test::temp_dir dir;
        qel::test::isolate_configuration(dir.path());
        QEL_CHILD_CHECK(config_store::get_machine_name(nullptr) == "STUDIO-3B");
        // A configured name wins, upper-cased byte by byte; bytes above 0x7f stay as they are.
        auto store = config_store::from_json_text(R"({"qel.machinename": "  studio (a)\u00e9 "})");
        // The outer blanks and the parentheses go, the inner blank stays, and é passes through as
        // its two UTF-8 bytes.
        QEL_CHILD_CHECK(config_store::get_machine_name(store.get()) == "STUDIO A\xc3\xa9");
        return {};
    }));
}

TEST(SystemHelpers, UserHomeDirectory) {
    auto root = user_home_directory(0);
    ASSERT_TRUE(root.has_value());
    EXPECT_FALSE(root->empty());
    // An id with no entry in the user database.
    EXPECT_FALSE(user_home_directory(static_cast<uid_t>(2147483000)).has_value());
}
