/*
 * Drives an input, which takes messages through push(), works on them in a video and an audio
 * thread and hands out frames through capture(). Fakes take the place of the owner and the
 * metadata parser: they record what the input reports, and together with a gated allocator they
 * can park either thread, so that the queues behind it fill to a known depth. Because the work is
 * done in the background, tests wait for exact queue counts before they capture without a timeout.
 * input_fixture destroys the input first and then expects both allocators to have no frame left.
 * The tests also compare the vertical blend with its plain form and run producers, capturers and
 * drains against each other.
 */
#include "recv/pipeline/input_queues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/fault_point.h"
#include "lib/trace.h"
#include "recv/pipeline/vertical_blend.h"
#include "recv/recv_test_messages.h"

namespace qel::reference::recv {
namespace {

using test::audio_fields;
using test::code_of;
using test::video_fields;

// key_requests() compares whole strings, so a request that differs by one character is not
// counted.
constexpr const char* key_request = "<qel_video request_keyframe=\"true\"/>";

// The input calls these methods from its own threads and also from the thread that pushes, hence
// the atomics and the lock around sent. The lock is mutable so that the const key_requests() can
// take it.
struct fake_owner final : input_owner {
    std::atomic<bool> redirected{false};
    std::atomic<int> changes{0};
    std::atomic<int> failures{0};
    mutable std::mutex lock;
    std::vector<std::string> sent;

    bool is_redirected() const override { return redirected.load(); }
    void send_metadata(const char* text) override {
        std::lock_guard l(lock);
        sent.emplace_back(text);
    }
    void apply_sender_changes() override { changes.fetch_add(1); }
    void on_input_failed() override { failures.fetch_add(1); }
    size_t key_requests() const {
        std::lock_guard l(lock);
        return size_t(std::count(sent.begin(), sent.end(), key_request));
    }
};

// Delivers every text but "<status/>", which raises the status flag; "<hold/>" blocks the audio
// thread until released, so tests can fill the input queues behind it.
struct fake_state final : sender_message_state {
    std::atomic<bool> status{false};
    std::mutex hold_lock;
    std::condition_variable hold_condition;
    bool held = false;
    bool release_hold = false;

    bool parse(buffer_item& message, metadata_frame& out, bool redirected) override {
        // strnlen() stops at the payload size, so a text without a closing zero is not read past
        // its end.
        const std::string text(
            reinterpret_cast<const char*>(message.payload_data(0)),
            strnlen(reinterpret_cast<const char*>(message.payload_data(0)), message.payload_size(0)));
        if (text == "<hold/>") {
            std::unique_lock l(hold_lock);
            held = true;
            hold_condition.notify_all();
            // Waiting gives up hold_lock, which release() needs to set the flag. The limit of 10
            // seconds lets a broken test fail instead of hanging.
            hold_condition.wait_for(l, std::chrono::seconds(10), [&] { return release_hold; });
            return false;
        }
        if (text == "<status/>") {
            status.store(true);
            return false;
        }
        // Comes after the two special texts, so a redirected receiver still holds and still
        // notices a status change; only ordinary text gives it no frame.
        if (redirected) return false;
        out.data = strdup(text.c_str());
        // The length counts the closing zero: "<a/>" gives 5.
        out.length = int32_t(text.size() + 1);
        return true;
    }
    bool status_changed() const override { return status.load(); }
    // Reads and clears in one step, so a change is handed out once even if two captures ask
    // together.
    bool take_status_changed() override { return status.exchange(false); }
    void free_frame(metadata_frame& frame) override {
        std::free(frame.data);
        frame.data = nullptr;
    }
    // Returns once the audio thread is parked in parse(). The held flag matters when that thread
    // gets there first, because its notification would then have gone by unheard.
    void wait_held() {
        std::unique_lock l(hold_lock);
        ASSERT_TRUE(hold_condition.wait_for(l, std::chrono::seconds(10), [&] { return held; }));
    }
    void release() {
        std::lock_guard l(hold_lock);
        release_hold = true;
        hold_condition.notify_all();
    }
};

// A video allocator whose callbacks can be held, to stop the video thread inside a decode.
struct gated_allocator {
    std::mutex lock;
    std::condition_variable condition;
    bool inside = false;
    bool open = false;
    recv_video_allocator* pool = nullptr;

