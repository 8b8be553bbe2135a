/*
 * Exercises buffer_item, a reference-counted message made of a 12-byte header, an info block and a
 * payload, through its plain, pooled, part-list and received-header factories. The tests write
 * payload, read it back through payload_data and payload_size, and check what refused calls leave
 * behind. Scrambling is tested as a round trip, finalize_header and then unscramble, in place and
 * on separate copies. A factory returns a raw pointer that carries one reference, so a test either
 * wraps it in item_ptr or calls release itself.
 */
#include "network/buffer_item.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/recycle_pool.h"
#include "network/message_ref.h"
#include "network/scramble.h"

using namespace qel::reference;

namespace {

// Gives back the one reference a factory returned instead of deleting the object, so an item that
// a message_ref also holds outlives its item_ptr.
struct item_deleter {
    void operator()(buffer_item* m) const {
        if (m) m->release();
    }
};
using item_ptr = std::unique_ptr<buffer_item, item_deleter>;

// Takes a snapshot that later changes to the item cannot reach. With n of 0 nothing is read and
// the result is empty.
std::vector<std::uint8_t> bytes_of(const std::uint8_t* p, std::size_t n) { return {p, p + n}; }

}  // namespace

// Each row holds a type, version and info size to ask for, then the version and info size the
// header must show. Zero asks for a default: type 0 with version 0 and size 0 becomes version 5
// with 57 bytes, while version 1 is kept and gets 48. A given size wins, as 60 does. Type 9 has no
// defaults, so its zeros stay zero.
TEST(BufferItem, CreationDefaults) {
    struct row {
        std::uint16_t type, version;
        std::uint32_t info_given;
        std::uint16_t version_written;
        std::uint32_t info_written;
    } rows[] = {
        {0, 0, 0, 5, 57},  {0, 1, 0, 1, 48},  {0, 2, 0, 2, 48},  {0, 3, 0, 3, 57}, {0, 7, 0, 7, 57},
        {1, 0, 0, 4, 33},  {1, 1, 0, 1, 24},  {1, 2, 0, 2, 33},  {2, 0, 0, 3, 8},  {2, 1, 0, 1, 8},
        {0, 0, 60, 5, 60}, {1, 0, 40, 4, 40}, {2, 0, 16, 3, 16}, {9, 0, 0, 0, 0},  {9, 3, 5, 3, 5},
    };
    for (const auto& r : rows) {
        item_ptr m(buffer_item::make(r.type, r.version, r.info_given, 0, 0, true));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->header().type, r.type);
        EXPECT_EQ(m->header().version, r.version_written) << r.type << "/" << r.version;
        EXPECT_EQ(m->header().info_size, r.info_written) << r.type << "/" << r.version;
        EXPECT_EQ(m->info_size(), r.info_written);
        EXPECT_EQ(m->header().payload_size, 0u);
        // The zero check covers exactly the size the row expects, and passes on an empty block for
        // the row without info.
        const auto info = bytes_of(m->info_data(), m->info_size());
        EXPECT_TRUE(std::all_of(info.begin(), info.end(), [](std::uint8_t b) { return b == 0; }));
        EXPECT_EQ(m->flag0(), 1);
        EXPECT_EQ(m->flag1(), 0);
        EXPECT_EQ(m->flag2(), 1);
        EXPECT_EQ(m->transport_hint().numerator, 1);
        EXPECT_EQ(m->transport_hint().denominator, 0);
        // This single reference is the one item_ptr gives back; a higher count here would leave
        // the items of these tests unreleased.
        EXPECT_EQ(m->reference_count(), 1);
        EXPECT_EQ(buffer_item::header_length(), 12u);
    }
}

