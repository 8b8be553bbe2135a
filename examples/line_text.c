#include "line_text.h"

#include <stdarg.h>
#include <stdio.h>

void add(struct text* t, const char* format, ...) {
    if (t->used >= sizeof t->data - 1) return;
    va_list arguments;
    va_start(arguments, format);
    const int n = vsnprintf(t->data + t->used, sizeof t->data - t->used, format, arguments);
    va_end(arguments);
    if (n > 0) t->used = t->used + (size_t)n < sizeof t->data ? t->used + (size_t)n : sizeof t->data - 1;
}
