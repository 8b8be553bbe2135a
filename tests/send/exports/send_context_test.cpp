/*
 * Drives the polled state of a send handle by calling its on_ callbacks directly and reading the
 * answers back. Connection counts, tally and key frame requests share one change counter, and the
 * tally and connection-info readers compare it with the value they last saw to decide whether
 * there is news or a reason to keep waiting. Received metadata takes a separate path, a bounded
 * queue that hands each text to one capture. Later tests wait on this state from several threads,
 * check in a child process what a destroyed handle leaves behind, and repeat the exchange with a
 * receiver connected over loopback.
 */
#include "send/exports/send_context.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/zephrin/job_worker.h"
#include "discovery/discovery_server.h"
#include "discovery/discovery_tcp.h"
#include "send/send_handle_fixture.h"
#include "send/sender_fixture.h"
#include "support/fork_child.h"
#include "support/zephrin_test_card.h"

namespace {

using namespace std::chrono_literals;
using qel::reference::colorspace_type;
using qel::reference::mdns::discovery_server;
using qel::reference::send::frame_type;
using qel::reference::send::keyframe_streams;
using qel::test::texts_until;

using qel::test::frame_of;
using qel::test::handle_under_test;
using qel::test::unique_source_name;

// Every reported change raises the counter once; a report that changes nothing does not.
TEST(SendContext, ChangeCounterTable) {
    handle_under_test t;
    ASSERT_TRUE(t.handle);
    qellib_send_context& c = *t.handle;

    // A zeroed record carries counter 0, which differs from the handle's 1, so the first read
    // returns true at once and stores 1 in the record.
    send_connection_info info{};
    EXPECT_TRUE(c.get_connection_info(&info, 0)) << "the counter starts at 1";
    EXPECT_EQ(info.change_counter, 1);

    tally seen{true, true};
    EXPECT_TRUE(c.get_tally(&seen, 0)) << "the first tally read reports a change";
    EXPECT_FALSE(seen.on_program || seen.on_preview);

    // The rows build on each other and must keep their order. "The same count again" repeats the
    // state of the row before it, and an unknown key frame request counts as a change only when
    // another request is already pending.
    const struct {
        const char* what;
        std::function<void()> report;
        bool changed;
    } rows[] = {
        {"nothing", [] {}, false},
        {"a receiver connects", [&] { c.on_connection_count(1); }, true},
        {"the same count again", [&] { c.on_connection_count(1); }, false},
        {"receivers' tally", [&] { c.on_tally(true, false); }, true},
        {"the same tally", [&] { c.on_tally(true, false); }, false},
        {"stream counts", [&] { c.on_stream_connections(1, 0, 1); }, true},
        {"the same stream counts", [&] { c.on_stream_connections(1, 0, 1); }, false},
        {"unknown request, none pending", [&] { c.on_keyframe_request(static_cast<keyframe_streams>(7)); }, false},
        {"low-quality key frame", [&] { c.on_keyframe_request(keyframe_streams::low); }, true},
        {"unknown request, one pending", [&] { c.on_keyframe_request(static_cast<keyframe_streams>(-1)); }, true},
        {"the application wakes its waiters", [&] { c.get_connection_info(nullptr, 0); }, true},
        {"the key frame went out", [&] { c.keyframe_sent(false); }, true},
    };
    for (const auto& row : rows) {
        row.report();
        // The tally reader reports whether anything has changed since its last read, not only the
        // tally, which makes it a probe for the shared counter. The second call, with no record,
        // must find nothing new.
        EXPECT_EQ(c.get_tally(&seen, 0), row.changed) << row.what;
        EXPECT_FALSE(c.get_tally(nullptr, 0)) << row.what << ": a change is reported once";
    }
    EXPECT_TRUE(seen.on_program);
    EXPECT_FALSE(seen.on_preview);

    // info still holds counter 1, so the seven changes made by the table arrive as a single one,
    // with the final values.
    ASSERT_TRUE(c.get_connection_info(&info, 0));
    EXPECT_EQ(info.connection_count, 1);
    EXPECT_EQ(info.low_quality_video_count, 1);
    EXPECT_EQ(info.high_quality_video_count, 0);
    EXPECT_EQ(info.audio_count, 1);
    EXPECT_FALSE(info.keyframe_required_low);
    EXPECT_TRUE(info.on_program);
    EXPECT_FALSE(c.get_connection_info(&info, 0)) << "nothing changed since the record's counter";

    // Each flag starts as the opposite of what the stream counts 1, 0, 1 should produce, so a flag
    // left unwritten fails.
    bool low = false, high = true, audio = false;
    EXPECT_EQ(c.get_no_connections_v2(&low, &high, &audio, 0), 1);
    EXPECT_TRUE(low);
    EXPECT_FALSE(high);
    EXPECT_TRUE(audio);
    // Reading the connection count also marks the current counter as seen by this reader; the
    // count is still returned when nothing has changed since.
    EXPECT_EQ(c.connections_seen.load(), info.change_counter);
    EXPECT_EQ(c.get_no_connections(0), 1);
}

// Requests are taken once per family; alpha forms have no requests of their own,
// and a request whose key frame already went out is not reported.
TEST(SendContext, KeyframeRequestsAreTakenPerFamily) {
    handle_under_test t;
    ASSERT_TRUE(t.handle);
    qellib_send_context& c = *t.handle;
    const auto h264 = frame_of("h264"), H264 = frame_of("H264"), A264 = frame_of("A264"), zpn2 = frame_of("zpn2"),
               ZPN0 = frame_of("ZPN0"), uyvy = frame_of("UYVY");

    EXPECT_FALSE(c.is_keyframe_required(nullptr));
    EXPECT_FALSE(c.wait_for_keyframe_request(0, nullptr));
    c.on_keyframe_request(keyframe_streams::both);
    EXPECT_TRUE(c.is_keyframe_required(&zpn2));
    EXPECT_TRUE(c.is_keyframe_required(&ZPN0));
    EXPECT_FALSE(c.is_keyframe_required(&A264));
    EXPECT_FALSE(c.is_keyframe_required(&uyvy));

    // A264 and UYVY come first to show that a refused take uses nothing up: h264 can still take
    // its request afterwards, once, and H264 its own, once.
    const struct {
        const QELlib_video_frame_v2_t* frame;
        bool taken;
    } takes[] = {{&A264, false}, {&uyvy, false}, {&h264, true}, {&h264, false}, {&H264, true}, {&H264, false}};
    for (const auto& row : takes) {
        char code[5] = {};
        std::memcpy(code, &row.frame->fourcc, 4);
        EXPECT_EQ(c.wait_for_keyframe_request(0, row.frame), row.taken) << code;
    }
    EXPECT_TRUE(c.is_keyframe_required(&h264)) << "taking a request leaves the key frame owed";

    // false reports a low key frame and true a high one. Both are reported here so that the next
    // request starts with nothing owed.
    c.keyframe_sent(false);
    c.keyframe_sent(true);
    c.on_keyframe_request(keyframe_streams::low);
    c.keyframe_sent(false);
    EXPECT_FALSE(c.wait_for_keyframe_request(0, nullptr)) << "its key frame already went out";

    c.on_keyframe_request(keyframe_streams::high);
    // The request is for the high family, so the zpn2 frame leaves it in place; a null frame
    // accepts either family and takes it.
    EXPECT_FALSE(c.wait_for_keyframe_request(0, &zpn2));
    EXPECT_TRUE(c.wait_for_keyframe_request(0, nullptr));
    EXPECT_FALSE(c.wait_for_keyframe_request(0, nullptr));
}

// Puts the timecode into the first 8 of the 16 bytes in the machine's byte order and leaves the
// other 8 alone.
void info_with_timecode(std::int64_t timecode, std::uint8_t (&info)[16]) {
    std::memcpy(info, &timecode, sizeof timecode);
}

// The texts of the first three rows are not handed to the application. A text that is captured
// into a record belongs to the caller, who gives it back through free_metadata.
TEST(SendContext, ReceivedMetadataTable) {
    handle_under_test t;
    ASSERT_TRUE(t.handle);
    qellib_send_context& c = *t.handle;
    metadata_frame m{};
    EXPECT_EQ(c.capture(&m, 0), recv_frame_type_none);

    const struct {
        const char* text;
        bool captured;
    } rows[] = {
        {"<qel_capabilities ntk_ptz=\"true\"/>", false},
        {"<qel_version video=\"5\"/>", false},
        {"<zub_record_start/>", false},
        {"<zub_ptz_zoom value=\"0.5\"/>", true},
        {"<qel_kvm_mouse x=\"1\"/>", true},
        {"<my_app note=\"x\"/>", true},
    };
    std::uint8_t info[16] = {};
    for (const auto& row : rows) {
        info_with_timecode(42, info);
        c.on_metadata(info, row.text);
        m = {};
        const bool got = c.capture(&m, 0) == recv_frame_type_metadata;
        EXPECT_EQ(got, row.captured) << row.text;
        if (!got) continue;
        EXPECT_STREQ(m.data, row.text);
        EXPECT_EQ(m.length, static_cast<std::int32_t>(std::strlen(row.text) + 1));
        EXPECT_EQ(m.timecode, 42);
        qellib_send_context::free_metadata(&m);
    }

    // Ten texts before any capture keep the newest nine.
    for (int i = 0; i < 10; ++i) {
        info_with_timecode(i, info);
        c.on_metadata(info, ("<n i=\"" + std::to_string(i) + "\"/>").c_str());
    }
    // With ten texts queued and room for nine, text 0 has been dropped, so reading starts at 1 and
    // then goes in order of arrival.
    for (int i = 1; i < 10; ++i) {
        ASSERT_EQ(c.capture(&m, 0), recv_frame_type_metadata);
        EXPECT_EQ(std::string(m.data), "<n i=\"" + std::to_string(i) + "\"/>");
        EXPECT_EQ(m.timecode, i);
        qellib_send_context::free_metadata(&m);
    }
    EXPECT_EQ(c.capture(&m, 0), recv_frame_type_none);

    // Without a record the text is taken and freed; texts left over are freed by destroy.
    c.on_metadata(nullptr, "<a/>");
    EXPECT_EQ(c.capture(nullptr, 0), recv_frame_type_metadata);
    EXPECT_EQ(c.capture(nullptr, 0), recv_frame_type_none);
    // Left queued on purpose, for the handle to free when it is destroyed at the end of the test.
    c.on_metadata(nullptr, "<left/>");
    c.on_metadata(nullptr, nullptr);
}

// Waits without a deadline end when the state they wait for arrives, and an
// application can release its own waiters.
TEST(SendContextConcurrency, WaitsEndWhenTheirStateArrives) {
    handle_under_test t;
    ASSERT_TRUE(t.handle);
    qellib_send_context& c = *t.handle;
    // Uses up the change that a first tally read reports, since otherwise the tally waiter below
    // would return before anything happened.
    ASSERT_TRUE(c.get_tally(nullptr, 0));

    std::atomic<bool> keyframe_taken{false}, tally_changed{false};
    std::atomic<int> connections{-1};
    std::atomic<int> metadata{-1};
    const auto H264 = frame_of("H264");
    std::vector<std::thread> waiters;
    // 0xFFFFFFFF waits with no deadline, so a wait that is never woken shows as a join that does
    // not return.
    waiters.emplace_back([&] { keyframe_taken = c.wait_for_keyframe_request(0xFFFFFFFF, &H264); });
    waiters.emplace_back([&] { tally_changed = c.get_tally(nullptr, 0xFFFFFFFF); });
    waiters.emplace_back([&] { connections = c.get_no_connections(0xFFFFFFFF); });
    waiters.emplace_back([&] {
        metadata_frame m{};
        metadata = c.capture(&m, 0xFFFFFFFF);
        qellib_send_context::free_metadata(&m);
    });
    std::this_thread::sleep_for(20ms);  // most waiters are asleep by now; either order must work
    c.on_keyframe_request(keyframe_streams::low);  // the low family: not what the H264 waiter wants
    c.on_keyframe_request(keyframe_streams::high);
    c.on_connection_count(2);
    c.on_metadata(nullptr, "<hello/>");
    for (auto& w : waiters) w.join();
    EXPECT_TRUE(keyframe_taken);
    EXPECT_TRUE(tally_changed);
    EXPECT_EQ(connections, 2);
    EXPECT_EQ(metadata, recv_frame_type_metadata);

    // A null record releases a waiter that nothing else would wake.
    send_connection_info info{};
    // Brings the record's counter up to date. Without this the waiter would see the earlier
    // changes and return at once, with no need of being released.
    ASSERT_TRUE(c.get_connection_info(&info, 0));
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        send_connection_info mine = info;
        released = c.get_connection_info(&mine, 0xFFFFFFFF);
    });
    std::this_thread::sleep_for(20ms);
    c.get_connection_info(nullptr, 0);
    waiter.join();
    EXPECT_TRUE(released);

    // Timed waits give up with nothing to report.
    EXPECT_FALSE(c.wait_for_keyframe_request(30, &H264));
    EXPECT_EQ(c.capture(nullptr, 30), recv_frame_type_none);
}