// The 4 passed to make is starting room, not a limit: two appends of 10 bytes still land end to
// end in one part of 20.
TEST(BufferItem, PlainPayloadWriters) {
    item_ptr m(buffer_item::make(message_metadata, 0, 0, 4, 0, false));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->flag0(), 0);
    const char ten[] = "0123456789";
    ASSERT_TRUE(m->append_payload(ten, 10));
    ASSERT_TRUE(m->append_payload(ten, 10));
    EXPECT_EQ(m->header().payload_size, 20u);
    EXPECT_EQ(m->payload_part_count(), 1u);
    EXPECT_EQ(m->payload_size(0), 20u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m->payload_data(0)), 20), "01234567890123456789");
    // A plain buffer is a single part, so index 1 is past the end and answers null and 0.
    EXPECT_EQ(m->payload_data(1), nullptr);
    EXPECT_EQ(m->payload_size(1), 0u);

    std::uint32_t offset = 0;
    // The payload grows by 5 at once and offset receives the old size, 20. With the offset a
    // caller can find the bytes again through payload_data(0), as the check below does, without
    // relying on the returned pointer.
    std::uint8_t* p = m->reserve_payload(5, &offset);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(offset, 20u);
    std::memcpy(p, "abcde", 5);
    EXPECT_EQ(m->header().payload_size, 25u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m->payload_data(0)) + 20, 5), "abcde");

    // Zero is refused and the 25 bytes stay. A size of 3 is accepted and cuts the payload; the
    // pointer returned is the start of the payload, not the end of what is left.
    EXPECT_EQ(m->set_payload_size(0), nullptr);
    EXPECT_EQ(m->header().payload_size, 25u);
    std::uint8_t* start = m->set_payload_size(3);
    EXPECT_EQ(start, m->payload_data(0));
    EXPECT_EQ(m->header().payload_size, 3u);
    EXPECT_EQ(m->payload_size(0), 3u);
}

// The payload stays in the caller's memory: the item keeps the part pointers, as the comparison
// with a.data() shows, and holds the shared owner for as long as it lives. The header counts the
// sum, 100 + 28 = 128, over two parts.
TEST(BufferItem, PartListPayload) {
    std::vector<std::uint8_t> a(100, 1), b(28, 2);
    auto owner = std::make_shared<int>(5);
    std::weak_ptr<int> watch = owner;
    part_list parts = {{a.data(), 100}, {b.data(), 28}};
    item_ptr m(buffer_item::make_with_parts(message_video, 0, 0, parts, owner, true, false, true));
    // With the test's own pointer gone, only the item can keep the owner alive, so watch shows
    // whether it does.
    owner.reset();
    ASSERT_TRUE(m);
    EXPECT_FALSE(watch.expired()) << "the message keeps the parts' owner";
    EXPECT_EQ(m->header().payload_size, 128u);
    EXPECT_EQ(m->payload_part_count(), 2u);
    EXPECT_EQ(m->payload_data(0), a.data());
    EXPECT_EQ(m->payload_size(1), 28u);
    EXPECT_EQ(m->payload_data(2), nullptr);
    EXPECT_EQ(m->part_data(1), b.data());
    EXPECT_EQ(m->flag1(), 1);
    EXPECT_EQ(m->flag2(), 0);
    // Parts are not copied and not extended.
    EXPECT_FALSE(m->append_payload("x", 1));
    EXPECT_EQ(m->reserve_payload(1), nullptr);
    // Shrinking is refused as well: 1 is far below the 128 bytes held, yet the size of a part list
    // is fixed once the item is made.
    EXPECT_EQ(m->set_payload_size(1), nullptr);
    m.reset();
    EXPECT_TRUE(watch.expired());
}

