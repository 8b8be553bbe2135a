// Stateless resets as a stranger meets them: where the key lives, what one listener's answer
// tells about another's connections, how many answers a flood of triggers gets, and whether two
// listeners can be made to answer each other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/quic/engine/engine_fixture.h"
#include "network/quic/engine/internal.h"
#include "support/config_env.h"
#include "support/fork_child.h"
#include "send/log_file.h"

namespace {

using namespace qel::test::quic;
using qel::test::temp_dir;

const std::string boot_a = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const std::string boot_b = "11111111-2222-3333-4444-555555555555";

std::array<uint8_t, 16> file_bytes(const std::string& path) {
    std::array<uint8_t, 16> out{};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(out.data()), out.size());
    return in.gcount() == 16 ? out : std::array<uint8_t, 16>{};
}

// The key is made once per user and boot: the first process writes it where only the user can
// read it, every later one reads the same, and a new boot gets a new one.
TEST(QuicResetKey, MadeOncePerBootInAFileOnlyTheUserCanRead) {
    temp_dir runtime;
    ASSERT_FALSE(runtime.path().empty());
    ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
    std::array<uint8_t, 16> first{}, again{}, next_boot{};
    ASSERT_TRUE(eng::reset_key_from_directory(runtime.path(), boot_a, first.data()));
    ASSERT_TRUE(eng::reset_key_from_directory(runtime.path(), boot_a, again.data()));
    EXPECT_EQ(first, again);
    const std::string path = runtime.path() + "/qel-quic-reset-" + boot_a;
    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file_bytes(path), first);
    EXPECT_NE(first, (std::array<uint8_t, 16>{}));

    ASSERT_TRUE(eng::reset_key_from_directory(runtime.path(), boot_b, next_boot.data()));
    EXPECT_NE(next_boot, first);
    // Nothing but the two keys is left behind.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(runtime.path())) ++files;
    EXPECT_EQ(files, 2u);
}

// Where a process takes its key from: the runtime directory when there is one (so that a process
// started later on the same boot has the same key), else the boot's identity.
TEST(QuicResetKey, AProcessTakesTheKeyFromItsRuntimeDirectory) {
    EXPECT_TRUE(qel::test::run_in_child([]() -> std::string {
        temp_dir runtime;
        if (runtime.path().empty() || chmod(runtime.path().c_str(), 0700) != 0) return "no runtime directory";
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        std::array<uint8_t, 16> first{}, later{};
        eng::load_reset_key(first.data());
        eng::load_reset_key(later.data());
        if (first != later) return "two loads in the runtime directory differ";
        std::string boot;
        std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
        if (boot.size() < 32) return {};  // no boot identity here: nothing was kept
        if (file_bytes(runtime.path() + "/qel-quic-reset-" + boot) != first) return "the key is not the one kept";
        unsetenv("XDG_RUNTIME_DIR");
        std::array<uint8_t, 16> derived{}, derived_again{};
        eng::load_reset_key(derived.data());
        eng::load_reset_key(derived_again.data());
        if (derived != derived_again) return "the key derived from the boot is not stable";
        if (derived == first) return "the kept key is the derived one";
        return {};
    }));
}

// Processes starting together all end up with one key: none reads a key another is still
// writing, and none keeps a key of its own.
TEST(QuicResetKey, ProcessesStartingTogetherShareOneKey) {
    for (int round = 0; round < 20; ++round) {
        temp_dir runtime;
        ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
        constexpr int racers = 8;
        std::array<std::array<uint8_t, 16>, racers> keys{};
        std::array<bool, racers> ok{};
        std::vector<std::thread> threads;
        for (int i = 0; i < racers; ++i)
            threads.emplace_back(
                [&, i] { ok[i] = eng::reset_key_from_directory(runtime.path(), boot_a, keys[i].data()); });
        for (auto& t : threads) t.join();
        for (int i = 0; i < racers; ++i) {
            ASSERT_TRUE(ok[i]) << i;
            ASSERT_EQ(keys[i], keys[0]) << "round " << round << ", racer " << i;
        }
    }
}

