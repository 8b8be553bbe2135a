/* qel-send: publishes a moving 1920x1080 test pattern with a 1 kHz tone and
 * one metadata line per second under a source name, until SIGINT or SIGTERM
 * or for a given time, printing the receivers' connections and tally as they
 * change.
 *
 *   qel-send [-r 25|30|60] [-s seconds] [-g groups] [-f address] name
 *
 * Run "qel-send --help" for every option and its default.
 *
 * Every video frame carries its number from 0 up and an identifier drawn at
 * random when qel-send starts as its metadata, <send_example frame="N"
 * sender="ID"/>, so that a receiver can count the frames it lost and tell
 * when the frames come from another sender, or from this one started again.
 *
 * Output: first "source<TAB>MACHINE (name)", the full name receivers and
 * finders use, then "listening<TAB>port<TAB>address:port ...", the port the
 * sender took (the first free one from 5961) with this machine's addresses;
 * "connections<TAB>N<TAB>low-quality video L<TAB>full-quality video H<TAB>audio A"
 * (the receivers, and how many of them take each stream) and
 * "tally<TAB>program on|off<TAB>preview on|off" whenever they change,
 * "metadata<TAB>text" for every metadata text a receiver sends, and at the end
 * "sent<TAB>F frames<TAB>C with a receiver connected": the video frames sent,
 * and how many of them were sent while at least one receiver was connected. When the name is not
 * announced over mDNS, or multicast is on and not offered to receivers, or the
 * name's lock file cannot be used, one line on standard error says why, and
 * what to do about it; when another process holds the name, the last line
 * names it. */
#define _GNU_SOURCE

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <ifaddrs.h>
#include <math.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "QELlib.h"
#include "config_read.h"
#include "lib/log_lines.h"
#include "line_text.h"
#include "log_follow.h"
#include "mdns_probe.h"
#include "run_control.h"
#include "tool_lines.h"
#include "tool_version.h"

enum { width = 1920, height = 1080, sample_rate = 48000, channels = 2 };

static const char usage_text[] = "usage: qel-send [-r 25|30|60] [-s seconds] [-g groups] [-f address] name\n";

/* getopt's own message would name argv[0], often a long path. */
static void bad_option(const char* argument) {
    say_error(SEND_BAD_OPTION, argument);
}

static void usage(void) { fprintf(stderr, "%s(qel-send --help lists every option)\n", usage_text); }

