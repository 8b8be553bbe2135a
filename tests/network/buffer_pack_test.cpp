#include "network/buffer_pack.h"

#include <gtest/gtest.h>

using namespace qel::reference;

namespace {

// Every slot gives its reference back, whichever slots the pack's kind reads:
// a message put in a slot its kind ignores is released all the same.
TEST(BufferPack, GivesBackEveryReferenceItHolds) {
    message_ref probe = message_ref::adopt(buffer_item::make(message_audio, 0, 0, 0, 0, true));
    ASSERT_TRUE(probe);
    buffer_item* m = probe.get();
    {
        buffer_pack audio(message_audio);
        audio.items[1] = message_ref::share(m);
        EXPECT_FALSE(audio.has_item()) << "audio reads the first slot only";
        audio.items[0] = message_ref::share(m);
        EXPECT_TRUE(audio.has_item());
        buffer_pack video(message_video);
        video.items[3] = message_ref::share(m);
        EXPECT_TRUE(video.has_item());
        buffer_pack other(7);
        other.items[0] = message_ref::share(m);
        EXPECT_FALSE(other.has_item());
    }
    EXPECT_EQ(m->reference_count(), 1);
    const buffer_pack defaults;
    EXPECT_EQ(defaults.kind, message_video);
    EXPECT_FALSE(defaults.has_item());
}

}  // namespace