// Anything that is not the user's own and private is refused and left as it is; the caller then
// falls back to the key derived from the boot.
TEST(QuicResetKey, RefusesWhatOthersCouldReadOrPlace) {
    std::array<uint8_t, 16> key{};
    temp_dir shared;
    ASSERT_EQ(chmod(shared.path().c_str(), 0755), 0);
    EXPECT_FALSE(eng::reset_key_from_directory(shared.path(), boot_a, key.data())) << "a directory others can read";
    EXPECT_FALSE(std::filesystem::exists(shared.path() + "/qel-quic-reset-" + boot_a));

    temp_dir runtime;
    ASSERT_EQ(chmod(runtime.path().c_str(), 0700), 0);
    EXPECT_FALSE(eng::reset_key_from_directory("", boot_a, key.data()));
    EXPECT_FALSE(eng::reset_key_from_directory("relative/dir", boot_a, key.data()));
    EXPECT_FALSE(eng::reset_key_from_directory(runtime.path() + "/missing", boot_a, key.data()));
    EXPECT_FALSE(eng::reset_key_from_directory(runtime.path(), "", key.data())) << "no boot identity";
    EXPECT_FALSE(eng::reset_key_from_directory(runtime.path(), "../../0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", key.data()));

    // A readable file, one of the wrong size and a link are not taken as the key.
    const std::string readable = runtime.write("qel-quic-reset-" + boot_a, std::string(16, 'k'));
    ASSERT_EQ(chmod(readable.c_str(), 0644), 0);
    EXPECT_FALSE(eng::reset_key_from_directory(runtime.path(), boot_a, key.data()));
    const std::string short_file = runtime.write("qel-quic-reset-" + boot_b, std::string(8, 'k'));
    ASSERT_EQ(chmod(short_file.c_str(), 0600), 0);
    EXPECT_FALSE(eng::reset_key_from_directory(runtime.path(), boot_b, key.data()));
    const std::string boot_c = "22222222-3333-4444-5555-666666666666";
    const std::string target = runtime.write("target", std::string(16, 't'));
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), (runtime.path() + "/qel-quic-reset-" + boot_c).c_str()), 0);
    EXPECT_FALSE(eng::reset_key_from_directory(runtime.path(), boot_c, key.data()));
}

// A process that cannot have the kept key says so at warning, with the reason: the key it falls
// back to lets any local user end its connections. One that has it says nothing.
TEST(QuicResetKey, FallingBackIsLoggedWithTheReason) {
    std::string boot;
    std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
    if (boot.size() < 32) GTEST_SKIP() << "no boot identity here";
    const bool root = geteuid() == 0;
    struct fallback_case {
        const char* name;
        bool needs_root;  // to give a file to another user
        std::function<std::string(const std::string& runtime)> arrange;  // what XDG_RUNTIME_DIR is set to
        std::string reason;                                             // empty: no warning
    };
    const std::string key_name = "/qel-quic-reset-" + boot;
    const auto private_file = [&](const std::string& runtime, mode_t mode) {
        const std::string path = runtime + key_name;
        std::ofstream(path) << std::string(16, 'k');
        chmod(path.c_str(), mode);
        return path;
    };
    const fallback_case cases[] = {
        {"the kept key", false, [](const std::string& runtime) { return runtime; }, ""},
        {"no runtime directory", false, [](const std::string&) { return std::string(); },
         "XDG_RUNTIME_DIR is not set"},
        {"a directory others can read", false,
         [](const std::string& runtime) {
             chmod(runtime.c_str(), 0755);
             return runtime;
         },
         "has mode 0755"},
        {"another user's directory", true,
         [](const std::string& runtime) {
             if (chown(runtime.c_str(), 65534, 65534) != 0) return std::string("/chown-failed");
             return runtime;
         },
         "belongs to user 65534"},
        {"a key file others can read", false,
         [&](const std::string& runtime) {
             private_file(runtime, 0644);
             return runtime;
         },
         "has mode 0644"},
        {"a key file that is a link", false,
         [&](const std::string& runtime) {
             const std::string target = runtime + "/elsewhere";
             std::ofstream(target) << std::string(16, 'k');
             chmod(target.c_str(), 0600);
             if (symlink(target.c_str(), (runtime + key_name).c_str()) != 0) return std::string("/symlink-failed");
             return runtime;
         },
         "is a symbolic link"},
        {"another user's key file", true,
         [&](const std::string& runtime) {
             if (chown(private_file(runtime, 0600).c_str(), 65534, 65534) != 0) return std::string("/chown-failed");
             return runtime;
         },
         "belongs to user 65534"},
    };
    for (const fallback_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        EXPECT_TRUE(qel::test::run_in_child([&]() -> std::string {
            temp_dir logs, runtime;
            if (logs.path().empty() || runtime.path().empty() || chmod(runtime.path().c_str(), 0700) != 0)
                return "no directories";
            qel::test::log_to_directory(logs.path());
            const auto log = get_logger("qel");
            const std::string directory = c.arrange(runtime.path());
            if (directory.empty())
                unsetenv("XDG_RUNTIME_DIR");
            else
                setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
            std::array<uint8_t, 16> key{};
            eng::load_reset_key(key.data());
            const std::string text = qel::test::log_file_through(log, logs.path());
            if (text.empty()) return "the log was never written";
            const std::string warning = "[warning] QUIC stateless resets: no private key kept for this boot (";
            const size_t at = text.find(warning);
            if (c.reason.empty()) return at == std::string::npos ? "" : "a warning with the kept key:\n" + text;
            if (at == std::string::npos) return "no warning in\n" + text;
            const std::string line = text.substr(at, text.find('\n', at) - at);
            if (line.find(c.reason) == std::string::npos) return "the reason is not \"" + c.reason + "\" in\n" + line;
            return "";
        }));
    }
}

