/* qel-recv: receives one source for a while and reports what arrived.
 *
 *   qel-recv (-n name | -a address) [-t seconds] [--ppm file] [--program]
 *            [--reply text]
 *
 * -n: the source's name as a finder lists it ("MACHINE (source)"; letter case
 *     does not matter); the receiver waits until the source is found.
 * -a: the sender's address ("a.b.c.d:port" or a "qel://" URL).
 * -t: how long to capture (default 5 s).
 * --ppm: write the last video frame captured to this file (binary PPM).
 * --program: put the source on program (its tally).
 * --reply: send this metadata text (well-formed XML) to the sender once the
 *     first video frame has arrived.
 *
 * Output: every metadata text and status change as it comes, then one summary
 * line: video frames and frames per second, audio frames, metadata frames,
 * frames dropped (video/audio/metadata), and the 50th and 99th percentile and
 * the largest latency from the sender's timestamp to the capture, the same
 * percentiles over the frames captured from one second after the first on
 * ("steady"), and the frame numbers qel-send puts in each video frame's
 * metadata: the first and the last captured and how many between them never
 * arrived (-1 and 0 when the frames carry none), e.g. (tabs between the
 * fields)
 *   video 300 (59.98 frames/s) audio 300 metadata 5 dropped 0/0/0 latency ms p50 3.1 p99 7.9 max 9.0
 *   steady ms p50 3.0 p99 6.2 frames first 12 last 311 missing 0
 * (on one line; both clocks are wall clocks, so the latencies are only
 * meaningful on one machine or with synchronised clocks). */
#define _GNU_SOURCE

#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "QELlib.h"

static double monotonic_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The sender's timestamps: 100 ns units since the Unix epoch. */
static int64_t wall_clock_100ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 10000000 + ts.tv_nsec / 100;
}

static void usage(const char* program) {
    fprintf(stderr, "usage: %s (-n name | -a address) [-t seconds] [--ppm file] [--program] [--reply text]\n", program);
}

