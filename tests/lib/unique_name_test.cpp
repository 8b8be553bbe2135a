#include "lib/unique_name.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config_store.h"
#include "lib/system.h"
#include "send/log_file.h"
#include "support/config_env.h"
#include "support/fork_child.h"

using Processing::QEL::Plugins::Lib::strings::unique_name;
using qel::test::isolate_with_settings;
using qel::test::run_in_child;

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Whether another process could take the lock of that file now.
bool locked_by_someone(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    close(fd);
    return held;
}

// Runs fn in a new process and returns its exit status (fn's return value).
int in_other_process(const std::function<int()>& fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A process forked before any claim (so its registry is empty, as another
// program's would be) that runs fn when asked and reports its result.
class peer {
  public:
    explicit peer(std::function<int()> fn) {
        if (pipe(go_) != 0) return;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(go_[1]);  // so that a parent that never asks lets it end
            char c;
            _exit(read(go_[0], &c, 1) == 1 ? fn() : 101);
        }
    }
    ~peer() {
        if (pid_ > 0 && !reaped_) {
            close(go_[1]);
            waitpid(pid_, nullptr, 0);
        }
    }
    int run() {
        char c = 'g';
        if (pid_ <= 0 || write(go_[1], &c, 1) != 1) return 102;
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }

  private:
    int go_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool reaped_ = false;
};

uint64_t reference_fnv1a_64(const std::string& bytes, uint64_t hash) {
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

class UniqueNameTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    qel::test::temp_dir tmp_;
    const std::string& dir_ = tmp_.path();
};

constexpr uid_t nobody = 65534;
constexpr uid_t another_user = 65533;  // needs no entry in the password file

// Makes the calling process `uid`, with the group of the same number, for good.
bool become(uid_t uid) {
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

struct file_owner_and_mode {
    uid_t owner = static_cast<uid_t>(-1);
    mode_t mode = 0;
    bool operator==(const file_owner_and_mode&) const = default;
};

file_owner_and_mode owner_and_mode(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {};
    return {st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

// Claims of several users in one temporary directory that is open to all, as /tmp is.
class UniqueNameUsersTest : public UniqueNameTest {
  protected:
    void SetUp() override {
        UniqueNameTest::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "claims as other users need root to switch to them";
        ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
        if (in_other_process([&] { return become(nobody) && access(dir_.c_str(), W_OK | X_OK) == 0 ? 0 : 1; }) != 0)
            GTEST_SKIP() << "the temporary directory's parents are closed to other users";
    }
};

TEST(UniqueNameText, InvalidFileCharactersBecomeBlanks) {
    EXPECT_EQ(replace_invalid_file_chars("a\\b/c:d*e?f\"g<h>i|j"), "a b c d e f g h i j");
    EXPECT_EQ(replace_invalid_file_chars("plain name (1)"), "plain name (1)");
    EXPECT_EQ(replace_invalid_file_chars(""), "");
}

TEST_F(UniqueNameTest, NamedSenderHoldsItsLockFile) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir_);
        const std::string path = dir_ + "/ZUB_SEND_cam 1 a";
        peer other([] {
            unique_name theirs = claim_send_name(nullptr, "cam/1:a");
            return !theirs.is_claimed() && theirs.can_lock() ? 0 : 1;
        });
        {
            unique_name claim = claim_send_name(nullptr, "cam/1:a");
            QEL_CHILD_CHECK(claim.is_claimed());
            QEL_CHILD_CHECK(claim.name() == "cam 1 a");
            QEL_CHILD_CHECK(claim.key() == "ZUB_SEND_cam 1 a");
            QEL_CHILD_CHECK(in_other_process([&] { return locked_by_someone(path) ? 0 : 1; }) == 0);

            // Taken within this process, and by this process for others.
            unique_name again = claim_send_name(nullptr, "cam/1:a");
            QEL_CHILD_CHECK(!again.is_claimed() && again.can_lock());
            QEL_CHILD_CHECK(other.run() == 0);
            // A receiver of the same name is another key.
            QEL_CHILD_CHECK(claim_recv_name(nullptr, "cam/1:a", "").is_claimed());
        }
        // Released: the file went with the lock, and the name can be claimed again.
        QEL_CHILD_CHECK(!exists(path));
        unique_name again = claim_send_name(nullptr, "cam/1:a");
        QEL_CHILD_CHECK(again.is_claimed() && exists(path));
        again.release();
        QEL_CHILD_CHECK(!exists(path));
        return "";
    }));
}

