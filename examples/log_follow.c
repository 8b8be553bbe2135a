#define _GNU_SOURCE

#include "log_follow.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "config_read.h"

/* Whether a log at the configured level has the lines of `level`: it is that level or a lower one. */
static int level_at_most(const char* configured, const char* level) {
    static const char* const order[] = {"trace", "debug", "info", "warning"};
    for (size_t i = 0; i < sizeof order / sizeof order[0]; ++i) {
        if (strcmp(configured, order[i]) == 0) return 1;
        if (strcmp(level, order[i]) == 0) return 0;
    }
    return 0;
}

void log_follow_prepare(struct log_follow* f, const char* tool) { log_follow_prepare_at(f, tool, "warning"); }

void log_follow_prepare_at(struct log_follow* f, const char* tool, const char* level) {
    memset(f, 0, sizeof *f);
    f->fd = -1;
    /* The environment is read before the configuration file: what is set here overrides the
     * user's file (and the user's environment) for this process only. */
    char enabled[8], configured_level[32];
    if (config_read("qel.log.enable", config_bool, enabled, sizeof enabled) && strcmp(enabled, "true") == 0) {
        /* The user's log stays where it is, with the lines the tool reads in it (the library's
         * default level, info, has them). */
        if (config_read("qel.log.level", config_string, configured_level, sizeof configured_level) &&
            !level_at_most(configured_level, level))
            setenv("qel.log.level", level, 1);
        return;
    }
    const char* tmp = getenv("TMPDIR");
    snprintf(f->own_dir, sizeof f->own_dir, "%s/%s-XXXXXX", tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp", tool);
    if (mkdtemp(f->own_dir) == NULL) {
        f->own_dir[0] = '\0';
        return;
    }
    setenv("qel.log.enable", "true", 1);
    setenv("qel.log.level", level, 1);
    setenv("qel.log.dir", f->own_dir, 1);
}

int log_follow_open(struct log_follow* f) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, "/qel_log_%d.txt", (int)getpid());
    const size_t suffix_length = strlen(suffix);
    char path[4200] = "";
    if (f->own_dir[0] != '\0') {
        /* The library writes to the file it has open: the name can go at once. */
        snprintf(path, sizeof path, "%s%s", f->own_dir, suffix);
        f->fd = open(path, O_RDONLY | O_CLOEXEC);
        unlink(path);
        rmdir(f->own_dir);
        f->own_dir[0] = '\0';
        return f->fd >= 0;
    }
    /* A configured log is found among this process's open files, and left as it is. */
    DIR* fds = opendir("/proc/self/fd");
    if (fds == NULL) return 0;
    for (struct dirent* entry; path[0] == '\0' && (entry = readdir(fds)) != NULL;) {
        char link[300], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%s", entry->d_name);
        const ssize_t length = readlink(link, target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if ((size_t)length > suffix_length && strcmp(target + length - suffix_length, suffix) == 0)
            snprintf(path, sizeof path, "%s", target);
    }
    closedir(fds);
    if (path[0] != '\0') f->fd = open(path, O_RDONLY | O_CLOEXEC);
    return f->fd >= 0;
}

int log_follow_next(struct log_follow* f, char* line, size_t size) {
    if (f->fd < 0 || size == 0) return 0;
    /* One byte at a time from the descriptor would be slow; the log grows by whole lines in
     * batches, so a chunk is read and what follows the first line is kept for the next call. */
    for (;;) {
        char* newline = memchr(f->line, '\n', f->used);
        if (newline != NULL) {
            const size_t length = (size_t)(newline - f->line);
            snprintf(line, size, "%.*s", (int)(length < size ? length : size - 1), f->line);
            f->used -= length + 1;
            memmove(f->line, newline + 1, f->used);
            return 1;
        }
        if (f->used == sizeof f->line) {
            /* A line longer than the buffer: its start is said, the rest up to its end is dropped. */
            snprintf(line, size, "%.*s", (int)(f->used < size ? f->used : size - 1), f->line);
            f->used = 0;
            return 1;
        }
        const ssize_t count = read(f->fd, f->line + f->used, sizeof f->line - f->used);
        if (count <= 0) return 0;
        f->used += (size_t)count;
    }
}

void log_follow_end(struct log_follow* f) {
    if (f->fd >= 0) close(f->fd);
    f->fd = -1;
    if (f->own_dir[0] != '\0') rmdir(f->own_dir);
    f->own_dir[0] = '\0';
}

double log_line_time(const char* line) {
    struct tm local;
    memset(&local, 0, sizeof local);
    int millis = 0;
    if (sscanf(line, "[%d-%d-%d %d:%d:%d.%d]", &local.tm_year, &local.tm_mon, &local.tm_mday, &local.tm_hour,
               &local.tm_min, &local.tm_sec, &millis) != 7)
        return 0;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    const time_t seconds = mktime(&local);
    return seconds == (time_t)-1 ? 0 : (double)seconds + millis / 1000.0;
}

const char* log_line_message(const char* line, char* level, size_t size) {
    /* "[date] [logger] [level] message": the logger's name may hold anything but "] [". */
    const char* after_date = strstr(line, "] [");
    const char* after_name = after_date ? strstr(after_date + 3, "] [") : NULL;
    if (after_name == NULL) return NULL;
    const char* level_start = after_name + 3;
    const char* level_end = strstr(level_start, "] ");
    if (level_end == NULL || level_end - level_start > 16) return NULL;
    snprintf(level, size, "%.*s", (int)(level_end - level_start), level_start);
    return level_end + 2;
}

/* The character after a conversion that starts at `f` ('%'): its flags, width,
 * precision and length, then the conversion itself. */
static const char* after_conversion(const char* f) {
    ++f;
    while (*f != '\0' && strchr("-+ #0123456789.*hlLqjzt", *f) != NULL) ++f;
    return *f != '\0' ? f + 1 : f;
}

int log_line_matches(const char* message, const char* format) {
    /* Wildcard matching, each conversion a wildcard: on a mismatch the last
     * wildcard takes one character more and the rest is tried again. */
    const char* m = message;
    const char* f = format;
    const char* wildcard_f = NULL;
    const char* wildcard_m = NULL;
    for (;;) {
        if (f[0] == '%' && f[1] != '%') {
            f = wildcard_f = after_conversion(f);
            wildcard_m = m;
            continue;
        }
        if (*m == '\0') break;
        if (*f != '\0' && *m == *f) {
            f += *f == '%' ? 2 : 1;
            ++m;
            continue;
        }
        if (wildcard_f == NULL) return 0;
        f = wildcard_f;
        m = ++wildcard_m;
    }
    return *f == '\0';
}
