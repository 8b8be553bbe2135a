/*
 * Drives receiver_wrapper through its choice of a source, its wait for one that is not listed yet,
 * and the replacement of one receiver by another. The fixture supplies factories that hand the
 * wrapper fake receivers, a fake finder and a fake plug-in source list. A test lists a source or
 * connects, the wrapper opens a fake_endpoint, and that endpoint writes what it was opened with
 * and told into the shared endpoint_log, which the test then compares. The endpoints refer to the
 * fixture's log, so a fixture must outlive the wrapper made from it.
 */
#include "recv/exports/receiver_wrapper.h"

#include "lib/fault_point.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::reference::recv {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// What the fake receivers of one test saw.
struct endpoint_log {
    // Guards the fields below. Receivers can be opened while the test thread is doing something
    // else, so tests take it as well before reading.
    std::mutex mutex;
    std::vector<std::string> opened;  // "native <address>" / "plugin <address>"
    std::vector<std::string> sent;    // texts through send_metadata
    std::vector<std::string> connection_metadata;
    std::vector<std::pair<bool, bool>> tallies;
    std::vector<stream_choices> streams;
    int live = 0;

    // Takes the mutex itself, so a caller must not hold it already: std::mutex is not recursive.
    // The list has to be one of this log's own.
    void add(std::vector<std::string>& list, std::string text) {
        std::lock_guard lock(mutex);
        list.push_back(std::move(text));
    }
};

// A receiver that delivers what the test queued, from the handle's allocators.
class fake_endpoint final : public recv_endpoint {
  public:
    fake_endpoint(endpoint_log& log, bool native, const recv_open_request& request)
        : log_(log), native_(native), context_(request.context) {
        log_.add(log_.opened, std::string(native ? "native " : "plugin ") + request.address);
        std::lock_guard lock(log_.mutex);
        // The choices carried by the open request become the first entry, ahead of those from
        // later set_enabled_streams calls.
        log_.streams.push_back(request.streams);
        ++log_.live;
    }
    ~fake_endpoint() override {
        std::lock_guard lock(log_.mutex);
        --log_.live;
    }

    // Matches the way capture_v3 makes the text: a native frame carries a heap copy, a plug-in
    // frame a static string that must not be freed.
    bool owns_frame_metadata() const override { return native_; }
    recv_frame_type capture_v3(QELlib_video_frame_v2_t* video, audio_frame_v3*, metadata_frame*,
                               uint32_t wait_ms) override {
        // Each endpoint delivers one frame. A capture without a video structure does not use it
        // up, so a later capture that passes one still gets it.
        if (video && deliver_video_) {
            deliver_video_ = false;
            QELlib_video_frame_v2_t frame{};
            frame.width = 16;
            frame.height = 2;
            frame.fourcc = QELlib_FourCC_UYVY;
            frame.frame_rate_num = 30;
            frame.frame_rate_den = 1;
            // UYVY takes two bytes per pixel, so a 16-pixel line is 32 bytes and the two lines are
            // 64.
            frame.stride_or_size = 32;
            // The owner is named at allocation because the frame may be freed when this endpoint
            // is gone and one of the other kind is open. If the allocation fails, the caller's
            // frame is left unwritten.
            if (!context_.video_allocator.allocate(frame, native_ ? metadata_owner::library : metadata_owner::source))
                return recv_frame_type_none;
            if (native_) {
                frame.metadata = strdup("<native/>");
            } else {
                // A plug-in's text lives in the plug-in: giving it to free() would be fatal.
                static const char plugin_text[] = "<plugin/>";
                frame.metadata = plugin_text;
            }
            *video = frame;
            return recv_frame_type_video;
        }
        // Caps the wait at 5 ms: a request for 20000 ms sleeps 5 and one for 0 does not pause.
        // Tests with a long time-out thus measure the wrapper's own waiting, not the fake's.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(wait_ms, 5)));
        return recv_frame_type_none;
    }
    recv_frame_type capture_v2(QELlib_video_frame_v2_t* video, audio_frame_v2*, metadata_frame* metadata,
                               uint32_t wait_ms) override {
        // The audio structure has a different type in v3, so null is passed in its place; this
        // fake delivers no audio in either version.
        return capture_v3(video, nullptr, metadata, wait_ms);
    }
    bool send_metadata(const char* text, int64_t, bool) override {
        log_.add(log_.sent, text);
        return true;
    }
    bool set_tally(bool on_program, bool on_preview) override {
        std::lock_guard lock(log_.mutex);
        log_.tallies.emplace_back(on_program, on_preview);
        return true;
    }
    bool set_enabled_streams(const stream_choices& choices) override {
        std::lock_guard lock(log_.mutex);
        log_.streams.push_back(choices);
        return true;
    }
    void add_connection_metadata(const char* text) override { log_.add(log_.connection_metadata, text); }
    void clear_connection_metadata() override {
        std::lock_guard lock(log_.mutex);
        log_.connection_metadata.clear();
    }
    int get_no_connections() override { return 1; }
    void get_performance(recv_performance* total, recv_performance*) override {
        // The counts here and in get_queue differ, 7 and 3, so a test can tell that each query
        // reached its own call. Either pointer may be null, and the second one is ignored.
        if (total) total->video_frames = 7;
    }
    void get_queue(recv_queue* queue) override {
        if (queue) queue->audio_frames = 3;
    }
    bool ptz_is_supported() override { return true; }
    bool recording_is_supported() override { return false; }
    bool kvm_is_supported() override { return true; }
    std::string web_control() override { return "http://cam/"; }
    bool recording_is_recording() override { return false; }
    // An empty text stands for no file name; the wrapper is expected to turn it into a null
    // pointer.
    std::string recording_filename() override { return ""; }
    std::string recording_error() override { return "disk full"; }
    recv_recording_times recording_times() override { return {5, 6, 7}; }