TEST_F(UniqueNameTest, NameIsFreeAfterItsHolderExits) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir_);
        int ready[2], quit[2];
        QEL_CHILD_CHECK(pipe(ready) == 0 && pipe(quit) == 0);
        std::fflush(nullptr);
        pid_t holder = fork();
        if (holder == 0) {
            close(quit[1]);
            unique_name claim = claim_send_name(nullptr, "studio feed");
            char c = claim.is_claimed() ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(quit[0], &c, 1);  // holds the claim until told to exit
            _exit(0);
        }
        close(quit[0]);
        char c = 0;
        QEL_CHILD_CHECK(read(ready[0], &c, 1) == 1 && c == 'y');
        {
            unique_name mine = claim_send_name(nullptr, "studio feed");
            QEL_CHILD_CHECK(!mine.is_claimed() && mine.can_lock());
        }
        close(quit[1]);  // the holder reads end of file and exits without releasing
        int status = 0;
        QEL_CHILD_CHECK(waitpid(holder, &status, 0) == holder);
        // Its file stays, as a killed holder's does, and is taken over as it is.
        const std::string path = dir_ + "/ZUB_SEND_studio feed";
        QEL_CHILD_CHECK(exists(path));
        unique_name mine = claim_send_name(nullptr, "studio feed");
        QEL_CHILD_CHECK(mine.is_claimed());
        QEL_CHILD_CHECK(in_other_process([&] { return locked_by_someone(path) ? 0 : 1; }) == 0);
        mine.release();
        QEL_CHILD_CHECK(!exists(path));
        return "";
    }));
}

// The holder that ends while another process has its file open, not yet locked: that process
// gets the lock of a file no name leads to any more. It must try again on the file that stands
// there now, or a third process would hold the same name beside it.
namespace opened_before_removal {
int quit_holder = -1;  // closing it lets the holder end its claim cleanly
pid_t holder = -1;
void holder_ends_cleanly() {
    unique_name::between_open_and_lock = nullptr;
    close(quit_holder);
    waitpid(holder, nullptr, 0);
}
}  // namespace opened_before_removal

TEST_F(UniqueNameTest, AClaimOnAFileRemovedUnderItTriesAgain) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        namespace race = opened_before_removal;
        isolate_with_settings(dir_);
        const std::string path = dir_ + "/ZUB_SEND_race cam";
        int ready[2], quit[2];
        QEL_CHILD_CHECK(pipe(ready) == 0 && pipe(quit) == 0);
        std::fflush(nullptr);
        race::holder = fork();
        if (race::holder == 0) {
            close(quit[1]);
            char c = 'n';
            {
                unique_name claim = claim_send_name(nullptr, "race cam");
                if (claim.is_claimed()) c = 'y';
                (void)!write(ready[1], &c, 1);
                (void)!read(quit[0], &c, 1);
            }  // released: its file goes
            _exit(0);
        }
        close(quit[0]);
        race::quit_holder = quit[1];
        char c = 0;
        QEL_CHILD_CHECK(read(ready[0], &c, 1) == 1 && c == 'y');
        unique_name::between_open_and_lock = race::holder_ends_cleanly;
        unique_name mine = claim_send_name(nullptr, "race cam");
        QEL_CHILD_CHECK(unique_name::between_open_and_lock == nullptr);  // the holder ended in between
        QEL_CHILD_CHECK(mine.is_claimed());
        QEL_CHILD_CHECK(exists(path));
        QEL_CHILD_CHECK(in_other_process([&] { return locked_by_someone(path) ? 0 : 1; }) == 0);
        QEL_CHILD_CHECK(in_other_process([] {
                            unique_name theirs = claim_send_name(nullptr, "race cam");
                            return !theirs.is_claimed() && theirs.can_lock() ? 0 : 1;
                        }) == 0);
        return "";
    }));
}

