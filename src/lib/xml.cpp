/*
 * Escapes and unescapes XML text, parses it with rapidxml and prints it back. rapidxml descends
 * into nested elements by recursion, so each parse here is preceded by a scan that counts nesting
 * in a loop and refuses text deeper than xml_max_depth. The scan judges depth alone; malformed
 * text passes it and is left for the parser to reject. Parsed nodes point into the parsed text, so
 * that buffer must live as long as the document is used.
 */
#include "lib/xml.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include <rapidxml/rapidxml_print.hpp>

namespace {

std::string escape(const char* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        switch (text[i]) {
            case '"':
                out += "&quot;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += text[i];
        }
    }
    return out;
}

// One pass, and the output is not read again: "&amp;lt;" becomes "&lt;", not "<". An ampersand
// that starts none of the listed entities, as in "&#65;", is copied as it stands.
std::string unescape(const char* text, size_t length) {
    struct entity {
        const char* name;
        size_t length;
        char character;
    };
    static constexpr entity entities[] = {
        {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'},
    };
    std::string out;
    out.reserve(length);
    size_t i = 0;
    while (i < length) {
        if (text[i] == '&') {
            bool matched = false;
            for (const auto& e : entities) {
                // Since i < length the subtraction cannot wrap, and testing it first keeps memcmp
                // inside the text, which need not end in a NUL.
                if (length - i >= e.length && std::memcmp(text + i, e.name, e.length) == 0) {
                    out += e.character;
                    i += e.length;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        out += text[i++];
    }
    return out;
}

// Walks the text with the parser's own grammar and character classes, but
// iteratively, counting how deep elements nest (an empty element counts as a
// level too). It follows the parser exactly
// up to the first point where the parser would fail, so the parser can never
// recurse deeper than this count.
class depth_scan {
  public:
    depth_scan(const char* text, int max_depth) : p_(text), max_depth_(max_depth) {}

    // False only when nesting exceeds max_depth_; text the parser would reject earlier gives true.
    // With a limit of 2, "<a><b><c/></b></a>" reaches depth 2 at b, and c would make 3, so the
    // result is false.
    bool within() {
        skip_bom();
        int depth = 0;
        for (;;) {
            if (depth == 0) {
                skip_whitespace();
                if (*p_ == '\0') return true;
                if (*p_ != '<') return true;  // the parser fails here
                ++p_;
            } else {
                skip_whitespace();
                while (*p_ != '<') {  // character data runs to the next tag
                    if (*p_ == '\0') return true;
                    ++p_;
                }
                if (p_[1] == '/') {
                    // The closing name is skipped, not compared with the opening one, just as the
                    // parser does without its flag for validating closing tags.
                    p_ += 2;
                    while (is_name(*p_)) ++p_;
                    skip_whitespace();
                    if (*p_ != '>') return true;
                    ++p_;
                    --depth;
                    continue;
                }
                ++p_;
            }
            switch (node()) {
                case kind::error:
                    return true;
                case kind::leaf:
                    break;
                case kind::empty_element:
                    // Checked without raising depth, since no closing tag will follow to lower it.
                    if (depth + 1 > max_depth_) return false;
                    break;
                case kind::open:
                    if (++depth > max_depth_) return false;
                    break;
            }
        }
    }

  private:
    enum class kind { error, leaf, empty_element, open };  // leaf: not an element
    using tables = rapidxml::internal::lookup_tables<0>;

    static bool is_whitespace(char c) { return tables::lookup_whitespace[static_cast<unsigned char>(c)] != 0; }
    static bool is_name(char c) { return tables::lookup_node_name[static_cast<unsigned char>(c)] != 0; }
    static bool is_attribute_name(char c) { return tables::lookup_attribute_name[static_cast<unsigned char>(c)] != 0; }

    void skip_bom() {
        if (static_cast<unsigned char>(p_[0]) == 0xEF && static_cast<unsigned char>(p_[1]) == 0xBB &&
            static_cast<unsigned char>(p_[2]) == 0xBF)
            p_ += 3;
    }
    void skip_whitespace() {
        while (is_whitespace(*p_)) ++p_;
    }
    // Moves past the terminator; strstr stops at the NUL, so an unclosed construct gives an error
    // and leaves p_ where it was.
    kind skip_past(const char* terminator) {
        const char* found = std::strstr(p_, terminator);
        if (!found) return kind::error;
        p_ = found + std::strlen(terminator);
        return kind::leaf;
    }
    static bool starts_with(const char* p, const char* prefix) {
        return std::strncmp(p, prefix, std::strlen(prefix)) == 0;
    }

    // At the character after '<'.
    kind node() {
        if (*p_ == '?') {  // declaration or processing instruction
            // The parser looks for the end only after this '?': "<?>" ends nothing.
            ++p_;
            return skip_past("?>");
        }
        if (*p_ == '!') {
            if (starts_with(p_, "!--")) {
                p_ += 3;
                return skip_past("-->");
            }
            if (starts_with(p_, "![CDATA[")) {
                p_ += 8;
                return skip_past("]]>");
            }
            // Index 8 is readable because the eight characters before it matched; at the end of
            // the text it is the NUL, which is not whitespace.
            if (starts_with(p_, "!DOCTYPE") && is_whitespace(p_[8])) {
                p_ += 9;
                return doctype();
            }
            ++p_;
            while (*p_ != '>') {
                if (*p_ == '\0') return kind::error;
                ++p_;
            }
            ++p_;
            return kind::leaf;
        }
        return element();
    }

    kind doctype() {
        while (*p_ != '>') {
            if (*p_ == '\0') return kind::error;
            if (*p_ != '[') {
                ++p_;
                continue;
            }
            ++p_;
            // A '>' within brackets does not end the declaration. In "[<!ENTITY a "b">]>" the
            // count starts at 1 after '[', the inner '>' is passed over, ']' brings it to 0, and
            // the outer loop then stops at the last '>'.
            for (int brackets = 1; brackets > 0; ++p_) {
                if (*p_ == '[')
                    ++brackets;
                else if (*p_ == ']')
                    --brackets;
                else if (*p_ == '\0')
                    return kind::error;
            }
        }
        ++p_;
        return kind::leaf;
    }

    // Reads a start tag from its name up to and including '>' or "/>". Quoted values are skipped
    // to the matching quote, so a '>' or '/' inside one does not end the tag.
    kind element() {
        const char* name = p_;
        while (is_name(*p_)) ++p_;
        if (p_ == name) return kind::error;
        skip_whitespace();
        while (is_attribute_name(*p_)) {
            while (is_attribute_name(*p_)) ++p_;
            skip_whitespace();
            if (*p_ != '=') return kind::error;
            ++p_;
            skip_whitespace();
            const char quote = *p_;
            if (quote != '\'' && quote != '"') return kind::error;
            ++p_;
            while (*p_ != quote) {
                if (*p_ == '\0') return kind::error;
                ++p_;
            }
            ++p_;
            skip_whitespace();
        }
        if (*p_ == '>') {
            ++p_;
            return kind::open;
        }
        if (p_[0] == '/' && p_[1] == '>') {
            p_ += 2;
            return kind::empty_element;
        }
        return kind::error;
    }

    const char* p_;
    int max_depth_;
};

// The text up to length or to a NUL within it, whichever comes first.
size_t text_length(const char* data, size_t length) {
    const void* nul = std::memchr(data, '\0', length);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : length;
}

}  // namespace

namespace qel::lib {
bool xml_depth_within(const char* text, int max_depth) { return depth_scan(text, max_depth).within(); }
}  // namespace qel::lib

std::string xml_escape(const char* text) { return text ? escape(text, std::strlen(text)) : std::string(); }
std::string xml_escape(const std::string& text) { return escape(text.data(), text.size()); }

std::string xml_unescape(const char* text) { return text ? unescape(text, std::strlen(text)) : std::string(); }
std::string xml_unescape(const std::string& text) { return unescape(text.data(), text.size()); }

bool xml_parse_if_tag(char* text, rapidxml::xml_document<char>& document, bool fastest) {
    if (!text || text[0] != '<') return false;
    // Must run before parse(), whose recursion could otherwise exhaust the stack. parse() empties
    // the document itself; this path does not reach it, so nodes of an earlier parse are removed
    // here.
    if (!qel::lib::xml_depth_within(text, xml_max_depth)) {
        document.remove_all_nodes();
        document.remove_all_attributes();
        return false;
    }
    try {
        // The default flags write into the text, ending names and values with NULs and replacing
        // entities; the fastest flags leave it untouched, so names and values must then be read
        // with their sizes.
        if (fastest)
            document.parse<rapidxml::parse_fastest>(text);
        else
            document.parse<rapidxml::parse_default>(text);
    } catch (const std::exception&) {  // parse errors, and running out of memory
        return false;
    }
    // Text holding only comments or a declaration parses without an error but yields no node under
    // these flags, and counts as a failure.
    return document.first_node() != nullptr;
}

bool xml_parse_string_if_tag(std::string& text, rapidxml::xml_document<char>& document, bool fastest) {
    return xml_parse_if_tag(text.data(), document, fastest);
}

bool xml_parse_if_tag(const char* data, size_t length, rapidxml::xml_document<char>& document, bool fastest) {
    if (!data) return false;
    const size_t n = text_length(data, length);
    if (n == 0 || data[0] != '<') return false;
    char* copy = nullptr;
    try {
        // The copy comes from the document's own memory pool, so nodes that point into it stay
        // valid after this call, whatever happens to data. The extra byte holds the NUL the parser
        // needs.
        copy = document.allocate_string(nullptr, n + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::memcpy(copy, data, n);
    copy[n] = '\0';
    return xml_parse_if_tag(copy, document, fastest);
}

// Accepts a leading byte order mark, unlike xml_parse_if_tag. Success means the parser raised
// nothing, so an empty text passes.
bool xml_is_well_formed(const char* text) {
    if (!text) return false;
    if (static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF)
        text += 3;
    if (!qel::lib::xml_depth_within(text, xml_max_depth)) return false;
    try {
        // Large (it embeds its first memory block), so not on the stack.
        auto scratch = std::make_unique<rapidxml::xml_document<char>>();
        // The fastest flags never write to the text.
        scratch->parse<rapidxml::parse_fastest>(const_cast<char*>(text));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool xml_is_well_formed(const std::string& text) { return xml_is_well_formed(text.c_str()); }

bool xml_is_well_formed(const char* data, size_t length) {
    if (!data) return false;
    const std::string copy(data, text_length(data, length));
    return xml_is_well_formed(copy.c_str());
}

// Appends to out; what it already holds stays in front.
std::string& xml_print(const rapidxml::xml_node<char>& node, std::string& out) {
    rapidxml::print(std::back_inserter(out), node, rapidxml::print_no_indenting);
    return out;
}

// The nodes keep the caller's pointers without copying, which is enough because printing ends
// before the return. A null value becomes an empty attribute. For name "p" and one pair "a", "1"
// the result is "<p a="1"/>".
std::string xml_element_text(const char* name, std::initializer_list<std::pair<const char*, const char*>> attributes) {
    rapidxml::xml_document<char> document;
    auto* element = document.allocate_node(rapidxml::node_element, name);
    for (const auto& [key, value] : attributes)
        element->append_attribute(document.allocate_attribute(key, value != nullptr ? value : ""));
    document.append_node(element);
    std::string out;
    return xml_print(document, out);
}
