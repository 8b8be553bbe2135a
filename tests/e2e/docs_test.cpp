// The README and the pages of docs/ hold together with the tree: every relative link leads to a
// file that exists and every anchor to a heading of its page; each tool's page, its usage line
// and its --help name the same options in the same order; every line of a tool's the pages
// quote is one the tool prints (examples/tool_lines.h holds their formats), each tool's page
// quotes each of its lines, and every page and section a line names is there.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/command_output.h"
#include "tool_lines.h"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The README and every page under docs/.
std::vector<fs::path> documents() {
    const fs::path top(QEL_SOURCE_DIR);
    std::vector<fs::path> found{top / "README.md"};
    std::error_code error;
    for (fs::recursive_directory_iterator it(top / "docs", error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".md") found.push_back(it->path());
    std::sort(found.begin() + 1, found.end());
    return found;
}

// The lines of a page outside fenced code blocks, with inline code spans blanked: a link or a
// heading written as an example inside code is no link and no heading.
std::vector<std::string> prose_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            fenced = !fenced;
            lines.emplace_back();
            continue;
        }
        if (fenced) {
            lines.emplace_back();
            continue;
        }
        for (std::size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open)) {
            const std::size_t close = line.find('`', open + 1);
            if (close == std::string::npos) break;
            std::fill(line.begin() + static_cast<long>(open), line.begin() + static_cast<long>(close) + 1, ' ');
            open = close + 1;
        }
        lines.push_back(line);
    }
    return lines;
}

// A heading's anchor as the usual Markdown renderers make it: lower case, every character
// but letters, digits, blanks, hyphens and underscores dropped, blanks turned into hyphens.
std::string slug(const std::string& heading) {
    std::string out;
    for (const char c : heading) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_')
            out += static_cast<char>(std::tolower(u));
        else if (c == ' ')
            out += '-';
    }
    return out;
}

// The anchors of a page's headings; a heading repeated gets "-1", "-2" after the first.
std::set<std::string> anchors(const std::string& text) {
    std::set<std::string> found;
    std::map<std::string, int> seen;
    std::istringstream in(text);
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) fenced = !fenced;
        if (fenced || line.empty() || line[0] != '#') continue;
        const std::size_t start = line.find_first_not_of('#');
        if (start == std::string::npos || line[start] != ' ') continue;
        std::string heading = line.substr(start + 1);
        heading.erase(std::remove(heading.begin(), heading.end(), '`'), heading.end());
        const std::string base = slug(heading);
        const int n = seen[base]++;
        found.insert(n == 0 ? base : base + "-" + std::to_string(n));
    }
    return found;
}

// The targets of a line's links, "[text](target)": what follows "](" up to the closing
// bracket, where no blank comes first.
std::vector<std::string> link_targets(const std::string& line) {
    std::vector<std::string> targets;
    for (std::size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
        const std::size_t end = line.find(')', at + 2);
        if (end == std::string::npos) break;
        const std::string target = line.substr(at + 2, end - at - 2);
        if (!target.empty() && target.find_first_of(" \t") == std::string::npos) targets.push_back(target);
    }
    return targets;
}

TEST(Docs, EveryRelativeLinkAndAnchorResolves) {
    const std::vector<fs::path> pages = documents();
    ASSERT_GT(pages.size(), 1u) << "no pages under " QEL_SOURCE_DIR "/docs";
    int checked = 0;
    for (const fs::path& page : pages) {
        const std::string text = read_text(page);
        ASSERT_FALSE(text.empty()) << page;
        int line_number = 0;
        for (const std::string& line : prose_lines(text)) {
            ++line_number;
            for (const std::string& target : link_targets(line)) {
                if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) continue;
                const std::size_t hash = target.find('#');
                const std::string file = target.substr(0, hash);
                const fs::path resolved = file.empty() ? page : page.parent_path() / file;
                const std::string where = page.filename().string() + ":" + std::to_string(line_number) + ": " + target;
                ++checked;
                if (!fs::exists(resolved)) {
                    ADD_FAILURE() << where << " leads to no file";
                    continue;
                }
                if (hash == std::string::npos) continue;
                EXPECT_TRUE(anchors(read_text(resolved)).count(target.substr(hash + 1)))
                    << where << " names no heading of " << resolved.filename();
            }
        }
    }
    EXPECT_GT(checked, 0);
}