    bool deliver_video_ = true;

  private:
    endpoint_log& log_;
    bool native_;
    // Belongs to the handle, not to the endpoint, and must stay alive as long as this endpoint can
    // allocate frames.
    recv_context& context_;
};

// The finder's list, changed by the test.
class fake_finder final : public mdns::discovery_server_finder {
  public:
    // The flag stays set when nobody is waiting, so a change made just before a wait is not lost.
    // Notifying after the lock is released lets the woken thread take the mutex straight away.
    void changed() override {
        {
            std::lock_guard lock(mutex_);
            changed_ = true;
        }
        condition_.notify_all();
    }
    // Returns whether a change was seen and clears the flag, so several changes before one wait
    // are reported as one. A time-out without a change gives false.
    bool wait_for_change(std::int64_t ms) override {
        std::unique_lock lock(mutex_);
        if (!waits) return std::exchange(changed_, false);
        // The predicate is checked before sleeping and after each wake-up, which covers both an
        // earlier change and a spurious wake-up.
        condition_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return changed_; });
        return std::exchange(changed_, false);
    }
    // A finder without a signal of its own returns at once: the source wait then waits on the
    // plug-in sources.
    bool waits = true;
    std::vector<source_record> current_sources() override {
        std::lock_guard lock(mutex_);
        return sources_;
    }
    void list(const std::string& name, const std::string& url) {
        source_record record;
        record.name = name;
        record.url_address = url;
        {
            std::lock_guard lock(mutex_);
            sources_.push_back(record);
        }
        // changed() locks the same mutex, so it must come after the inner block has released it.
        // The record is in the list by then, so a woken reader finds it.
        changed();
    }

  private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool changed_ = false;
    std::vector<source_record> sources_;
};

// The plug-in host's source list.
class fake_plugin_host final : public QEL_plugin_interface_v2::find_interface {
  public:
    // Holds a single listener: a second one would replace the first, and remove_finder clears the
    // slot whatever pointer it is given.
    void add_finder(find_changed_interface* listener) override {
        std::lock_guard lock(mutex_);
        listener_ = listener;
    }
    void remove_finder(find_changed_interface*) override {
        std::lock_guard lock(mutex_);
        listener_ = nullptr;
    }
    bool has_listener() {
        std::lock_guard lock(mutex_);
        return listener_ != nullptr;
    }
    // Counts the call even when the list is empty and null is returned. The pointer leads into
    // list_, so a later offer may invalidate it.
    const QEL_plugin_interface_v2::plugin_source_type* get_sources(uint32_t* count) override {
        std::lock_guard lock(mutex_);
        ++gets_;
        *count = static_cast<uint32_t>(list_.size());
        return list_.empty() ? nullptr : list_.data();
    }
    void release_sources() override {
        std::lock_guard lock(mutex_);
        ++releases_;
    }
    // The strings are not copied, so they must outlive the host; the tests pass literals. The
    // listener is read under the lock but called after it, because a listener that asked for the
    // sources from within changed() would otherwise block on the same mutex.
    void offer(const char* name, const char* url) {
        find_changed_interface* listener;
        {
            std::lock_guard lock(mutex_);
            list_.push_back({name, url});
            listener = listener_;
        }
        if (listener) listener->changed();
    }
    int gets() {
        std::lock_guard lock(mutex_);
        return gets_;
    }
    int releases() {
        std::lock_guard lock(mutex_);
        return releases_;
    }

