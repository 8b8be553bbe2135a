/* A line of a tool's output built in parts, cut where it would overflow. */
#ifndef QEL_EXAMPLES_LINE_TEXT_H
#define QEL_EXAMPLES_LINE_TEXT_H

#include <stddef.h>
#include <stdio.h>

struct text {
    char data[4096];
    size_t used;
};

__attribute__((format(printf, 2, 3))) void add(struct text* t, const char* format, ...);

/* The longest line said on a terminal: a longer one is wrapped at its blanks, each line after
 * the first indented. Into a pipe or a file each line stays whole, one per event. */
enum { max_line_width = 160 };

/* `line` and a line feed, wrapped to `width` characters per line. */
void write_wrapped(FILE* out, const char* line, size_t width);

/* The width lines are wrapped to on standard error's terminal: its own, within reason. */
size_t terminal_width(void);

/* One line on standard error, wrapped when it is a terminal. */
__attribute__((format(printf, 1, 2))) void say_error(const char* format, ...);

#endif