// The options a text names, in order, each once: "-n", "--frames", ... An option starts a
// word (after a blank, a bracket, a bar, a backquote or a comma) with one or two hyphens and a
// letter, and runs over letters and hyphens.
std::vector<std::string> options_in(const std::string& text) {
    std::vector<std::string> found;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '-' || (at > 0 && std::string(" \t\n[(|`,").find(text[at - 1]) == std::string::npos)) continue;
        std::size_t end = at + (text.compare(at, 2, "--") == 0 ? 2 : 1);
        if (end >= text.size() || !std::isalpha(static_cast<unsigned char>(text[end]))) continue;
        while (end < text.size() && (std::isalpha(static_cast<unsigned char>(text[end])) || text[end] == '-')) ++end;
        const std::string name = text.substr(at, end - at);
        if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
        at = end;
    }
    return found;
}

struct tool {
    const char* name;
    const char* program;
    const char* page;
};

class DocsTools : public ::testing::TestWithParam<tool> {};

// --help lists each option at the start of a line of its own ("  -t seconds   how long...",
// "  -h, --help"); the page's table of options names them in its first column; the usage line
// (printed first by --help and after a wrong argument) shows every one but -h and --version.
TEST_P(DocsTools, HelpUsageAndPageNameTheSameOptions) {
    const tool& t = GetParam();
    const std::vector<std::string> help = qel::test::lines_of(std::string(t.program) + " --help");
    ASSERT_FALSE(help.empty()) << t.program;
    std::string help_options, usage;
    bool in_usage = false;
    for (const std::string& line : help) {
        if (line.rfind("usage: ", 0) == 0)
            in_usage = true;
        else if (in_usage && line.rfind("      ", 0) != 0)
            in_usage = false;
        if (in_usage) usage += line + "\n";
        if (line.rfind("  -", 0) == 0) help_options += line.substr(0, line.find("   ", 2)) + "\n";
    }
    const std::vector<std::string> from_help = options_in(help_options);
    ASSERT_FALSE(from_help.empty()) << t.program;

    const std::string page = read_text(fs::path(QEL_SOURCE_DIR) / "docs" / t.page);
    ASSERT_FALSE(page.empty()) << t.page;
    std::string first_column;
    std::istringstream in(page);
    bool in_options = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) in_options = line == "## Options";
        if (in_options && line.rfind("| `", 0) == 0) first_column += line.substr(0, line.find(" |", 2)) + "\n";
    }
    EXPECT_EQ(options_in(first_column), from_help) << t.page << "'s options table against " << t.name << " --help";

    std::vector<std::string> in_usage_line = options_in(usage);
    std::vector<std::string> expected = from_help;
    expected.erase(std::remove_if(expected.begin(), expected.end(),
                                  [](const std::string& o) { return o == "-h" || o == "--help" || o == "--version"; }),
                   expected.end());
    EXPECT_EQ(in_usage_line, expected) << t.name << "'s usage line:\n" << usage;
}

// ---- The tools' lines, as the pages quote them.

#define QEL_AS_TEXT(name) name,
const std::vector<std::string> line_formats{QEL_TOOL_LINE_FORMATS(QEL_AS_TEXT)};
const std::vector<std::string> line_phrases{QEL_TOOL_LINE_PHRASES(QEL_AS_TEXT)};
const std::vector<std::string> line_pages{QEL_TOOL_DOCS(QEL_AS_TEXT)};
#undef QEL_AS_TEXT

// A line as tokens: a character of its text, or a part that stands for any text: a format's
// conversion (what the tool met), a page's "..." (what it leaves out).
constexpr int any_text = -1;
// A format's "%-s": one of the phrases, or none.
constexpr int phrase_slot = -2;

std::vector<int> format_tokens(const std::string& format) {
    std::vector<int> tokens;
    for (std::size_t at = 0; at < format.size(); ++at) {
        if (format[at] != '%') {
            tokens.push_back(static_cast<unsigned char>(format[at]));
            continue;
        }
        if (format.compare(at, 2, "%%") == 0) {
            tokens.push_back('%');
            ++at;
            continue;
        }
        const bool phrase = format.compare(at, 3, "%-s") == 0;
        ++at;
        while (at < format.size() && std::string("-+ #0123456789.*hlLqjzt").find(format[at]) != std::string::npos) ++at;
        tokens.push_back(phrase ? phrase_slot : any_text);
    }
    return tokens;
}