static void help(void) {
    printf(
        "qel-send: publishes a moving 1920x1080 test pattern with a 1 kHz tone and a metadata line\n"
        "per second under a source name.\n%s",
        usage_text);
    printf(
        "\n"
        "  name           the source's name on this machine; receivers and finders list it as\n"
        "                 \"MACHINE (name)\", which qel-send prints first\n"
        "  -r rate        frames per second: 25, 30 or 60 (default 60)\n"
        "  -s seconds     stop after this many seconds (default: run until SIGINT or SIGTERM)\n"
        "  -g groups      the groups to publish in, separated by commas (default: the configured\n"
        "                 qel.groups.send, else \"public\"); finders see it only in these groups\n"
        "  -f address     the source (\"a.b.c.d:port\") receivers turn to when this sender goes\n"
        "                 away (default: none)\n"
        "  -h, --help     this text\n"
        "  --version      the tool's version and build date, and the library's version\n"
        "\n"
        "Output: \"source<TAB>MACHINE (name)\", then \"listening<TAB>port<TAB>address:port ...\":\n"
        "the sender takes the first free TCP port from 5961, so receivers connect to one of these\n"
        "(qel-recv -a address:port) or find it by name. Then, as they change, the receivers\n"
        "(\"connections<TAB>N<TAB>low-quality video L<TAB>full-quality video H<TAB>audio A\": N\n"
        "receivers, of which L take the low-quality video, H the full-quality video, A the audio),\n"
        "the tally (\"tally<TAB>program on<TAB>preview off\": whether a receiver put the source on\n"
        "program or preview) and each metadata text a receiver sends (\"metadata<TAB>text\"); at the\n"
        "end \"sent<TAB>F frames<TAB>C with a receiver connected\". Each line is written out as it is\n"
        "printed, into a pipe too. Every frame carries its number and an identifier of this run of\n"
        "qel-send in its metadata (<send_example frame=\"N\" sender=\"ID\"/>).\n"
        "When the name is not announced over mDNS (another machine's service has it, the full name\n"
        "is over 63 bytes, or there is no D-Bus system bus or Avahi daemon), one line on standard\n"
        "error says why, a few seconds after the start, and after a clash how to recover (another\n"
        "name, or the other sender stopped first); receivers can still connect by address or find\n"
        "it through this machine's discovery server. With qel.multicast.send.enable=true, one line\n"
        "says so when multicast is not offered to receivers, and why (without a route for multicast:\n"
        "add one); receivers then take their next transport. qel-send learns these from the\n"
        "library's log: unless qel.log.enable is configured true, it keeps one of its own at warning\n"
        "level, which it leaves nowhere; a configured log is read where it is, and shows the reason\n"
        "only when its level is warning or lower.\n"
        "When the name's lock file cannot be used, one line says so, from the library's log, with who\n"
        "may remove it: until then another sender of that name on this machine is not refused.\n"
        "Exit status: 0 after a clean end, 1 when the source cannot be published (another process\n"
        "holds the name: the line names it; or the library cannot open a sender), 2 for a wrong\n"
        "argument.\n");
    print_where_the_pages_are(stdout);
    printf(
        "\n"
        "example: qel-send -r 30 \"Camera 1\"\n");
}

/* The TCP ports this process listens on, other than its discovery server's
 * (5960): the library takes the first free port from 5961 for each sender and
 * does not report which, so each of this process's own descriptors is asked.
 * Not read from the namespace's table of sockets (/proc/net/tcp): the kernel
 * writes that table out in parts, each finding its place again among the
 * sockets of every process, so one that another process opens or closes
 * meanwhile (a second sender starting) can make a socket listed twice or not
 * at all. Returns how many were found. */
