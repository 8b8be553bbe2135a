/* qel-send: publishes a moving 1920x1080 test pattern with a 48 kHz tone and
 * one metadata line per second under a source name, until SIGINT or SIGTERM
 * or for a given time, printing the receivers' connections and tally as they
 * change.
 *
 *   qel-send [-r 25|30|60] [-s seconds] [-g groups] [-f address] name
 *
 * -r: frames per second (default 60); -s: stop after this many seconds
 * (default: run until stopped); -g: the groups to publish in; -f: the source
 * ("a.b.c.d:port") receivers turn to when this sender goes away.
 *
 * Every video frame carries its number from 0 up as its metadata,
 * <send_example frame="N"/>, so that a receiver can count the frames it lost.
 *
 * Output: "connections<TAB>count<TAB>low<TAB>high<TAB>audio" and
 * "tally<TAB>program<TAB>preview" whenever they change,
 * "metadata<TAB>text" for every metadata text a receiver sends, and at the end
 * "sent<TAB>frames<TAB>connected": the video frames sent, and how many of them
 * were sent while at least one receiver was connected. */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "QELlib.h"

enum { width = 1920, height = 1080, sample_rate = 48000, channels = 2 };

static volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Sleeps until `when` on the monotonic clock, or until a signal. */
static void sleep_until(double when) {
    struct timespec ts;
    ts.tv_sec = (time_t)when;
    ts.tv_nsec = (long)((when - (double)ts.tv_sec) * 1e9);
    if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL);
}

static void usage(const char* program) {
    fprintf(stderr, "usage: %s [-r 25|30|60] [-s seconds] [-g groups] [-f address] name\n", program);
}

/* Colour bars in UYVY that slide one step to the left per frame, with a white
 * line moving down the picture. */
