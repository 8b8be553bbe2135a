/* A sender that starts quietly: it publishes a source, waits for its first receiver, sends only a
 * metadata text every 0.5 s for HOLD seconds, and then 1080p60 video, numbered as qel-send numbers
 * it, until SECONDS have passed since its start or SIGINT or SIGTERM. For bench/network_faults.sh
 * (what a receiver does while a sender is connected but sends no media yet).
 *
 *   quiet_start_sender NAME HOLD SECONDS
 *
 * Prints "source<TAB>full name" once published and "video<TAB>seconds after the first receiver"
 * when the first frame goes out. Settings as for any sender (QEL_CONFIG_DIR, qel.* in the
 * environment as the library reads them). */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "QELlib.h"
#include "run_control.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: quiet_start_sender NAME HOLD SECONDS\n");
        return 2;
    }
    const double hold = atof(argv[2]);
    const double seconds = atof(argv[3]);
    stop_on_signals();

    const send_create_settings settings = {argv[1], NULL, true, true};
    QELlib_send_instance_t sender = QELlib_send_create(&settings);
    if (sender == NULL) {
        fprintf(stderr, "quiet_start_sender: cannot publish \"%s\"\n", argv[1]);
        return 1;
    }
    printf("source\t%s\n", QELlib_send_get_source_name(sender)->name);
    fflush(stdout);

    const double start = now_seconds();
    while (!stop_requested && now_seconds() - start < seconds && QELlib_send_get_no_connections(sender, 100) <= 0) {
    }
    const double connected = now_seconds();
    /* Connected and live: a text every 0.5 s, no media. */
    for (int n = 0; !stop_requested && now_seconds() - connected < hold; ++n) {
        char text[96];
        snprintf(text, sizeof text, "<quiet_start waiting=\"%d\"/>", n);
        metadata_frame line = {0, QELlib_send_timecode_synthesize, text};
        QELlib_send_send_metadata(sender, &line);
        sleep_until(connected + 0.5 * (n + 1));
    }

    const int width = 1920, height = 1080, rate = 60;
    uint8_t* pictures[2] = {malloc((size_t)width * height * 2), malloc((size_t)width * height * 2)};
    if (pictures[0] == NULL || pictures[1] == NULL) {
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
    char numbers[2][96];
    double due = now_seconds();
    printf("video\t%.2f\n", due - connected);
    fflush(stdout);
    for (long frame = 0; !stop_requested && now_seconds() - start < seconds; ++frame) {
        uint8_t* picture = pictures[frame & 1];
        /* A moving gradient: enough detail to cost what a picture costs. */
        for (int y = 0; y < height; ++y) {
            uint8_t* row = picture + (size_t)y * width * 2;
            for (int x = 0; x < width * 2; x += 4) {
                row[x] = 128;
                row[x + 1] = (uint8_t)(x / 8 + y + frame);
                row[x + 2] = 128;
                row[x + 3] = (uint8_t)(x / 8 + y + frame + 1);
            }
        }
        snprintf(numbers[frame & 1], sizeof numbers[0], "<send_example frame=\"%ld\" sender=\"quietstart000000\"/>",
                 frame);
        video.data = picture;
        video.metadata = numbers[frame & 1];
        sleep_until(due);
        due += 1.0 / rate;
        QELlib_send_send_video_async_v2(sender, &video);
    }
    QELlib_send_send_video_async_v2(sender, NULL);
    QELlib_send_destroy(sender);
    free(pictures[0]);
    free(pictures[1]);
    return 0;
}
