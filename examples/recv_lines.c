#define _GNU_SOURCE

#include "recv_lines.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "lib/log_lines.h"
#include "line_text.h"
#include "recv_capture.h"
#include "run_control.h"

double wall_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void events_frame(struct events* e, double now) {
    e->frames[e->frame_count++ % (long)(sizeof e->frames / sizeof e->frames[0])] = now;
}

/* How long the video had stopped at `when`: since the last frame before it, or
 * since the start; -1 when the frames kept reach back no further. */
static double without_video_at(const struct events* e, double when) {
    const long kept = (long)(sizeof e->frames / sizeof e->frames[0]);
    const long oldest = e->frame_count > kept ? e->frame_count - kept : 0;
    for (long i = e->frame_count - 1; i >= oldest; --i) {
        const double at = e->frames[i % kept];
        if (at <= when) return when - at;
    }
    if (oldest > 0) return -1;
    return when - e->start;
}

/* What a line of the receiver's tells. */
enum line_kind {
    line_listing_passed_over, /* a listing took the connection and never greeted */
    line_connect_timed_out,
    line_sender_gone,   /* media stopped and the keep-alive found the connection gone */
    line_multicast_left /* multicast given up for the next transport */
};

/* The library's lines qel-recv reads, by their formats in the table the library
 * logs them through (src/lib/log_lines.h). */
static const struct library_line {
    const char* format;
    enum line_kind kind;
} library_lines[] = {
    {QEL_LINE_NOT_GREETED, line_listing_passed_over},        {QEL_LINE_CONNECT_TIMED_OUT, line_connect_timed_out},
    {QEL_LINE_NO_LONGER_ANSWERS, line_sender_gone},          {QEL_LINE_MULTICAST_NOTHING, line_multicast_left},
    {QEL_LINE_MULTICAST_CAME_AND_WENT, line_multicast_left}, {QEL_LINE_MULTICAST_STOPPED, line_multicast_left},
};

/* The row of the table a message of the library's is, or NULL. */
static const struct library_line* library_line_of(const char* message) {
    for (size_t i = 0; i < sizeof library_lines / sizeof library_lines[0]; ++i)
        if (log_line_matches(message, library_lines[i].format)) return &library_lines[i];
    return NULL;
}

void events_read(struct events* e) {
    char line[8192], level[32];
    while (log_follow_next(&e->log, line, sizeof line)) {
        const char* message = log_line_message(line, level, sizeof level);
        /* The example's own look has receivers of its own: theirs are not the capture's. */
        if (message == NULL || strstr(line, look_receiver_name) != NULL) continue;
        if (strcmp(level, "warning") != 0 && strcmp(level, "error") != 0) continue;
        const struct library_line* row = library_line_of(message);
        if (row == NULL) continue;
        if (row->kind == line_connect_timed_out) snprintf(e->timed_out, sizeof e->timed_out, "%s", message);
        /* The same listing passed over again, with no video between, tells nothing new. */
        if (e->frame_count == e->said_frames && strcmp(message, e->said) == 0) continue;
        snprintf(e->said, sizeof e->said, "%s", message);
        e->said_frames = e->frame_count;
        const double logged = log_line_time(line);
        /* On the monotonic clock; a line without a time is taken as now. */
        const double when = logged > 0 ? e->start + (logged - e->start_wall) : now_seconds();
        const double without = without_video_at(e, when);
        clear_status();
        if (without >= 0)
            fprintf(stderr, "qel-recv: at %.1f s, after %.1f s without video: %s\n", when - e->start, without, message);
        else
            fprintf(stderr, "qel-recv: at %.1f s: %s\n", when - e->start, message);
        fflush(stderr);
    }
}

/* How long a receiver by address goes without a sender before the line says so. */
static const double no_sender_seconds = 3.0;

void events_connection(struct events* e, int connected, double now, const char* address, const struct listing* seen) {
    if (connected) {
        e->outage_since = 0;
        e->outage_said = 0;
        e->ever_connected = 1;
        /* A time-out before the connection is no cause of what follows it. */
        e->timed_out[0] = '\0';
        return;
    }
    if (e->outage_since == 0) e->outage_since = e->ever_connected ? now : e->start;
    if (address == NULL || e->outage_said || now - e->outage_since < no_sender_seconds) return;
    e->outage_said = 1;
    struct text t = {{0}, 0};
    add(&t, "qel-recv: at %.1f s: no sender at %s for %.1f s", now - e->start, address, now - e->outage_since);
    if (e->timed_out[0])
        add(&t, " (the receiver's last connect: %s)", e->timed_out);
    else if (seen != NULL)
        add(&t, " (the address %s)", seen->reason);
    if (e->ever_connected)
        add(&t,
            "; still trying. A sender started again may listen on another port or machine: receive it by name "
            "(-n \"MACHINE (name)\", which qel-send prints first and qel-find lists), which follows it");
    else
        add(&t,
            "; still trying. Check the address, or receive the source by name (-n \"MACHINE (name)\", which "
            "qel-send prints first and qel-find lists), which finds it wherever it listens");
    clear_status();
    fprintf(stderr, "%s\n", t.data);
    fflush(stderr);
}