// The capacity is 16, with 32 spare bytes after it. Appending 10 and reserving 6 reaches 16
// exactly, and from there one more byte is refused: a pooled payload does not grow the way a plain
// one does.
TEST(BufferItem, PooledPayloadIsBoundedByItsCapacity) {
    recycle_pool pool;
    item_ptr m(buffer_item::make_pooled(message_video, 0, 0, 16, 32, &pool, false, true, true));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload_part_count(), 1u);
    EXPECT_EQ(m->payload_size(0), 0u);
    EXPECT_EQ(m->part_data(0), nullptr) << "part access is for part lists and plain buffers";
    ASSERT_TRUE(m->append_payload("0123456789", 10));
    EXPECT_NE(m->reserve_payload(6), nullptr);
    EXPECT_EQ(m->header().payload_size, 16u);
    // The spare bytes are the reader's padding, not room for payload.
    EXPECT_FALSE(m->append_payload("x", 1));
    EXPECT_EQ(m->reserve_payload(1), nullptr);
    // One past the capacity must leave the 16 bytes as they were; 8 then cuts the payload and
    // keeps its front.
    EXPECT_EQ(m->set_payload_size(17), nullptr);
    EXPECT_EQ(m->header().payload_size, 16u);
    EXPECT_NE(m->set_payload_size(8), nullptr);
    EXPECT_EQ(m->payload_size(0), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m->payload_data(0)), 8), "01234567");

    // The payload block goes back to its pool and the object's block to the
    // message pool when the last reference goes.
    const std::uint32_t objects_before = buffer_item_pool.release_count();
    // Taking and dropping a second reference must free nothing while item_ptr holds the first, so
    // the count stays 0 until the reset below. The message pool is used outside this test too,
    // which is why its count is compared with the value read before rather than with 1.
    message_ref::share(m.get()).reset();
    EXPECT_EQ(pool.release_count(), 0u);
    m.reset();
    EXPECT_EQ(pool.release_count(), 1u);
    EXPECT_EQ(buffer_item_pool.release_count(), objects_before + 1);
}

// Emptiness depends on what was set up, not on what was written: with_room holds no payload bytes
// yet, but its room of 10 is enough. An item without payload room or without an info block is
// empty.
TEST(BufferItem, Empty) {
    // Declared first and so destroyed last, since the pooled items below give their blocks back to
    // it when they go.
    recycle_pool pool;
    item_ptr no_payload(buffer_item::make(message_metadata, 0, 0, 0, 0, true));
    EXPECT_TRUE(no_payload->empty());
    item_ptr with_room(buffer_item::make(message_metadata, 0, 0, 10, 0, true));
    EXPECT_FALSE(with_room->empty());
    item_ptr pooled_without_block(buffer_item::make_pooled(message_video, 0, 0, 0, 0, &pool, false, true, true));
    EXPECT_TRUE(pooled_without_block->empty());
    item_ptr pooled(buffer_item::make_pooled(message_video, 0, 0, 10, 0, &pool, false, true, true));
    EXPECT_FALSE(pooled->empty());
    std::uint8_t x = 0;
    // A part list may come without an owner. Then x itself has to outlive the item, which it does
    // by being declared before it.
    item_ptr parts(buffer_item::make_with_parts(message_video, 0, 0, {{&x, 1}}, nullptr, false, true, true));
    EXPECT_FALSE(parts->empty());
    // Type 9 gets no default info block, so the item is empty in spite of its 10 bytes of payload
    // room.
    item_ptr no_info(buffer_item::make(9, 1, 0, 10, 0, true));
    EXPECT_TRUE(no_info->empty());
}

