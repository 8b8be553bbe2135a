// The export table as an application sees it: the real shared library opened with dlopen, its
// loaders looked up by name.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/command_output.h"

#include "QELlib.h"
#include "lib/export_table_rows.h"

namespace {

using loader_fn = const QELlib_export_fn* (*)();

// Turns the shared row list into strings, so that index n is the name expected in slot n. The
// assertion below ties the list's length to the table's size.
constexpr const char* row_names[] = {
#define QEL_EXPORT_TABLE_NAME(name) #name,
    QEL_EXPORT_TABLE_ROWS(QEL_EXPORT_TABLE_NAME)
#undef QEL_EXPORT_TABLE_NAME
};
static_assert(std::size(row_names) == qel::lib::export_table_slots);

// Exported, but reachable by name only.
constexpr const char* slotless_names[] = {
    "QELlib_avsync_create",
    "QELlib_avsync_destroy",
    "QELlib_avsync_free_audio",
    "QELlib_avsync_synchronize",
    "QELlib_find_create2",
    "QELlib_find_create_v3",
    "QELlib_find_get_current_sources_v2",
    "QELlib_framesync_synchronize",
    "QELlib_genlock_connect",
    "QELlib_genlock_create",
    "QELlib_genlock_destroy",
    "QELlib_genlock_is_active",
    "QELlib_genlock_wait_audio",
    "QELlib_genlock_wait_video",
    "QELlib_recv_create2",
    "QELlib_recv_create_v4",
    "QELlib_recv_kvm_is_supported",
    "QELlib_recv_kvm_send_clipboard_contents",
    "QELlib_recv_kvm_send_horizontal_mouse_wheel",
    "QELlib_recv_kvm_send_keyboard_press",
    "QELlib_recv_kvm_send_keyboard_release",
    "QELlib_recv_kvm_send_left_mouse_click",
    "QELlib_recv_kvm_send_left_mouse_release",
    "QELlib_recv_kvm_send_middle_mouse_click",
    "QELlib_recv_kvm_send_middle_mouse_release",
    "QELlib_recv_kvm_send_mouse_position",
    "QELlib_recv_kvm_send_right_mouse_click",
    "QELlib_recv_kvm_send_right_mouse_release",
    "QELlib_recv_kvm_send_touch_finish",
    "QELlib_recv_kvm_send_touch_positions",
    "QELlib_recv_kvm_send_vertical_mouse_wheel",
    "QELlib_recv_request_keyframe",
    "QELlib_recv_set_audio_allocator",
    "QELlib_recv_set_enabled_streams",
    "QELlib_recv_set_video_allocator",
    "QELlib_routing_add_connection_metadata",
    "QELlib_routing_clear_connection_metadata",
    "QELlib_routing_create_v2",
    "QELlib_send_create_v2",
    "QELlib_send_get_connection_info",
    "QELlib_send_get_no_connections_v2",
    "QELlib_send_get_q_factor",
    "QELlib_send_get_target_bit_rate",
    "QELlib_send_get_target_frame_size",
    "QELlib_send_is_keyframe_required",
    "QELlib_send_send_audio_scatter",
    "QELlib_send_send_video_scatter",
    "QELlib_send_send_video_scatter_async",
    "QELlib_send_set_tally",
    "QELlib_send_set_video_async_completion",
    "QELlib_send_wait_for_keyframe_request",
    "QELlib_v2_load",
    "QELlib_v3_load",
    "QELlib_v4_load",
    "QELlib_v4_5_load",
    "QELlib_v5_load",
};
// A change to the list must change this number and the total of 163 checked further down, which is
// 107 rows plus these 56.
static_assert(std::size(slotless_names) == 56);

constexpr const char* loader_names[] = {"QELlib_v5_load", "QELlib_v2_load", "QELlib_v3_load", "QELlib_v4_load",
                                        "QELlib_v4_5_load"};

// Lets a unique_ptr own a dlopen handle. unique_ptr does not call its deleter on null, so a failed
// open is never passed to dlclose.
struct dl_closer {
    void operator()(void* handle) const { dlclose(handle); }
};

// Opens the library for each test and closes it when the fixture is destroyed; function and table
// pointers taken from it must not be used after that.
class ExportTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // RTLD_NOW resolves undefined functions during the load, so a missing one fails here and
        // not in the middle of a test. RTLD_LOCAL keeps the symbols out of the global scope, which
        // is why lookups go through the handle.
        lib_.reset(dlopen(QEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL));
        ASSERT_NE(lib_, nullptr) << dlerror();
    }

    void* lookup(const char* name) const { return dlsym(lib_.get(), name); }

    // A name that is not found gives null here too, so the tests assert the result before calling
    // it.
    loader_fn loader(const char* name) const { return reinterpret_cast<loader_fn>(lookup(name)); }

    std::unique_ptr<void, dl_closer> lib_;
};