    static bool allocate(void* opaque, QELlib_video_frame_v2_t* f) {
        auto* self = static_cast<gated_allocator*>(opaque);
        std::unique_lock l(self->lock);
        self->inside = true;
        self->condition.notify_all();
        self->condition.wait_for(l, std::chrono::seconds(10), [&] { return self->open; });
        // Takes stride_or_size bytes in all, without the height. That is enough for a compressed
        // frame, whose stride field is its byte size, but not for a picture of several lines, and
        // the tests that install this use pass_all(). The minimum of 1 avoids malloc(0), which may
        // return null and would look like a failed allocation.
        f->data = static_cast<uint8_t*>(std::malloc(size_t(f->stride_or_size > 0 ? f->stride_or_size : 1)));
        return true;
    }
    static bool free(void*, const QELlib_video_frame_v2_t* f) {
        std::free(f->data);
        return true;
    }
    void wait_inside() {
        std::unique_lock l(lock);
        ASSERT_TRUE(condition.wait_for(l, std::chrono::seconds(10), [&] { return inside; }));
    }
    void release() {
        std::lock_guard l(lock);
        open = true;
        condition.notify_all();
    }
};

const std::vector<uint8_t>& zpn_picture() {
    // The picture is encoded at the first call only. C++ initialises a local static once even when
    // several threads arrive together, as the producers in the concurrency test do.
    static const auto bytes = test::zephrin_picture(qel::test::make_test_card(64, 32), 0);
    return bytes;
}

// The input is built from references to the four members above it, so they are declared first and
// are destroyed after it.
struct input_fixture {
    fake_owner owner;
    fake_state state;
    recv_video_allocator video_allocator;
    recv_audio_allocator audio_allocator;
    std::unique_ptr<input> in;

    explicit input_fixture(input_settings settings = {}) {
        in = std::make_unique<input>(owner, state, video_allocator, audio_allocator, settings);
    }
    ~input_fixture() {
        // Queued frames go back to the allocators when the input is destroyed, so the counts mean
        // something only after that. A test may have reset it already.
        if (in) in.reset();
        EXPECT_EQ(video_allocator.outstanding(), 0u);
        EXPECT_EQ(audio_allocator.outstanding(), 0u);
    }

    void push(const test::item_ptr& m) { EXPECT_TRUE(in->push(m.get())); }
    // Codes that begin with Z all carry the same encoded picture, so sequence and key have an
    // effect only for the long-GOP codes.
    void push_video(const char* code = "ZPN2", uint16_t sequence = 1, bool key = true) {
        video_fields v;
        v.fourcc = code_of(code);
        push(test::video_message(v, code[0] == 'Z' ? zpn_picture() : test::long_gop_unit(code, sequence, key)));
    }
    void push_audio(uint32_t fourcc = code_of("Opus")) {
        audio_fields a;
        a.fourcc = fourcc;
        a.samples = 960;
        push(test::audio_message(a, std::vector<uint8_t>(40, 3)));
    }
    void push_metadata(const std::string& text) { push(test::metadata_message(text)); }

