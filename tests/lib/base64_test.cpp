/*
 * Checks Base64 encoding and decoding against known pairs, malformed text and random data, and
 * checks that payload_transform returns its input unchanged. The random tests use fixed generator
 * seeds, so a failure repeats on the next run.
 */
#include "lib/base64.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Base64, StandardVectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        const auto plain_bytes = bytes_of(plain);
        EXPECT_EQ(base64_encode(plain_bytes), encoded);
        EXPECT_EQ(base64_decode(encoded), plain_bytes) << encoded;
    }
    // These bytes split into the 6-bit values 63, 63, 56 and 0, which covers '/' and bytes above
    // 127.
    const uint8_t three[] = {0xff, 0xfe, 0x00};
    EXPECT_EQ(base64_encode(three, 3), "//4A");
    EXPECT_EQ(base64_decode("//4A"), std::vector<uint8_t>(three, three + 3));
    // A null pointer gives empty text even with a nonzero length.
    EXPECT_EQ(base64_encode(nullptr, 5), "");
}

// What was decoded before the stop is kept, down to whole bytes: "Zm-9v" stops after two
// characters, whose 12 bits hold one full byte, "f".
TEST(Base64, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9vYg==Zm9v", "foob"},                    // stops at padding
        {"Zm9v\nYmFy", "foo"},                       // and at a line break
        {"Zm9v YmFy", "foo"},     {"Zm9vY", "foo"},  // a single dangling character gives nothing
        {"Zm9vYm", "foob"},       {"Zm9vYmF", "fooba"}, {"=Zm9v", ""},
        {"Zm-9v", "f"},  // URL-safe characters are not in the alphabet
    };
    for (const auto& [encoded, plain] : cases) EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
    // The explicit length of 9 keeps the embedded zero byte in the string, and decoding has to
    // stop there.
    EXPECT_EQ(base64_decode(std::string("Zm9v\0YmFy", 9)), bytes_of("foo"));
    EXPECT_TRUE(base64_decode(static_cast<const char*>(nullptr)).empty());
}

TEST(Base64, RandomRoundTrips) {
    std::mt19937 rng(20261214);
    for (int i = 0; i < 1000; ++i) {
        std::vector<uint8_t> data(rng() % 100);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        const std::string encoded = base64_encode(data);
        // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 =
        // 8.
        ASSERT_EQ(encoded.size(), (data.size() + 2) / 3 * 4);
        ASSERT_EQ(base64_decode(encoded), data);
    }
}

// Random text, some of it mostly alphabet characters, never overreads (the
// string form gets buffers with no terminator after them) and never decodes
// more than three bytes per four characters.
TEST(Base64, RandomInputIsDecodedSafely) {
    std::mt19937 rng(7);
    const std::string near_alphabet = "ABCXYZabcxyz0189+/=\n -_";
    for (int i = 0; i < 20000; ++i) {
        std::string text(rng() % 64, '\0');
        const bool mostly_alphabet = rng() % 2 == 0;
        for (auto& c : text)
            c = mostly_alphabet ? near_alphabet[rng() % near_alphabet.size()] : static_cast<char>(rng());
        const auto decoded = base64_decode(text);
        ASSERT_LE(decoded.size(), text.size() * 3 / 4);
        // The C string form ends at the first zero byte in the text, so it can decode less than
        // the string form but never more.
        const auto again = base64_decode(text.c_str());
        ASSERT_LE(again.size(), decoded.size());
    }
}

TEST(PayloadTransform, IsTheIdentity) {
    const auto data = bytes_of("some value");
    EXPECT_EQ(payload_transform(data, "0123456789012345678901234567890123456789", 40), data);
    EXPECT_EQ(payload_transform(data, "", 0), data);
    EXPECT_EQ(payload_transform(data), data);
}
