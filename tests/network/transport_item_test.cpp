/*
 * Checks which memory send_item::to_iovec names for a message's header, info header and payload,
 * and how long each range is. The tests go from a message alone, through copies in the item that
 * take the place of the message's own parts, to a header that claims more than is stored.
 * Addresses are compared where a range must point at existing storage, and joined bytes where the
 * content matters.
 */
#include "network/transport_item.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace qel::reference;

namespace {

std::string joined(const iovec_list& ranges) {
    std::string s;
    for (const auto& r : ranges) s.append(static_cast<const char*>(r.iov_base), r.iov_len);
    return s;
}

}  // namespace

TEST(SendItem, RangesFromTheMessageItself) {
    std::vector<std::uint8_t> a(100, 'a'), b(28, 'b'), c(5, 'c');
    send_item item;
    // The empty second part ends the payload.
    item.message = message_ref::adopt(buffer_item::make_with_parts(
        message_video, 0, 0, {{a.data(), 100}, {b.data(), 0}, {c.data(), 5}}, nullptr, false, true, true));
    ASSERT_TRUE(item.message);
    const auto ranges = send_item::to_iovec(item);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].iov_base, &item.message->header());
    EXPECT_EQ(ranges[0].iov_len, 12u);
    EXPECT_EQ(ranges[1].iov_base, item.message->info_data());
    EXPECT_EQ(ranges[1].iov_len, 57u);
    // The range has the vector's own address: the payload was not copied, so `a` must outlive the
    // item.
    EXPECT_EQ(ranges[2].iov_base, a.data());
    EXPECT_EQ(ranges[2].iov_len, 100u);
}

TEST(SendItem, RangesPreferTheReceiversCopies) {
    send_item item;
    item.message = message_ref::adopt(buffer_item::make(message_metadata, 0, 0, 6, 0, true));
    ASSERT_TRUE(item.message->append_payload("hello", 6));
    std::memset(item.message->info_data(), 'i', 8);

    buffer_item_header adapted = item.message->header();
    adapted.version = 0x8001;
    // Smaller than the message's own 6, so the result shows which of the two headers sets the
    // length.
    adapted.payload_size = 4;
    item.header_copy.assign(&adapted, 12);
    item.info_copy.assign("IIIIIIII", 8);
    item.payload_copy.assign("HELLO!", 6);
    iovec_list ranges;
    send_item::to_iovec(item, ranges);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].iov_base, item.header_copy.data());
    // The payload copy is cut to the chosen header's payload size.
    EXPECT_EQ(joined(ranges).substr(12), "IIIIIIIIHELL");

    // Without copies: the whole serialised message from its own storage.
    send_item plain;
    plain.message = message_ref::share(item.message.get());
    // The list still holds three ranges from the call above; they have to be replaced, not added
    // to, for the size below to match.
    send_item::to_iovec(plain, ranges);
    const std::string wire = joined(ranges);
    ASSERT_EQ(wire.size(), 12u + 8 + 6);
    EXPECT_EQ(std::memcmp(wire.data(), &item.message->header(), 12), 0);
    // The length is given because the payload includes the zero that ends "hello": 8 info bytes
    // and 6 payload bytes make 14.
    EXPECT_EQ(wire.substr(12), std::string("iiiiiiiihello\0", 14));
}

TEST(SendItem, RangesNeverRunPastTheBuffers) {
    send_item item;
    item.message = message_ref::adopt(buffer_item::make(message_video, 0, 0, 0, 0, true));
    buffer_item_header lying = item.message->header();
    // Both claims exceed what is there, so each range must take the smaller length: 57 stored info
    // bytes and the 2 copied payload bytes.
    lying.info_size = 5000;
    lying.payload_size = 5000;
    item.header_copy.assign(&lying, 12);
    item.payload_copy.assign("xy", 2);
    const auto ranges = send_item::to_iovec(item);
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[1].iov_len, 57u);
    EXPECT_EQ(ranges[2].iov_len, 2u);
}
