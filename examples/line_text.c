#define _GNU_SOURCE

#include "line_text.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

void add(struct text* t, const char* format, ...) {
    if (t->used >= sizeof t->data - 1) return;
    va_list arguments;
    va_start(arguments, format);
    const int n = vsnprintf(t->data + t->used, sizeof t->data - t->used, format, arguments);
    va_end(arguments);
    if (n > 0) t->used = t->used + (size_t)n < sizeof t->data ? t->used + (size_t)n : sizeof t->data - 1;
}

/* Whether `dir` holds the pages (qel-recv.md among them); its full path into `out`. */
static int holds_pages(const char* dir, char* out, size_t size) {
    char page[PATH_MAX + 32], real[PATH_MAX];
    snprintf(page, sizeof page, "%s/qel-recv.md", dir);
    if (access(page, R_OK) != 0 || realpath(dir, real) == NULL) return 0;
    snprintf(out, size, "%s", real);
    return 1;
}

const char* docs_dir(void) {
    static char dir[PATH_MAX];
    static int known = 0;
    if (known) return dir;
    known = 1;
    dir[0] = '\0';
#ifdef QEL_DOCS_FROM_BIN
    /* Installed: the pages are in the same prefix as the tool, wherever it was moved. */
    char exe[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length > 0) {
        exe[length] = '\0';
        char* slash = strrchr(exe, '/');
        if (slash != NULL) {
            *slash = '\0';
            char candidate[PATH_MAX + 64];
            snprintf(candidate, sizeof candidate, "%s/%s", exe, QEL_DOCS_FROM_BIN);
            if (holds_pages(candidate, dir, sizeof dir)) return dir;
        }
    }
#endif
#ifdef QEL_DOCS_SOURCE_DIR
    /* Built, not installed: the source tree's pages. */
    if (holds_pages(QEL_DOCS_SOURCE_DIR, dir, sizeof dir)) return dir;
#endif
    return dir;
}

void print_where_the_pages_are(FILE* out) {
    const char* dir = docs_dir();
    fprintf(out, "Each line on standard error ends with the page that tells more (see PAGE#SECTION);\n");
    if (dir[0])
        fprintf(out, "the pages are in %s.\n", dir);
    else
        fprintf(out, "the pages are in share/doc/qel/docs of the prefix the tools are installed in.\n");
}

/* The span of the longest parenthesised aside that is outside double quotes (of two alike, the
 * last), or 0: a short one ("(-n)") says the most for its room. */
static int longest_aside(const char* body, size_t* open, size_t* close) {
    int found = 0, depth = 0, quoted = 0;
    size_t start = 0;
    for (size_t i = 0; body[i] != '\0'; ++i) {
        if (body[i] == '"') quoted = !quoted;
        if (quoted) continue;
        if (body[i] == '(' && depth++ == 0) start = i;
        if (body[i] == ')' && depth > 0 && --depth == 0 && (!found || i - start >= *close - *open)) {
            *open = start;
            *close = i;
            found = 1;
        }
    }
    return found;
}

/* Takes the longest aside out, with the blank before it; 0 when there is none, or when it is
 * shorter than `least` characters. */
static int drop_longest_aside(char* text, size_t least) {
    size_t open = 0, close = 0;
    if (!longest_aside(text, &open, &close) || close + 1 - open < least) return 0;
    const size_t from = open > 0 && text[open - 1] == ' ' ? open - 1 : open;
    memmove(text + from, text + close + 1, strlen(text + close + 1) + 1);
    return 1;
}

/* The longest text within double quotes (its first character, and its length), or 0. */
static int longest_quoted(const char* body, size_t* start, size_t* length) {
    int found = 0;
    for (const char* open = strchr(body, '"'); open != NULL;) {
        const char* close = strchr(open + 1, '"');
        if (close == NULL) break;
        const size_t n = (size_t)(close - open - 1);
        if (!found || n > *length) {
            *start = (size_t)(open + 1 - body);
            *length = n;
            found = 1;
        }
        open = strchr(close + 1, '"');
    }
    return found;
}

void shorten_words(char* body, size_t room) {
    while (strlen(body) > room && drop_longest_aside(body, 0)) {
    }
    /* A quoted name longer than a quarter of the room keeps its start (12 characters at least),
     * marked "...": the words after it say what happened to it. */
    size_t start = 0, length = 0;
    const size_t share = room / 4, least = 12;
    if (strlen(body) > room && room > 2 * (least + 3) && longest_quoted(body, &start, &length) && length > share) {
        const size_t excess = strlen(body) - room + 3;
        const size_t keep = excess < length && length - excess > least ? length - excess : least;
        if (keep + 3 < length) {
            memcpy(body + start + keep, "...", 3);
            memmove(body + start + keep + 3, body + start + length, strlen(body + start + length) + 1);
        }
    }
    if (strlen(body) <= room) return;
    if (room < 4) {
        body[room] = '\0';
        return;
    }
    /* At the end of a clause where one ends in the last quarter of the room, else at a blank. */
    size_t cut = room - 3;
    while (cut > room * 3 / 4 && !(body[cut] == ' ' && strchr(",;:", body[cut - 1]) != NULL)) --cut;
    if (cut <= room * 3 / 4) {
        cut = room - 3;
        while (cut > room / 2 && body[cut] != ' ') --cut;
        if (body[cut] != ' ') cut = room - 3;
    }
    while (cut > 0 && (body[cut - 1] == ' ' || body[cut - 1] == ';' || body[cut - 1] == ',' || body[cut - 1] == ':'))
        --cut;
    memcpy(body + cut, "...", 4);
}

