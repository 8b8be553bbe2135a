/* What qel-recv counts of the frames it captures, its status line while it
 * runs, and the summary line and picture it ends with. */
#ifndef QEL_EXAMPLES_RECV_CAPTURE_H
#define QEL_EXAMPLES_RECV_CAPTURE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "QELlib.h"
#include "line_text.h"

/* Latencies in ms, as many as memory allows. */
struct samples {
    double* values;
    size_t count, capacity;
};

void add_sample(struct samples* s, double value);

/* Nearest rank: the smallest value at or above the given share of the
 * samples; 0 without samples. Sorts them. */
double percentile(struct samples* s, int percent);

struct capture {
    /* All frames' latencies and arrivals (monotonic), in the order they came;
     * the latencies after the start-up (capture_steady); and the last second's,
     * for the status line. */
    struct samples latencies, arrivals, steady, second;
    /* Numbers from qel-send's frames: first and highest of the run so far, how
     * many came in it, and the frames missing from the runs before it. A run
     * is the numbering of one sender as it started: another begins when the
     * frames name another sender (a failover, or a sender started again), or
     * when the numbers go back (a sender that names none and started again). */
    long first_number, run_first, last_number, numbered_frames;
    long earlier_missing, restarts;
    char run_sender[17];
    long video_frames, audio_frames, metadata_frames;
    unsigned char* rgb;
    int rgb_width, rgb_height;
    double first_video, last_video, first_audio;
    /* The sender's timestamps of the first and last frames that carry one, and its frame rate. */
    int64_t first_stamp, last_stamp;
    double source_rate;
    /* The longest wait between two video frames (and after the last, to the end). */
    double longest_gap;
    /* The status line: what the last second brought. */
    long second_frames;
    double second_bytes;
    /* The last video frame, held for the picture file. */
    QELlib_video_frame_v2_t held;
    int holding;
};

/* The sender's timestamps: 100 ns units since the Unix epoch. */
int64_t wall_clock_100ns(void);

/* A capture before its first frame. */
void capture_start(struct capture* c);

/* A video frame captured at `now` (monotonic), when the wall clock read
 * `wall_100ns`. */
void capture_video(struct capture* c, const QELlib_video_frame_v2_t* video, double now, int64_t wall_100ns);

/* Holds the frame for the picture file in place of the one held before, which
 * goes back to the receiver. */
void capture_keep(struct capture* c, QELlib_recv_instance_t receiver, const QELlib_video_frame_v2_t* video);

/* The frame held becomes the picture, and goes back to the receiver. */
void capture_release(struct capture* c, QELlib_recv_instance_t receiver);

void capture_audio(struct capture* c, const audio_frame_v3* audio, double now);

/* The latencies of the frames that came once the start-up was over: from one
 * second after the first frame whose latency came near the one it settled at
 * (that of the second half of the frames), so that a slow path's backlog,
 * however long it takes to drain, is left out. */
void capture_steady(struct capture* c);

/* The status line with what the last `span` seconds brought and the transport
 * that carries the video (empty: not known): rewritten in place on a terminal,
 * else a line of its own. */
void capture_status_line(struct capture* c, const recv_performance* dropped, double span, int on_terminal,
                         const char* transport);

/* The summary line on standard output; `transports`: those that carried the
 * video, in turn ("-": none known). */
void capture_summary(struct capture* c, double start, double finished, const recv_performance* dropped,
                     long reconnections, const char* transports);

/* Writes the last picture kept as binary PPM; 1 when it could not be written. */
int capture_write_picture(const struct capture* c, const char* path);

void capture_free(struct capture* c);

#endif
