/* The library's own log, read by a tool as it grows: the library says why it
 * passed over a listing or a transport only there. Unless qel.log.enable is
 * configured true, the tool keeps a log of its own (overriding a setting that
 * turns the log off, for its own process only), in a directory of its own that
 * loses its name once the log is open, so nothing is left behind whatever ends
 * the tool; a configured log is read where it is, its level lowered to the one
 * the tool needs.
 * The library writes its lines out in batches, a few seconds after they come:
 * each line carries the wall-clock time at which it was logged. */
#ifndef QEL_EXAMPLES_LOG_FOLLOW_H
#define QEL_EXAMPLES_LOG_FOLLOW_H

#include <stddef.h>

struct log_follow {
    char own_dir[4096]; /* the directory of the tool's own log while it has a name, or empty */
    int fd;             /* the log, read as it grows; -1 without one */
    char line[8192];
    size_t used;
};

/* Before the library reads its configuration (before its first object): a log
 * at warning level at least. */
void log_follow_prepare(struct log_follow* f, const char* tool);

/* The same, with the lines of `level` ("info" or "warning") and above. */
void log_follow_prepare_at(struct log_follow* f, const char* tool, const char* level);

/* Once the library has made its first object, which opens the log: 1 when the
 * tool can read it, 0 when no log opened (a configured directory that cannot
 * be written, say). */
int log_follow_open(struct log_follow* f);

/* 1 with the next whole line the log gained (without its line feed), 0 when
 * there is none yet. A line longer than the buffer is cut. */
int log_follow_next(struct log_follow* f, char* line, size_t size);

/* Closes the log; a directory of the tool's own that still has its name goes. */
void log_follow_end(struct log_follow* f);

/* The wall-clock time in seconds since the epoch at which a line
 * ("[YYYY-MM-DD HH:MM:SS.mmm] ...", local time) was logged; 0 when it has none. */
double log_line_time(const char* line);

/* The line's level ("warning", "error", ...) in `level`, and the message after
 * it; NULL when the line is not in the library's form. */
const char* log_line_message(const char* line, char* level, size_t size);

/* 1 when a message is one the library writes with this printf format (one of
 * src/lib/log_lines.h): its literal text in order, each conversion standing
 * for any text, "%%" for a '%'. */
int log_line_matches(const char* message, const char* format);

#endif