  private:
    std::mutex mutex_;
    find_changed_interface* listener_ = nullptr;
    std::vector<QEL_plugin_interface_v2::plugin_source_type> list_;
    int gets_ = 0, releases_ = 0;
};

struct fixture {
    endpoint_log log;
    // Borrowed from the finder that the factory hands over, so it is null until the factory has
    // run and must not be used after its owner has destroyed the finder.
    fake_finder* finder = nullptr;
    // Copied into the finder when it is made, so it has to be set before make(); changing it later
    // has no effect on an existing finder.
    bool finder_waits = true;
    fake_plugin_host plugins;
    recv_factories factories;

    // The lambdas capture this, so a fixture must stay where it was built and not be copied or
    // moved.
    fixture() {
        factories.open_native = [this](const recv_open_request& r) {
            return std::make_unique<fake_endpoint>(log, true, r);
        };
        factories.open_plugin = [this](const recv_open_request& r) {
            return std::make_unique<fake_endpoint>(log, false, r);
        };
        factories.make_test_finder = [this] {
            auto made = std::make_unique<fake_finder>();
            made->waits = finder_waits;
            // Taken before the unique_ptr is returned, since ownership leaves the fixture at that
            // point.
            finder = made.get();
            return made;
        };
        factories.plugin_find = [this] { return &plugins; };
    }

    std::unique_ptr<receiver_wrapper> make(const char* name, const char* address, int32_t passthrough = 0) {
        receiver_wrapper::create_settings settings;
        settings.source = {name, address};
        settings.video_passthrough_level = passthrough;
        return std::make_unique<receiver_wrapper>(settings, factories);
    }

    // Returns a copy, so the comparison in the test runs without holding the log's mutex.
    std::vector<std::string> opened() {
        std::lock_guard lock(log.mutex);
        return log.opened;
    }
};

TEST(ReceiverWrapper, OpensDirectAddressesAtOnceAndWaitsForEverythingElse) {
    struct row {
        const char* name;
        const char* address;
        const char* opened;  // null: nothing opened, the source wait runs
    };
    const row rows[] = {
        {"studio (cam)", "qel://10.0.0.1:5961/x", "native qel://10.0.0.1:5961/x"},
        {nullptr, "127.0.0.1:5960", "native 127.0.0.1:5960"},
        {"studio (cam)", "http://10.0.0.1/x", nullptr},
        {"studio (cam)", "c:\\\\share", nullptr},
        {"studio (cam)", nullptr, nullptr},
        {"studio (cam)", "", nullptr},
        {"studio (cam)", "10.0.0.1", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.address ? r.address : "(null)");
        // A new fixture for each row keeps the log to that row's openings, so the comparison also
        // shows that there was just one.
        fixture f;
        auto wrapper = f.make(r.name, r.address);
        if (r.opened) {
            EXPECT_TRUE(wrapper->has_receiver());
            EXPECT_FALSE(wrapper->is_waiting());
            EXPECT_EQ(f.opened(), std::vector<std::string>{r.opened});
        } else {
            EXPECT_FALSE(wrapper->has_receiver());
            EXPECT_TRUE(wrapper->is_waiting());
            EXPECT_TRUE(f.opened().empty());
        }
    }
}

// Empty strings at creation and null pointers in connect both count as no source. The handle must
// then neither open nor wait, and capture and send answer at once with nothing and false.
TEST(ReceiverWrapper, NoSourceLeavesTheHandleDisconnected) {
    fixture f;
    auto wrapper = f.make("", "");
    EXPECT_FALSE(wrapper->has_receiver());
    EXPECT_FALSE(wrapper->is_waiting());
    const receiver_wrapper::source_target none{nullptr, nullptr};
    wrapper->connect(&none);
    EXPECT_FALSE(wrapper->is_waiting());
    EXPECT_EQ(wrapper->capture_v3(nullptr, nullptr, nullptr, 0), recv_frame_type_none);
    EXPECT_FALSE(wrapper->send_metadata("<a/>", 0, true));
}