    // Waits (bounded) until the output queues hold the given numbers.
    bool wait_queue(int32_t video, int32_t audio, int32_t metadata) {
        // All three counts must match in one reading, for up to 2000 * 5 ms = 10 seconds. A queue
        // that has already grown past its number does not match and ends in false.
        for (int i = 0; i < 2000; ++i) {
            recv_queue q{};
            in->get_queue(&q);
            if (q.video_frames == video && q.audio_frames == audio && q.metadata_frames == metadata) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // A kind that is not wanted is passed as null, which tells capture() to leave that queue
    // alone. The frame is freed before returning, so tests that look at its contents call
    // capture() themselves.
    recv_frame_type capture_and_free(bool want_video, bool want_audio, bool want_metadata, uint32_t timeout = 0) {
        QELlib_video_frame_v2_t v{};
        audio_frame_v3 a{};
        metadata_frame m{};
        const auto r =
            in->capture(want_video ? &v : nullptr, want_audio ? &a : nullptr, want_metadata ? &m : nullptr, timeout);
        if (r == recv_frame_type_video) in->free_video(&v);
        if (r == recv_frame_type_audio) in->free_audio(&a);
        if (r == recv_frame_type_metadata) in->free_metadata(&m);
        return r;
    }
};

// At level 5 compressed packets reach the output queues undecoded, so filler such as 40 bytes of 3
// labelled Opus counts as a frame.
input_settings pass_all() {
    input_settings s;
    s.video_passthrough_level = 5;
    s.audio_passthrough_level = 5;
    return s;
}

TEST(InputQueues, CaptureTakesTheLongestBacklog) {
    // Equal backlogs go to video first, then audio: 3/3/0 and 1/1/1 give video, 1/2/2 gives audio.
    // A queue that is not asked for does not count, however long: 3/3/1 gives metadata when only
    // metadata is wanted, and 3/0/0 gives none when video is not.
    struct {
        int video, audio, metadata;
        bool want_video, want_audio, want_metadata;
        recv_frame_type expect;
    } const cases[] = {
        {0, 3, 2, true, true, true, recv_frame_type_audio},      {3, 3, 0, true, true, true, recv_frame_type_video},
        {2, 1, 3, true, true, true, recv_frame_type_metadata},   {1, 2, 2, true, true, true, recv_frame_type_audio},
        {3, 3, 1, false, false, true, recv_frame_type_metadata}, {3, 0, 0, false, true, true, recv_frame_type_none},
        {1, 1, 1, true, true, true, recv_frame_type_video},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.video) + "/" + std::to_string(c.audio) + "/" + std::to_string(c.metadata));
        input_fixture f(pass_all());
        for (int i = 0; i < c.video; ++i) f.push_video();
        for (int i = 0; i < c.audio; ++i) f.push_audio();
        for (int i = 0; i < c.metadata; ++i) f.push_metadata("<m" + std::to_string(i) + "/>");
        ASSERT_TRUE(f.wait_queue(c.video, c.audio, c.metadata));
        EXPECT_EQ(f.capture_and_free(c.want_video, c.want_audio, c.want_metadata), c.expect);
    }
}

TEST(InputQueues, MetadataFramesArriveInOrder) {
    input_fixture f;
    f.push_metadata("<a/>");
    f.push_metadata("<b/>");
    // The captures below use a timeout of 0 and do not wait, so both frames must have arrived by
    // now.
    ASSERT_TRUE(f.wait_queue(0, 0, 2));
    for (const char* expected : {"<a/>", "<b/>"}) {
        metadata_frame m{};
        ASSERT_EQ(f.in->capture(nullptr, nullptr, &m, 0), recv_frame_type_metadata);
        EXPECT_STREQ(m.data, expected);
        f.in->free_metadata(&m);
    }
    EXPECT_GE(f.owner.changes.load(), 2) << "the receiver acts on each sender message";
}

TEST(InputQueues, StatusChangeAbortAndTimeouts) {
    input_fixture f;
    EXPECT_EQ(f.capture_and_free(true, true, true, 0), recv_frame_type_none);

    f.push_metadata("<status/>");
    // The status flag is raised on the audio thread some time after push() returns, so this
    // capture needs time to wait for it.
    EXPECT_EQ(f.capture_and_free(true, true, true, 5000), recv_frame_type_status_change);
    EXPECT_EQ(f.capture_and_free(true, true, true, 0), recv_frame_type_none) << "taken once";

    f.push_metadata("<x/>");
    ASSERT_TRUE(f.wait_queue(0, 0, 1));
    // No capture is waiting now, so the abort has to be remembered. The next capture uses it up
    // and returns nothing, although a metadata frame is ready.
    f.in->abort_capture();
    EXPECT_EQ(f.capture_and_free(true, true, true, 5000), recv_frame_type_none);
    EXPECT_EQ(f.capture_and_free(true, true, true, 0), recv_frame_type_metadata) << "the next capture is normal";

    // A waiting capture ends when aborted from another thread.
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        f.in->abort_capture();
    });
    // The largest timeout leaves the abort as the only practical way out. It works because the
    // capture before took the last queued frame; with one still there, this call could return at
    // once.
    EXPECT_EQ(f.capture_and_free(true, true, true, 0xFFFFFFFF), recv_frame_type_none);
    aborter.join();
}