std::vector<std::string> engine_threads() {
    std::vector<std::string> found;
    for (const std::string& name : qel::test::thread_names())
        if (name.starts_with("qels:") || name == "zpnc") found.push_back(name);
    return found;
}

// Whether the discovery server comes to list (or not list) the name. A client is
// first sent the document of the moment, which may predate the latest change, so
// fresh clients ask again for a while.
bool discovery_lists(const discovery_server& server, const std::string& name, bool listed) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        qel::test::document_reader reader(qel::test::tcp_connect("127.0.0.1", server.bound_port()));
        const std::string document = reader.next(std::chrono::seconds(1));
        // An empty document is no answer: without this test a failed read would pass as "not
        // listed". A document that disagrees leads to another try, up to 100, each on a new
        // connection.
        if (!document.empty() && (document.find(name) != std::string::npos) == listed) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A name is held for the life of the handle; destroy leaves no engine thread,
// no registration and no claim behind.
TEST(SendContext, LifecycleHoldsTheNameAndLeavesNothingBehind) {
    // The body runs in a forked child, so threads that earlier tests left in this process cannot
    // appear in the thread counts.
    EXPECT_TRUE(qel::test::run_in_child([]() -> std::string {
        handle_under_test t;
        QEL_CHILD_CHECK(t.handle != nullptr);
        QEL_CHILD_CHECK(t.create() == nullptr);  // the name is held

        qellib_send_context& c = *t.handle;
        QEL_CHILD_CHECK(c.source_name()->address == nullptr);
        // Copied, because the name is looked up again after the handle has been destroyed.
        const std::string full_name = c.source_name()->name;
        QEL_CHILD_CHECK(full_name.ends_with("(" + t.name + ")"));
        QEL_CHILD_CHECK(discovery_lists(*t.discovery, full_name, true));

        // Start every worker the handle and its engine own. A worker names its thread before
        // its first job, so once the job is done the name is there to count.
        for (auto* slot : {&c.async_uncompressed, static_cast<qellib_send_context::async_data*>(&c.async_low),
                           static_cast<qellib_send_context::async_data*>(&c.async_high)}) {
            QEL_CHILD_CHECK(Processing::QEL::Codecs::job_worker_post(
                slot->worker, [](Processing::QEL::Codecs::job_worker*, void*, void*) {}, nullptr, nullptr));
            Processing::QEL::Codecs::job_worker_wait(slot->worker);
        }
        const qel::test::test_card& card = qel::test::hd_test_card();
        frame_type f;
        f.data = card.uyvy.data();
        f.stride = 2 * card.width;
        f.width = card.width;
        f.height = card.height;
        f.frame_rate_num = 30000;
        f.frame_rate_den = 1001;
        // Sending one frame brings up the zpnc threads, which must be seen running before their
        // absence can prove that destroying the handle ends them.
        c.sender->send_video(f, colorspace_type::uyvy, nullptr);
        const auto running = engine_threads();
        QEL_CHILD_CHECK(std::count(running.begin(), running.end(), "zpnc") > 0);
        QEL_CHILD_CHECK(std::count(running.begin(), running.end(), "qels:async:Q") == 1);

        // Waits until the registration has been received. Otherwise the later check for no open
        // connections could pass before the handle had ever connected.
        QEL_CHILD_CHECK(t.external.wait([](const qel::test::fake_discovery_server& d) { return !d.texts().empty(); }));

        c.on_metadata(nullptr, "<never_captured/>");
        // From here on c refers to a destroyed context; only full_name and the fixture may be
        // used.
        t.handle.reset();
        QEL_CHILD_CHECK(engine_threads().empty());
        QEL_CHILD_CHECK(
            t.external.wait([](const qel::test::fake_discovery_server& d) { return d.open_connections() == 0; }));
        QEL_CHILD_CHECK(discovery_lists(*t.discovery, full_name, false));
        t.handle.reset(t.create());  // the name is free again
        QEL_CHILD_CHECK(t.handle != nullptr);
        return {};
    }));
}

