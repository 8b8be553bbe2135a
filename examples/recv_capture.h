/* What qel-recv counts of the frames it captures, its status line while it
 * runs, and the summary line and picture it ends with. */
#ifndef QEL_EXAMPLES_RECV_CAPTURE_H
#define QEL_EXAMPLES_RECV_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

#include "QELlib.h"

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
    /* All frames, and those captured a second or more after the first: the
     * start of a connection is slower than what follows; and the last second's,
     * for the status line. */
    struct samples latencies, steady, second;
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
    double first_video, last_video;
    /* The sender's timestamps of the first and last frames that carry one, and its frame rate. */
    int64_t first_stamp, last_stamp;
    double source_rate;
    /* The longest wait between two video frames (and after the last, to the end). */
    double longest_gap;
    /* The status line: what the last second brought. */
    long second_frames;
    double second_bytes;
};

#define CAPTURE_INITIAL \
    { {NULL, 0, 0}, {NULL, 0, 0}, {NULL, 0, 0}, -1, -1, -1, 0, 0, 0, "", 0, 0, 0, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }

/* A video frame captured at `now` (monotonic); `keep_picture`: kept for the picture file. */
void capture_video(struct capture* c, const QELlib_video_frame_v2_t* video, double now, int keep_picture);

void capture_audio(struct capture* c, const audio_frame_v3* audio);

/* The status line on standard error, while it shows: cleared before any other
 * line, which would otherwise run on after it on a terminal. */
extern int status_width;
void clear_status(void);

/* Rewrites the status line with what the last `span` seconds brought. */
void capture_status_line(struct capture* c, const recv_performance* dropped, double span);

/* The summary line on standard output. */
void capture_summary(struct capture* c, double start, double finished, const recv_performance* dropped,
                     long reconnections);

/* Writes the last picture kept as binary PPM; 1 when it could not be written. */
int capture_write_picture(const struct capture* c, const char* path);

void capture_free(struct capture* c);

#endif