TEST_F(UniqueNameTest, DefaultNamesAreNumbered) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir_);
        const std::string base = executable_name();
        peer other([&] {
            unique_name d = claim_send_name(nullptr, nullptr);
            return d.name() == base + " 4" ? 0 : 1;
        });
        unique_name a = claim_send_name(nullptr, nullptr);
        unique_name b = claim_send_name(nullptr, "");
        unique_name c = claim_send_name(nullptr, nullptr);
        QEL_CHILD_CHECK(a.name() == base);
        QEL_CHILD_CHECK(b.name() == base + " 2");
        QEL_CHILD_CHECK(c.name() == base + " 3");
        QEL_CHILD_CHECK(c.key() == "ZUB_SEND_" + base + " 3");
        // Another process sees them taken and goes on counting.
        QEL_CHILD_CHECK(other.run() == 0);
        // Receivers count on their own, after the suffix.
        QEL_CHILD_CHECK(claim_recv_name(nullptr, nullptr, " A").name() == base + " A");
        return "";
    }));
}

TEST_F(UniqueNameTest, SuffixFollowsTheCleanedName) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir_);
        unique_name claim = claim_recv_name(nullptr, "a|b", " A");
        QEL_CHILD_CHECK(claim.name() == "a b A");
        QEL_CHILD_CHECK(claim.key() == "ZUB_RECV_a b A");
        QEL_CHILD_CHECK(exists(dir_ + "/ZUB_RECV_a b A"));
        return "";
    }));
}

TEST_F(UniqueNameTest, ForeignMachineNameIsHashedIntoTheKey) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir_, {{"qel.machinename", "studio (b)"}});
        if (host_name_upper() == "STUDIO B") return "";  // the host already has that name
        unique_name send = claim_send_name(nullptr, "cam/1");
        unique_name recv = claim_recv_name(nullptr, "cam/1", " M");
        const uint64_t send_hash = reference_fnv1a_64("cam 1", reference_fnv1a_64("STUDIO B", 0xcbf29ce484222325ull));
        const uint64_t recv_hash = reference_fnv1a_64("cam 1 M", reference_fnv1a_64("STUDIO B", 0xcbf29ce484222325ull));
        char expected[64];
        std::snprintf(expected, sizeof expected, "ZUB_SENDx00000000%08X", unsigned(send_hash & 0xffffffff));
        QEL_CHILD_CHECK(send.key() == expected);
        QEL_CHILD_CHECK(send.name() == "cam 1");
        QEL_CHILD_CHECK(exists(dir_ + "/" + expected));
        std::snprintf(expected, sizeof expected, "ZUB_RECVx00000000%08X", unsigned(recv_hash & 0xffffffff));
        QEL_CHILD_CHECK(recv.key() == expected);
        return "";
    }));
}

TEST_F(UniqueNameTest, UnusableTemporaryDirectoryClaimsWithinTheProcess) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir_ + "/missing");
        const std::string base = executable_name();
        unique_name named = claim_send_name(nullptr, "cam");
        QEL_CHILD_CHECK(named.is_claimed() && named.name() == "cam");
        QEL_CHILD_CHECK(!claim_send_name(nullptr, "cam").is_claimed());

        unique_name unnamed = claim_send_name(nullptr, nullptr);
        const std::string& name = unnamed.name();
        QEL_CHILD_CHECK(unnamed.is_claimed());
        QEL_CHILD_CHECK(name.size() > base.size() + 1 && name.compare(0, base.size() + 1, base + " ") == 0);
        QEL_CHILD_CHECK(name.find_first_not_of("0123456789", base.size() + 1) == std::string::npos);
        QEL_CHILD_CHECK(!exists(dir_ + "/missing"));
        return "";
    }));
}

