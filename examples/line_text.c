#include "line_text.h"

#include <stdarg.h>
#include <stdio.h>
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

size_t terminal_width(void) {
    struct winsize size;
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 60)
        return size.ws_col - 1 < max_line_width ? (size_t)size.ws_col - 1 : (size_t)max_line_width;
    return (size_t)max_line_width;
}

void say_error(const char* format, ...) {
    char line[8192];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (isatty(STDERR_FILENO))
        write_wrapped(stderr, line, terminal_width());
    else
        fprintf(stderr, "%s\n", line);
    fflush(stderr);
}