TEST(InputQueues, CaptureV2DropsCompressedAudio) {
    input_fixture f(pass_all());
    f.push_audio(code_of("Opus"));
    ASSERT_TRUE(f.wait_queue(0, 1, 0));
    audio_frame_v2 a{};
    // audio_frame_v2 points at float samples and has no fourcc, so it cannot describe an Opus
    // packet. The capture takes the packet off the queue, frees it and reports nothing.
    EXPECT_EQ(f.in->capture_v2(nullptr, &a, nullptr, 0), recv_frame_type_none);
    recv_queue q{};
    f.in->get_queue(&q);
    EXPECT_EQ(q.audio_frames, 0);
    EXPECT_EQ(f.audio_allocator.outstanding(), 0u) << "the Opus frame was freed";
}

TEST(InputQueues, AudioAndMetadataInputsDropTheOldestBeyond65) {
    std::vector<std::string> traces;
    std::mutex trace_lock;
    trace_set_handler([&](const char* text) {
        std::lock_guard l(trace_lock);
        traces.emplace_back(text);
    });
    {
        input_fixture f(pass_all());
        f.push_metadata("<hold/>");
        f.state.wait_held();
        for (int i = 0; i < 66; ++i) f.push_audio();
        for (int i = 0; i < 67; ++i) f.push_metadata("<m" + std::to_string(i) + "/>");
        // The hold message has already left the queue, so it takes up none of the 65 places but is
        // part of the total: 1 + 67 = 68. Of the 67 texts that wait behind it, 67 - 65 = 2 are
        // dropped.
        recv_performance total{}, dropped{};
        f.in->get_performance(&total, &dropped);
        EXPECT_EQ(total.audio_frames, 66);
        EXPECT_EQ(dropped.audio_frames, 1) << "the 66th drops the 1st";
        EXPECT_EQ(total.metadata_frames, 68);
        EXPECT_EQ(dropped.metadata_frames, 2);
        f.state.release();
        ASSERT_TRUE(f.wait_queue(0, 65, 65));
        metadata_frame m{};
        ASSERT_EQ(f.in->capture(nullptr, nullptr, &m, 0), recv_frame_type_metadata);
        EXPECT_STREQ(m.data, "<m2/>") << "the two oldest waiting were dropped";
        f.in->free_metadata(&m);
        f.in->drain();
        ASSERT_TRUE(f.wait_queue(0, 0, 0));
    }
    // The handler refers to traces and trace_lock, so it is removed before they go out of scope.
    // The input was destroyed with the block above, so the loop below can read traces without the
    // lock.
    trace_set_handler({});
    size_t drops = 0;
    for (const auto& t : traces) drops += t.find("Dropping metadata buffer. Q size is 65") != std::string::npos;
    EXPECT_EQ(drops, 2u);
}

// Every reference an input takes is given back on each way out: dropped as the oldest, refused,
// cleared by a drain while both threads are busy, taken and finished by a thread, or still queued
// when the input is destroyed.
TEST(InputQueues, EveryQueuedReferenceIsGivenBack) {
    gated_allocator gate;
    fake_owner owner;
    fake_state state;
    recv_video_allocator video_allocator;
    recv_audio_allocator audio_allocator;
    video_allocator.set_callbacks(&gate, gated_allocator::allocate, gated_allocator::free);
    video_fields v;
    audio_fields a;
    a.fourcc = code_of("Opus");
    a.samples = 960;
    // The two parked threads keep their references to stuck_picture and hold through the drain. As
    // separate items they leave the counts of picture, sound and text exact.
    const test::item_ptr stuck_picture = test::video_message(v, zpn_picture());
    const test::item_ptr hold = test::metadata_message("<hold/>");
    const test::item_ptr picture = test::video_message(v, zpn_picture());
    const test::item_ptr sound = test::audio_message(a, std::vector<uint8_t>(40, 3));
    const test::item_ptr text = test::metadata_message("<t/>");
    // push() returns true for a message that it refuses or drops as well, so these checks say
    // nothing about whether it was queued.
    const auto fill = [&](input& in) {
        for (int i = 0; i < 12; ++i) EXPECT_TRUE(in.push(picture.get()));  // the last two are refused
        for (int i = 0; i < 70; ++i) EXPECT_TRUE(in.push(sound.get()));    // the oldest make room
        for (int i = 0; i < 70; ++i) EXPECT_TRUE(in.push(text.get()));
    };
    const auto only_ours = [&] {
        // A count of 1 is the test's own item_ptr, so the input has no reference left.
        return picture->reference_count() == 1 && sound->reference_count() == 1 && text->reference_count() == 1;
    };
    {
        input in(owner, state, video_allocator, audio_allocator, pass_all());
        EXPECT_TRUE(in.push(hold.get()));
        // Both threads have to be parked before fill() runs. A free thread could take a message
        // from the queue and still hold its reference when only_ours() looks.
        state.wait_held();
        EXPECT_TRUE(in.push(stuck_picture.get()));
        gate.wait_inside();
        fill(in);
        in.drain();
        EXPECT_TRUE(only_ours()) << "a drain gives back what waited";
        // This second load is still queued when the threads are let go and the input is destroyed
        // right after, so messages can be given back from either side.
        fill(in);
        // Both threads are let go before the block ends; otherwise they would stay parked until
        // their limits of 10 seconds while the input is being destroyed.
        gate.release();
        state.release();
    }
    EXPECT_TRUE(only_ours()) << "the threads and the destructor give back the rest";
    EXPECT_EQ(stuck_picture->reference_count(), 1);
    EXPECT_EQ(hold->reference_count(), 1);
    EXPECT_EQ(video_allocator.outstanding(), 0u);
    EXPECT_EQ(audio_allocator.outstanding(), 0u);
}