// Someone plants a FIFO, a link or a directory under the lock file's name:
// claiming must neither block nor touch the link's target, and the file
// counts as unusable.
TEST_F(UniqueNameTest, PlantedFilesAreNeitherOpenedNorFollowed) {
    for (const char* kind : {"fifo", "symlink", "dangling symlink", "directory"}) {
        SCOPED_TRACE(kind);
        EXPECT_TRUE(run_in_child([&]() -> std::string {
            isolate_with_settings(dir_);
            const std::string k = kind;
            const std::string key = "ZUB_SEND_planted " + std::to_string(getpid());
            const std::string path = dir_ + "/" + key;
            const std::string target = dir_ + "/target " + std::to_string(getpid());
            if (k == "fifo") QEL_CHILD_CHECK(mkfifo(path.c_str(), 0666) == 0);
            if (k == "symlink") std::ofstream(target) << "untouched\n";
            if (k == "symlink" || k == "dangling symlink") QEL_CHILD_CHECK(symlink(target.c_str(), path.c_str()) == 0);
            if (k == "directory") QEL_CHILD_CHECK(mkdir(path.c_str(), 0755) == 0);

            alarm(10);  // a blocking open would otherwise hang the test
            unique_name direct = unique_name::acquire_key(key);
            QEL_CHILD_CHECK(!direct.is_claimed() && !direct.can_lock());
            // Through the sender's path the name falls back to a claim within the process.
            unique_name sender = claim_send_name(nullptr, key.substr(9).c_str());
            alarm(0);
            QEL_CHILD_CHECK(sender.is_claimed() && sender.key() == key);
            if (k == "symlink") {
                std::ifstream in(target);
                std::stringstream text;
                text << in.rdbuf();
                QEL_CHILD_CHECK(text.str() == "untouched\n");
                QEL_CHILD_CHECK(!locked_by_someone(target));
            }
            if (k == "dangling symlink") QEL_CHILD_CHECK(!exists(target));
            return "";
        }));
    }
}

// A name held by one user is taken for every other user too, whatever umask
// the holder runs under, and is free for them once the holder is gone.
TEST_F(UniqueNameUsersTest, ANameHeldByOneUserIsTakenForAnother) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir_);
        const std::string path = dir_ + "/ZUB_SEND_shared cam";
        peer refused([] {
            if (!become(another_user)) return 2;
            unique_name theirs = claim_send_name(nullptr, "shared cam");
            return !theirs.is_claimed() && theirs.can_lock() ? 0 : 1;
        });
        peer after_holder([&] {
            if (!become(another_user)) return 2;
            umask(077);
            unique_name theirs = claim_send_name(nullptr, "shared cam");
            if (!theirs.is_claimed()) return 1;
            // Held machine-wide, not only within this process.
            return in_other_process([&] { return locked_by_someone(path) ? 0 : 1; });
        });
        int ready[2], quit[2];
        QEL_CHILD_CHECK(pipe(ready) == 0 && pipe(quit) == 0);
        std::fflush(nullptr);
        // Killed by a check that fails while it holds the claim: it keeps copies of the peers'
        // pipes, and they would wait for it as it waits for us.
        struct killed_unless_reaped {
            pid_t pid;
            ~killed_unless_reaped() {
                if (pid <= 0) return;
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        } holder{fork()};
        if (holder.pid == 0) {
            close(quit[1]);
            char c = 'n';
            if (become(nobody)) {
                umask(022);
                unique_name claim = claim_send_name(nullptr, "shared cam");
                if (claim.is_claimed()) c = 'y';
                (void)!write(ready[1], &c, 1);
                (void)!read(quit[0], &c, 1);  // holds the claim until told to exit
                _exit(0);
            }
            (void)!write(ready[1], &c, 1);
            _exit(1);
        }
        close(quit[0]);
        char c = 0;
        QEL_CHILD_CHECK(read(ready[0], &c, 1) == 1 && c == 'y');
        QEL_CHILD_CHECK((owner_and_mode(path) == file_owner_and_mode{nobody, 0666}));
        QEL_CHILD_CHECK(refused.run() == 0);
        close(quit[1]);
        QEL_CHILD_CHECK(waitpid(holder.pid, nullptr, 0) == holder.pid);
        holder.pid = -1;
        QEL_CHILD_CHECK(after_holder.run() == 0);
        return "";
    }));
}

