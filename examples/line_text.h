/* A line of a tool's output built in parts, cut where it would overflow; and the one way the
 * tools say an event on standard error: one line of at most max_line_width characters, into a
 * pipe or a file as on a terminal, ending with the page and section of the documentation that
 * tells more. */
#ifndef QEL_EXAMPLES_LINE_TEXT_H
#define QEL_EXAMPLES_LINE_TEXT_H

#include <stddef.h>
#include <stdio.h>

struct text {
    char data[4096];
    size_t used;
};

__attribute__((format(printf, 2, 3))) void add(struct text* t, const char* format, ...);

/* The longest line a tool says on standard error, wherever it goes. */
enum { max_line_width = 160 };

/* The directory of the documentation's pages (".../share/doc/qel/docs" beside an installed
 * tool, the source tree's docs/ beside a built one), or "" when neither is there. */
const char* docs_dir(void);

/* For --help: each line on standard error names a page, and where the pages are. */
void print_where_the_pages_are(FILE* out);

/* `body` shortened to at most `room` characters, in place. What to do comes last, after the
 * line's last "; " (outside parentheses and double quotes), and is kept while it leaves a third
 * of the room: what happened, before it, is shortened instead, after its asides and the
 * advice's explanations (an aside of 8 characters or more) went. A part is shortened by its
 * parenthesised asides first (the longest first;
 * a parenthesis within double quotes belongs to a name and stays), then a quoted name longer than
 * a quarter of the room keeps its start, then its end is cut after a clause where one ends in the
 * last quarter, else at a blank, marked "...". */
void shorten(char* body, size_t room);

/* `words` shortened to at most `room` characters as a part of a line is: its asides, a long
 * quoted name, then its end. For the library's own words, whose verdict comes first. */
void shorten_words(char* words, size_t room);

/* The event line: the body, then " (see PAGE#SECTION)" with the page's full path when the
 * line has room for it, else its name; at most max_line_width characters. `doc` is one of
 * tool_lines.h's DOC_*, or NULL for none. */
void compose_event(char* line, size_t size, const char* doc, const char* body);

/* One event on standard error, as compose_event makes it; the status line is cleared first,
 * and on a terminal narrower than the line it is wrapped at its blanks. */
__attribute__((format(printf, 2, 3))) void say_event(const char* doc, const char* format, ...);

/* A line without a page (a wrong argument: the usage follows it), bounded all the same. */
__attribute__((format(printf, 1, 2))) void say_error(const char* format, ...);

/* `line` and a line feed, wrapped to `width` characters per line, each line after the first
 * indented by two blanks. */
void write_wrapped(FILE* out, const char* line, size_t width);

/* Standard error's terminal's width in columns; 0 when it is no terminal. */
size_t terminal_columns(void);

/* The status line on standard error, while it shows (its width, 0 for none): cleared before any
 * other line, which would otherwise run on after it on a terminal. */
extern int status_width;
void clear_status(void);

#endif