std::vector<int> quote_tokens(const std::string& quote) {
    std::vector<int> tokens;
    for (std::size_t at = 0; at < quote.size(); ++at) {
        if (quote.compare(at, 3, "...") == 0) {
            tokens.push_back(any_text);
            at += 2;
            continue;
        }
        tokens.push_back(static_cast<unsigned char>(quote[at]));
    }
    return tokens;
}

// Whether some text is both what the format prints (its conversions standing for any text) and
// what the quote says (its "..." standing for any text). A conversion takes no ';' the quote
// writes out: what a tool met is a name, an address or a number, and a ';' of a quote is the
// line's own (else a conversion and a "..." could stand for a stale line's words between them).
bool same_line(const std::vector<int>& quote, const std::vector<int>& format) {
    const std::size_t n = quote.size(), m = format.size();
    std::vector<std::vector<char>> from(n + 1, std::vector<char>(m + 1, 0));
    from[n][m] = 1;
    for (std::size_t i = n + 1; i-- > 0;) {
        for (std::size_t j = m + 1; j-- > 0;) {
            if (i == n && j == m) continue;
            bool ok = false;
            if (i < n && quote[i] == any_text) ok = from[i + 1][j] || (j < m && from[i][j + 1]);
            if (!ok && j < m && format[j] == any_text)
                ok = from[i][j + 1] || (i < n && quote[i] != ';' && from[i + 1][j]);
            if (!ok && i < n && j < m && quote[i] >= 0 && quote[i] == format[j]) ok = from[i + 1][j + 1];
            from[i][j] = ok;
        }
    }
    return from[0][0];
}

// The format with each "%-s" replaced by each phrase the quote may hold (its words up to its first
// conversion are in the quote), or by nothing; a phrase may hold a "%-s" of its own.
void expansions(const std::vector<int>& format, const std::string& quote, int depth,
                std::vector<std::vector<int>>& out) {
    const auto slot = std::find(format.begin(), format.end(), phrase_slot);
    if (slot == format.end()) {
        out.push_back(format);
        return;
    }
    std::vector<std::vector<int>> fillings{{}};
    if (depth < 3) {
        for (const std::string& phrase : line_phrases) {
            const std::string head = phrase.substr(0, std::min(phrase.find('%'), std::size_t{16}));
            if (quote.find(head) != std::string::npos) fillings.push_back(format_tokens(phrase));
        }
    }
    for (const std::vector<int>& filling : fillings) {
        std::vector<int> filled(format.begin(), slot);
        filled.insert(filled.end(), filling.begin(), filling.end());
        filled.insert(filled.end(), slot + 1, format.end());
        expansions(filled, quote, depth + 1, out);
    }
}

bool quote_is_format(const std::string& quote, const std::string& format) {
    std::vector<std::vector<int>> candidates;
    expansions(format_tokens(format), quote, 0, candidates);
    const std::vector<int> said = quote_tokens(quote);
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const std::vector<int>& candidate) { return same_line(said, candidate); });
}

// A line of a tool's a page quotes: in a code span or a fenced block, starting with the tool's
// name; where it ends with the page it names, without it.
struct quoted_line {
    std::string page;
    int line_number;
    std::string text;
};

std::vector<quoted_line> quoted_tool_lines() {
    static const char* const tools[] = {"qel-recv: ", "qel-send: ", "qel-find: "};
    std::vector<quoted_line> found;
    const auto take = [&](const fs::path& page, int line_number, std::string text) {
        if (std::none_of(std::begin(tools), std::end(tools),
                         [&](const char* tool) { return text.rfind(tool, 0) == 0; }))
            return;
        const std::size_t see = text.rfind(" (see ");
        if (see != std::string::npos && text.back() == ')') text.erase(see);
        found.push_back({page.filename().string(), line_number, text});
    };
    for (const fs::path& page : documents()) {
        std::istringstream in(read_text(page));
        bool fenced = false;
        int line_number = 0;
        for (std::string line; std::getline(in, line);) {
            ++line_number;
            if (line.rfind("```", 0) == 0) {
                fenced = !fenced;
                continue;
            }
            if (fenced) {
                take(page, line_number, line);
                continue;
            }
            for (std::size_t open = line.find('`'); open != std::string::npos; open = line.find('`', open)) {
                const std::size_t close = line.find('`', open + 1);
                if (close == std::string::npos) break;
                take(page, line_number, line.substr(open + 1, close - open - 1));
                open = close + 1;
            }
        }
    }
    return found;
}