TEST(InputQueues, VideoInputRefusesBeyondTenAndLongGopWaitsForAKeyFrame) {
    gated_allocator gate;
    input_settings settings = pass_all();
    fake_owner owner;
    fake_state state;
    recv_video_allocator video_allocator;
    recv_audio_allocator audio_allocator;
    video_allocator.set_callbacks(&gate, gated_allocator::allocate, gated_allocator::free);
    {
        input in(owner, state, video_allocator, audio_allocator, settings);
        auto push = [&](const char* code, uint16_t sequence, bool key) {
            video_fields v;
            v.fourcc = code_of(code);
            auto m = test::video_message(v, code[0] == 'Z' ? zpn_picture() : test::long_gop_unit(code, sequence, key));
            EXPECT_TRUE(in.push(m.get()));
        };
        push("ZPN2", 0, true);
        gate.wait_inside();  // the video thread is now stuck with the first message
        for (int i = 0; i < 10; ++i) push("ZPN2", 0, true);
        recv_performance total{}, dropped{};
        in.get_performance(&total, &dropped);
        EXPECT_EQ(total.video_frames, 11);
        EXPECT_EQ(dropped.video_frames, 0);
        push("ZPN2", 0, true);
        in.get_performance(&total, &dropped);
        EXPECT_EQ(total.video_frames, 12) << "the 11th waiting arrived";
        EXPECT_EQ(dropped.video_frames, 1) << "and was refused: a decoder falling behind shows in the drops";
        EXPECT_EQ(owner.key_requests(), 0u) << "a standalone picture asks for nothing";

        // The ten pictures still fill the queue, so this unit is refused. Later long-GOP units
        // depend on earlier ones, so unlike a refused picture it makes the input ask for a key
        // frame.
        push("H264", 1, false);
        EXPECT_EQ(owner.key_requests(), 1u);
        in.drain();  // room again
        push("H264", 2, false);
        EXPECT_EQ(owner.key_requests(), 2u) << "still waiting: a non-key unit is refused";
        push("H264", 3, true);
        EXPECT_EQ(owner.key_requests(), 2u);
        // The total is the 12 pictures and 3 units. The drops are one picture and two units; the
        // ten pictures cleared by drain() do not count as dropped.
        in.get_performance(&total, &dropped);
        EXPECT_EQ(total.video_frames, 15);
        EXPECT_EQ(dropped.video_frames, 3) << "both refused units count; the key frame was accepted";
        // The key frame has ended the wait, so a unit that is not a key frame is accepted again.
        push("H264", 4, false);
        in.get_performance(&total, &dropped);
        EXPECT_EQ(total.video_frames, 16);
        EXPECT_EQ(dropped.video_frames, 3);
        gate.release();
    }
    EXPECT_EQ(video_allocator.outstanding(), 0u);
}