TEST(BufferItem, FromHeaderKeepsWhatArrivedAndRefusesHugeSizes) {
    // The fields run version, type, info size, payload size, whereas make takes the type before
    // the version. 0x8005 is version 5 with the top bit set as the scrambled mark, and it has to
    // be kept as it came.
    buffer_item_header h{0x8005, message_video, 60, 1000};
    item_ptr m(buffer_item::make_from_header(h, 32));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->header().version, 0x8005);
    EXPECT_EQ(m->info_size(), 60u);
    EXPECT_EQ(m->header().payload_size, 0u) << "payload grows as it is written";
    EXPECT_EQ(m->flag0(), 1);
    ASSERT_NE(m->reserve_payload(1000), nullptr);

    // A peer's sizes never reach the allocator unchecked.
    EXPECT_EQ(buffer_item::make_from_header({5, 0, 57, 0xFFFFFFFF}, 0), nullptr);
    // In 32 bits, 0xFFFFFFF0 + 10 + 12 for the header wraps round to 6, which would look like a
    // tiny message. It has to be refused all the same.
    EXPECT_EQ(buffer_item::make_from_header({5, 0, 0xFFFFFFF0, 10}, 0), nullptr);
    // The payload alone is exactly the cap, and the 57 info bytes carry the total over it.
    EXPECT_EQ(buffer_item::make_from_header({5, 0, 57, std::uint32_t(max_message_size)}, 1), nullptr);
    // Each size under the cap, together over it.
    const auto half = std::uint32_t(max_message_size / 2 + 1);
    // Twice max / 2 + 1 is over the maximum whether that is even or odd: for 100 and for 101 alike
    // it gives 51 + 51 = 102.
    EXPECT_EQ(buffer_item::make_from_header({5, 0, half, half}, 0), nullptr);
}

// Each scrambler, info sizes on and off word boundaries, metadata text: the
// message is restored byte for byte, and scrambling happens only once.
TEST(BufferItem, FinalizeThenUnscrambleRestoresTheMessage) {
    // The fixed seed gives the same bytes on every run, so a failing row can be repeated.
    std::mt19937 rng(1);
    struct row {
        std::uint16_t type, version;
        std::uint32_t info, payload;
    } rows[] = {
        {0, 5, 57, 300}, {0, 4, 60, 10}, {0, 3, 57, 0}, {0, 2, 48, 5},   {1, 4, 33, 64}, {1, 3, 37, 64},
        {1, 2, 33, 1},   {1, 1, 24, 9},  {2, 3, 8, 2},  {2, 1, 8, 1001}, {2, 3, 8, 0},   {2, 2, 13, 17},
    };
    for (const auto& r : rows) {
        item_ptr m(buffer_item::make(r.type, r.version, r.info, r.payload, 0, true));
        ASSERT_TRUE(m);
        for (std::uint32_t i = 0; i < r.info; ++i) m->info_data()[i] = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> text(r.payload);
        for (auto& c : text) c = static_cast<std::uint8_t>(rng());
        if (r.payload) {
            ASSERT_TRUE(m->append_payload(text.data(), r.payload));
        }
        // Both are taken before finalize_header because it changes the item in place; auto makes
        // header0 a copy and not a reference to the changing header.
        const auto info0 = bytes_of(m->info_data(), m->info_size());
        const auto header0 = m->header();

        m->finalize_header();
        EXPECT_TRUE(m->header().scrambled());
        EXPECT_EQ(m->header().version_number(), header0.version);
        EXPECT_NE(bytes_of(m->info_data(), m->info_size()), info0);
        const auto payload_now = bytes_of(m->payload_data(0), m->payload_size(0));
        // Only metadata has its payload scrambled. An empty text cannot differ from itself and one
        // of a byte or two could match by chance, so a difference is demanded from 8 bytes up.
        if (r.type == message_metadata && r.payload >= 8) {
            EXPECT_NE(payload_now, text);
        }
        if (r.type != message_metadata) {
            EXPECT_EQ(payload_now, text);
        }

        // A second pass over scrambled bytes would change them again, and the single unscramble
        // below could not bring the message back.
        const auto info1 = bytes_of(m->info_data(), m->info_size());
        m->finalize_header();  // already scrambled: nothing changes
        EXPECT_EQ(bytes_of(m->info_data(), m->info_size()), info1);

        ASSERT_TRUE(m->unscramble());
        EXPECT_EQ(m->header().version, header0.version);
        EXPECT_EQ(bytes_of(m->info_data(), m->info_size()), info0) << r.type << "/" << r.version;
        EXPECT_EQ(bytes_of(m->payload_data(0), m->payload_size(0)), text) << r.type << "/" << r.version;
        EXPECT_FALSE(m->unscramble()) << "a clear message is left alone";
        EXPECT_EQ(bytes_of(m->info_data(), m->info_size()), info0);
    }
}

