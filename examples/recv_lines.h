/* qel-recv's lines while the capture runs. */
#ifndef QEL_EXAMPLES_RECV_LINES_H
#define QEL_EXAMPLES_RECV_LINES_H

#include "log_follow.h"
#include "recv_look.h"

/* What the receiver met, said on standard error as it comes: each passing over
 * of a listing or a transport the library logs, with the time it cost, and a
 * receiver by address left without a sender. The library's log is written out
 * in batches, so a line may come a few seconds after what it tells: it says
 * when that was, counted from the start, and how long the video had stopped by
 * then. */
struct events {
    struct log_follow log;
    double start_wall, start; /* the capture's start, on the wall clock and the monotonic one */
    /* The times of the last video frames, to tell what a late line cost. */
    double frames[1024];
    long frame_count;
    /* The last connect time-out the receiver logged, as the library says it; empty for none. */
    char timed_out[512];
    double outage_since; /* monotonic: since when the receiver has been without a sender, or 0 */
    int ever_connected;
    /* The last line said, and the frames counted by then. */
    char said[1024];
    long said_frames;
    int outage_said; /* the line for this outage came */
};

/* Seconds on the wall clock. */
double wall_seconds(void);

/* A video frame captured at `now` (monotonic). */
void events_frame(struct events* e, double now);

/* Says what the library's log gained since the last look that tells of a
 * listing or a transport passed over. */
void events_read(struct events* e);

/* A receiver by address whose sender is gone, or never answered: said once an
 * outage has lasted a few seconds, with what was seen there, and what to try. */
void events_connection(struct events* e, int connected, double now, const char* address, const struct listing* seen);

#endif
