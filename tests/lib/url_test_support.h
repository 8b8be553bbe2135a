// Shared by the URL parser and builder tests: a comparable snapshot of a
// parser's components and a generator of valid URI texts.
#pragma once

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <tuple>

#include "lib/url_parser.h"

namespace qel::test::url {

using Processing::QEL::Plugins::Lib::URL::parser;

struct components {
    std::string scheme, user_info, host, port, path;
    parser::query_list query;
    std::string fragment;
    int ip_version = 255;

    auto tie() const { return std::tie(scheme, user_info, host, port, path, query, fragment, ip_version); }
    bool operator==(const components& o) const { return tie() == o.tie(); }
};

inline std::ostream& operator<<(std::ostream& out, const components& c) {
    out << "{scheme=" << c.scheme << " user_info=" << c.user_info << " host=" << c.host << " ip=" << c.ip_version
        << " port=" << c.port << " path=" << c.path << " query=[";
    for (const auto& [k, v] : c.query) out << "(" << k << "," << v << ")";
    return out << "] fragment=" << c.fragment << "}";
}

inline components snapshot(parser& p) {
    components c;
    c.scheme = p.get_scheme();
    c.user_info = p.get_user_info();
    c.host = p.get_host();
    c.ip_version = p.get_ip_version();
    c.port = p.get_port();
    c.path = p.get_path();
    c.query = p.get_query();
    c.fragment = p.get_fragment();
    return c;
}

// What a built text reads back as: the default port of http and https is not
// written, and a URI without a host writes no authority.
inline components as_built(components c) {
    if ((c.scheme == "http" && c.port == "80") || (c.scheme == "https" && c.port == "443")) c.port.clear();
    if (c.host.empty()) c.ip_version = 255;
    return c;
}

// Valid URI texts from random components, shaped so that they can also be
// built: no user info or port without a host, no empty query key, and no
// colon in the first segment of a path that has neither scheme nor authority.
class uri_generator {
  public:
    explicit uri_generator(std::uint32_t seed) : rng_(seed) {}

    std::string next() {
        std::string out;
        bool has_scheme = chance(70);
        if (has_scheme) out += scheme() + ":";
        bool has_authority = chance(70);
        if (has_authority) out += authority();
        out += path(has_scheme, has_authority);
        if (chance(40)) out += query();
        if (chance(30)) out.append("#").append(text(query_chars_, 0, 10));
        return out;
    }

  private:
    static constexpr std::string_view name_chars_ = "abcXYZ019-._~!$&'()*+,;=";
    static constexpr std::string_view segment_chars_ = "abcXYZ019-._~!$&'()*+,;=@:";
    static constexpr std::string_view query_chars_ = "abcXYZ019-._~!$&'()*+,;=@:/?";

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < percent; }

    std::string escape() {
        static constexpr char hex[] = "0123456789abcdefABCDEF";
        std::string e = "%";
        e += hex[below(22)];
        e += hex[below(22)];
        return e;
    }

    // Characters from the set, none of them in `banned`, with percent escapes
    // mixed in when `escapes` is set; no escape decodes to a banned byte when
    // `ban_decoded` is set.
    std::string text(std::string_view set, int min, int max, std::string_view banned = {}, bool escapes = true,
                     bool ban_decoded = false) {
        std::string out;
        int n = min + below(max - min + 1);
        for (int i = 0; i < n; ++i) {
            if (escapes && chance(15)) {
                std::string e;
                do e = escape();
                while (ban_decoded &&
                       banned.find(static_cast<char>(std::stoi(e.substr(1), nullptr, 16))) != std::string_view::npos);
                out += e;
                continue;
            }
            char c;
            do c = set[static_cast<std::size_t>(below(static_cast<int>(set.size())))];
            while (banned.find(c) != std::string_view::npos);
            out += c;
        }
        return out;
    }

    std::string scheme() {
        std::string s(1, "aZq"[below(3)]);
        return s + text("abcXYZ019+-.", 0, 6, {}, false);
    }

    std::string dotted() {
        std::string out;
        for (int i = 0; i < 4; ++i) out.append(i ? "." : "").append(std::to_string(below(256)));
        return out;
    }

    std::string ipv6() {
        static constexpr char hex[] = "0123456789abcdefABCDEF";
        bool tail = chance(25);
        int groups = tail ? 6 : 8;
        std::string g[8];
        for (int i = 0; i < groups; ++i) {
            if (chance(40)) {
                g[i].assign(1, '0');
                continue;
            }
            int len = 1 + below(4);
            for (int k = 0; k < len; ++k) g[i] += hex[below(22)];
        }
        // Compress a random run of groups (it need not hold zeros in the text
        // the canonical form starts from, so write zeros for it).
        int start = -1, len = 0;
        if (chance(50)) {
            start = below(groups);
            len = 1 + below(groups - start);
        }
        std::string out;
        for (int i = 0; i < groups; ++i) {
            if (i == start) {
                out += "::";
                i += len - 1;
                continue;
            }
            if (!out.empty() && out.back() != ':') out += ':';
            out += g[i];
        }
        if (tail) {
            if (out.empty() || out.back() != ':') out += ':';
            out += dotted();
        }
        return out;
    }

    std::string authority() {
        std::string out = "//";
        bool user = chance(30), port = chance(40);
        if (user) out += text("abcXYZ019-._~!$&'()*+,;=:", 0, 8) + "@";
        switch (below(user || port ? 5 : 6)) {
            case 0:
                out += text(name_chars_, 1, 12, {}, false);
                break;
            case 1:
                out += dotted();
                break;
            case 2:
                out += std::to_string(1000000 + below(1000000));
                break;
            case 3:
                out.append("[").append(ipv6()).append("]");
                break;
            case 4:
                out += "[v";
                // Version 6 shares its number with IPv6, so its body must be an IPv6 text.
                out += "012345789abcdefABCDEF"[below(21)];
                // An empty body is an empty host, which cannot carry user info or a port.
                out.append(".")
                    .append(text("abcXYZ019-._~!$&'()*+,;=:", user || port ? 1 : 0, 8, {}, false))
                    .append("]");
                break;
            default:
                break;  // empty host
        }
        if (port) {
            static constexpr const char* fixed[] = {"80", "443", "0", "65535"};
            out.append(":").append(chance(30) ? std::string(fixed[below(4)]) : std::to_string(below(65536)));
        }
        return out;
    }

    std::string path(bool has_scheme, bool has_authority) {
        // Without a scheme or authority a colon would start a scheme, and a
        // decoded one could not be written back in the first segment.
        std::string_view banned = (!has_scheme && !has_authority) ? ":" : "";
        int segments = below(5);
        bool absolute = has_authority || chance(50);
        if (segments == 0) return absolute && chance(50) && !has_authority ? "/" : "";
        std::string out;
        for (int i = 0; i < segments; ++i) {
            if (i || absolute) out += '/';
            int kind = below(10);
            if (kind == 0)
                out += ".";
            else if (kind == 1)
                out += "..";
            else
                out += text(segment_chars_, i == 0 ? 1 : 0, 6, banned, true, true);
        }
        return out;
    }

    std::string query() {
        std::string out = "?";
        int pairs = 1 + below(3);
        for (int i = 0; i < pairs; ++i) {
            if (i) out += chance(50) ? '&' : ';';
            out += text(query_chars_, 1, 6, "&;=");
            if (chance(60)) out.append("=").append(text(query_chars_, 0, 6, "&;"));
        }
        return out;
    }

    std::mt19937 rng_;
};

}  // namespace qel::test::url