TEST(ReceiverWrapper, FinderListingTheNameInAnotherCaseWakesAWaitingCapture) {
    fixture f;
    auto wrapper = f.make("Studio (Player)", nullptr);
    // The lister thread uses this pointer without a check, so the finder has to exist by the time
    // make() returns.
    ASSERT_NE(f.finder, nullptr);
    std::thread lister([&] {
        // Gives the capture time to start waiting, so that the listing has to wake it rather than
        // be found on entry.
        std::this_thread::sleep_for(100ms);
        f.finder->list("STUDIO (PLAYER)", "qel://127.0.0.1:5999/");
    });
    // The capture would wait 20 s without the wake-up; the open takes milliseconds.
    const auto start = steady::now();
    // No structure is passed, so the result is none even after the receiver opens. The elapsed
    // time below is what tells a wake-up from a time-out.
    EXPECT_EQ(wrapper->capture_v3(nullptr, nullptr, nullptr, 20000), recv_frame_type_none);
    EXPECT_LT(steady::now() - start, 10s);
    lister.join();
    EXPECT_TRUE(wrapper->has_receiver());
    EXPECT_EQ(f.opened(), std::vector<std::string>{"native qel://127.0.0.1:5999/"});
}

TEST(ReceiverWrapper, PluginSourcesOpenUnlessPassThroughLevelOneBarsThem) {
    for (int32_t level : {0, 1}) {
        SCOPED_TRACE(level);
        fixture f;
        // Offered before the handle exists and with the name in another case, so level 0 must find
        // it during construction, without any change signal.
        f.plugins.offer("Box (One)", "ndi-box://one");
        auto wrapper = f.make("box (one)", "ndi-box://one", level);
        if (level == 0) {
            EXPECT_TRUE(wrapper->has_receiver());
            EXPECT_EQ(f.opened(), std::vector<std::string>{"plugin ndi-box://one"});
        } else {
            // The name, the address and the list are the same as at level 0, so the level alone
            // accounts for the refusal.
            EXPECT_FALSE(wrapper->has_receiver());
            EXPECT_TRUE(f.opened().empty());
        }
    }
}

TEST(ReceiverWrapper, AnEmptyPluginListIsNeverGivenBack) {
    fixture f;
    auto wrapper = f.make("nobody", "ndi-box://none");
    // Ends the source wait first, so the counts read below can no longer change.
    wrapper.reset();
    // The host releases its own lock when it has nothing to list.
    EXPECT_GE(f.plugins.gets(), 1);
    EXPECT_EQ(f.plugins.releases(), 0);
}

// Metadata, tally and stream choices are set while nothing is open and must all arrive at the
// receiver that the listing brings. An element added after that is forwarded to it in turn.
TEST(ReceiverWrapper, StoredStateReachesTheReceiverOpenedLater) {
    fixture f;
    auto wrapper = f.make("late (source)", nullptr);
    metadata_frame ignored{};
    (void)ignored;
    wrapper->add_connection_metadata("<first/>");
    // Neither the empty text nor the null one below may be stored: the receiver is expected to get
    // just the first and second elements, in order.
    wrapper->add_connection_metadata("");
    wrapper->add_connection_metadata(nullptr);
    wrapper->add_connection_metadata("<second/>");
    // False reports that no receiver took the value, not that it was dropped: the same pair must
    // turn up in the log after the open. The stream choices behave alike.
    EXPECT_FALSE(wrapper->set_tally(true, false));
    EXPECT_FALSE(wrapper->set_enabled_streams({false, true, true}));
    f.finder->list("late (source)", "127.0.0.1:6001");
    // Returns once the listed source is open, so the check after it needs no polling.
    ASSERT_EQ(wrapper->capture_v3(nullptr, nullptr, nullptr, 20000), recv_frame_type_none);
    ASSERT_TRUE(wrapper->has_receiver());
    wrapper->add_connection_metadata("<third/>");

    // Declared after the wrapper and so released before it is destroyed. That order matters,
    // because the endpoint's destructor locks the same mutex.
    std::lock_guard lock(f.log.mutex);
    EXPECT_EQ(f.log.connection_metadata, (std::vector<std::string>{"<first/>", "<second/>", "<third/>"}));
    // One entry means that the stored tally was passed on once and not repeated.
    ASSERT_EQ(f.log.tallies.size(), 1u);
    EXPECT_EQ(f.log.tallies[0], std::make_pair(true, false));
    ASSERT_FALSE(f.log.streams.empty());
    // The first entry comes from the open request, so the choices were in force from the start
    // rather than sent afterwards.
    EXPECT_EQ(f.log.streams[0], (stream_choices{false, true, true}));
}