static int compare_doubles(const void* a, const void* b) {
    const double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

/* Latencies in ms, as many as memory allows. */
struct samples {
    double* values;
    size_t count, capacity;
};

static void add_sample(struct samples* s, double value) {
    if (s->count == s->capacity) {
        const size_t capacity = s->capacity ? 2 * s->capacity : 1024;
        double* grown = realloc(s->values, capacity * sizeof(double));
        if (!grown) return;
        s->values = grown;
        s->capacity = capacity;
    }
    s->values[s->count++] = value;
}

/* Nearest rank: the smallest value at or above the given share of the
 * samples; 0 without samples. Sorts them. */
static double percentile(struct samples* s, int percent) {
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

int main(int argc, char** argv) {
    const char* name = NULL;
    const char* address = NULL;
    const char* ppm = NULL;
    const char* reply = NULL;
    int program = 0;
    double seconds = 5.0;
    static const struct option long_options[] = {{"ppm", required_argument, NULL, 'p'},
                                                 {"program", no_argument, NULL, 'P'},
                                                 {"reply", required_argument, NULL, 'R'},
                                                 {NULL, 0, NULL, 0}};
    int option;
    while ((option = getopt_long(argc, argv, "n:a:t:", long_options, NULL)) != -1) {
        switch (option) {
            case 'n':
                name = optarg;
                break;
            case 'a':
                address = optarg;
                break;
            case 't': {
                char* end = NULL;
                seconds = strtod(optarg, &end);
                if (end == optarg || *end != '\0' || !(seconds > 0) || seconds > 86400) {
                    usage(argv[0]);
                    return 2;
                }
                break;
            }
            case 'p':
                ppm = optarg;
                break;
            case 'P':
                program = 1;
                break;
            case 'R':
                reply = optarg;
                break;
            default:
                usage(argv[0]);
                return 2;
        }
    }
    if (optind != argc || (!name && !address)) {
        usage(argv[0]);
        return 2;
    }

    /* BGRX pictures (BGRA with alpha): easy to write as PPM. */
    recv_create_settings_v3 settings = {{name, address}, 0, 100, true, "qel-recv"};
    QELlib_recv_instance_t receiver = QELlib_recv_create_v4(&settings, NULL);
    if (!receiver) {
        fprintf(stderr, "qel-recv: no receiver\n");
        return 1;
    }
    if (program) {
        const tally on_program = {true, false};
        QELlib_recv_set_tally(receiver, &on_program);
    }

    /* All frames, and those captured a second or more after the first: the
     * start of a connection is slower than what follows. */
    struct samples latencies = {NULL, 0, 0}, steady = {NULL, 0, 0};
    /* Numbers from qel-send's frames: first, highest, and how many came. */
    long first_number = -1, last_number = -1, numbered_frames = 0;
    long video_frames = 0, audio_frames = 0, metadata_frames = 0;
    unsigned char* rgb = NULL;
    int rgb_width = 0, rgb_height = 0;
    double first_video = 0, last_video = 0;

    const double end = monotonic_seconds() + seconds;
    for (double now = monotonic_seconds(); now < end; now = monotonic_seconds()) {
        QELlib_video_frame_v2_t video;
        audio_frame_v3 audio;
        metadata_frame metadata;
        const uint32_t wait_ms = (uint32_t)((end - now) * 1000.0) + 1;
        switch (QELlib_recv_capture_v3(receiver, &video, &audio, &metadata, wait_ms < 100 ? wait_ms : 100)) {
            case recv_frame_type_video:
                if (video_frames++ == 0) {
                    first_video = now;
                    if (reply) {
                        const metadata_frame text = {0, 0, (char*)reply};
                        QELlib_recv_send_metadata(receiver, &text);
                    }
                }
                last_video = now;
                if (video.timestamp != 0 && video.timestamp != INT64_MAX) {
                    const double latency = (double)(wall_clock_100ns() - video.timestamp) / 10000.0;
                    add_sample(&latencies, latency);
                    if (now - first_video >= 1.0) add_sample(&steady, latency);
                }
                long number;
                if (video.metadata && sscanf(video.metadata, "<send_example frame=\"%ld\"", &number) == 1 &&
                    number >= 0) {
                    if (first_number < 0) first_number = number;
                    if (number > last_number) last_number = number;
                    ++numbered_frames;
                }
                if (ppm) keep_rgb(&video, &rgb, &rgb_width, &rgb_height);
                QELlib_recv_free_video_v2(receiver, &video);
                break;
            case recv_frame_type_audio:
                ++audio_frames;
                QELlib_recv_free_audio_v3(receiver, &audio);
                break;
            case recv_frame_type_metadata:
                ++metadata_frames;
                printf("metadata\t%s\n", metadata.data ? metadata.data : "");
                fflush(stdout); /* read as it comes when the output is a pipe */
                QELlib_recv_free_metadata(receiver, &metadata);
                break;
            case recv_frame_type_status_change:
                printf("status\tptz=%d recording=%d kvm=%d\n", QELlib_recv_ptz_is_supported(receiver),
                       QELlib_recv_recording_is_supported(receiver), QELlib_recv_kvm_is_supported(receiver));
                break;
            default:
                break;
        }
    }

    recv_performance total, dropped;
    QELlib_recv_get_performance(receiver, &total, &dropped);
    const double span = last_video - first_video;
    const double fps = video_frames > 1 && span > 0 ? (double)(video_frames - 1) / span : 0.0;
    const double p50 = percentile(&latencies, 50), p99 = percentile(&latencies, 99);
    const double worst = latencies.count ? latencies.values[latencies.count - 1] : 0;
    const double steady_p50 = percentile(&steady, 50), steady_p99 = percentile(&steady, 99);
    /* Frames arrive in order, each once: the numbers between the first and the
     * highest that did not come were lost on the way. */
    const long missing = first_number < 0 ? 0 : last_number - first_number + 1 - numbered_frames;
    printf(
        "video %ld (%.2f frames/s)\taudio %ld\tmetadata %ld\tdropped %lld/%lld/%lld\tlatency ms p50 %.1f p99 "
        "%.1f max %.1f\tsteady ms p50 %.1f p99 %.1f\tframes first %ld last %ld missing %ld\n",
        video_frames, fps, audio_frames, metadata_frames, (long long)dropped.video_frames,
        (long long)dropped.audio_frames, (long long)dropped.metadata_frames, p50, p99, worst, steady_p50, steady_p99,
        first_number, last_number, missing);

    int status = 0;
    if (ppm) {
        FILE* file = rgb ? fopen(ppm, "wb") : NULL;
        if (!file) {
            fprintf(stderr, "qel-recv: %s\n", rgb ? "cannot write the picture" : "no picture to write");
            status = 1;
        } else {
            fprintf(file, "P6\n%d %d\n255\n", rgb_width, rgb_height);
            fwrite(rgb, 1, (size_t)rgb_width * (size_t)rgb_height * 3, file);
            fclose(file);
        }
    }
    free(rgb);
    free(latencies.values);
    free(steady.values);
    QELlib_recv_destroy(receiver);
    return status;
}