// A lock file another user made under an older rule (0644) cannot be locked
// by anyone else: the claim goes on within the process, and says so in the
// log. The file is not ours to change; its owner's next claim shares it.
TEST_F(UniqueNameUsersTest, AnotherUsersPrivateLockFileGivesAClaimWithinTheProcessAndAWarning) {
    const std::string base = executable_name();
    ASSERT_FALSE(base.empty());
    struct case_t {
        const char* what;
        const char* name;  // null: the default name
        std::string file;
    };
    for (const case_t& c :
         {case_t{"named", "old cam", "ZUB_SEND_old cam"}, case_t{"default name", nullptr, "ZUB_SEND_" + base}}) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(run_in_child([&]() -> std::string {
            isolate_with_settings(dir_);
            const std::string path = dir_ + "/" + c.file;
            QEL_CHILD_CHECK(in_other_process([&] {
                                if (!become(nobody)) return 1;
                                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                                return fd >= 0 && fchmod(fd, 0644) == 0 && close(fd) == 0 ? 0 : 1;
                            }) == 0);
            QEL_CHILD_CHECK(in_other_process([&] {
                                if (!become(another_user)) return 1;
                                qel::test::log_to_directory(dir_);
                                unique_name claim = claim_send_name(nullptr, c.name);
                                const std::string log = qel::test::log_file_through(get_logger("qel"), dir_);
                                if (!claim.is_claimed()) return 2;
                                // A default name moves on to a number drawn at random.
                                if (c.name ? claim.name() != c.name : claim.name().rfind(base + " ", 0) != 0) return 3;
                                const bool warned = log.find("[warning]") != std::string::npos &&
                                                    log.find("unique within this process only") != std::string::npos &&
                                                    log.find("\"" + path + "\"") != std::string::npos &&
                                                    log.find("Permission denied") != std::string::npos;
                                return warned ? 0 : 4;
                            }) == 0);
            QEL_CHILD_CHECK((owner_and_mode(path) == file_owner_and_mode{nobody, 0644}));
            QEL_CHILD_CHECK(in_other_process([&] {
                                if (!become(nobody)) return 1;
                                unique_name claim = claim_send_name(nullptr, c.name);
                                if (!claim.is_claimed() || claim.key() != c.file) return 2;
                                return owner_and_mode(path) == file_owner_and_mode{nobody, 0666} ? 0 : 3;
                            }) == 0);
            // Its owner's claim ended cleanly and took the file with it.
            QEL_CHILD_CHECK(!exists(path));
            return "";
        }));
    }
}

TEST_F(UniqueNameTest, EmptyKeyIsNeverClaimed) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir_);
        QEL_CHILD_CHECK(!unique_name::acquire_key("").is_claimed());
        QEL_CHILD_CHECK(!unique_name::acquire("", "name", true).is_claimed());
        QEL_CHILD_CHECK(unique_name::acquire_key("port 5961").is_claimed());
        return "";
    }));
}

TEST_F(UniqueNameTest, MovingMovesTheClaim) {
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir_);
        unique_name a = unique_name::acquire_system_wide("ZUB_SEND_moved", "moved");
        unique_name b(std::move(a));
        QEL_CHILD_CHECK(!a.is_claimed() && a.name().empty());
        QEL_CHILD_CHECK(b.is_claimed() && b.name() == "moved");

        unique_name c = unique_name::acquire_system_wide("ZUB_SEND_other", "other");
        c = std::move(b);  // drops "other", takes "moved"
        QEL_CHILD_CHECK(c.name() == "moved" && !b.is_claimed());
        QEL_CHILD_CHECK(unique_name::acquire_system_wide("ZUB_SEND_other", "other").is_claimed());
        QEL_CHILD_CHECK(!unique_name::acquire_system_wide("ZUB_SEND_moved", "moved").is_claimed());
        unique_name& self = c;
        c = std::move(self);
        QEL_CHILD_CHECK(c.is_claimed());
        c.release();
        QEL_CHILD_CHECK(!c.is_claimed() && c.can_lock());
        QEL_CHILD_CHECK(unique_name::acquire_system_wide("ZUB_SEND_moved", "moved").is_claimed());
        return "";
    }));
}

TEST(UniqueNameConcurrency, OneWinnerPerKey) {
    qel::test::temp_dir tmp;
    const std::string& dir = tmp.path();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(run_in_child([&]() -> std::string {
        isolate_with_settings(dir);
        for (int round = 0; round < 20; ++round) {
            std::atomic<int> winners{0};
            std::vector<unique_name> held(8);
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t) {
                threads.emplace_back([&, t] {
                    held[t] = claim_send_name(nullptr, ("race " + std::to_string(round)).c_str());
                    if (held[t].is_claimed()) winners.fetch_add(1);
                });
            }
            for (auto& th : threads) th.join();
            QEL_CHILD_CHECK(winners.load() == 1);
        }
        return "";
    }));
}

}  // namespace