TEST(DocsLines, EveryQuotedLineOfAToolIsOneItPrints) {
    ASSERT_GT(line_formats.size(), 20u);
    const std::vector<quoted_line> quoted = quoted_tool_lines();
    ASSERT_GT(quoted.size(), 20u);
    for (const quoted_line& q : quoted) {
        const bool printed = std::any_of(line_formats.begin(), line_formats.end(),
                                         [&](const std::string& format) { return quote_is_format(q.text, format); });
        EXPECT_TRUE(printed) << q.page << ":" << q.line_number << ": no tool prints `" << q.text << "`";
    }
}

TEST(DocsLines, EachToolsPageQuotesEachOfItsLines) {
    const std::vector<quoted_line> quoted = quoted_tool_lines();
    for (const std::string& format : line_formats) {
        const std::string page = format.substr(0, format.find(':')) + ".md";
        const bool on_its_page = std::any_of(quoted.begin(), quoted.end(), [&](const quoted_line& q) {
            return q.page == page && quote_is_format(q.text, format);
        });
        EXPECT_TRUE(on_its_page) << page << " quotes no line of the format \"" << format << "\"";
    }
}

TEST(DocsLines, EveryPageALineNamesHasThatSection) {
    for (const std::string& named : line_pages) {
        const std::size_t hash = named.find('#');
        ASSERT_NE(hash, std::string::npos) << named;
        const fs::path page = fs::path(QEL_SOURCE_DIR) / "docs" / named.substr(0, hash);
        ASSERT_TRUE(fs::exists(page)) << named;
        EXPECT_TRUE(anchors(read_text(page)).count(named.substr(hash + 1))) << named << " names no heading";
    }
}

// The matching itself: a quote's "..." and a format's conversions stand for any text, and a
// phrase slot takes a phrase of the table or nothing, never any text.
TEST(DocsLines, AQuoteMatchesItsFormatAndNoStaleOne) {
    EXPECT_TRUE(quote_is_format("qel-recv: at T s: the video comes by X", RECV_VIDEO_BY));
    EXPECT_TRUE(quote_is_format("qel-recv: at T s: the video ...", RECV_VIDEO_BY));
    EXPECT_FALSE(quote_is_format("qel-recv: at T s: the video came by X", RECV_VIDEO_BY));
    EXPECT_TRUE(quote_is_format("qel-recv: at T s: no sender at A for S s: it refused the connection (...); "
                                "check the address and the firewall",
                                RECV_NO_SENDER_AT));
    EXPECT_FALSE(quote_is_format("qel-recv: at T s: no sender at A for S s: it refuses connections; still trying",
                                 RECV_NO_SENDER_AT));
    EXPECT_TRUE(quote_is_format("qel-send: multicast is not offered: no route for group G; ...", SEND_NO_ROUTE));
    // A stale word before the line's ';' is no conversion's, even where a "..." follows.
    EXPECT_TRUE(quote_is_format("qel-send: cannot publish \"NAME\": process PID (PROGRAM, user USER) holds it; ...",
                                SEND_HELD));
    EXPECT_FALSE(quote_is_format(
        "qel-send: cannot publish \"NAME\": process PID (PROGRAM, user USER) holds that name; ...", SEND_HELD));
}

INSTANTIATE_TEST_SUITE_P(Each, DocsTools,
                         ::testing::Values(tool{"qel_send", QEL_SEND_EXAMPLE, "qel-send.md"},
                                           tool{"qel_recv", QEL_RECV_EXAMPLE, "qel-recv.md"},
                                           tool{"qel_find", QEL_FIND_EXAMPLE, "qel-find.md"}),
                         [](const ::testing::TestParamInfo<tool>& info) { return info.param.name; });

}  // namespace