// The budget: a burst, then one reset per refill interval; a long quiet time refills no more than
// the burst, and a clock that steps back mints nothing.
TEST(QuicResetBudget, BurstThenSteadyRate) {
    eng::reset_budget budget;
    const uint64_t start = 1'000'000'000;
    uint32_t sent = 0;
    for (int i = 0; i < 1000; ++i) sent += budget.take(start);
    EXPECT_EQ(sent, eng::reset_burst);
    const uint64_t interval = 1'000'000'000 / eng::reset_rate_per_second;
    EXPECT_FALSE(budget.take(start + interval - 1));
    EXPECT_TRUE(budget.take(start + interval));
    EXPECT_FALSE(budget.take(start + interval));
    // A second of triggers at ten times the rate gets the rate.
    sent = 0;
    for (uint64_t t = start + interval; t < start + interval + 1'000'000'000; t += interval / 10)
        sent += budget.take(t);
    EXPECT_GE(sent, eng::reset_rate_per_second - 1);
    EXPECT_LE(sent, eng::reset_rate_per_second + 1);
    // An hour of quiet.
    const uint64_t later = start + 3600ull * 1'000'000'000;
    sent = 0;
    for (int i = 0; i < 1000; ++i) sent += budget.take(later);
    EXPECT_EQ(sent, eng::reset_burst);
    sent = 0;
    for (int i = 0; i < 1000; ++i) sent += budget.take(later - 1'000'000'000);
    EXPECT_LE(sent, 1u);
}

// A short-header packet for a connection ID nobody issued.
std::vector<uint8_t> trigger(size_t length, std::mt19937& rng) {
    std::vector<uint8_t> packet(length);
    for (auto& b : packet) b = static_cast<uint8_t>(rng());
    packet[0] = static_cast<uint8_t>((packet[0] & 0x3F) | 0x40);
    return packet;
}

// Everything the listener answered before the answer to the probe, or nullopt when that answer
// never came.
std::optional<std::vector<std::vector<uint8_t>>> answers_until_probe(const raw_socket& peer, uint16_t port) {
    peer.send_to(port, version_probe());
    std::vector<std::vector<uint8_t>> answers;
    for (;;) {
        std::vector<uint8_t> d = peer.receive(20000);
        if (d.empty()) return std::nullopt;
        if (is_version_negotiation(d)) return answers;
        answers.push_back(std::move(d));
    }
}

// A flood of triggers gets no more resets than the listener's budget allows over the time the
// flood took, and the resets it does get are all shorter than anything a listener answers.
TEST(QuicResetBudget, AFloodOfTriggersGetsTheBudgetNotOneAnswerEach) {
    engine_pair pair;
    const uint16_t port = pair.listen();
    raw_socket peer;
    std::mt19937 rng(5);
    constexpr int triggers = 4000;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < triggers; ++i) {
        peer.send_to(port, trigger(1200, rng));
        // Let the listener keep up, so that the kernel drops none of the triggers for it.
        if (i % 256 == 255) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto answers = answers_until_probe(peer, port);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(answers.has_value());
    const double allowed = eng::reset_burst + eng::reset_rate_per_second * elapsed + 1;
    EXPECT_GE(answers->size(), 1u);
    EXPECT_LE(static_cast<double>(answers->size()), allowed) << "in " << elapsed << " s";
    size_t longest = 0;
    for (const auto& reset : *answers) longest = std::max(longest, reset.size());
    EXPECT_LT(longest, eng::shortest_answered_packet);
}

// Two listeners that a forged source makes answer each other stop at once: a reset of one is
// never answered by the other, whatever the length of the trigger. The test carries each answer
// to the other listener by hand.
TEST(QuicResetBudget, TwoListenersNeverAnswerEachOthersResets) {
    engine_pair a, b;
    const uint16_t port_a = a.listen(), port_b = b.listen();
    raw_socket peer;
    std::mt19937 rng(9);
    for (const size_t length : {37u, 44u, 200u, 1200u}) {
        SCOPED_TRACE(length);
        peer.send_to(port_a, trigger(length, rng));
        const auto from_a = answers_until_probe(peer, port_a);
        ASSERT_TRUE(from_a.has_value());
        ASSERT_EQ(from_a->size(), 1u) << "the trigger is answered";
        peer.send_to(port_b, from_a->front());
        const auto from_b = answers_until_probe(peer, port_b);
        ASSERT_TRUE(from_b.has_value());
        EXPECT_TRUE(from_b->empty()) << "a reset of " << from_a->front().size() << " bytes was answered";
    }
}

}  // namespace
