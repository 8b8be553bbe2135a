/* A line of a tool's output built in parts, cut where it would overflow. */
#ifndef QEL_EXAMPLES_LINE_TEXT_H
#define QEL_EXAMPLES_LINE_TEXT_H

#include <stddef.h>

struct text {
    char data[4096];
    size_t used;
};

__attribute__((format(printf, 2, 3))) void add(struct text* t, const char* format, ...);

#endif
