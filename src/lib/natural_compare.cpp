#include "lib/natural_compare.h"

#include <cstddef>

namespace {

unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

int natural_compare_nocase(const char* a_text, const char* b_text) {
    auto a = reinterpret_cast<const unsigned char*>(a_text ? a_text : "");
    auto b = reinterpret_cast<const unsigned char*>(b_text ? b_text : "");
    for (;;) {
        if (*a == 0) return *b == 0 ? 0 : -1;
        if (*b == 0) return 1;
        if (is_digit(*a) && is_digit(*b)) {
            // A run of digits is one number even where its first digits agree. Passing
            // equal digits one by one would put "a 10" before "a 1A", "a 1A" before "a 9"
            // and "a 9" before "a 10": a circle, where sorting needs an order.
            while (*a == '0') ++a;
            while (*b == '0') ++b;
            size_t a_run = 0;
            size_t b_run = 0;
            while (is_digit(a[a_run])) ++a_run;
            while (is_digit(b[b_run])) ++b_run;
            if (a_run != b_run) return a_run > b_run ? 1 : -1;
            for (size_t i = 0; i < a_run; ++i)
                if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
            a += a_run;
            b += b_run;
            continue;
        }
        if (ascii_lower(*a) != ascii_lower(*b)) return ascii_lower(*a) < ascii_lower(*b) ? -1 : 1;
        ++a;
        ++b;
    }
}