TEST(InputQueues, VideoOutputPolicyByFrameKind) {
    input_fixture f(pass_all());
    // Waiting after each push lets the thread move the picture on, so it is the output queue with
    // its 10 places that overflows here, not the input queue.
    for (int i = 0; i < 11; ++i) {
        f.push_video("ZPN2");
        ASSERT_TRUE(f.wait_queue(std::min(i + 1, 10), 0, 0));
    }
    // Give the thread time to have placed the 11th (it replaced the oldest).
    recv_performance dropped{};
    for (int i = 0; i < 2000 && dropped.video_frames == 0; ++i) {
        f.in->get_performance(nullptr, &dropped);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(dropped.video_frames, 1);
    f.in->drain();

    // Long-GOP: a full queue drops the new frame and asks for a key frame until one fits.
    uint16_t sequence = 1;
    // Only the first unit is a key frame. The nine after it follow in sequence, so all ten are
    // accepted and fill the queue without a request.
    for (int i = 0; i < 10; ++i) {
        f.push_video("H264", sequence, sequence == 1);
        ++sequence;
        ASSERT_TRUE(f.wait_queue(i + 1, 0, 0));
    }
    // Returns how many frames were dropped because of this push. It waits until both the drop
    // count and the number of key requests have moved, because the video thread may change them at
    // different moments, and gives up after about 2000 * 2 ms = 4 seconds.
    auto push_and_settle = [&](bool key) {
        const size_t before = f.owner.key_requests();
        recv_performance d0{}, d1{};
        f.in->get_performance(nullptr, &d0);
        f.push_video("H264", sequence++, key);
        for (int i = 0; i < 2000; ++i) {
            f.in->get_performance(nullptr, &d1);
            if (d1.video_frames != d0.video_frames && f.owner.key_requests() != before) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return d1.video_frames - d0.video_frames;
    };
    EXPECT_EQ(push_and_settle(false), 1);
    EXPECT_EQ(f.capture_and_free(true, false, false), recv_frame_type_video);
    EXPECT_EQ(push_and_settle(false), 1) << "room again, but a non-key frame still waits";
    f.push_video("H264", sequence++, true);
    // The capture above left nine frames, so the accepted key frame makes ten again.
    ASSERT_TRUE(f.wait_queue(10, 0, 0));
    EXPECT_GE(f.owner.key_requests(), 2u);
}

TEST(InputQueues, RedirectedReceiversQueueOnlyMetadata) {
    input_fixture f(pass_all());
    f.owner.redirected.store(true);
    f.push_video();
    f.push_audio();
    f.push_metadata("<x/>");
    // push() itself counts a message, so no wait is needed. Video and audio are turned away before
    // the count, though push() still returns true for them.
    recv_performance total{};
    f.in->get_performance(&total, nullptr);
    EXPECT_EQ(total.video_frames, 0);
    EXPECT_EQ(total.audio_frames, 0);
    EXPECT_EQ(total.metadata_frames, 1);
    EXPECT_FALSE(f.in->push(nullptr)) << "a null message is a lost connection";
}

TEST(InputQueues, InterleavedFramesAreBlendedWhenProgressiveIsAsked) {
    const auto card = qel::test::make_test_card(64, 32);
    const auto picture = test::zephrin_picture(card, 3);
    ASSERT_FALSE(picture.empty());
    video_fields v;
    v.field_mode = 3;

    // The same picture decoded by a stage of its own, then blended by the plain reference.
    recv_video_allocator allocator;
    std::vector<uint8_t> expected;
    {
        recv_video_decode_stage stage(allocator, 0, 0, false, 0);
        auto m = test::video_message(v, picture);
        QELlib_video_frame_v2_t frame{};
        ASSERT_TRUE(stage.decode(*m, frame));
        ASSERT_EQ(frame.frame_format, QELlib_frame_format_interleaved);
        // The blend covers two bytes a pixel in each row; bytes between the end of a row and the
        // stride are left as they are.
        vertical_blend_121_scalar(frame.data, frame.stride_or_size, size_t(2 * frame.width), frame.height);
        // The pixels are copied here because free_frame() gives the buffer back before the
        // comparison.
        expected.assign(frame.data, frame.data + size_t(frame.stride_or_size) * frame.height);
        stage.free_frame(frame);
    }

    input_settings settings;
    settings.progressive_only = true;
    input_fixture f(settings);
    f.push(test::video_message(v, picture));
    ASSERT_TRUE(f.wait_queue(1, 0, 0));
    QELlib_video_frame_v2_t frame{};
    ASSERT_EQ(f.in->capture(&frame, nullptr, nullptr, 0), recv_frame_type_video);
    EXPECT_EQ(frame.frame_format, QELlib_frame_format_progressive);
    ASSERT_EQ(size_t(frame.stride_or_size) * frame.height, expected.size());
    EXPECT_EQ(std::memcmp(frame.data, expected.data(), expected.size()), 0);
    f.in->free_video(&frame);

    // Pass-through forbids the blend.
    input_settings passing = settings;
    // Level 1 is enough to keep the frame interleaved, even though progressive_only is still set.
    passing.video_passthrough_level = 1;
    input_fixture p(passing);
    p.push(test::video_message(v, picture));
    ASSERT_TRUE(p.wait_queue(1, 0, 0));
    ASSERT_EQ(p.in->capture(&frame, nullptr, nullptr, 0), recv_frame_type_video);
    EXPECT_EQ(frame.frame_format, QELlib_frame_format_interleaved);
    p.in->free_video(&frame);
}

// A message whose work throws is lost, the owner is told once, and the thread takes the next one.
TEST(InputQueues, AFailedMessageIsReportedAndTheThreadGoesOn) {
    struct row {
        const char* seam;
        bool video;
    };
    // The seams cover a failure inside the decode and one in the queue step, the latter on both
    // threads, since metadata is handled by the audio thread.
    const row rows[] = {{"recv.decode", true}, {"recv.input_queue", true}, {"recv.input_queue", false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.seam) + (r.video ? " video" : " metadata"));
        input_fixture f;
        qel::lib::arm_fault_point(r.seam, 1);
        if (r.video)
            f.push_video();
        else
            f.push_metadata("<first/>");
        for (int i = 0; i < 2000 && f.owner.failures.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(f.owner.failures.load(), 1);
        // Disarmed before the next push so that the second message cannot fail as well; the count
        // of failures must stay at 1.
        qel::lib::disarm_fault_points();
        if (r.video)
            f.push_video();
        else
            f.push_metadata("<second/>");
        // Exactly one frame is expected, so the failed message must have left nothing in the
        // output queue.
        EXPECT_TRUE(f.wait_queue(r.video ? 1 : 0, 0, r.video ? 0 : 1));
        EXPECT_EQ(f.owner.failures.load(), 1);
        f.in->drain();
    }
}

TEST(VerticalBlend, VectorFormEqualsThePlainOne) {
    // The fixed seed repeats the same 300 shapes on each run. Rows of 1 to 200 bytes, up to 39
    // bytes of padding and start offsets of 0 to 15 bring in rows shorter than a vector, uneven
    // tails and unaligned addresses.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const size_t row = 1 + rng() % 200;
        const int lines = 1 + int(rng() % 9);
        const ptrdiff_t stride = ptrdiff_t(row + rng() % 40);
        const size_t offset = rng() % 16;
        std::vector<uint8_t> a(offset + size_t(stride) * lines + 16);
        for (auto& b : a) b = uint8_t(rng());
        std::vector<uint8_t> b = a;
        vertical_blend_121(a.data() + offset, stride, row, lines);
        vertical_blend_121_scalar(b.data() + offset, stride, row, lines);
        // The whole buffers are compared, so a stray write by one form into the padding, before
        // the offset or into the 16 spare bytes also fails.
        ASSERT_EQ(a, b) << "row " << row << " lines " << lines << " stride " << stride << " offset " << offset;
    }
}

TEST(VerticalBlend, EdgesRepeatAndOneLineStays) {
    // Each line becomes (above + 2 * line + below) >> 2, rounded down. At the top and bottom the
    // line itself stands in for the missing neighbour.
    uint8_t column[3] = {0, 4, 8};
    vertical_blend_121(column, 1, 1, 3);
    EXPECT_EQ(column[0], 1);  // (0 + 0 + 4) >> 2
    EXPECT_EQ(column[1], 4);  // (0 + 8 + 8) >> 2
    EXPECT_EQ(column[2], 7);  // (4 + 16 + 8) >> 2
    // A single line is its own neighbour on both sides, and (x + 2x + x) >> 2 is x again. The
    // length of 37 is no multiple of 16, so the bytes after the last full vector are checked too.
    std::vector<uint8_t> line(37);
    for (size_t i = 0; i < line.size(); ++i) line[i] = uint8_t(i * 7);
    const auto before = line;
    vertical_blend_121(line.data(), 37, 37, 1);
    EXPECT_EQ(line, before);
    // The sum reaches 4 * 255 = 1020, which does not fit in a byte, so the addition needs wider
    // lanes before the shift.
    std::vector<uint8_t> full(64 * 4, 255);
    vertical_blend_121(full.data(), 64, 64, 4);
    EXPECT_EQ(full, std::vector<uint8_t>(64 * 4, 255)) << "no overflow in the sum";
}

TEST(InputQueuesConcurrency, ProducersCapturersAndDrainsEndWithNothingOutstanding) {
    input_fixture f(pass_all());
    std::atomic<bool> producing{true};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 150; ++i) {
                // Adding p shifts the cycle of kinds between the producers, so different kinds
                // tend to be pushed at the same time.
                switch ((i + p) % 3) {
                    case 0:
                        f.push_video();
                        break;
                    case 1:
                        f.push_audio();
                        break;
                    default:
                        f.push_metadata("<n/>");
                }
                if (i % 16 == 0) std::this_thread::yield();
            }
        });
    }
    std::atomic<int> captured{0};
    std::vector<std::thread> capturers;
    for (int c = 0; c < 2; ++c) {
        capturers.emplace_back([&, c] {
            while (producing.load()) {
                // The short timeout brings the thread back to test producing even when nothing
                // arrives. Only the first capturer asks for metadata, so captures with different
                // wishes compete for the same queues.
                if (f.capture_and_free(true, true, c == 0, 20) != recv_frame_type_none) captured.fetch_add(1);
            }
        });
    }
    std::thread drainer([&] {
        while (producing.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            f.in->drain();
            // The values are not checked; the calls are here to read the counters while the other
            // threads change them.
            recv_queue q{};
            f.in->get_queue(&q);
            recv_performance t{}, d{};
            f.in->get_performance(&t, &d);
        }
    });
    for (auto& t : producers) t.join();
    // Gives the input's threads time to work off the last messages while the capturers and the
    // drainer are still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    producing.store(false);
    for (auto& t : capturers) t.join();
    drainer.join();
    // Frames still queued are given back only when the input is destroyed, so this comes before
    // the counts. The fixture's destructor then finds the pointer empty.
    f.in.reset();
    EXPECT_EQ(f.video_allocator.outstanding(), 0u);
    EXPECT_EQ(f.audio_allocator.outstanding(), 0u);
    EXPECT_GT(captured.load(), 0);
}

}  // namespace
}  // namespace qel::reference::recv

