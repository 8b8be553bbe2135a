// Every exported function runs inside the export guard: checked once on the
// sources for all of them, and by behaviour for a representative set (a null
// handle, and a throw forced inside a capture and a send).

// GCC 12 reports a std::function inside <regex>'s compiler as maybe uninitialized at -O1 and up
// (a false positive of the library's own code, not of this file).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "lib/export_guard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QELlib.h"
#include "lib/fault_point.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error, so callers simply find no
// exports in it.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The index just past the bracket that closes the one at `open`, skipping
// comments and string and character literals; npos when it never closes.
std::size_t past_closing(const std::string& text, std::size_t open) {
    // The character at `open` must be '(' or '{'. Only that kind of bracket is counted, so in
    // "(a{b)" the brace is ignored and the result is 5.
    const char opening = text[open];
    const char closing = opening == '(' ? ')' : '}';
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
            const bool line = text[i + 1] == '/';
            const std::size_t end = text.find(line ? "\n" : "*/", i + 2);
            if (end == std::string::npos) return std::string::npos;
            // Leaves i on the comment's last character, and the loop's ++i then steps past it. A
            // line comment ends on the newline at end; a block comment ends on the slash, one past
            // the star that end points at.
            i = end + (line ? 0 : 1);
            continue;
        }
        if (c == '"' || c == '\'') {
            // Stops on the closing quote. A backslash skips the character after it, so an escaped
            // quote does not end the literal.
            for (++i; i < text.size() && text[i] != c; ++i)
                if (text[i] == '\\') ++i;
            continue;
        }
        if (c == opening) ++depth;
        // For "(a(b))" the depth runs 1, 2, 1, 0 and the result is 6, one past the last bracket.
        if (c == closing && --depth == 0) return i + 1;
    }
    return std::string::npos;
}

// An exported function found in the sources. The file path is relative to the searched directory
// and serves the failure message.
struct definition {
    std::string name;
    std::string file;
    std::string body;  // between the braces, trimmed
};

// Text made only of blanks must be caught before substr, which throws when its start is npos.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\n");
    const auto last = text.find_last_not_of(" \t\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// Finds definitions by following the text from each match: over the parameter list, to the next
// character that is not blank, which must be an opening brace, and on to the brace that closes the
// body. A match that breaks off on the way is left out.
std::vector<definition> exported_definitions(const fs::path& sources) {
    std::vector<definition> found;
    // Group 1 is the function name. The excluded characters keep a match from running on from one
    // declaration into the next, and the match ends on the opening parenthesis.
    const std::regex head(R"(QELLIB_API[^;{}()]*\b(QELlib_\w+)\s*\()");
    for (const auto& entry : fs::recursive_directory_iterator(sources)) {
        if (entry.path().extension() != ".cpp") continue;
        const std::string text = read_file(entry.path());
        for (auto it = std::sregex_iterator(text.begin(), text.end(), head); it != std::sregex_iterator(); ++it) {
            // The last matched character is the parenthesis itself, hence the - 1; past_closing
            // needs to start on the bracket.
            const std::size_t open_paren = static_cast<std::size_t>(it->position(0) + it->length(0) - 1);
            const std::size_t after_parameters = past_closing(text, open_paren);
            if (after_parameters == std::string::npos) continue;
            const std::size_t brace = text.find_first_not_of(" \t\n", after_parameters);
            if (brace == std::string::npos || text[brace] != '{') continue;  // a declaration
            const std::size_t end = past_closing(text, brace);
            if (end == std::string::npos) continue;
            // end lies one past the closing brace, so both braces are taken off the length: for
            // "{x;}" with brace 0 and end 4, the length is 2 and the body "x;".
            found.push_back({(*it)[1].str(), fs::relative(entry.path(), sources).string(),
                             trimmed(text.substr(brace + 1, end - brace - 2))});
        }
    }
    return found;
}

// The body is one call of the guard and nothing else.
bool is_guarded(const std::string& body) {
    // Accepts export_guard and export_guard_void, each with or without a leading return and the
    // namespace.
    static const std::regex call(R"(^(return\s+)?(qel::lib::)?export_guard(_void)?\s*\()");
    std::smatch m;
    if (!std::regex_search(body, m, call)) return false;
    // The pattern is anchored at the start, so the match length alone gives the position of the
    // parenthesis. Only a semicolon may follow the closing one: "return export_guard(f); g();"
    // leaves "; g();" and is refused.
    const std::size_t end = past_closing(body, static_cast<std::size_t>(m.length(0) - 1));
    return end != std::string::npos && trimmed(body.substr(end)) == ";";
}

TEST(ExportGuard, EveryDeclaredExportIsDefinedAsOneGuardedCall) {
    const fs::path root(QEL_SOURCE_DIR);
    std::set<std::string> declared;
    const std::string header = read_file(root / "include" / "QELlib.h");
    const std::regex declaration(R"(QELLIB_API[^;{}()]*\b(QELlib_\w+)\s*\()");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration); it != std::sregex_iterator(); ++it)
        declared.insert((*it)[1].str());
    // An unreadable header arrives here as empty text with no names, so the test stops before
    // comparing against nothing.
    ASSERT_FALSE(declared.empty());

    std::set<std::string> defined;
    for (const definition& d : exported_definitions(root / "src")) {
        // insert reports whether the name was new, which exposes a second definition that the set
        // itself would hide.
        EXPECT_TRUE(defined.insert(d.name).second) << d.name << " defined twice";
        EXPECT_TRUE(is_guarded(d.body)) << d.name << " in " << d.file << " does not run inside the export guard";
    }
    // Fails in both directions: for an export declared but not found as a definition, and for one
    // defined but not declared in the header.
    EXPECT_EQ(defined, declared);
}