static int own_listening_ports(unsigned* ports, int capacity) {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == NULL) return 0;
    const int listing = dirfd(fds);
    int found = 0;
    for (struct dirent* entry; (entry = readdir(fds)) != NULL && found < capacity;) {
        char* end = NULL;
        const long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == listing) continue;
        int listening = 0, domain = 0, type = 0;
        socklen_t length = sizeof listening;
        if (getsockopt((int)fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
        length = sizeof domain;
        if (getsockopt((int)fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_INET) continue;
        length = sizeof type;
        if (getsockopt((int)fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
        struct sockaddr_in address;
        length = sizeof address;
        if (getsockname((int)fd, (struct sockaddr*)&address, &length) != 0 || address.sin_family != AF_INET) continue;
        const unsigned port = ntohs(address.sin_port);
        if (port != 5960) ports[found++] = port;
    }
    closedir(fds);
    return found;
}

/* "listening<TAB>port<TAB>address:port ...": the sender's port with each IPv4
 * address of this machine that is up, loopback last. */
static void print_listening(void) {
    unsigned ports[4];
    if (own_listening_ports(ports, 4) != 1) {
        printf("listening\t?\t(the port is not known)\n");
        return;
    }
    printf("listening\t%u\t", ports[0]);
    struct ifaddrs* interfaces = NULL;
    if (getifaddrs(&interfaces) == 0) {
        const char* blank = "";
        for (int loopback = 0; loopback < 2; ++loopback) {
            for (struct ifaddrs* i = interfaces; i != NULL; i = i->ifa_next) {
                if (i->ifa_addr == NULL || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
                if (!(i->ifa_flags & IFF_LOOPBACK) != !loopback) continue;
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &((const struct sockaddr_in*)i->ifa_addr)->sin_addr, text, sizeof text);
                printf("%s%s:%u", blank, text, ports[0]);
                blank = " ";
            }
        }
        freeifaddrs(interfaces);
    }
    printf("\n");
}

/* Why the source is not announced over mDNS, why multicast is not offered to
 * receivers, and why the name is unique within this process only, each said
 * once on standard error with what to do about it. The library says them only
 * in its log, which qel-send reads as it runs (its own at warning level unless
 * the log is configured). Without a D-Bus system bus or an Avahi daemon the
 * library says nothing at all, so the bus is asked directly. */
struct announcement_watch {
    struct log_follow log;
    int said;           /* why the name is not announced */
    int said_multicast; /* why multicast is not offered */
    int said_lock;      /* why the name is unique within this process only */
};

/* The text of a message after `from` and before `to` (or its end); "" without `from`. */
static void text_between(const char* message, const char* from, const char* to, char* out, size_t size) {
    const char* start = strstr(message, from);
    if (start == NULL) {
        snprintf(out, size, "%s", "");
        return;
    }
    start += strlen(from);
    const char* end = to ? strstr(start, to) : NULL;
    snprintf(out, size, "%.*s", (int)(end ? (size_t)(end - start) : strlen(start)), start);
}

/* Takes `part` out of `text` where it occurs. */
static void drop_part(char* text, const char* part) {
    char* at = strstr(text, part);
    if (at != NULL) memmove(at, at + strlen(part), strlen(at + strlen(part)) + 1);
}

/* One line of the log, said on standard error when it is one of the three (their formats are in
 * the table the library logs them through, src/lib/log_lines.h), each in short; the parts are
 * taken by the words around them. A name another machine's service took is not tried again by
 * mDNS. */
static void watch_line(struct announcement_watch* w, const char* line, const char* name) {
    char level[32];
    const char* message = log_line_message(line, level, sizeof level);
    if (message == NULL) return;
    char needle[4200];
    snprintf(needle, sizeof needle, "\"%s\" is not announced over mDNS: ", name);
    if (!w->said && log_line_matches(message, QEL_LINE_NOT_ANNOUNCED) &&
        strncmp(message, needle, strlen(needle)) == 0) {
        const char* reason = message + strlen(needle);
        const int clash = strcmp(reason, QEL_CAUSE_NAME_CLASH) == 0;
        /* The library's words for a name longer than mDNS takes. */
        const int too_long = strncmp(reason, "its name is ", 12) == 0;
        say_event(DOC_SEND_MDNS, SEND_NOT_ANNOUNCED, reason,
                  clash ? SEND_CLASH_REMEDY : too_long ? SEND_SHORTER_NAME : SEND_BY_ADDRESS);
        w->said = 1;
    }
    if (!w->said_multicast && log_line_matches(message, QEL_LINE_MULTICAST_NOT_OFFERED)) {
        char group[128], error[256];
        text_between(message, "group ", " ", group, sizeof group);
        text_between(message, "could not be made (", ")", error, sizeof error);
        /* Without a route the kernel says the network is unreachable. */
        if (strcmp(error, "Network is unreachable") == 0)
            say_event(DOC_SEND_MULTICAST, SEND_NO_ROUTE, group);
        else
            say_event(DOC_SEND_MULTICAST, SEND_NO_MULTICAST, group, error);
        w->said_multicast = 1;
    }
    if (!w->said_lock && log_line_matches(message, QEL_LINE_NAME_WITHIN_PROCESS)) {
        /* The library's line names the file, why it cannot be used and what the file is. */
        char path[4200], what[512], error[256];
        text_between(message, "the lock file \"", "\"", path, sizeof path);
        text_between(message, "; it is ", ": its owner", what, sizeof what);
        text_between(message, "cannot be used (", ")", error, sizeof error);
        drop_part(what, ", not a file");
        drop_part(what, " that not every user may write");
        char told[700];
        if (what[0])
            snprintf(told, sizeof told, LOCK_IS, what);
        else
            snprintf(told, sizeof told, LOCK_ERROR, error);
        say_event(DOC_SEND_LOCK, SEND_LOCK_FILE, path, told);
        w->said_lock = 1;
    }
}

/* Reads what the log gained since the last look. */
static void watch_read(struct announcement_watch* w, const char* name) {
    char line[8192];
    while ((!w->said || !w->said_multicast || !w->said_lock) && log_follow_next(&w->log, line, sizeof line))
        watch_line(w, line, name);
}

/* No bus or no daemon: the library connects to neither, and logs nothing. A
 * sender announced to discovery servers is not announced over mDNS at all. */
static void watch_probe(struct announcement_watch* w, const char* name) {
    char servers[1024], why[256];
    if (w->said || config_read("qel.networks.discovery", config_string, servers, sizeof servers)) return;
    if (!mdns_unavailable(why, sizeof why)) return;
    char reason[400];
    snprintf(reason, sizeof reason, SEND_MDNS_UNAVAILABLE, why);
    say_event(DOC_SEND_MDNS, SEND_NOT_ANNOUNCED, reason, SEND_MDNS_REMEDY);
    w->said = 1;
}

/* The library's line on a name another claim holds (the name, its holder and the
 * lock file), read from its log for up to a second: a warning is written out at
 * once, and the logger of a failed sender made alone ends with the call (this
 * process tried no other name). 1 with the message in `said`. */
static int read_name_held(struct log_follow* log, char* said, size_t size) {
    const double until = now_seconds() + 1.0;
    for (;;) {
        char line[8192], level[32];
        while (log_follow_next(log, line, sizeof line)) {
            const char* message = log_line_message(line, level, sizeof level);
            if (message == NULL || !log_line_matches(message, QEL_LINE_NAME_HELD)) continue;
            snprintf(said, size, "%s", message);
            return 1;
        }
        if (stop_requested || now_seconds() >= until) return 0;
        sleep_until(now_seconds() + 0.05);
    }
}

/* Why the library made no sender of that name. A name is held by one claim on
 * the machine at a time: the library's log names the process that holds it, a
 * sender of that name or any program that locks its lock file (every user may).
 * Without that line (a log configured off, or elsewhere) a sender of another
 * name, made and dropped at once, tells a name held from a sender that cannot
 * open its port. That one is announced to a discovery server that is not there
 * instead of over mDNS, in a group of its own, so that no finder lists it. */
static void say_why_not_published(struct log_follow* log, const char* name) {
    char held[8192];
    if (read_name_held(log, held, sizeof held)) {
        char holder[1024];
        text_between(held, " is held by ", ", which locks", holder, sizeof holder);
        say_event(DOC_SEND_HELD, SEND_HELD, name, holder);
        return;
    }
    char other[512];
    snprintf(other, sizeof other, "%s qel-send check %d", name, (int)getpid());
    const send_create_settings check = {other, "qel-send-check", false, false};
    QELlib_send_instance_t made = QELlib_send_create_v2(&check, "{\"qel.networks.discovery\": \"127.0.0.1:1\"}");
    if (made != NULL) {
        QELlib_send_destroy(made);
        say_event(DOC_SEND_HELD, SEND_HELD_UNNAMED, name);
        return;
    }
    say_event(DOC_SEND_OTHER, SEND_NO_SENDER, name);
}

/* Sixteen hexadecimal digits that tell this run of the sender from any other: the
 * frame numbers alone cannot, since another sender's numbers may go on from where
 * this one's stopped. */
static void draw_identifier(char* text, size_t size) {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != (ssize_t)sizeof value) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        value = ((uint64_t)getpid() << 40) ^ ((uint64_t)ts.tv_sec << 20) ^ (uint64_t)ts.tv_nsec;
    }
    snprintf(text, size, "%016llx", (unsigned long long)value);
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
    static const struct option long_options[] = {
        {"help", no_argument, NULL, 'h'}, {"version", no_argument, NULL, 'V'}, {NULL, 0, NULL, 0}};
    int option;
    opterr = 0;
    while ((option = getopt_long(argc, argv, "r:s:g:f:h", long_options, NULL)) != -1) {
        switch (option) {
            case 'r':
                rate = atoi(optarg);
                if (rate != 25 && rate != 30 && rate != 60) {
                    say_error(SEND_BAD_RATE, optarg);
                    usage();
                    return 2;
                }
                break;
            case 's': {
                char* end = NULL;
                seconds = strtod(optarg, &end);
                if (end == optarg || *end != '\0' || !(seconds >= 0)) {
                    say_error(SEND_BAD_SECONDS, optarg);
                    usage();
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
            case 'h':
                help();
                return 0;
            case 'V':
                print_version("qel-send", __DATE__);
                return 0;
            default:
                bad_option(argv[optind - 1]);
                usage();
                return 2;
        }
    }
    if (optind + 1 != argc) {
        say_error("%s", optind == argc ? SEND_NO_NAME : SEND_ONE_NAME);
        usage();
        return 2;
    }

    stop_on_signals();
    /* Each line is read as it comes, in a pipe (qel-send ... | tee log) as on a terminal: a
     * receiver's reply would otherwise wait in the buffer until the connections change. */
    setvbuf(stdout, NULL, _IOLBF, 0);

    struct announcement_watch watch;
    memset(&watch, 0, sizeof watch);
    log_follow_prepare(&watch.log, "qel-send");
    const send_create_settings settings = {argv[optind], groups, true, true};
    QELlib_send_instance_t sender = QELlib_send_create(&settings);
    if (sender == NULL) {
        log_follow_open(&watch.log);
        say_why_not_published(&watch.log, argv[optind]);
        log_follow_end(&watch.log);
        return 1;
    }
    if (failover) {
        const source to = {NULL, failover};
        QELlib_send_set_failover(sender, &to);
    }
    char full_name[4096];
    snprintf(full_name, sizeof full_name, "%s", QELlib_send_get_source_name(sender)->name);
    printf("source\t%s\n", full_name);
    print_listening();
    fflush(stdout);
    log_follow_open(&watch.log);
    watch_read(&watch, full_name);
    watch_probe(&watch, full_name);

    /* Two pictures: one is drawn while the library still reads the other. */
    uint8_t* pictures[2] = {malloc((size_t)width * height * 2), malloc((size_t)width * height * 2)};
    char numbers[2][96];
    char identifier[17];
    draw_identifier(identifier, sizeof identifier);
    const int samples_per_frame = sample_rate / rate;
    float* audio = malloc(sizeof(float) * (size_t)samples_per_frame * channels);
    if (pictures[0] == NULL || pictures[1] == NULL || audio == NULL) {
        say_error(SEND_NO_MEMORY);
        QELlib_send_destroy(sender);
        log_follow_end(&watch.log);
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
            watch_read(&watch, full_name);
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
                printf("connections\t%d\tlow-quality video %d\tfull-quality video %d\taudio %d\n", last_count, last_low,
                       last_high, last_audio);
            }
            if (info.on_program != last_program || info.on_preview != last_preview) {
                last_program = info.on_program;
                last_preview = info.on_preview;
                printf("tally\tprogram %s\tpreview %s\n", last_program ? "on" : "off", last_preview ? "on" : "off");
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
    /* A line logged in the last seconds may have been written out only now. */
    watch_read(&watch, full_name);
    log_follow_end(&watch.log);
    printf("sent\t%ld frames\t%ld with a receiver connected\n", frame, connected_frames);
    free(pictures[0]);
    free(pictures[1]);
    free(audio);
    return 0;
}
