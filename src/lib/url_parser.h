// URI texts split into their components, and components written back as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Processing::QEL::Plugins::Lib::URL {

// A URI text and its components. Parsing is lazy: a parser made from a text
// parses it on the first access to any component. A failed parse stores
// nothing; its message goes to error_text() and every later access retries.
//
// A parser is a plain value: one thread at a time, even for reads, since a
// read may parse.
class parser {
  public:
    class parse_error : public std::invalid_argument {
      public:
        using std::invalid_argument::invalid_argument;
        ~parse_error() override;
    };

    class build_error : public std::runtime_error {
      public:
        using std::runtime_error::runtime_error;
        ~build_error() override;
    };

    using query_pair = std::pair<std::string, std::string>;
    using query_list = std::vector<query_pair>;

    // ip_version when the URI has no authority.
    static constexpr std::uint8_t no_authority = 255;
    static constexpr std::size_t max_text_length = 8000;
    // Of the decoded components, as stored: parsing and the setters refuse
    // the same values.
    static constexpr std::size_t max_user_info_length = 256;
    static constexpr std::size_t max_fragment_length = 256;

    parser() = default;
    explicit parser(std::string text);

    // Copies carry everything but the error message, which the next access
    // recomputes.
    parser(const parser& other);
    parser(parser&& other) noexcept;
    parser& operator=(const parser& other);
    parser& operator=(parser&& other) noexcept;
    ~parser() = default;

    // Parses text() into the components, all or nothing; raises parse_error.
    void parse();

    // Composes text() from the components. An inconsistency (see build_error
    // messages) leaves text() empty. A parser whose text does not parse keeps
    // that text, so the failure stays visible.
    void build();

    // Component access; each parses first when needed.
    const std::string& get_scheme();
    const std::string& get_user_info();
    const std::string& get_host();
    std::uint8_t get_ip_version();
    const std::string& get_port();
    const std::string& get_path();
    const query_list& get_query();
    const std::string& get_fragment();
    // Empty unless the last attempt to parse failed.
    const std::string& get_error_text();

    // The text the parser was made from, or the last text build() produced.
    // Call build() first whenever text_current() is false.
    const std::string& get_text() const { return text_; }
    bool text_current() const { return text_current_; }
    bool is_parsed() const { return parsed_; }

    // Setters check their value first and change nothing when it is refused
    // (parse_error). An equal value is not stored.
    parser& set_scheme(std::string_view scheme);
    parser& set_path(std::string_view path);
    parser& set_port(std::string_view port);
    parser& set_user_info(std::string_view user_info);
    parser& set_fragment(std::string_view fragment);
    // version_hint other than 0, 4 or 6 stands for an IPvFuture version (1 to 15).
    parser& set_host(std::string_view host, std::uint8_t version_hint = 0);
    // address in network byte order.
    parser& set_host_ipv4(std::uint32_t address);

    query_list& edit_query();
    parser& add_query_key(std::string key);
    parser& add_query_entry(query_pair entry);
    parser& add_query(std::string key, std::string value);
    parser& clear_query();
    parser& set_query(const query_list& query);
    // Both raise std::out_of_range for an index past the last pair.
    const query_pair& query_entry_const(std::size_t index);
    query_pair& query_entry(std::size_t index);

    std::ostream& debug_string(std::ostream& out);

  private:
    void ensure_parsed();
    void take(const parser& other);
    void take(parser&& other) noexcept;
    std::string compose() const;
    void append_host(std::string& out) const;
    void changed() { text_current_ = false; }
    void store(std::string& field, std::string_view value);
    void check_query_index(std::size_t index) const;

    std::string error_text_;
    std::string scheme_;
    std::string user_info_;
    std::string host_;
    std::string port_;
    std::string path_;
    query_list query_;
    std::string fragment_;
    std::string text_;
    bool parsed_ = true;
    bool text_current_ = true;
    std::uint8_t ip_version_ = no_authority;
};

}  // namespace Processing::QEL::Plugins::Lib::URL

// Raise parser::parse_error("Invalid percent encoding") on a "%" without two
// hexadecimal digits after it. The query form also reads "+" as a blank.
std::string url_percent_decode(std::string_view text);
std::string url_query_decode(std::string_view text);

// Drops "." and ".." segments and empty inner segments; keeps a final "/".
std::string url_remove_dot_segments(std::string_view path);

// The canonical (RFC 5952) text of an IPv6 address, lower case, longest zero
// run as "::"; a dotted IPv4 tail stays as written. Raises parse_error.
std::string url_ipv6_canonical(std::string_view text);

bool url_is_ipv4_dotted(std::string_view text);
bool url_is_ipv6_text(std::string_view text);
