/* card_sender: publishes a 1920x1080 UYVY test card file frame after frame in a loop, for the
 * comparison with FFmpeg (bench/compare_ffmpeg.sh). The whole file is held in memory: with more
 * frames than the last-level cache holds, each picture the library reads comes from memory, as a
 * capture card's frame does, and not from the cache a freshly drawn pattern would still be in.
 *
 *   card_sender -c card.uyvy [-r 60] [-s seconds] [-H] [-i] name
 *
 * The card sits in ordinary 4 KB pages, as a buffer from malloc, a decoder's pool or a capture
 * card's ring does (huge pages are refused for it even where the system would give them
 * unasked); -H asks for huge pages instead, which few applications' frames are in. -i sends each
 * picture as an interlaced frame (two fields, line by line): -r 30 -i is 1080i at 60 fields/s.
 *
 * Frames carry qel-send's metadata, <send_example frame="N" sender="ID"/>, and at the end it
 * prints "sent<TAB>F frames<TAB>C with a receiver connected" as qel-send does, so qel-recv counts
 * its drops the same way. No audio: the comparison is about pictures.
 *
 * Before the first frame it prints "memory<TAB>ordinary pages|huge pages<TAB>N MB in huge pages"
 * (what the kernel gave), then "setup<TAB>user<TAB>system", the CPU seconds spent so far (loading
 * the card, which a capture card's driver does in the application's stead): the script takes them
 * off the sender's time. */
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

/* The kB of the process's anonymous memory in huge pages, -1 when the kernel does not say: shows
 * whether the card got the pages it asked for. */
static long anonymous_huge_kb(void) {
    FILE* file = fopen("/proc/self/smaps_rollup", "r");
    if (file == NULL) return -1;
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, file) != NULL)
        if (sscanf(line, "AnonHugePages: %ld kB", &kb) == 1) break;
    fclose(file);
    return kb;
}

int main(int argc, char** argv) {
    int rate = 60;
    double seconds = -1;
    const char* card_path = NULL;
    bool huge_pages = false;
    bool interlaced = false;
    int option;
    while ((option = getopt(argc, argv, "c:r:s:Hi")) != -1) {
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
            case 'H':
                huge_pages = true;
                break;
            case 'i':
                interlaced = true;
                break;
            default:
                fprintf(stderr, "usage: card_sender -c card.uyvy [-r rate] [-s seconds] [-H] [-i] name\n");
                return 2;
        }
    }
    if (card_path == NULL || optind + 1 != argc || rate <= 0) {
        fprintf(stderr, "usage: card_sender -c card.uyvy [-r rate] [-s seconds] [-H] [-i] name\n");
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
    uint8_t* card = mapped == MAP_FAILED
                        ? MAP_FAILED
                        : mmap(NULL, frames * frame_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (card == MAP_FAILED) {
        fprintf(stderr, "card_sender: cannot load %s\n", card_path);
        return 1;
    }
    /* Decided before the first byte is written: a page is its size from its first fault. Huge
     * pages also take a few hundred faults to fill the copy instead of a hundred thousand. */
    madvise(card, frames * frame_bytes, huge_pages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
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
    video.frame_format = interlaced ? QELlib_frame_format_interleaved : QELlib_frame_format_progressive;
    video.timecode = QELlib_send_timecode_synthesize;
    video.stride_or_size = width * 2;

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const long huge_kb = anonymous_huge_kb();
    if (huge_kb < 0)
        printf("memory\t%s\tunknown MB in huge pages\n", huge_pages ? "huge pages" : "ordinary pages");
    else
        printf("memory\t%s\t%ld MB in huge pages\n", huge_pages ? "huge pages" : "ordinary pages", huge_kb / 1024);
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