// The last argument decides: with true, an element the library reserves for itself is reported as
// sent but goes no further, and with false it is passed on. Of the four calls, only the third and
// fourth reach the receiver.
TEST(ReceiverWrapper, LibraryElementsFromTheApplicationAreAnsweredButNotSent) {
    fixture f;
    auto wrapper = f.make(nullptr, "127.0.0.1:6002");
    EXPECT_TRUE(wrapper->send_metadata("<qel_video request_keyframe=\"true\"/>", 0, true));
    EXPECT_TRUE(wrapper->send_metadata("<qel_enabled_streams video=\"false\"/>", 0, true));
    EXPECT_TRUE(wrapper->send_metadata("<qel_video request_keyframe=\"true\"/>", 0, false));
    // Shares its beginning with the reserved qel_video but is another element, so the match has to
    // be on the whole name and not on a prefix.
    EXPECT_TRUE(wrapper->send_metadata("<qel_videox/>", 0, true));
    std::lock_guard lock(f.log.mutex);
    EXPECT_EQ(f.log.sent, (std::vector<std::string>{"<qel_video request_keyframe=\"true\"/>", "<qel_videox/>"}));
}

TEST(ReceiverWrapper, ForwardedQueriesAndZeroedCountersWithoutReceiver) {
    fixture f;
    auto wrapper = f.make("never (listed)", nullptr);
    // Starting from ones shows that the wrapper really writes zeros when no receiver is open,
    // instead of leaving the caller's structures alone.
    recv_performance total{1, 1, 1}, dropped{1, 1, 1};
    recv_queue queue{1, 1, 1};
    wrapper->get_performance(&total, &dropped);
    wrapper->get_queue(&queue);
    EXPECT_EQ(total.video_frames + total.audio_frames + dropped.metadata_frames, 0);
    EXPECT_EQ(queue.audio_frames, 0);
    EXPECT_EQ(wrapper->get_web_control(), nullptr);
    recv_recording_times times;
    EXPECT_FALSE(wrapper->recording_get_times(times));

    const receiver_wrapper::source_target direct{nullptr, "127.0.0.1:6003"};
    // A direct address opens during the call, so the same queries are answered by the fake from
    // here on.
    wrapper->connect(&direct);
    wrapper->get_performance(&total, &dropped);
    wrapper->get_queue(&queue);
    EXPECT_EQ(total.video_frames, 7);
    EXPECT_EQ(queue.audio_frames, 3);
    char* web = wrapper->get_web_control();
    ASSERT_NE(web, nullptr);
    EXPECT_STREQ(web, "http://cam/");
    // The string is handed over to the caller, who gives it back through free_string.
    receiver_wrapper::free_string(web);
    // The fake returns an empty file name and a non-empty error, which shows both outcomes: null
    // for no text and an owned copy otherwise.
    EXPECT_EQ(wrapper->recording_get_filename(), nullptr);
    char* error = wrapper->recording_get_error();
    EXPECT_STREQ(error, "disk full");
    receiver_wrapper::free_string(error);
    ASSERT_TRUE(wrapper->recording_get_times(times));
    EXPECT_EQ(times.last_timecode, 7);
    EXPECT_EQ(wrapper->get_no_connections(), 1);
}