// Gives table entries the type dlsym returns, so the two can be compared and kept in one set.
void* address_of(QELlib_export_fn fn) { return reinterpret_cast<void*>(fn); }

// Applications hard-code slot numbers: a few rows whose places look arbitrary, against a list
// that someone tidies up.
TEST(ExportTable, RowsKeepTheirPublishedPlaces) {
    // The numbers are written out because checks that take both slot and name from the row list
    // would still pass after the list was reordered.
    const struct {
        int slot;
        const char* name;
    } places[] = {{0, "QELlib_initialize"},
                  {2, "QELlib_version"},
                  {21, "QELlib_recv_create_v2"},
                  {39, "QELlib_util_send_send_audio_interleaved_16s"},
                  {42, "QELlib_find_wait_for_sources"},
                  {84, "QELlib_recv_create_v3"},
                  {95, "QELlib_send_get_source_name"},
                  {106, "QELlib_recv_ptz_exposure_manual_v2"}};
    for (const auto& place : places) EXPECT_STREQ(row_names[place.slot], place.name) << "slot " << place.slot;
    // A set drops repeats, so a size below the array's means that a name occurs twice.
    EXPECT_EQ(std::set<std::string>(std::begin(row_names), std::end(row_names)).size(), std::size(row_names))
        << "a name stands in two rows";
}

TEST_F(ExportTableTest, EveryLoaderReturnsTheOneTableOnEveryCall) {
    // Holds the first loader's table as the reference for the others. Each loader is also called
    // twice, which would expose one that builds a new table per call.
    const QELlib_export_fn* table = nullptr;
    for (const char* name : loader_names) {
        loader_fn load = loader(name);
        ASSERT_NE(load, nullptr) << name;
        const QELlib_export_fn* first = load();
        ASSERT_NE(first, nullptr) << name;
        EXPECT_EQ(load(), first) << name;
        if (!table) table = first;
        EXPECT_EQ(first, table) << name << " returns another table than " << loader_names[0];
    }
}

// Slot n holds what a look-up of row n's name gives.
TEST_F(ExportTableTest, EachSlotHoldsTheExportOfItsRow) {
    loader_fn load = loader("QELlib_v5_load");
    ASSERT_NE(load, nullptr);
    const QELlib_export_fn* table = load();
    for (int slot = 0; slot < qel::lib::export_table_slots; ++slot) {
        const char* name = row_names[slot];
        void* by_name = lookup(name);
        // Checked separately because a null slot and a failed lookup would compare as equal in the
        // next line.
        EXPECT_NE(by_name, nullptr) << name;
        EXPECT_EQ(address_of(table[slot]), by_name) << "slot " << slot << " (" << name << ")";
    }
}

TEST_F(ExportTableTest, SlotTwoReturnsTheBanner) {
    loader_fn load = loader("QELlib_v4_5_load");
    ASSERT_NE(load, nullptr);
    // Table entries share one generic function type, so the entry must be cast back to the
    // function's real signature before it is called.
    auto version = reinterpret_cast<const char* (*)()>(load()[2]);
    ASSERT_NE(version, nullptr);
    auto by_name = reinterpret_cast<const char* (*)()>(lookup("QELlib_version"));
    ASSERT_NE(by_name, nullptr);
    EXPECT_STREQ(version(), "QEL SDK LINUX 09:23:54 Aug  9 2022 5.5.1");
    // Equal pointers, not just equal text: the slot and the name must lead to the same string.
    EXPECT_EQ(version(), by_name());
}