/* Where a line's advice starts: its last "; " outside parentheses and double quotes (the
 * offset of the ';'), or -1 for a line without one. Read from the end: what happened, before
 * it, may hold a name or an aside that was cut short elsewhere and never closes. */
static long advice_start(const char* body) {
    int depth = 0, quoted = 0;
    for (size_t i = strlen(body); i-- > 0;) {
        if (body[i] == '"') quoted = !quoted;
        if (quoted) continue;
        if (body[i] == ')') ++depth;
        if (body[i] == '(' && depth > 0) --depth;
        if (depth == 0 && body[i] == ';' && body[i + 1] == ' ') return (long)i;
    }
    return -1;
}

void shorten(char* body, size_t room) {
    if (strlen(body) <= room) return;
    const long split = advice_start(body);
    if (split > 0) {
        /* The advice, "; what to do", stays while it leaves what happened a third of the room:
         * what happened loses its asides, then the advice its explanations (a short aside names
         * an option: "(-n)"), then what happened its words. A longer last part (a list) is no
         * advice. */
        char advice[max_line_width * 8];
        snprintf(advice, sizeof advice, "%s", body + split);
        body[split] = '\0';
        while (strlen(body) + strlen(advice) > room && drop_longest_aside(body, 0)) {
        }
        while ((strlen(body) + strlen(advice) > room || strlen(advice) > room - room / 3) &&
               drop_longest_aside(advice, 8)) {
        }
        if (strlen(advice) <= room - room / 3) {
            shorten_words(body, room - strlen(advice));
            /* A cut part ends in "..." and the advice follows it. */
            strcat(body, advice);
            return;
        }
        strcat(body, advice);
    }
    shorten_words(body, room);
}

void compose_event(char* line, size_t size, const char* doc, const char* body) {
    char shortened[max_line_width * 8];
    snprintf(shortened, sizeof shortened, "%s", body);
    if (doc == NULL) {
        shorten(shortened, max_line_width);
        const size_t length = strlen(shortened) < size ? strlen(shortened) : size - 1;
        memcpy(line, shortened, length);
        line[length] = '\0';
        return;
    }
    const char* dir = docs_dir();
    char full[PATH_MAX + 64], bare[128];
    snprintf(full, sizeof full, " (see %s%s%s)", dir, dir[0] ? "/" : "", doc);
    snprintf(bare, sizeof bare, " (see %s)", doc);
    const char* see = strlen(shortened) + strlen(full) <= max_line_width ? full : bare;
    if (strlen(see) < max_line_width) shorten(shortened, max_line_width - strlen(see));
    snprintf(line, size, "%s%s", shortened, see);
}

void write_wrapped(FILE* out, const char* line, size_t width) {
    static const char indent[] = "  ";
    const size_t indent_length = sizeof indent - 1;
    if (width <= indent_length + 10) width = indent_length + 10;
    const char* rest = line;
    size_t room = width;
    while (strlen(rest) > room) {
        /* The last blank within the room, else a cut at its end (a word longer than a line). */
        size_t cut = room;
        while (cut > 0 && rest[cut] != ' ') --cut;
        if (cut == 0) cut = room;
        fprintf(out, "%.*s\n%s", (int)cut, rest, indent);
        rest += cut;
        while (*rest == ' ') ++rest;
        room = width - indent_length;
    }
    fprintf(out, "%s\n", rest);
}

size_t terminal_columns(void) {
    struct winsize size;
    if (!isatty(STDERR_FILENO) || ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    /* A terminal that does not say its size is taken as the usual 80 columns. */
    return size.ws_col > 0 ? size.ws_col : 80;
}

int status_width = 0;

void clear_status(void) {
    if (status_width == 0) return;
    fprintf(stderr, "\r%*s\r", status_width, "");
    fflush(stderr);
    status_width = 0;
}

/* One line on standard error: the status line cleared first, wrapped at blanks on a terminal
 * narrower than it (the terminal's own wrap would cut words). */
static void write_line(const char* line) {
    clear_status();
    const size_t columns = terminal_columns();
    if (columns > 1 && strlen(line) >= columns)
        write_wrapped(stderr, line, columns - 1);
    else
        fprintf(stderr, "%s\n", line);
    fflush(stderr);
}

__attribute__((format(printf, 2, 0))) static void say_with(const char* doc, const char* format, va_list args) {
    char body[max_line_width * 8], line[max_line_width * 2 + PATH_MAX];
    vsnprintf(body, sizeof body, format, args);
    compose_event(line, sizeof line, doc, body);
    write_line(line);
}

void say_event(const char* doc, const char* format, ...) {
    va_list args;
    va_start(args, format);
    say_with(doc, format, args);
    va_end(args);
}

void say_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    say_with(NULL, format, args);
    va_end(args);
}
