// The send example on a name whose lock file it cannot have, run as a user runs it: it says
// what the library found there (who holds the name; what the file is and who may remove it)
// with what to do, and never blames a sender that is not there.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/e2e_checks.h"
#include "e2e/example_process.h"
#include "support/config_env.h"
#include "support/plain_netns.h"

namespace {

using namespace std::chrono_literals;
using qel::test::example_process;
using qel::test::plain_machine;

constexpr uid_t nobody = 65534;
constexpr uid_t daemon_user = 1;

// A shared temporary directory of the test's own (TMPDIR of every process it starts), writable
// by all as /tmp is.
struct shared_tmp {
    qel::test::temp_dir dir;
    shared_tmp() { ::chmod(dir.path().c_str(), 01777); }
    std::string lock_file(const std::string& name) const { return dir.path() + "/ZUB_SEND_" + name; }
    std::string variable() const { return "TMPDIR=" + dir.path(); }
};

// A process of user nobody that holds the lock of a 0644 file of its own, as any local user can,
// until the object ends.
class lock_holder {
  public:
    explicit lock_holder(const std::string& path) {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(quit_) != 0) return;
        std::fflush(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(quit_[1]);
            char c = 'n';
            if (::setgid(nobody) == 0 && ::setuid(nobody) == 0) {
                const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
                if (fd >= 0 && ::lockf(fd, F_TLOCK, 0) == 0) c = 'y';
            }
            (void)!::write(ready[1], &c, 1);
            (void)!::read(quit_[0], &c, 1);  // holds the lock until told, or until the test is gone
            _exit(0);
        }
        ::close(ready[1]);
        ::close(quit_[0]);
        char c = 0;
        locked_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
        ::close(ready[0]);
    }
    ~lock_holder() {
        ::close(quit_[1]);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;

    bool locked() const { return locked_; }
    pid_t pid() const { return pid_; }

  private:
    int quit_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool locked_ = false;
};

// Another user's process holds the name's lock file locked, and no sender publishes the name:
// qel-send ends with status 1 naming that process and its user, not another sender. A sender
// of that name is named as the holder the same way.
TEST(SendNameLockNetns, ANameHeldByAnotherProcessIsSaidWithItsHolder) {
    QEL_SKIP_WITHOUT_NETNS();
    plain_machine machine{"sendheld"};
    ASSERT_EQ(machine.failure(), "");
    shared_tmp tmp;
    ASSERT_FALSE(tmp.dir.path().empty());

    {
        const std::string name = qel::test::unique_source_name();
        lock_holder holder(tmp.lock_file(name));
        ASSERT_TRUE(holder.locked());
        example_process sender(QEL_SEND_EXAMPLE, {"-s", "30", name}, {tmp.variable()}, machine);
        EXPECT_FALSE(sender.finish(0, 60s));
        const std::string& out = sender.output();
        EXPECT_TRUE(WIFEXITED(sender.status()) && WEXITSTATUS(sender.status()) == 1) << out;
        EXPECT_NE(out.find("qel-send: cannot publish \"" + name + "\": process " + std::to_string(holder.pid()) + " ("),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("user nobody) holds it; choose another name, or end that process (see "), std::string::npos)
            << out;
        EXPECT_EQ(out.find("another sender on this machine publishes"), std::string::npos) << out;
        EXPECT_EQ(out.find("source\t"), std::string::npos) << out;
    }
    {
        const std::string name = qel::test::unique_source_name();
        example_process first(QEL_SEND_EXAMPLE, {name}, {tmp.variable()}, machine);
        ASSERT_TRUE(first.wait_for("listening\t", 30s)) << first.output();
        example_process second(QEL_SEND_EXAMPLE, {"-s", "30", name}, {tmp.variable()}, machine);
        EXPECT_FALSE(second.finish(0, 60s));
        EXPECT_NE(second.output().find(": process " + std::to_string(first.pid()) + " (qel-send, user root) holds it"),
                  std::string::npos)
            << second.output();
        EXPECT_TRUE(first.finish(SIGTERM, 30s)) << first.output();
    }
}

struct unusable_case {
    const char* name;
    const char* kind;  // what the line says the file is
    bool as_nobody;    // qel-send runs as nobody (root may write any user's file)
};

void PrintTo(const unusable_case& c, std::ostream* out) { *out << c.name; }

class SendUnusableLockFileNetns : public ::testing::TestWithParam<unusable_case> {};

// A lock file that cannot be used: qel-send publishes the name all the same (it is unique within
// its process only) and says so on standard error with what the file is and who may remove it,
// while it runs.
TEST_P(SendUnusableLockFileNetns, TheNameUniqueWithinTheProcessIsSaidWithTheRemedy) {
    QEL_SKIP_WITHOUT_NETNS();
    const unusable_case& c = GetParam();
    plain_machine machine{"sendlockf"};
    ASSERT_EQ(machine.failure(), "");
    shared_tmp tmp;
    const std::string name = qel::test::unique_source_name();
    const std::string path = tmp.lock_file(name);
    const std::string what = c.name;
    int made = 0;
    if (what == "SymbolicLink") made = ::symlink("/etc/hostname", path.c_str());
    if (what == "Fifo") made = ::mkfifo(path.c_str(), 0666);
    if (what == "Directory") made = ::mkdir(path.c_str(), 0755);
    ASSERT_EQ(made, 0) << path;
    if (what == "AnotherUsersPrivateFile") {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fchown(fd, daemon_user, daemon_user), 0);
        ASSERT_EQ(::fchmod(fd, 0644), 0);
        ::close(fd);
    }
    std::vector<std::string> arguments{QEL_SEND_EXAMPLE, name};
    std::string program = QEL_SEND_EXAMPLE;
    if (c.as_nobody) {
        program = "/usr/bin/setpriv";
        arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    } else {
        arguments.erase(arguments.begin());
    }
    if (c.as_nobody && ::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << "setpriv is missing";

    example_process sender(program, arguments, {tmp.variable()}, machine);
    ASSERT_TRUE(sender.wait_for("listening\t", 30s)) << sender.output();
    const std::string expected = "qel-send: lock file \"" + path + "\" is " + c.kind;
    ASSERT_TRUE(sender.wait_for(expected, 30s)) << sender.output();
    ASSERT_TRUE(sender.wait_for("\n", 5s, sender.output().find(expected)));
    const std::string line = qel::test::first_line(sender.output(), expected);
    EXPECT_NE(line.find("; its owner or root may delete it (see "), std::string::npos) << line;
    EXPECT_TRUE(sender.finish(SIGTERM, 30s)) << sender.output();
    EXPECT_NE(sender.output().find("sent\t"), std::string::npos) << sender.output();
}

INSTANTIATE_TEST_SUITE_P(
    Files, SendUnusableLockFileNetns,
    ::testing::Values(unusable_case{"SymbolicLink", "a symbolic link of user root", false},
                      unusable_case{"Fifo", "a FIFO of user root", false},
                      unusable_case{"Directory", "a directory of user root", false},
                      unusable_case{"AnotherUsersPrivateFile", "another user's file", true}),
    [](const ::testing::TestParamInfo<unusable_case>& info) { return std::string(info.param.name); });

}  // namespace