// Bytes no valid record holds, so that a zeroed record is told from an untouched one.
template <class Record>
Record spoiled() {
    // The fill covers the whole object, padding included, because the two checks below compare raw
    // bytes.
    Record r;
    std::memset(static_cast<void*>(&r), 0xA5, sizeof r);
    return r;
}

// Compares all bytes with those of Record{}, so a record cleared only in part still shows 0xA5
// somewhere and fails.
template <class Record>
bool is_zero(const Record& r) {
    const Record zero{};
    return std::memcmp(&r, &zero, sizeof r) == 0;
}

// True only while each byte still has the 0xA5 pattern, so a call that cleared or filled the
// record is noticed.
template <class Record>
bool untouched(const Record& r) {
    const Record spoil = spoiled<Record>();
    return std::memcmp(&r, &spoil, sizeof r) == 0;
}

// A receive handle of a source nobody listens for: it never connects, and
// opening it sends nothing beyond loopback.
QELlib_recv_instance_t idle_receiver() {
    // The caller owns the handle and must end it with QELlib_recv_destroy.
    recv_create_settings_v3 settings{{nullptr, "127.0.0.1:1"}, 1, 100, true, "export-guard-test"};
    return QELlib_recv_create_v4(&settings, nullptr);
}

TEST(ExportGuard, NullHandlesGetTheFailureValueAndClearedOutRecords) {
    struct row {
        const char* what;
        std::function<bool()> check;
    };
    // Each row makes one call with a null handle and checks the result together with the out
    // records. The failure value depends on the export: false, null, 0, -1, -4 or a frame type.
    const row rows[] = {
        {"send_get_tally",
         [] {
             tally t = spoiled<tally>();
             return !QELlib_send_get_tally(nullptr, &t, 0) && is_zero(t);
         }},
        {"send_capture",
         [] {
             metadata_frame m = spoiled<metadata_frame>();
             return QELlib_send_capture(nullptr, &m, 0) == recv_frame_type_none && is_zero(m);
         }},
        {"send_get_q_factor", [] { return QELlib_send_get_q_factor(nullptr, nullptr) == -1; }},
        {"recv_capture_v3 (an error, the records left as they were)",
         [] {
             // This capture tells a null handle from a throw: here it returns the error type and
             // leaves the record alone, whereas the next test expects the none type and cleared
             // records.
             QELlib_video_frame_v2_t v = spoiled<QELlib_video_frame_v2_t>();
             return QELlib_recv_capture_v3(nullptr, &v, nullptr, nullptr, 0) == recv_frame_type_error && untouched(v);
         }},
        {"recv_get_performance",
         [] {
             recv_performance total = spoiled<recv_performance>(), dropped = spoiled<recv_performance>();
             QELlib_recv_get_performance(nullptr, &total, &dropped);
             return is_zero(total) && is_zero(dropped);
         }},
        {"recv_get_queue",
         [] {
             recv_queue q = spoiled<recv_queue>();
             QELlib_recv_get_queue(nullptr, &q);
             return is_zero(q);
         }},
        {"recv_ptz_zoom", [] { return !QELlib_recv_ptz_zoom(nullptr, 0.5f); }},
        {"recv_get_web_control", [] { return QELlib_recv_get_web_control(nullptr) == nullptr; }},
        {"find_get_current_sources",
         [] {
             // Starting at 7 shows that the 0 was written by the call.
             uint32_t count = 7;
             return QELlib_find_get_current_sources(nullptr, &count) == nullptr && count == 0;
         }},
        {"avsync_synchronize",
         [] {
             audio_frame_v3 audio{};
             return QELlib_avsync_synchronize(nullptr, nullptr, &audio) == -4;
         }},
        {"framesync_audio_queue_depth", [] { return QELlib_framesync_audio_queue_depth(nullptr) == 0; }},
        {"genlock_wait_video", [] { return !QELlib_genlock_wait_video(nullptr, nullptr); }},
    };
    for (const auto& r : rows) EXPECT_TRUE(r.check()) << r.what;
}