// The send engine scrambles one receiver's copies; the shared message stays
// as it was, and the copies unscramble to the adapted form.
TEST(BufferItem, FinalizeOnCopiesLeavesTheMessageAlone) {
    item_ptr m(buffer_item::make(message_metadata, 0, 0, 16, 0, true));
    // The 16 bytes are 12 characters of text, the three NULs written out and the literal's own
    // terminator.
    ASSERT_TRUE(m->append_payload("<qel_tally/>\0\0\0", 16));
    m->info_data()[0] = 9;
    const auto header0 = m->header();
    const auto info0 = bytes_of(m->info_data(), m->info_size());
    const auto text0 = bytes_of(m->payload_data(0), 16);

    // Only the copy says version 2, so the result 0x8002 below shows that the scrambling went by
    // the header copy and not by the item's own version.
    buffer_item_header adapted = header0;
    adapted.version = 2;  // an older receiver: the word keystream
    byte_buffer header_copy, info_copy, payload_copy;
    header_copy.assign(&adapted, 12);
    info_copy.assign(m->info_data(), m->info_size());
    payload_copy.assign(m->payload_data(0), 16);
    m->finalize_header(&header_copy, &info_copy, &payload_copy);

    EXPECT_EQ(std::memcmp(&m->header(), &header0, 12), 0);
    EXPECT_EQ(bytes_of(m->info_data(), m->info_size()), info0);
    EXPECT_EQ(bytes_of(m->payload_data(0), 16), text0);
    const auto scrambled = buffer_item_header::from_bytes(header_copy.data());
    EXPECT_EQ(scrambled.version, 0x8002);
    EXPECT_NE(bytes_of(info_copy.data(), info_copy.size()), info0);
    EXPECT_NE(bytes_of(payload_copy.data(), 16), text0);

    // Works on bare buffers, without an item, and brings info_copy back to its clear form, which
    // the last check of this test relies on.
    unscramble_parts(scrambled, {info_copy.data(), info_copy.size()}, {payload_copy.data(), payload_copy.size()});
    EXPECT_EQ(bytes_of(info_copy.data(), info_copy.size()), info0);
    EXPECT_EQ(bytes_of(payload_copy.data(), 16), text0);

    // A header copy that is not a header is not touched.
    byte_buffer short_copy;
    // Three bytes are short of the 12 a header takes. As info_copy is clear again, any scrambling
    // would show.
    short_copy.assign("abc", 3);
    m->finalize_header(&short_copy, &info_copy, nullptr);
    EXPECT_EQ(bytes_of(info_copy.data(), info_copy.size()), info0);
}

// Eight threads each take and drop 20000 references on one item, 160000 pairs in all. A lost
// update would show as an owner freed too early or as a count other than 1 at the end.
TEST(BufferItemConcurrency, LastReleaseFreesOnce) {
    auto owner = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owner;
    std::uint8_t byte = 0;
    buffer_item* m = buffer_item::make_with_parts(message_video, 0, 0, {{&byte, 1}}, owner, false, true, true);
    owner.reset();
    ASSERT_NE(m, nullptr);
    constexpr int threads = 8, rounds = 20000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // The thread's reference is taken while the lambda is built on the test's thread, before
        // the new thread runs; mutable lets the lambda reset it at its end.
        pool.emplace_back([held = message_ref::share(m)]() mutable {
            for (int i = 0; i < rounds; ++i) message_ref::share(held.get()).reset();
            held.reset();
        });
    }
    for (auto& t : pool) t.join();
    // The threads have given back their references and the one from make is left, so the owner
    // must live until the release below.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(m->reference_count(), 1);
    m->release();
    EXPECT_TRUE(watch.expired());
}