// A plug-in frame freed after the handle moved to a native receiver, and the reverse: each text
// goes back to whoever owns it (ASan reports a free of the plug-in's text or a leaked native one).
TEST(ReceiverWrapper, FramesAreFreedByTheirOwnerWhateverReceiverIsOpen) {
    fixture f;
    f.plugins.offer("box (two)", "ndi-box://two");
    auto wrapper = f.make("box (two)", "ndi-box://two");
    ASSERT_TRUE(wrapper->has_receiver());
    QELlib_video_frame_v2_t plugin_frame{};
    ASSERT_EQ(wrapper->capture_v3(&plugin_frame, nullptr, nullptr, 0), recv_frame_type_video);

    const receiver_wrapper::source_target native{nullptr, "127.0.0.1:6004"};
    // Replaces the plug-in receiver while its frame is still held. The new endpoint has its own
    // frame to deliver, so the next capture succeeds as well.
    wrapper->connect(&native);
    QELlib_video_frame_v2_t native_frame{};
    ASSERT_EQ(wrapper->capture_v3(&native_frame, nullptr, nullptr, 0), recv_frame_type_video);
    // The allocator belongs to the handle and outlives the switch, so it counts the frames of both
    // receivers.
    EXPECT_EQ(wrapper->context().video_allocator.outstanding(), 2u);

    wrapper->free_video_v2(&plugin_frame);
    // Disconnects first, so the native frame has to be freed with no receiver open to ask about
    // ownership.
    wrapper->connect(nullptr);
    wrapper->free_video_v2(&native_frame);
    EXPECT_EQ(wrapper->context().video_allocator.outstanding(), 0u);
}

// The source wait waits up to a second at a time on the finder, then on the plug-in sources;
// the end wakes either at once.
TEST(ReceiverWrapper, DestroyWhileWaitingReturnsPromptly) {
    for (const bool on_the_finder : {true, false}) {
        SCOPED_TRACE(on_the_finder ? "waiting on the finder" : "waiting on the plug-in sources");
        fixture f;
        // Has to precede make(), which copies it into the finder. With false the finder returns at
        // once, and the wait falls through to the plug-in sources.
        f.finder_waits = on_the_finder;
        auto wrapper = f.make("absent (source)", nullptr);
        ASSERT_TRUE(wrapper->is_waiting());
        // Lets the source wait settle into its sleep, so that the destruction has something to
        // wake.
        std::this_thread::sleep_for(50ms);
        const auto start = steady::now();
        wrapper.reset();
        // Milliseconds; a wait the end did not wake runs out its second.
        EXPECT_LT(steady::now() - start, 600ms);
    }
}

// A source wait that ends by a throw still takes its listener off the plug-in host's list:
// the listener lived on the wait's stack, and the host's next change call would reach it.
TEST(ReceiverWrapper, ASourceWaitEndedByAThrowLeavesNoListenerWithThePluginHost) {
    // Armed before the handle is made, because the wait can start during construction and would
    // otherwise get past the fault point.
    qel::lib::arm_fault_point("recv.source_wait", 1);
    fixture f;
    auto wrapper = f.make("absent (source)", nullptr);
    // Bounds the polling, so a wait that fails to end gives a failed check instead of a test that
    // hangs.
    const auto deadline = steady::now() + 60s;
    while (wrapper->is_waiting() && steady::now() < deadline) std::this_thread::sleep_for(1ms);
    const int hits = qel::lib::fault_point_hits("recv.source_wait");
    // Done before the ASSERTs, since a failing ASSERT returns from the test and would leave the
    // fault point armed for the tests that follow.
    qel::lib::disarm_fault_points();
    ASSERT_EQ(hits, 1);
    ASSERT_FALSE(wrapper->is_waiting());
    EXPECT_FALSE(f.plugins.has_listener());
    f.plugins.offer("late (source)", "ndi-box://late");
}

// Built without make(), which has no parameter for audio_only or the receiver's name. The name
// "wrapper-test-audio" gains the suffix " A", and that claimed name goes into the logger name
// behind "qelr|" and into the display name in parentheses.
TEST(ReceiverWrapper, AudioOnlyHandleClaimsItsSuffixedName) {
    fixture f;
    receiver_wrapper::create_settings settings;
    settings.recv_name = "wrapper-test-audio";
    settings.audio_only = true;
    receiver_wrapper wrapper(settings, f.factories);
    EXPECT_EQ(wrapper.claimed_name(), "wrapper-test-audio A");
    EXPECT_EQ(wrapper.logger_name(), "qelr|wrapper-test-audio A");
    // Searches for the part in parentheses alone, so the test does not depend on what the display
    // name puts before it.
    EXPECT_NE(wrapper.display_name().find(" (wrapper-test-audio A)"), std::string::npos);
}

}  // namespace
}  // namespace qel::reference::recv
