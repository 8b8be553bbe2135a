/* qel-recv's lines while the capture runs, on standard error as things
 * happen: what its receiver passed over, as the library's log tells it (each
 * line of the table the library logs through, src/lib/log_lines.h), a
 * receiver left without a sender or without video, and video back after a
 * silence; and on standard output the source it receives, at the start and
 * whenever it changes. The library writes a warning out as soon as it is
 * logged, so each line comes within a moment of what it tells; it says when
 * that was, counted from the start. */
#ifndef QEL_EXAMPLES_RECV_LINES_H
#define QEL_EXAMPLES_RECV_LINES_H

#include "QELlib.h"
#include "log_follow.h"
#include "recv_look.h"

struct events {
    struct log_follow log;
    double start_wall, start; /* the capture's start, on the wall clock and the monotonic one */
    const char* name;         /* -n, or NULL */
    const char* address;      /* -a, or NULL */
    /* The times of the last video frames, to tell what a line cost. */
    double frames[1024];
    long frame_count;
    /* A line was said since the last video frame, while the video had stopped: the next
     * frame is said to be back. */
    int silence_said;
    /* The "no video" line of this silence came. */
    int no_video_said;
    /* The last connect time-out the receiver logged, as the library says it, since it last
     * had a sender; empty for none. */
    char timed_out[512];
    /* The connection as polled: since when the receiver has been without a sender (or 0),
     * whether it ever had one and has one now, and whether this outage's line came. */
    double outage_since;
    int ever_connected, connected, outage_said;
    double first_connected; /* monotonic, 0 before the first connection */
    /* The line of the sender no longer answering came for the last loss: the line of the
     * loss itself then tells nothing more. */
    int gone_said;
    /* Losses of a greeted connection the log told of, not yet followed by a connection; and
     * the reconnections: each such loss followed by a connection (the log tells every loss,
     * however quickly the connection was made again). Without the log, the connections made
     * again that the polls saw. */
    long losses_pending, reconnections, polled_reconnections;
    /* The last line said, and the frames counted by then. */
    char said[1024];
    long said_frames;
    /* The source last named on standard output, and when the finder was last asked. */
    char source_named[512];
    double source_asked;
};

/* Before the receiver is made: the start and what is received. */
void events_start(struct events* e, double start, const char* name, const char* address);

/* Seconds on the wall clock. */
double wall_seconds(void);

/* A video frame captured at `now` (monotonic): said to be back after a silence a
 * line told of. */
void events_frame(struct events* e, double now);

/* Says what the library's log gained since the last look that tells of a
 * listing, a transport or a connection passed over or lost. */
void events_read(struct events* e);

/* The connection as polled at `now`: a receiver left without a sender, or a
 * sender's video stopped, is said once it has lasted a few seconds, with the
 * cause the receiver saw and what to try. `seen`: what the program's own look
 * found at the address, or NULL. `finder`: lists the name's listings. */
void events_connection(struct events* e, int connected, double now, const struct listing* seen,
                       QELlib_find_instance_t finder);

/* "source<TAB>NAME<TAB>ADDRESS" on standard output when the receiver is
 * connected and the source it receives is known, and again whenever it
 * changes: by address, the name the finder lists at that address. */
void events_source(struct events* e, QELlib_find_instance_t finder, const char* connect_to, double now);

/* How often the receiver connected again after losing its sender. */
long events_reconnections(const struct events* e);

#endif
