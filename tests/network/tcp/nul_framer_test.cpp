#include "network/tcp/nul_framer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qel::reference {
namespace {

// Feeds `stream` to the framer in the given cuts; the texts it hands out, or
// nothing past the first refusal.
struct feed_result {
    std::vector<std::string> texts;
    bool refused = false;
};

feed_result feed(nul_framer& framer, const std::string& stream, const std::vector<std::size_t>& cuts) {
    feed_result result;
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        char* room = framer.reserve(to - from);
        if (to > from) std::memcpy(room, stream.data() + from, to - from);
        const bool kept = framer.commit(to - from, [&](const char* text, std::size_t length) {
            // The NUL ends the text where the framer says.
            EXPECT_EQ(text[length], '\0');
            result.texts.emplace_back(text, length);
        });
        if (!kept) {
            result.refused = true;
            return result;
        }
        from = to;
    }
    return result;
}

// The texts a stream holds, cut where the NULs are, as a plain reading gives them.
std::vector<std::string> split(const std::string& stream) {
    std::vector<std::string> texts;
    std::size_t start = 0;
    for (std::size_t at = stream.find('\0'); at != std::string::npos; at = stream.find('\0', start)) {
        texts.push_back(stream.substr(start, at - start));
        start = at + 1;
    }
    return texts;
}

// Random streams in random cuts, under the address sanitizer: the framer hands
// out exactly the texts a plain split gives, and refuses exactly when a text
// still waiting for its NUL grows past the bound.
TEST(NulFramer, RandomStreamsInRandomCutsMatchAPlainSplit) {
    std::mt19937 random(17);
    constexpr std::size_t bound = 300;
    for (int round = 0; round < 2000; ++round) {
        std::string stream(std::uniform_int_distribution<std::size_t>(0, 2000)(random), 'x');
        const int nul_rate = std::uniform_int_distribution<int>(1, 400)(random);
        for (char& c : stream) {
            c = static_cast<char>(random());
            if (std::uniform_int_distribution<int>(0, nul_rate)(random) == 0) c = '\0';
        }
        std::vector<std::size_t> cuts;
        for (std::size_t at = 0; at < stream.size();) {
            at = std::min(stream.size(), at + std::uniform_int_distribution<std::size_t>(0, 700)(random));
            cuts.push_back(at);
        }
        nul_framer framer(bound);
        const feed_result got = feed(framer, stream, cuts);

        // Where a plain reading would find the first text too long.
        std::size_t refused_at = std::string::npos;
        for (std::size_t cut : cuts) {
            const std::size_t last_nul = stream.rfind('\0', cut == 0 ? 0 : cut - 1);
            const std::size_t open = last_nul == std::string::npos || cut == 0 ? cut : cut - last_nul - 1;
            if (open > bound) {
                refused_at = cut;
                break;
            }
        }
        if (refused_at == std::string::npos) {
            ASSERT_FALSE(got.refused) << "round " << round;
            ASSERT_EQ(got.texts, split(stream)) << "round " << round;
        } else {
            ASSERT_TRUE(got.refused) << "round " << round;
            ASSERT_EQ(got.texts, split(stream.substr(0, refused_at))) << "round " << round;
        }
    }
}

TEST(NulFramer, ATextAtTheBoundIsKeptOneBeyondIsRefused) {
    nul_framer framer(100);
    EXPECT_FALSE(feed(framer, std::string(100, 'a'), {100}).refused);
    const feed_result whole = feed(framer, std::string(1, '\0'), {1});
    ASSERT_EQ(whole.texts.size(), 1u);
    EXPECT_EQ(whole.texts[0], std::string(100, 'a'));
    EXPECT_TRUE(feed(framer, std::string(101, 'b'), {50, 101}).refused);
}

// The memory a long text took goes back once it is out, and with a reset.
TEST(NulFramer, ALongTextDoesNotPinItsMemory) {
    nul_framer framer(std::size_t{1} << 20);
    std::string stream(200000, 'z');
    stream.push_back('\0');
    std::vector<std::size_t> cuts;
    for (std::size_t at = 4096; at < stream.size(); at += 4096) cuts.push_back(at);
    cuts.push_back(stream.size());
    const feed_result got = feed(framer, stream, cuts);
    ASSERT_EQ(got.texts.size(), 1u);
    EXPECT_EQ(framer.held(), 0u);
    EXPECT_GE(framer.capacity(), 200000u);
    (void)framer.reserve(1024);
    EXPECT_LE(framer.capacity(), 16u * 1024);
    (void)feed(framer, std::string(5000, 'y'), {5000});
    EXPECT_EQ(framer.held(), 5000u);
    framer.reset();
    EXPECT_EQ(framer.held(), 0u);
    EXPECT_EQ(framer.capacity(), 0u);
}

}  // namespace
}  // namespace qel::reference