// A real receiver over loopback: its connection and texts reach the polled state,
// and the handle's null records reach the receiver as "off" and empty.
TEST(SendContext, ReceiverOverLoopbackMeetsThePolledState) {
    handle_under_test t;
    ASSERT_TRUE(t.handle);
    qellib_send_context& c = *t.handle;
    auto r = qel::test::connect_to(c.sender->port());
    ASSERT_TRUE(r);
    EXPECT_EQ(c.get_no_connections(10000), 1);

    ASSERT_TRUE(r->send_text("<qel_capabilities ntk_ptz=\"true\"/>"));
    ASSERT_TRUE(r->send_text("<zub_ptz_zoom value=\"0.5\"/>"));
    metadata_frame m{};
    ASSERT_EQ(c.capture(&m, 10000), recv_frame_type_metadata);
    EXPECT_STREQ(m.data, "<zub_ptz_zoom value=\"0.5\"/>");
    qellib_send_context::free_metadata(&m);

    const tally on{true, false};
    EXPECT_TRUE(c.set_tally(&on));
    EXPECT_EQ(texts_until(*r, "<qel_tally_echo").back(), "<qel_tally_echo on_program=\"true\" on_preview=\"false\"/>");
    EXPECT_TRUE(c.set_tally(nullptr));
    EXPECT_EQ(texts_until(*r, "<qel_tally_echo").back(), "<qel_tally_echo on_program=\"false\" on_preview=\"false\"/>");

    const source half{"Back", nullptr};
    c.set_failover(&half);
    EXPECT_EQ(texts_until(*r, "<qel_failover").back(), "<qel_failover name=\"Back\" ip=\"\"/>");

    metadata_frame broken{0, INT64_MAX, const_cast<char*>("<b>")};
    c.add_connection_metadata(&broken);
    c.add_connection_metadata(nullptr);
    metadata_frame good{0, INT64_MAX, const_cast<char*>("<b/>")};
    c.add_connection_metadata(&good);
    // The search text also matches the malformed "<b>", which was added first; had it been sent,
    // the search would have stopped there and the comparison failed.
    EXPECT_EQ(texts_until(*r, "<b").back(), "<b/>") << "malformed XML is not sent";
}

}  // namespace
