/* card_sender: publishes a 1920x1080 UYVY test card file frame after frame in a loop, for the
 * comparison with FFmpeg (bench/compare_ffmpeg.sh). The whole file is held in memory: with more
 * frames than the last-level cache holds, each picture the library reads comes from memory, as a
 * capture card's frame does, and not from the cache a freshly drawn pattern would still be in.
 *
 *   card_sender -c card.uyvy [-r 60] [-s seconds] name
 *
 * Frames carry qel-send's metadata, <send_example frame="N" sender="ID"/>, and at the end it
 * prints "sent<TAB>F frames<TAB>C with a receiver connected" as qel-send does, so qel-recv counts
 * its drops the same way. No audio: the comparison is about pictures.
 *
 * Before the first frame it prints "setup<TAB>user<TAB>system", the CPU seconds spent so far
 * (loading the card, which a capture card's driver does in the application's stead): the script takes them off the sender's time. */
#define _GNU_SOURCE

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "QELlib.h"
#include "run_control.h"

enum { width = 1920, height = 1080 };

int main(int argc, char** argv) {
    int rate = 60;
    double seconds = -1;
    const char* card_path = NULL;
    int option;
    while ((option = getopt(argc, argv, "c:r:s:")) != -1) {
        switch (option) {
            case 'c':
                card_path = optarg;
                break;
            case 'r':
                rate = atoi(optarg);
                break;
            case 's':
                seconds = strtod(optarg, NULL);
                break;
            default:
                fprintf(stderr, "usage: card_sender -c card.uyvy [-r rate] [-s seconds] name\n");
                return 2;
        }
    }
    if (card_path == NULL || optind + 1 != argc || rate <= 0) {
        fprintf(stderr, "usage: card_sender -c card.uyvy [-r rate] [-s seconds] name\n");
        return 2;
    }
    const size_t frame_bytes = (size_t)width * height * 2;
    const int fd = open(card_path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || (size_t)st.st_size < frame_bytes) {
        fprintf(stderr, "card_sender: %s is not a 1920x1080 UYVY card\n", card_path);
        return 1;
    }
    const size_t frames = (size_t)st.st_size / frame_bytes;
    /* A private copy, in the process's own memory as a capture card's buffers are (pages of
     * the file mapped from the page cache read several times slower on some virtual machines). */
    const uint8_t* mapped = mmap(NULL, frames * frame_bytes, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
    close(fd);
    uint8_t* card = mapped == MAP_FAILED ? MAP_FAILED
                                         : mmap(NULL, frames * frame_bytes, PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (card == MAP_FAILED) {
        fprintf(stderr, "card_sender: cannot load %s\n", card_path);
        return 1;
    }
    /* Large pages where the system gives them: a few hundred faults to fill the copy instead
     * of a hundred thousand, which on a busy machine made the loading outlast the receivers'
     * patience. */
    madvise(card, frames * frame_bytes, MADV_HUGEPAGE);
    memcpy(card, mapped, frames * frame_bytes);
    munmap((void*)mapped, frames * frame_bytes);

    stop_on_signals();

    const send_create_settings settings = {argv[optind], NULL, true, false};
    QELlib_send_instance_t sender = QELlib_send_create(&settings);
    if (sender == NULL) {
        fprintf(stderr, "card_sender: cannot publish \"%s\"\n", argv[optind]);
        return 1;
    }
    char identifier[17];
    snprintf(identifier, sizeof identifier, "%08lx%08lx", (unsigned long)getpid(), (unsigned long)time(NULL));
    char numbers[2][96];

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

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("setup\t%ld.%06ld\t%ld.%06ld\n", (long)usage.ru_utime.tv_sec, (long)usage.ru_utime.tv_usec,
           (long)usage.ru_stime.tv_sec, (long)usage.ru_stime.tv_usec);
    fflush(stdout);

    const double start = now_seconds();
    double due = start;
    send_connection_info info;
    memset(&info, 0, sizeof info);
    long frame = 0, connected_frames = 0;
    for (; !stop_requested; ++frame) {
        if (seconds >= 0 && now_seconds() - start >= seconds) break;
        video.data = card + (size_t)frame % frames * frame_bytes;
        snprintf(numbers[frame & 1], sizeof numbers[0], "<send_example frame=\"%ld\" sender=\"%s\"/>", frame,
                 identifier);
        video.metadata = numbers[frame & 1];
        const double now = now_seconds();
        if (now < due)
            sleep_until(due);
        else
            due = now;
        due += 1.0 / rate;
        if (stop_requested) break;
        if (QELlib_send_get_connection_info(sender, &info, 0) && info.connection_count > 0) ++connected_frames;
        QELlib_send_send_video_async_v2(sender, &video);
    }
    QELlib_send_send_video_async_v2(sender, NULL);
    if (!stop_requested) sleep_until(now_seconds() + 0.2);
    QELlib_send_destroy(sender);
    printf("sent\t%ld frames\t%ld with a receiver connected\n", frame, connected_frames);
    munmap(card, frames * frame_bytes);
    return 0;
}
