/* qel-recv's lines while the capture runs, on standard error as things
 * happen: what its receiver passed over and the transport that carries the
 * video, as the library's log tells it (each line of the table the library
 * logs through, src/lib/log_lines.h), a receiver left without a sender or
 * without video, and video back after a silence; and on standard output the
 * source it receives, at the start and whenever it changes. The library writes a warning out as soon as it is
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
    /* What the receiver's connect attempts met since it last had a sender, as the library logs
     * them: the last time-out (the library's line) and its endpoint, and the system's error of
     * the last refusal (or missing route) and its endpoint; empty for none. */
    char timed_out[512];
    char timed_out_at[128];
    char refused[128];
    char refused_at[128];
    /* When the first of those attempts failed (monotonic; 0: none yet). */
    double first_failure;
    /* A listing or connection passed over was said since the receiver last had a sender: the
     * line of the outage would tell the same event again. */
    int passed_over_said;
    /* The connection as polled: since when the receiver has been without a sender (or 0),
     * whether it ever had one and has one now, and whether this outage's line came. */
    double outage_since;
    int ever_connected, connected, outage_said;
    double first_connected; /* monotonic, 0 before the first connection */
    /* The line of the sender no longer answering came for the last loss: the line of the
     * loss itself then tells nothing more. */
    int gone_said;
    /* The last connection broke off without the sender closing it: it stopped answering, or was
     * reset or timed out. A sender that ends (or moves) closes its connections. */
    int broke_off;
    /* Losses of a greeted connection the log told of, not yet followed by a connection; and
     * the reconnections: each such loss followed by a connection (the log tells every loss,
     * however quickly the connection was made again). Without the log, the connections made
     * again that the polls saw. */
    long losses_pending, reconnections, polled_reconnections;
    /* Connections the log says were made ("connected to ..."): a connection the sender closed
     * for want of room is made again at once, and only the first such loss is a line of its own. */
    long connections_logged;
    /* A connection the sender closed for want of room: until when the receiver waits before it
     * connects again, as its line said (monotonic; 0: none). The time without a sender counts
     * from then. */
    double paused_until;
    /* The last of the library's lines said, and the frames counted by then. */
    char said[1024];
    long said_frames;
    /* The source last named on standard output, and when the finder was last asked. */
    char source_named[512];
    double source_asked;
    /* The address of the connection the log last told of ("a.b.c.d:port"), or empty. */
    char connected_to[128];
    /* The transport that carries the video now as the log names it (empty: not known yet), and
     * those that carried it in turn (for the summary). */
    char transport[64];
    char transports[256];
    /* A line of video back (or of the first video frame) waiting a moment for the line of the
     * transport that brought it: its text, and until when it waits. */
    int back_pending;
    double back_at, back_after; /* its time from the start, and the silence before it (0: the first frame) */
    double back_until;
    /* The video moved to another transport while it was missing (its line waits for the video
     * back, which says both at once): the transport it left, and until when the line waits. */
    char moved_from[64];
    double moved_until;
    /* Whether the library's lines can be read: the log opened at `log_opened` (0: it did not),
     * the library's fingerprint of its lines came, and the line saying they cannot was said. */
    double log_opened;
    int lines_known, unreadable_said;
    /* When the receiver last connected (monotonic; 0 while it has no sender). */
    double connected_since;
};

/* Before the receiver is made: the start and what is received. */
void events_start(struct events* e, double start, const char* name, const char* address);

/* Seconds on the wall clock. */
double wall_seconds(void);

/* A video frame captured at `now` (monotonic): said to be back after a silence a
 * line told of. */
void events_frame(struct events* e, double now);

/* Once the library has made the receiver: opens its log, and says once when
 * the library's lines cannot be read. */
void events_open_log(struct events* e);

/* Says what the library's log gained since the last look that tells of a
 * listing, a transport or a connection passed over or lost, or of the
 * transport that carries the video. */
void events_read(struct events* e);

/* At the end: a line still waiting for its transport is said. */
void events_finish(struct events* e);

/* The transport that carries the video, for the status line: empty when not known. */
const char* events_transport(const struct events* e);

/* Every transport that carried the video, in turn, for the summary ("-": none known). */
const char* events_transports(const struct events* e);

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