// A throw inside the library, forced in the middle of an export, comes back
// as the failure value with every out record cleared, and the handle serves
// the next call.
TEST(ExportGuard, AThrowInsideACaptureClearsEveryOutRecord) {
    QELlib_recv_instance_t recv = idle_receiver();
    ASSERT_NE(recv, nullptr);
    struct row {
        const char* what;
        std::function<bool()> failed_and_cleared;
    };
    // The three capture forms take different record types, so each row spoils and checks its own
    // set.
    const row rows[] = {
        {"capture_v3",
         [&] {
             QELlib_video_frame_v2_t v = spoiled<QELlib_video_frame_v2_t>();
             audio_frame_v3 a = spoiled<audio_frame_v3>();
             metadata_frame m = spoiled<metadata_frame>();
             return QELlib_recv_capture_v3(recv, &v, &a, &m, 0) == recv_frame_type_none && is_zero(v) && is_zero(a) &&
                    is_zero(m);
         }},
        {"capture_v2",
         [&] {
             QELlib_video_frame_v2_t v = spoiled<QELlib_video_frame_v2_t>();
             audio_frame_v2 a = spoiled<audio_frame_v2>();
             metadata_frame m = spoiled<metadata_frame>();
             return QELlib_recv_capture_v2(recv, &v, &a, &m, 0) == recv_frame_type_none && is_zero(v) && is_zero(a) &&
                    is_zero(m);
         }},
        {"capture",
         [&] {
             video_frame v = spoiled<video_frame>();
             audio_frame a = spoiled<audio_frame>();
             metadata_frame m = spoiled<metadata_frame>();
             return QELlib_recv_capture(recv, &v, &a, &m, 0) == recv_frame_type_none && is_zero(v) && is_zero(a) &&
                    is_zero(m);
         }},
    };
    for (const auto& r : rows) {
        // The fault is armed anew for each row. A hit count of 1 proves that the capture reached
        // the fault point, so the cleared records cannot come from an ordinary capture that found
        // nothing.
        qel::lib::arm_fault_point("recv.capture", 1);
        EXPECT_TRUE(r.failed_and_cleared()) << r.what;
        EXPECT_EQ(qel::lib::fault_point_hits("recv.capture"), 1) << r.what;
        qel::lib::disarm_fault_points();
    }
    QELlib_video_frame_v2_t v{};
    metadata_frame m{};
    const recv_frame_type next = QELlib_recv_capture_v3(recv, &v, nullptr, &m, 0);
    // Nothing is connected, so no frame can arrive; a status change is accepted beside none.
    EXPECT_TRUE(next == recv_frame_type_none || next == recv_frame_type_status_change) << next;
    QELlib_recv_destroy(recv);
}

TEST(ExportGuard, AThrowInsideAVideoSendStaysInsideTheLibrary) {
    // Announced only to a discovery server address nobody serves, on loopback.
    const send_create_settings settings{"export guard test", nullptr, true, false};
    QELlib_send_instance_t sender =
        QELlib_send_create_v2(&settings, R"({"qel.networks.discovery": "127.0.0.1:1", "qel.rudp.send.enable": false})");
    ASSERT_NE(sender, nullptr);
    // UYVY takes two bytes a pixel: 16 * 2 = 32 bytes a line, the stride given in the frame, and
    // 32 * 9 = 288 bytes in all.
    std::vector<uint8_t> picture(2 * 16 * 9, 0x80);
    QELlib_video_frame_v2_t frame{16, 9,         QELlib_FourCC_UYVY, 30000, 1001,    0.0f,
                                  1,  INT64_MAX, picture.data(),     32,    nullptr, 0};
    // Armed for two hits, one for the synchronous and one for the asynchronous send. The count
    // shows that both reached the fault; an exception leaving either call would fail the test
    // before that check.
    qel::lib::arm_fault_point("send.video", 2);
    QELlib_send_send_video_v2(sender, &frame);
    QELlib_send_send_video_async_v2(sender, &frame);
    EXPECT_EQ(qel::lib::fault_point_hits("send.video"), 2);
    qel::lib::disarm_fault_points();
    // With the fault disarmed, the same sender must still accept a frame and answer a query.
    QELlib_send_send_video_v2(sender, &frame);
    EXPECT_EQ(QELlib_send_get_no_connections(sender, 0), 0);
    QELlib_send_destroy(sender);
}

}  // namespace