static void draw_pattern(uint8_t* picture, long frame) {
    static const uint8_t bars[8][3] = {/* Y, Cb, Cr */
                                       {235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                       {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
    const int shift = (int)((frame * 8) % width);
    for (int x = 0; x < width; x += 2) {
        const uint8_t* bar = bars[((x + shift) % width) * 8 / width];
        uint8_t* p = picture + x * 2;
        for (int y = 0; y < height; ++y, p += width * 2) {
            p[0] = bar[1];
            p[1] = bar[0];
            p[2] = bar[2];
            p[3] = bar[0];
        }
    }
    uint8_t* line = picture + (size_t)((frame * 4) % height) * width * 2;
    for (int x = 0; x < width * 2; x += 2) {
        line[x] = 128;
        line[x + 1] = 235;
    }
}

/* One frame's share of a 1 kHz tone on every channel, planar float. */
static void fill_tone(float* samples, int count, long* phase) {
    for (int i = 0; i < count; ++i) {
        const float v = 0.25f * (float)sin(2.0 * 3.14159265358979323846 * 1000.0 * (double)(*phase + i) / sample_rate);
        for (int c = 0; c < channels; ++c) samples[c * count + i] = v;
    }
    *phase += count;
}

int main(int argc, char** argv) {
    int rate = 60;
    double seconds = -1;
    const char* groups = NULL;
    const char* failover = NULL;
    int option;
    while ((option = getopt(argc, argv, "r:s:g:f:")) != -1) {
        switch (option) {
            case 'r':
                rate = atoi(optarg);
                break;
            case 's': {
                char* end = NULL;
                seconds = strtod(optarg, &end);
                if (end == optarg || *end != '\0' || !(seconds >= 0)) {
                    usage(argv[0]);
                    return 2;
                }
                break;
            }
            case 'g':
                groups = optarg;
                break;
            case 'f':
                failover = optarg;
                break;
            default:
                usage(argv[0]);
                return 2;
        }
    }
    if (optind + 1 != argc || (rate != 25 && rate != 30 && rate != 60)) {
        usage(argv[0]);
        return 2;
    }

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);

    const send_create_settings settings = {argv[optind], groups, true, true};
    QELlib_send_instance_t sender = QELlib_send_create(&settings);
    if (sender == NULL) {
        fprintf(stderr, "qel-send: cannot publish \"%s\" (name in use, or no network)\n", argv[optind]);
        return 1;
    }
    if (failover) {
        const source to = {NULL, failover};
        QELlib_send_set_failover(sender, &to);
    }
    printf("source\t%s\n", QELlib_send_get_source_name(sender)->name);
    fflush(stdout);

    /* Two pictures: one is drawn while the library still reads the other. */
    uint8_t* pictures[2] = {malloc((size_t)width * height * 2), malloc((size_t)width * height * 2)};
    char numbers[2][64];
    const int samples_per_frame = sample_rate / rate;
    float* audio = malloc(sizeof(float) * (size_t)samples_per_frame * channels);
    if (pictures[0] == NULL || pictures[1] == NULL || audio == NULL) {
        fprintf(stderr, "qel-send: out of memory\n");
        QELlib_send_destroy(sender);
        return 1;
    }

    QELlib_video_frame_v2_t video;
    memset(&video, 0, sizeof video);
    video.width = width;
    video.height = height;
    video.fourcc = QELlib_FourCC_UYVY;
    video.frame_rate_num = rate;
    video.frame_rate_den = 1;
    video.frame_format = QELlib_frame_format_progressive;
    video.timecode = QELlib_send_timecode_synthesize;
    video.stride_or_size = width * 2;

    audio_frame_v3 sound;
    memset(&sound, 0, sizeof sound);
    sound.sample_rate = sample_rate;
    sound.channel_count = channels;
    sound.sample_count = samples_per_frame;
    sound.timecode = QELlib_send_timecode_synthesize;
    sound.fourcc = QELlib_FourCC_FLTp;
    sound.data = (uint8_t*)audio;
    sound.channel_stride_or_size = (int32_t)(sizeof(float) * (size_t)samples_per_frame);

    const double start = now_seconds();
    /* When the next frame is due. Each frame goes out at its time, as from a
     * camera, rather than as soon as the last call returned: a frame drawn
     * early would wait in the library's pacing for its turn, and the time
     * stamped when it was handed over would count that wait as latency. A
     * late frame starts the schedule again from now, as the library's pacing
     * does. */
    double due = start;
    send_connection_info info;
    memset(&info, 0, sizeof info);
    int last_count = -1, last_low = -1, last_high = -1, last_audio = -1;
    int last_program = -1, last_preview = -1;
    long phase = 0;
    long frame = 0, connected_frames = 0;
    for (; !stop_requested; ++frame) {
        if (seconds >= 0 && now_seconds() - start >= seconds) break;

        uint8_t* picture = pictures[frame & 1];
        draw_pattern(picture, frame);
        video.data = picture;
        snprintf(numbers[frame & 1], sizeof numbers[0], "<send_example frame=\"%ld\"/>", frame);
        video.metadata = numbers[frame & 1];
        const double now = now_seconds();
        if (now < due)
            sleep_until(due);
        else
            due = now;
        due += 1.0 / rate;
        if (stop_requested) break;
        if (last_count > 0) ++connected_frames;
        /* Paced by the library to the frame rate; the other picture is free
         * once this call returns. */
        QELlib_send_send_video_async_v2(sender, &video);

        fill_tone(audio, samples_per_frame, &phase);
        QELlib_send_send_audio_v3(sender, &sound);

        if (frame % rate == 0) {
            /* Not "<qel_...": receivers keep such texts for the library itself. */
            char text[128];
            snprintf(text, sizeof text, "<send_example frame=\"%ld\" seconds=\"%ld\"/>", frame, frame / rate);
            metadata_frame line = {0, QELlib_send_timecode_synthesize, text};
            QELlib_send_send_metadata(sender, &line);
        }

        metadata_frame reply;
        while (QELlib_send_capture(sender, &reply, 0) == recv_frame_type_metadata) {
            printf("metadata\t%s\n", reply.data ? reply.data : "");
            QELlib_send_free_metadata(sender, &reply);
        }

        if (QELlib_send_get_connection_info(sender, &info, 0)) {
            if (info.connection_count != last_count || info.low_quality_video_count != last_low ||
                info.high_quality_video_count != last_high || info.audio_count != last_audio) {
                last_count = info.connection_count;
                last_low = info.low_quality_video_count;
                last_high = info.high_quality_video_count;
                last_audio = info.audio_count;
                printf("connections\t%d\t%d\t%d\t%d\n", last_count, last_low, last_high, last_audio);
            }
            if (info.on_program != last_program || info.on_preview != last_preview) {
                last_program = info.on_program;
                last_preview = info.on_preview;
                printf("tally\t%s\t%s\n", last_program ? "program" : "-", last_preview ? "preview" : "-");
            }
            fflush(stdout);
        }
    }

    /* The library may still read the last picture until the flush returns. Destroying a
     * sender drops what its connections still hold, and a receiver empties its queues when
     * the connection ends: after a run of set length the last frames get a moment to
     * arrive and be captured (a signal ends the wait). */
    QELlib_send_send_video_async_v2(sender, NULL);
    if (!stop_requested) sleep_until(now_seconds() + 0.2);
    QELlib_send_destroy(sender);
    printf("sent\t%ld\t%ld\n", frame, connected_frames);
    free(pictures[0]);
    free(pictures[1]);
    free(audio);
    return 0;
}
