#define _GNU_SOURCE

#include "recv_capture.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tool_lines.h"

int64_t wall_clock_100ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 10000000 + ts.tv_nsec / 100;
}

static int compare_doubles(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

void add_sample(struct samples* s, double value) {
    if (s->count == s->capacity) {
        const size_t capacity = s->capacity ? 2 * s->capacity : 1024;
        double* grown = realloc(s->values, capacity * sizeof(double));
        if (!grown) return;
        s->values = grown;
        s->capacity = capacity;
    }
    s->values[s->count++] = value;
}

double percentile(struct samples* s, int percent) {
    if (s->count == 0) return 0;
    qsort(s->values, s->count, sizeof(double), compare_doubles);
    return s->values[(s->count * (size_t)percent + 99) / 100 - 1];
}

/* The last frame, kept as 8-bit RGB. Returns 0 when the picture is not in a
 * layout this writer knows. */
static int keep_rgb(const QELlib_video_frame_v2_t* frame, unsigned char** rgb, int* width, int* height) {
    const int bgr = frame->fourcc == QELlib_FourCC_BGRX || frame->fourcc == QELlib_FourCC_BGRA;
    const int rgbx = frame->fourcc == QELlib_FourCC_RGBX || frame->fourcc == QELlib_FourCC_RGBA;
    if ((!bgr && !rgbx) || frame->width <= 0 || frame->height <= 0 || !frame->data) return 0;
    unsigned char* out = realloc(*rgb, (size_t)frame->width * (size_t)frame->height * 3);
    if (!out) return 0;
    for (int y = 0; y < frame->height; ++y) {
        const unsigned char* line = frame->data + (size_t)y * (size_t)frame->stride_or_size;
        unsigned char* dst = out + (size_t)y * (size_t)frame->width * 3;
        for (int x = 0; x < frame->width; ++x) {
            dst[3 * x + 0] = line[4 * x + (bgr ? 2 : 0)];
            dst[3 * x + 1] = line[4 * x + 1];
            dst[3 * x + 2] = line[4 * x + (bgr ? 0 : 2)];
        }
    }
    *rgb = out;
    *width = frame->width;
    *height = frame->height;
    return 1;
}

void capture_start(struct capture* c) {
    memset(c, 0, sizeof *c);
    c->first_number = c->run_first = c->last_number = -1;
}

void capture_video(struct capture* c, const QELlib_video_frame_v2_t* video, double now, int64_t wall_100ns) {
    if (c->video_frames > 0 && now - c->last_video > c->longest_gap) c->longest_gap = now - c->last_video;
    if (c->video_frames++ == 0) c->first_video = now;
    c->last_video = now;
    ++c->second_frames;
    c->second_bytes += (double)video->stride_or_size * (double)video->height;
    if (video->frame_rate_num > 0 && video->frame_rate_den > 0)
        c->source_rate = (double)video->frame_rate_num / (double)video->frame_rate_den;
    if (video->timestamp != 0 && video->timestamp != INT64_MAX) {
        if (c->first_stamp == 0) c->first_stamp = video->timestamp;
        c->last_stamp = video->timestamp;
        const double latency = (double)(wall_100ns - video->timestamp) / 10000.0;
        add_sample(&c->latencies, latency);
        add_sample(&c->arrivals, now);
        add_sample(&c->second, latency);
    }
    long number;
    char sender[17] = "";
    const char* numbering = video->metadata ? video->metadata : "";
    if (sscanf(numbering, "<send_example frame=\"%ld\" sender=\"%16[0-9a-f]\"", &number, sender) >= 1 && number >= 0) {
        if (c->run_first >= 0 && (number <= c->last_number || strcmp(sender, c->run_sender) != 0)) {
            /* Another numbering: the frames between the runs were never sent to us. */
            c->earlier_missing += c->last_number - c->run_first + 1 - c->numbered_frames;
            c->numbered_frames = 0;
            c->run_first = -1;
            ++c->restarts;
        }
        if (c->first_number < 0) c->first_number = number;
        if (c->run_first < 0) {
            c->run_first = number;
            memcpy(c->run_sender, sender, sizeof c->run_sender);
        }
        c->last_number = number;
        ++c->numbered_frames;
    }
}

void capture_steady(struct capture* c) {
    c->steady.count = 0;
    const size_t n = c->latencies.count < c->arrivals.count ? c->latencies.count : c->arrivals.count;
    if (n == 0) return;
    /* Where the latency settled: the median of the second half of the frames. */
    struct samples later = {NULL, 0, 0};
    for (size_t i = n / 2; i < n; ++i) add_sample(&later, c->latencies.values[i]);
    const double settled = percentile(&later, 50);
    free(later.values);
    /* The start-up lasts until a frame comes near that: a slow path's first frames come late
     * and those queued behind them later still, however long their backlog takes to drain. */
    const double near = 1.25 * settled + 10.0;
    size_t caught_up = 0;
    while (caught_up < n && c->latencies.values[caught_up] > near) ++caught_up;
    if (caught_up == n) caught_up = 0;
    const double from = c->arrivals.values[caught_up] + 1.0;
    for (size_t i = caught_up; i < n; ++i)
        if (c->arrivals.values[i] >= from) add_sample(&c->steady, c->latencies.values[i]);
}

void capture_keep(struct capture* c, QELlib_recv_instance_t receiver, const QELlib_video_frame_v2_t* video) {
    /* Held, not converted: a conversion of every frame would cost the capture frames. */
    if (c->holding) QELlib_recv_free_video_v2(receiver, &c->held);
    c->held = *video;
    c->holding = 1;
}

void capture_release(struct capture* c, QELlib_recv_instance_t receiver) {
    if (!c->holding) return;
    keep_rgb(&c->held, &c->rgb, &c->rgb_width, &c->rgb_height);
    QELlib_recv_free_video_v2(receiver, &c->held);
    c->holding = 0;
}

void capture_audio(struct capture* c, const audio_frame_v3* audio, double now) {
    if (c->audio_frames++ == 0) c->first_audio = now;
    c->second_bytes += (double)audio->channel_stride_or_size * (double)audio->channel_count;
}

void capture_status_line(struct capture* c, const recv_performance* dropped, double span, int on_terminal,
                         const char* transport) {
    /* The rate is that of the pictures as captured, decoded: the stream on the wire is a
     * fraction of it. */
    const double fps = (double)c->second_frames / span, mbits = c->second_bytes * 8.0 / 1e6 / span;
    const double latency = percentile(&c->second, 50);
    const char* by = transport[0] ? transport : "-";
    char counts[80];
    snprintf(counts, sizeof counts, "%lld/%lld/%lld", (long long)dropped->video_frames,
             (long long)dropped->audio_frames, (long long)dropped->metadata_frames);
    char line[256];
    snprintf(line, sizeof line, "frames %6ld  fps %6.2f  decoded Mbit/s %8.1f  dropped %s  latency ms %6.1f  by %s",
             c->video_frames, fps, mbits, counts, latency, by);
    c->second_frames = 0;
    c->second_bytes = 0;
    c->second.count = 0;
    if (!on_terminal) {
        fprintf(stderr, "%s\n", line);
        fflush(stderr);
        return;
    }
    /* On a terminal it is rewritten in place: it must not reach the last column, where the
     * terminal would wrap it onto a line of its own. A narrow one gets the figures without
     * their padding, then without the decoded rate, then without their labels, then as much as
     * fits. */
    const size_t columns = terminal_columns();
    const size_t room = columns > 1 ? columns - 1 : 79;
    if (strlen(line) > room)
        snprintf(line, sizeof line, "frames %ld  fps %.2f  Mbit/s %.1f  dropped %s  latency ms %.1f  by %s",
                 c->video_frames, fps, mbits, counts, latency, by);
    if (strlen(line) > room)
        snprintf(line, sizeof line, "frames %ld fps %.2f dropped %s latency %.1f ms by %s", c->video_frames, fps, counts,
                 latency, by);
    if (strlen(line) > room)
        snprintf(line, sizeof line, "frames %ld fps %.2f dropped %s %.1f ms by %s", c->video_frames, fps, counts, latency,
                 by);
    if (strlen(line) > room) line[room] = '\0';
    /* Blanks over what a longer line before left. */
    const int width = (int)strlen(line);
    fprintf(stderr, "\r%s%*s", line, status_width > width ? status_width - width : 0, "");
    if (status_width > width) fprintf(stderr, "\r%s", line);
    fflush(stderr);
    status_width = width;
}

void capture_summary(struct capture* c, double start, double finished, const recv_performance* dropped,
                     long reconnections, const char* transports) {
    if (c->video_frames > 0 && finished - c->last_video > c->longest_gap) c->longest_gap = finished - c->last_video;
    /* Frames over the time they took: the sender's timestamps tell it better than the capture,
     * which may take frames that waited in a queue in a burst; and never above the source's own. */
    double span = c->last_video - c->first_video;
    if (c->last_stamp > c->first_stamp && (double)(c->last_stamp - c->first_stamp) / 1e7 > span)
        span = (double)(c->last_stamp - c->first_stamp) / 1e7;
    double fps = c->video_frames > 1 && span > 0 ? (double)(c->video_frames - 1) / span : 0.0;
    if (c->source_rate > 0 && fps > c->source_rate) fps = c->source_rate;
    capture_steady(c);
    const double p50 = percentile(&c->latencies, 50), p99 = percentile(&c->latencies, 99);
    const double worst = c->latencies.count ? c->latencies.values[c->latencies.count - 1] : 0;
    const double steady_p50 = percentile(&c->steady, 50), steady_p99 = percentile(&c->steady, 99);
    /* Within a run frames arrive in order, each once: the numbers between its
     * first and its last that did not come were lost on the way. */
    const long missing =
        c->first_number < 0 ? 0 : c->earlier_missing + c->last_number - c->run_first + 1 - c->numbered_frames;
    /* The wait for the first frame (finding, connecting, a sender that had not
     * started yet) shows here, since the rate and the gap start at that frame. */
    char first_frame[32] = "-1";
    if (c->video_frames > 0) snprintf(first_frame, sizeof first_frame, "%.2f", c->first_video - start);
    printf(
        "video %ld (%.2f frames/s)\taudio %ld\tmetadata %ld\tdropped %lld/%lld/%lld\tlatency ms p50 %.1f p99 "
        "%.1f max %.1f\tsteady ms p50 %.1f p99 %.1f\tframes first %ld last %ld missing %ld\trestarts %ld\tfirst %s\t"
        "gap %.2f\treconnections %ld\tby %s\n",
        c->video_frames, fps, c->audio_frames, c->metadata_frames, (long long)dropped->video_frames,
        (long long)dropped->audio_frames, (long long)dropped->metadata_frames, p50, p99, worst, steady_p50, steady_p99,
        c->first_number, c->last_number, missing, c->restarts, first_frame, c->longest_gap, reconnections, transports);
    fflush(stdout);
}

int capture_write_picture(const struct capture* c, const char* path) {
    if (!c->rgb) return 0;
    FILE* file = fopen(path, "wb");
    if (!file) {
        say_event(DOC_RECV_OTHER, RECV_PICTURE, path, strerror(errno));
        return 1;
    }
    fprintf(file, "P6\n%d %d\n255\n", c->rgb_width, c->rgb_height);
    fwrite(c->rgb, 1, (size_t)c->rgb_width * (size_t)c->rgb_height * 3, file);
    fclose(file);
    return 0;
}

void capture_free(struct capture* c) {
    free(c->rgb);
    free(c->latencies.values);
    free(c->steady.values);
    free(c->arrivals.values);
    free(c->second.values);
}