namespace qel::reference::recv {
namespace {

TEST(InputQueuesConcurrency, DecodingAndWeavingUnderDrainsLeaveNothingOutstanding) {
    const auto card = qel::test::make_test_card(64, 32);
    const std::vector<uint8_t> pictures[3] = {test::zephrin_picture(card, 0), test::zephrin_picture(card, 1),
                                              test::zephrin_picture(card, 2)};
    // The default settings are used here instead of pass_all(), so the pictures go through the
    // decoder and not straight to the output.
    input_fixture f;
    std::atomic<bool> producing{true};
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < 60; ++i) {
                const int mode = (i + p) % 3;
                video_fields v;
                v.field_mode = mode;
                // Modes 1 and 2 carry one field each, so they announce 16 lines, half of the full
                // picture. As the two producers start at different modes, fields and full pictures
                // arrive mixed.
                v.height = mode == 0 ? 32 : 16;
                f.push(test::video_message(v, pictures[mode]));
                if (i % 8 == 0) std::this_thread::yield();
            }
        });
    }
    std::thread capturer([&] {
        while (producing.load()) f.capture_and_free(true, false, false, 20);
    });
    // The ten drains are spread over at least 30 ms of decoding, so one may fall between two
    // fields that belong together; a frame waiting for its second field has to be given back as
    // well.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        f.in->drain();
    }
    for (auto& t : producers) t.join();
    producing.store(false);
    capturer.join();
    f.in.reset();
    EXPECT_EQ(f.video_allocator.outstanding(), 0u);
}

}  // namespace
}  // namespace qel::reference::recv