TEST_F(ExportTableTest, NoSlotlessExportStandsInTheTable) {
    loader_fn load = loader("QELlib_v3_load");
    ASSERT_NE(load, nullptr);
    const QELlib_export_fn* table = load();
    std::set<void*> slots;
    for (int slot = 0; slot < qel::lib::export_table_slots; ++slot) slots.insert(address_of(table[slot]));
    for (const char* name : slotless_names) {
        // Looks for the name among the rows and then for its address among the slots; the second
        // check also catches an export placed under another row's name.
        EXPECT_EQ(std::count(std::begin(row_names), std::end(row_names), std::string(name)), 0) << name;
        void* by_name = lookup(name);
        // A name that is not exported is passed over here;
        // LibraryExportsExactlyTheFamiliesAndTheLoaders reports it.
        if (by_name) {
            EXPECT_EQ(slots.count(by_name), 0u) << name;
        }
    }
}

// The library's dynamic symbols are the table's rows, the slot-less exports and nothing else.
TEST(ExportTable, LibraryExportsExactlyTheFamiliesAndTheLoaders) {
    std::set<std::string> expected(std::begin(row_names), std::end(row_names));
    expected.insert(std::begin(slotless_names), std::end(slotless_names));
    // A name in both lists is stored once and brings the total below 107 + 56 = 163.
    ASSERT_EQ(expected.size(), 163u) << "a name is both a row and slot-less";
    std::set<std::string> exported;
    // nm prints the name last, so the text after the final space is taken. On a line without a
    // space rfind gives npos, npos + 1 wraps to 0, and the whole line is the name.
    for (const std::string& line : qel::test::lines_of(std::string("nm -D --defined-only ") + QEL_LIBRARY_PATH)) {
        std::string name = line.substr(line.rfind(' ') + 1);
        EXPECT_EQ(expected.count(name), 1u) << "unexpected export: " << name;
        exported.insert(name);
    }
    // Stops here if nm could not run, instead of reporting each expected name as missing.
    ASSERT_FALSE(exported.empty()) << "nm listed nothing";
    for (const std::string& name : expected) EXPECT_EQ(exported.count(name), 1u) << name << " is not exported";
}

// The first loader calls of the process race each other and readers of the table: the table must
// not be written on the way (ThreadSanitizer runs this too).
TEST(ExportTableConcurrency, ConcurrentLoadersAndReadersSeeOneConstantTable) {
    std::unique_ptr<void, dl_closer> lib(dlopen(QEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL));
    ASSERT_NE(lib, nullptr) << dlerror();
    // The reference addresses come from dlsym, and the loaders are only looked up, not called, so
    // this test's first loader calls happen inside the threads.
    std::vector<void*> expected;
    for (const char* name : row_names) expected.push_back(dlsym(lib.get(), name));
    std::vector<loader_fn> loaders;
    for (const char* name : loader_names) {
        loaders.push_back(reinterpret_cast<loader_fn>(dlsym(lib.get(), name)));
        ASSERT_NE(loaders.back(), nullptr) << name;
    }

    constexpr int threads = 8;
    constexpr int rounds = 200;
    // Releases the threads together once all eight have arrived, so that their first calls overlap
    // as far as possible.
    std::latch start(threads);
    // Each thread writes only its own element and the main thread reads after joining, so the
    // counters need no lock.
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < rounds; ++round) {
                // Spreads the threads over the loaders and moves each to the next one every round:
                // with five loaders, thread 6 in round 0 takes index 1, QELlib_v2_load.
                const QELlib_export_fn* table = loaders[(t + round) % loaders.size()]();
                for (int slot = 0; slot < qel::lib::export_table_slots; ++slot)
                    if (address_of(table[slot]) != expected[slot]) ++mismatches[t];
            }
        });
    }
    // The threads run code of the loaded library, so they must finish before lib closes it at the
    // end of the test.
    for (std::thread& thread : pool) thread.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
