/* qel-recv: receives one source for a while and reports what arrived.
 *
 *   qel-recv (-n name [-g groups] | -a address) [-t seconds] [--ppm file | --uyvy]
 *            [--program] [--reply text] [--status | --no-status]
 *
 * Run "qel-recv --help" for every option and its default.
 *
 * Output: every metadata text and every change of what the sender says it
 * supports (camera control, recording, KVM) as it comes, then one summary
 * line: video frames and frames per second, audio frames, metadata frames,
 * frames the receiver dropped from its own queues because they were not
 * captured or decoded in time (video/audio/metadata; frames lost on the way
 * are "missing", not dropped), and the 50th and 99th percentile and
 * the largest latency from the sender's timestamp to the capture, the same
 * percentiles over the frames captured from one second after the first on
 * ("steady"), the frame numbers qel-send puts in each video frame's metadata:
 * the first and the last captured and how many between them never arrived (-1
 * and 0 when the frames carry none), how often the numbering started again
 * (a sender that restarted, or another sender that took over), the time from
 * the start to the first video frame, the longest time without a video frame
 * from the first to the end of the capture, and how often the receiver
 * connected again, e.g. (tabs between the fields)
 *   video 300 (59.98 frames/s) audio 300 metadata 5 dropped 0/0/0 latency ms p50 3.1 p99 7.9 max 9.0
 *   steady ms p50 3.0 p99 6.2 frames first 12 last 311 missing 0 restarts 0 first 0.42 gap 0.05
 *   reconnections 0
 * (on one line; both clocks are wall clocks, so the latencies are only
 * meaningful on one machine or with synchronised clocks).
 *
 * While it runs, standard error says what the receiver passed over (a listing
 * that never greeted, multicast given up, a connect that timed out, a sender
 * that no longer answers), as the library's log tells it, and when a receiver
 * by address has had no sender for a few seconds. It ends within half a second
 * of -t or a signal.
 *
 * Exit status: 0 when video arrived (also when stopped by SIGINT or SIGTERM,
 * which end the capture early), 1 when none did, with one line on standard
 * error saying why, 2 for a wrong argument (also an address without a port
 * from 1 to 65535, -n and -a together, or a reply that is not well-formed
 * XML). */
#define _GNU_SOURCE

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "QELlib.h"
#include "config_read.h"
#include "log_follow.h"
#include "mdns_probe.h"
#include "run_control.h"
#include "xml_check.h"

/* Older C libraries lack the name; the number is the kernel's. */
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

/* The sender's timestamps: 100 ns units since the Unix epoch. */
static int64_t wall_clock_100ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 10000000 + ts.tv_nsec / 100;
}

static const char usage_text[] =
    "usage: qel-recv (-n name [-g groups] | -a address) [-t seconds] [--ppm file | --uyvy]\n"
    "                [--program] [--reply text] [--status | --no-status]\n";

/* getopt's own message would name argv[0], often a long path. */
static void bad_option(const char* argument) {
    fprintf(stderr, "qel-recv: unknown option, or an option without its value: %s\n", argument);
}

static void usage(void) { fprintf(stderr, "%s(qel-recv --help lists every option)\n", usage_text); }

static void help(void) {
    printf("qel-recv: receives one source for a while and reports what arrived.\n%s", usage_text);
    printf(
        "\n"
        "  -n name        the source as finders list it, \"MACHINE (name)\" (letter case does not\n"
        "                 matter); waits until a finder lists it (qel-find shows the names)\n"
        "  -g groups      with -n: the groups whose sources are named when the source is not\n"
        "                 found, separated by commas (default: the configured qel.groups.recv,\n"
        "                 else \"public\"); the source itself is found in any group\n"
        "  -a address     the sender's address, \"a.b.c.d:port\", \"host:port\" or a qel:// URL\n"
        "                 (qel-send prints it when it starts); exactly one of -n and -a is\n"
        "                 required\n"
        "  -t seconds     how long to capture, finding and connecting included (default 5); it\n"
        "                 bounds the look-up of a host name too, as Ctrl-C does\n"
        "  --frames N     end the capture once N video frames came, as Ctrl-C does; -t still bounds\n"
        "                 it (default: none, the capture lasts -t)\n"
        "  --ppm file     write the last video frame captured to this file (binary PPM;\n"
        "                 default: none)\n"
        "  --uyvy         take the pictures as the library delivers them by default: UYVY, or BGRA\n"
        "                 with alpha; not with --ppm (default: off: BGRX, or BGRA with alpha, which\n"
        "                 costs a conversion of every picture without alpha)\n"
        "  --program      put the source on program (its tally; default: off)\n"
        "  --reply text   send this metadata text (well-formed XML) to the sender once the first\n"
        "                 video frame has arrived (default: none)\n"
        "  --status       a status line on standard error once a second: frames, frames/s,\n"
        "                 Mbit/s of the frames as captured (uncompressed), dropped frames and the\n"
        "                 median latency of that second (default: on when standard error is a\n"
        "                 terminal)\n"
        "  --no-status    no status line\n"
        "  -h, --help     this text\n"
        "\n");
    /* In parts: a C compiler need not take one literal over 4095 bytes. */
    printf(
        "Output: each metadata text (\"metadata<TAB>text\"), and \"status<TAB>ptz=P recording=R kvm=K\"\n"
        "each time a sender says what it supports (its capabilities text, which it sends on every\n"
        "connection): 1 when it takes camera control, recording or KVM commands, else 0; no such\n"
        "line where no sender answered, nor from a sender without that text (qel-send has none),\n"
        "nor for a sender's first text when it supports nothing;\n"
        "then one summary line, its fields separated by tabs:\n"
        "  video N (F frames/s)       video frames captured; the rate: the frames after the first\n"
        "                             over the time they took, by the sender's timestamps (or the\n"
        "                             capture's, when longer), never above the source's frame rate\n"
        "  audio N, metadata N        audio and metadata frames captured\n"
        "  dropped V/A/M              frames (video/audio/metadata) the receiver dropped from its\n"
        "                             own queues, not captured or decoded in time; frames lost on\n"
        "                             the way are not counted here but in \"missing\"\n"
        "  latency ms p50 p99 max     from the sender's timestamp to the capture, over all frames\n"
        "                             (both are wall clocks: meaningful on one machine or with\n"
        "                             synchronised clocks)\n"
        "  steady ms p50 p99          the same over the frames captured one second or more after\n"
        "                             the first (a connection's start is slower)\n"
        "  frames first F last L      the numbers qel-send writes into each frame's metadata, of the\n"
        "                             first and the last frame captured (-1: frames without them)\n"
        "  missing M                  numbered frames between those that never arrived: lost on the\n"
        "                             network or in the sender's queues, or counted in dropped (the\n"
        "                             frames between two numberings are not counted)\n"
        "  restarts R                 how often the numbers started again: a sender that restarted,\n"
        "                             or a failover to another sender (each qel-send marks its frames\n"
        "                             as its own)\n"
        "  first S                    seconds from the start to the first video frame, finding and\n"
        "                             connecting included (-1: none came)\n"
        "  gap S                      the longest time in seconds without a video frame, from the\n"
        "                             first frame to the end of the capture (a stream that stopped\n"
        "                             or stalled; 0.00 without video)\n"
        "  reconnections N            how often the receiver connected again after losing its\n"
        "                             sender (looked at between captures: a connection lost and made\n"
        "                             again within one is not counted)\n"
        "SIGINT or SIGTERM ends the capture early; the summary and the picture still follow. The\n"
        "program ends within half a second of -t or the signal, whatever the library is doing.\n"
        "While it runs, standard error says what the receiver passed over, as the library logs it:\n"
        "\"qel-recv: at T s, after W s without video: \" and the library's words, for a listing that\n"
        "took the connection and never greeted, multicast given up for the next transport, a connect\n"
        "that timed out, or a sender that no longer answers (the log is written out in batches: a\n"
        "line may come seconds late, and says when it happened); and, with -a, when no sender was\n"
        "there for 3 s, with what to try (-n follows a sender that restarted elsewhere).\n"
        "With -n, a sender that names itself otherwise is refused (a listing out of date may\n"
        "point at a port another sender took since); the name's other listings are tried\n"
        "before that one again, a second later.\n");
    printf(
        "When no video came, one line on standard error after the summary says why (from what the\n"
        "receiver logged, and a look of the program's own at the address or listings while the\n"
        "capture runs, bounded by its end): no source of that name (and the\n"
        "names seen, or, when none was seen, the ways that need no mDNS: qel.networks.ips naming\n"
        "the sender's machine, or -a); each address the name is listed at and what answered there\n"
        "(a sender that names itself otherwise, the source itself where the receiver did not get to\n"
        "it, a sender that closed the connection before it greeted, or no sender); an address that\n"
        "refused, is unreachable or does not resolve, or that takes connections but greets on none,\n"
        "or took the program's own connection late (a long path), or where the receiver's connects\n"
        "timed out,\n"
        "or whose sender closed the connection before it greeted (one that already holds\n"
        "qel.send.max_connections_per_address connections from this address does); or, once a\n"
        "sender greeted, the transports the video can have come by, in the order the sender takes\n"
        "them: multicast (only from a sender on a subnet of this machine or in\n"
        "qel.multicast.recv.subnets), QUIC, multi-TCP, UDP unicast (to a sender on this machine,\n"
        "only with their qel.*.recv.loopback key), then the control connection, each with the\n"
        "qel.*.recv.enable=false that turns it off; the log (qel.log.enable=true) names the one\n"
        "that failed.\n"
        "Exit status: 0 when video arrived, 1 when none did (standard error says why),\n"
        "2 for a wrong argument (also an address without a port from 1 to 65535, -n with -a, or a\n"
        "--reply text that is not well-formed XML).\n"
        "The library's settings come from the environment (env qel.log.enable=true qel-recv ...)\n"
        "or qel-config.v1.json; mistakes in them are reported only in the library's log.\n"
        "\n"
        "example: qel-recv -n \"STUDIO (Camera 1)\" -t 10 --ppm last.ppm\n"
        "         qel-recv -a 192.168.1.20:5961\n");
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

/* Host and port of an address as the receiver takes it ("host:port" or
 * "qel://host:port/..."); 0 when it names none. */
static int split_address(const char* address, char* host, size_t host_size, char* port, size_t port_size) {
    const char* start = strncmp(address, "qel://", 6) == 0 ? address + 6 : address;
    if (strstr(start, "://") != NULL) return 0;
    const size_t length = strcspn(start, "/?");
    const char* colon = memrchr(start, ':', length);
    if (colon == NULL || colon == start || (size_t)(colon - start) >= host_size) return 0;
    const size_t port_length = length - (size_t)(colon - start) - 1;
    if (port_length == 0 || port_length >= port_size || strspn(colon + 1, "0123456789") < port_length) return 0;
    memcpy(host, start, (size_t)(colon - start));
    host[colon - start] = '\0';
    memcpy(port, colon + 1, port_length);
    port[port_length] = '\0';
    const long number = strtol(port, NULL, 10);
    return number >= 1 && number <= 65535;
}

/* What one TCP connection of our own finds at a sender's address. */
enum probe_outcome {
    probe_no_address, /* not an address, or it does not resolve */
    probe_refused,
    probe_no_answer,
    probe_unreachable,
    probe_closed, /* accepted, then closed or reset before a byte came */
    probe_silent, /* accepted, and nothing came within the wait */
    probe_talks   /* accepted, and something came */
};
/* A host name looked up on a thread of its own: the system's resolver may wait
 * far longer than -t for a DNS server that does not answer, and Ctrl-C does not
 * end that wait. The main thread waits only as long as it may, and a look-up
 * still running then is abandoned with the process. */
struct lookup {
    char host[256], port[8];
    int result;
    struct addrinfo* found;
    int done[2]; /* the thread writes one byte here once the answer is in */
};

/* Kept reachable while an abandoned look-up still runs. */
static struct lookup* pending_lookup = NULL;

static void* look_up(void* argument) {
    struct lookup* l = argument;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    l->result = getaddrinfo(l->host, l->port, &hints, &l->found);
    (void)!write(l->done[1], "", 1);
    return NULL;
}

enum lookup_outcome { looked_up, not_resolved, unfinished };

/* Looks the host up until the monotonic time `deadline` or a stop request;
 * writes "a.b.c.d:port" when it resolves, else the resolver's error. */
static enum lookup_outcome resolve_host(const char* host, const char* port, double deadline, char* numeric, size_t size,
                                        int* error) {
    struct lookup* l = calloc(1, sizeof *l);
    *error = EAI_MEMORY;
    if (l == NULL) return not_resolved;
    snprintf(l->host, sizeof l->host, "%s", host);
    snprintf(l->port, sizeof l->port, "%s", port);
    if (pipe2(l->done, O_CLOEXEC) != 0) {
        free(l);
        *error = EAI_SYSTEM;
        return not_resolved;
    }
    /* The signals that end the wait go to this thread, never to the look-up. */
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    pthread_t thread;
    const int started = pthread_create(&thread, NULL, look_up, l);
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    if (started != 0) {
        close(l->done[0]);
        close(l->done[1]);
        free(l);
        *error = EAI_SYSTEM;
        return not_resolved;
    }
    pending_lookup = l;
    for (;;) {
        const double left = deadline - now_seconds();
        if (stop_requested || left <= 0) {
            pthread_detach(thread);
            return unfinished;
        }
        struct pollfd pfd = {l->done[0], POLLIN, 0};
        if (poll(&pfd, 1, (int)(left * 1000.0) + 1) > 0) break;
    }
    pthread_join(thread, NULL);
    pending_lookup = NULL;
    close(l->done[0]);
    close(l->done[1]);
    enum lookup_outcome outcome = not_resolved;
    *error = l->result;
    if (l->result == 0 && l->found != NULL) {
        const struct sockaddr_in* ipv4 = (const struct sockaddr_in*)l->found->ai_addr;
        char dotted[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &ipv4->sin_addr, dotted, sizeof dotted) != NULL) {
            snprintf(numeric, size, "%s:%s", dotted, port);
            outcome = looked_up;
        }
    }
    if (l->found) freeaddrinfo(l->found);
    free(l);
    return outcome;
}

/* Whether mDNS can work here, asked on a thread of its own while the capture
 * runs: the bus may take seconds to answer, which the end does not wait for. */
struct mdns_check {
    pthread_mutex_t lock;
    pthread_t thread;
    int started;
    int done, unavailable; /* under the lock */
    char why[256];         /* under the lock */
};

static void* run_mdns_check(void* argument) {
    struct mdns_check* c = argument;
    char why[256];
    const int unavailable = mdns_unavailable(why, sizeof why);
    pthread_mutex_lock(&c->lock);
    c->unavailable = unavailable;
    if (unavailable) snprintf(c->why, sizeof c->why, "%s", why);
    c->done = 1;
    pthread_mutex_unlock(&c->lock);
    return NULL;
}

static void mdns_check_start(struct mdns_check* c) {
    pthread_mutex_init(&c->lock, NULL);
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    c->started = pthread_create(&c->thread, NULL, run_mdns_check, c) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
}

/* 1 with the reason when mDNS is certainly unavailable, waiting for the answer
 * until `deadline` at most; 0 when it is available or not known by then. */
static int mdns_check_finish(struct mdns_check* c, double deadline, char* why, size_t size) {
    if (!c->started) return 0;
    for (;;) {
        pthread_mutex_lock(&c->lock);
        const int done = c->done, unavailable = c->unavailable;
        if (unavailable) snprintf(why, size, "%s", c->why);
        pthread_mutex_unlock(&c->lock);
        if (done) return unavailable;
        if (now_seconds() >= deadline) return 0;
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

static void mdns_check_end(struct mdns_check* c) {
    if (c->started) pthread_join(c->thread, NULL);
    c->started = 0;
}

/* One address where the sender should be, and what was found there. */
struct listing {
    char address[128];
    char also[512]; /* the other names listed at that address, as "A", "B" */
    enum probe_outcome outcome;
    char reason[256];
    int any_sender;   /* a sender greets there */
    int named_sender; /* the sender there names itself as the name asked for */
};

/* The listings a failure line goes through; a name listed at more addresses
 * than this is not a listing out of date but a network to look at by hand. */
enum { max_listings = 8 };

/* How long a connection of our own waits to be taken, and then for the first
 * bytes: a sender greets every connection as it accepts it. */
static const double connect_wait_seconds = 2.0;
static const double first_bytes_seconds = 1.0;
/* A connection taken later than this went a long way (or over a lossy path):
 * on a LAN, a handshake takes a millisecond. */
static const double slow_accept_seconds = 0.4;

/* The example's own look at where the sender should be, on a thread of its own
 * while the capture runs, so that it costs the end nothing: it is bounded by
 * the capture's end (-t, or a little after SIGINT), and what it found by then
 * is what the failure line says. Its findings are written under the lock; the
 * main thread reads them under it too, whether or not the look has ended. */
struct look {
    pthread_mutex_t lock;
    double deadline; /* monotonic; under the lock */
    int done;        /* under the lock */
    pthread_t thread;
    int started;
    const char* name; /* the name asked for, or NULL for an address */
    int probed;           /* the look's own connections are done; under the lock */
    struct listing listings[max_listings];
    int count;
};

static double look_left(struct look* look) {
    pthread_mutex_lock(&look->lock);
    const double left = look->deadline - now_seconds();
    pthread_mutex_unlock(&look->lock);
    return left;
}

/* Why a receiver that was never greeted was not: one TCP connection of our own
 * to each address tells a closed port from a host that is not there, and, once
 * accepted, a sender that closes the connection before it greets (one that
 * holds all the connections it takes from this address) from a port where
 * nothing greets at all. All at once, each bounded by its own waits and by the
 * look's end; a wait the end cut short says how long it lasted. Writes each
 * reason after "ADDRESS ". */
static void probe_addresses(struct look* look) {
    struct probing {
        int fd;
        int error;
        double since; /* when the current wait began */
        double taken; /* how long the connection took to be accepted */
        enum { resolving, connecting, reading, finished } step;
        enum probe_outcome outcome;
    } p[max_listings];
    const double start = now_seconds();
    for (int i = 0; i < look->count; ++i) {
        p[i].fd = -1;
        p[i].error = 0;
        p[i].since = start;
        p[i].taken = 0;
        p[i].step = finished;
        p[i].outcome = probe_no_address;
        char host[256], port[8];
        struct addrinfo hints, *found = NULL;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        /* Numbers only: an address given by host name was looked up before, and a listing is one. */
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        if (!split_address(look->listings[i].address, host, sizeof host, port, sizeof port) ||
            getaddrinfo(host, port, &hints, &found) != 0 || found == NULL)
            continue;
        p[i].fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (p[i].fd < 0) {
            p[i].error = errno;
            p[i].outcome = probe_unreachable;
        } else if (connect(p[i].fd, found->ai_addr, found->ai_addrlen) == 0) {
            p[i].step = reading;
        } else if (errno == EINPROGRESS) {
            p[i].step = connecting;
        } else {
            p[i].error = errno;
        }
        freeaddrinfo(found);
    }
    for (;;) {
        struct pollfd pfd[max_listings];
        int waiting = 0;
        const double now = now_seconds(), left = look_left(look);
        double next = now + 0.1;
        for (int i = 0; i < look->count; ++i) {
            pfd[i].fd = -1;
            pfd[i].events = pfd[i].revents = 0;
            if (p[i].step == finished && p[i].fd >= 0 && p[i].outcome == probe_no_address) {
                /* A connect that failed at once. */
                p[i].outcome = p[i].error == ECONNREFUSED ? probe_refused
                               : p[i].error == ECONNRESET ? probe_closed
                                                          : probe_unreachable;
            }
            if (p[i].step != connecting && p[i].step != reading) continue;
            const double limit = p[i].since + (p[i].step == connecting ? connect_wait_seconds : first_bytes_seconds);
            if (now >= limit || left <= 0) {
                p[i].outcome = p[i].step == connecting ? probe_no_answer : probe_silent;
                p[i].error = ETIMEDOUT;
                p[i].since = now - p[i].since; /* from here on: how long the wait lasted */
                p[i].step = finished;
                continue;
            }
            if (limit < next) next = limit;
            pfd[i].fd = p[i].fd;
            pfd[i].events = p[i].step == connecting ? POLLOUT : POLLIN;
            ++waiting;
        }
        if (waiting == 0) break;
        if (now + left < next) next = now + left;
        const int ready = poll(pfd, (nfds_t)look->count, (int)((next - now) * 1000.0) + 1);
        if (ready <= 0) continue;
        for (int i = 0; i < look->count; ++i) {
            if (pfd[i].fd < 0 || pfd[i].revents == 0) continue;
            if (p[i].step == connecting) {
                int error = 0;
                socklen_t length = sizeof error;
                if (getsockopt(p[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                if (error == 0) {
                    p[i].step = reading;
                    p[i].since = now_seconds();
                    p[i].taken = p[i].since - start;
                    continue;
                }
                p[i].error = error;
                /* Reset as it was accepted, before our side saw it connected. */
                p[i].outcome = error == ECONNRESET     ? probe_closed
                               : error == ECONNREFUSED ? probe_refused
                               : error == ETIMEDOUT    ? probe_no_answer
                                                       : probe_unreachable;
                p[i].since = connect_wait_seconds;
                p[i].step = finished;
                continue;
            }
            char byte;
            const ssize_t n = recv(p[i].fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            p[i].outcome = n > 0 ? probe_talks : probe_closed;
            p[i].step = finished;
        }
    }
    for (int i = 0; i < look->count; ++i) {
        if (p[i].fd >= 0) close(p[i].fd);
        char reason[256];
        const double waited = p[i].since;
        switch (p[i].outcome) {
            case probe_closed:
                snprintf(reason, sizeof reason,
                         "accepts connections, but the sender there closed the connection before it greeted (a "
                         "sender that already holds qel.send.max_connections_per_address connections from this "
                         "address resets further ones)");
                break;
            case probe_silent:
                /* A sender greets as it accepts: half a second of silence is no sender. */
                if (waited >= first_bytes_seconds - 0.01)
                    snprintf(reason, sizeof reason,
                             "accepts connections but sent nothing in %.0f s: no sender answers on that port",
                             first_bytes_seconds);
                else if (waited >= 0.5)
                    snprintf(reason, sizeof reason,
                             "accepts connections but sent nothing in %.1f s: no sender answers on that port", waited);
                else
                    snprintf(reason, sizeof reason,
                             "accepts connections, and sent nothing in the %.1f s the capture left to wait", waited);
                break;
            case probe_talks:
                /* Only the look through the library (below) tells a sender's greeting from other bytes. */
                if (p[i].taken >= slow_accept_seconds)
                    snprintf(reason, sizeof reason,
                             "took %.1f s to take the example's own connection, and writes to it: a long path, "
                             "where the receiver's connects can time out (the first attempts wait 0.5 s)",
                             p[i].taken);
                else
                    snprintf(reason, sizeof reason,
                             "accepts connections and writes to them, but nothing there greeted the receiver as a "
                             "sender");
                break;
            case probe_refused:
                snprintf(reason, sizeof reason, "refused the connection (no sender listens on that port)");
                break;
            case probe_no_answer:
                if (waited >= connect_wait_seconds - 0.01)
                    snprintf(reason, sizeof reason, "did not answer");
                else
                    snprintf(reason, sizeof reason, "did not answer in the %.1f s the capture left to wait", waited);
                break;
            case probe_unreachable:
                snprintf(reason, sizeof reason, "cannot be reached (%s)", strerror(p[i].error));
                break;
            case probe_no_address:
                snprintf(reason, sizeof reason, "is not an address (a.b.c.d:port, host:port or a qel:// URL)");
                break;
        }
        pthread_mutex_lock(&look->lock);
        look->listings[i].outcome = p[i].outcome;
        snprintf(look->listings[i].reason, sizeof look->listings[i].reason, "%s", reason);
        pthread_mutex_unlock(&look->lock);
    }
    pthread_mutex_lock(&look->lock);
    look->probed = 1;
    pthread_mutex_unlock(&look->lock);
}

/* A receiver given a name that the sender at its address refuses tries the
 * name's next listing a second later, and may be greeted there: only a greeting
 * within this time of the first one at the address answers for the address. */
static const double same_greeting_seconds = 0.5;

/* At most this long the library's own receivers look: less than the time a
 * receiver gives a connection to be greeted, so they never log a listing as
 * silent beside the capture's own receiver. */
static const double ask_seconds = 2.5;

/* The receivers of the look are named apart, each with a name of its own (a
 * name is claimed on the whole machine): the tool reads the log of its capture's
 * receiver only. */
static const char look_receiver_name[] = "qel-recv look";

/* What answers at the addresses where a connection of our own was taken, asked
 * through the library itself: whether any sender greets there (a receiver given
 * only the address), and, for a name, whether the one there names itself as
 * the name asked for (a receiver given the name and the address takes a sender
 * only once it has). */
static void ask_listed_addresses(struct look* look) {
    const recv_create_settings_v3 none = {{NULL, NULL}, 0, -10, true, NULL};
    QELlib_recv_instance_t anyone[max_listings], named[max_listings];
    char names[max_listings][2][64];
    double greeted_at[max_listings];
    int open = 0;
    for (int i = 0; i < look->count; ++i) {
        const struct listing* l = &look->listings[i];
        recv_create_settings_v3 by_address = none, by_name = none;
        snprintf(names[i][0], sizeof names[i][0], "%s %d %da", look_receiver_name, (int)getpid(), i);
        snprintf(names[i][1], sizeof names[i][1], "%s %d %dn", look_receiver_name, (int)getpid(), i);
        by_address.recv_name = names[i][0];
        by_name.recv_name = names[i][1];
        by_address.source_to_connect.address = l->address;
        by_name.source_to_connect.name = look->name;
        by_name.source_to_connect.address = l->address;
        anyone[i] = named[i] = NULL;
        greeted_at[i] = 0;
        /* Only where a connection of our own was taken (with no reset before a greeting). */
        pthread_mutex_lock(&look->lock);
        const enum probe_outcome outcome = l->outcome;
        pthread_mutex_unlock(&look->lock);
        if (outcome != probe_talks && outcome != probe_silent) continue;
        anyone[i] = QELlib_recv_create_v4(&by_address, NULL);
        /* A receiver given a name connects to the first listing of it its finder knows, which
         * for a finder that shares the discovery servers' lists with ours is seldom this one.
         * Its finder asks no discovery server (0.0.0.0 names none; an empty text would leave
         * the configured ones): it connects here, and lists only what mDNS tells it later. */
        if (look->name)
            named[i] = QELlib_recv_create_v4(
                &by_name, "{\"qel.networks.discovery\": \"0.0.0.0\", \"qel.networks.ips\": \"0.0.0.0\"}");
        if (anyone[i] || named[i]) ++open;
    }
    const double end = now_seconds() + ask_seconds;
    for (double now = now_seconds(); open > 0 && now < end && look_left(look) > 0; now = now_seconds()) {
        for (int i = 0; i < look->count; ++i) {
            if (!anyone[i] && !named[i]) continue;
            const int any = anyone[i] && QELlib_recv_get_no_connections(anyone[i]) > 0;
            const int as_named = named[i] && QELlib_recv_get_no_connections(named[i]) > 0;
            if (any && greeted_at[i] == 0) greeted_at[i] = now;
            const int settled = greeted_at[i] != 0 && now - greeted_at[i] > same_greeting_seconds;
            pthread_mutex_lock(&look->lock);
            struct listing* l = &look->listings[i];
            if (as_named && !settled) l->named_sender = l->any_sender = 1;
            if (settled) l->any_sender = 1;
            const int finished = l->named_sender || settled;
            pthread_mutex_unlock(&look->lock);
            if (!finished) continue;
            if (named[i]) QELlib_recv_destroy(named[i]);
            if (anyone[i]) QELlib_recv_destroy(anyone[i]);
            anyone[i] = named[i] = NULL;
            --open;
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    for (int i = 0; i < look->count; ++i) {
        pthread_mutex_lock(&look->lock);
        if (greeted_at[i] != 0) look->listings[i].any_sender = 1;
        pthread_mutex_unlock(&look->lock);
        if (named[i]) QELlib_recv_destroy(named[i]);
        if (anyone[i]) QELlib_recv_destroy(anyone[i]);
    }
}

static void* run_look(void* argument) {
    struct look* look = argument;
    probe_addresses(look);
    /* An address given alone needs no more: a receiver connects to whatever sender greets
     * there, so where something writes and the receiver was not greeted, nothing greets. */
    if (look->name && look_left(look) > 0) ask_listed_addresses(look);
    pthread_mutex_lock(&look->lock);
    look->done = 1;
    pthread_mutex_unlock(&look->lock);
    return NULL;
}

/* Starts the look at the given listings (their addresses, and the other names
 * listed there), bounded by `deadline`. */
static void look_start(struct look* look, const char* name, const struct listing* listings, int count,
                       double deadline) {
    look->name = name;
    look->count = count;
    for (int i = 0; i < count; ++i) {
        look->listings[i] = listings[i];
        look->listings[i].outcome = probe_no_address;
        look->listings[i].any_sender = look->listings[i].named_sender = 0;
        snprintf(look->listings[i].reason, sizeof look->listings[i].reason,
                 "was not looked at before the capture ended");
    }
    look->deadline = deadline;
    look->done = 0;
    /* The signals that end the capture go to the main thread, never to the look. */
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    look->started = pthread_create(&look->thread, NULL, run_look, look) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
}

/* Copies what the look found so far; 1 once its own connections have told
 * what answers (the library's receivers may still be looking). */
static int look_peek(struct look* look, struct listing* listings) {
    if (!look->started) return 0;
    pthread_mutex_lock(&look->lock);
    for (int i = 0; i < look->count; ++i) listings[i] = look->listings[i];
    const int probed = look->probed;
    pthread_mutex_unlock(&look->lock);
    return probed;
}

/* Brings the look's end to `end` at the latest, waits for it until `deadline`,
 * and copies what it found by then. */
static void look_finish(struct look* look, double end, double deadline, struct listing* listings) {
    if (!look->started) return;
    pthread_mutex_lock(&look->lock);
    if (end < look->deadline) look->deadline = end;
    pthread_mutex_unlock(&look->lock);
    for (int done = 0; !done && now_seconds() < deadline;) {
        pthread_mutex_lock(&look->lock);
        done = look->done;
        pthread_mutex_unlock(&look->lock);
        struct timespec pause = {0, 5 * 1000 * 1000};
        if (!done) nanosleep(&pause, NULL);
    }
    look_peek(look, listings);
}

/* The names the finder lists, as one text ("A", "B"); the addresses the name
 * asked for is listed at (letter case ignored), each with the other names listed
 * there (where a listing is out of date, the sender that answers there now is
 * often among them), at most max_listings of `total`; and a listed name that
 * ends with "(name)" (a name given without its machine). */
static void describe_sources(QELlib_find_instance_t finder, const char* name, char* seen, size_t size,
                             struct listing* listings, int* count, int* total, char* suggestion,
                             size_t suggestion_size) {
    uint32_t found = 0;
    const source* sources = finder ? QELlib_find_get_current_sources(finder, &found) : NULL;
    char bare[512];
    snprintf(bare, sizeof bare, "(%s)", name);
    seen[0] = '\0';
    suggestion[0] = '\0';
    *count = *total = 0;
    size_t used = 0;
    for (uint32_t i = 0; sources && i < found; ++i) {
        const char* listed_name = sources[i].name ? sources[i].name : "";
        if (strcasecmp(listed_name, name) == 0 && sources[i].address) {
            int known = 0;
            for (int j = 0; j < *count; ++j) known |= strcmp(listings[j].address, sources[i].address) == 0;
            if (!known && (*total)++ < max_listings) {
                struct listing* l = &listings[(*count)++];
                memset(l, 0, sizeof *l);
                snprintf(l->address, sizeof l->address, "%s", sources[i].address);
            }
        }
        const size_t length = strlen(listed_name), bare_length = strlen(bare);
        if (!suggestion[0] && length > bare_length && strcasecmp(listed_name + length - bare_length, bare) == 0)
            snprintf(suggestion, suggestion_size, "%s", listed_name);
        if (used < size) used += (size_t)snprintf(seen + used, size - used, "%s\"%s\"", i ? ", " : "", listed_name);
    }
    for (int j = 0; j < *count; ++j) {
        struct listing* l = &listings[j];
        used = 0;
        for (uint32_t i = 0; sources && i < found; ++i) {
            const char* listed_name = sources[i].name ? sources[i].name : "";
            if (strcasecmp(listed_name, name) == 0 || !sources[i].address ||
                strcmp(sources[i].address, l->address) != 0)
                continue;
            if (used < sizeof l->also)
                used +=
                    (size_t)snprintf(l->also + used, sizeof l->also - used, "%s\"%s\"", used ? ", " : "", listed_name);
        }
    }
}

/* What the tool's own look tries: the name's listings, or the address given. */
static int listings_to_look(QELlib_find_instance_t finder, const char* name, const char* connect_to,
                            struct listing* to_look) {
    if (!name) {
        memset(&to_look[0], 0, sizeof to_look[0]);
        snprintf(to_look[0].address, sizeof to_look[0].address, "%s", connect_to);
        return 1;
    }
    char seen_names[2048], suggestion[512];
    int count = 0, total = 0;
    describe_sources(finder, name, seen_names, sizeof seen_names, to_look, &count, &total, suggestion,
                     sizeof suggestion);
    return count;
}

/* The status line on standard error, while it shows: cleared before any other
 * line, which would otherwise run on after it on a terminal. */
static int status_width = 0;

static void clear_status(void) {
    if (status_width == 0) return;
    fprintf(stderr, "\r%*s\r", status_width, "");
    fflush(stderr);
    status_width = 0;
}

/* Where the names listed when the source was not found were looked for. */
static const char* groups_searched(const char* groups, char* text, size_t size) {
    if (groups == NULL) return "the configured groups (qel.groups.recv, else \"public\")";
    snprintf(text, size, "groups \"%s\"", groups);
    return text;
}

/* A line built in parts, cut where it would overflow. */
struct text {
    char data[4096];
    size_t used;
};

__attribute__((format(printf, 2, 3))) static void add(struct text* t, const char* format, ...) {
    if (t->used >= sizeof t->data - 1) return;
    va_list arguments;
    va_start(arguments, format);
    const int n = vsnprintf(t->data + t->used, sizeof t->data - t->used, format, arguments);
    va_end(arguments);
    if (n > 0) t->used = t->used + (size_t)n < sizeof t->data ? t->used + (size_t)n : sizeof t->data - 1;
}

/* The addresses of the listings `which` picks, as "A", "A and B" or "A, B and C". */
static void add_addresses(struct text* t, const struct listing* listings, int count,
                          int (*which)(const struct listing*)) {
    int chosen = 0, total = 0;
    for (int i = 0; i < count; ++i) total += which(&listings[i]);
    for (int i = 0; i < count; ++i) {
        if (!which(&listings[i])) continue;
        add(t, "%s%s", chosen == 0 ? "" : chosen == total - 1 ? " and " : ", ", listings[i].address);
        ++chosen;
    }
}

static int every(const struct listing* l) { return l != NULL; }
static int is_named(const struct listing* l) { return l->named_sender; }
static int is_other(const struct listing* l) { return l->any_sender && !l->named_sender; }
static int is_closed(const struct listing* l) { return l->outcome == probe_closed; }
/* Neither a sender greeting there nor one that closed before it greeted. */
static int is_failed(const struct listing* l) { return !l->any_sender && l->outcome != probe_closed; }

static int how_many(const struct listing* listings, int count, int (*which)(const struct listing*)) {
    int n = 0;
    for (int i = 0; i < count; ++i) n += which(&listings[i]);
    return n;
}

static const struct listing* first_of(const struct listing* listings, int count, int (*which)(const struct listing*)) {
    for (int i = 0; i < count; ++i)
        if (which(&listings[i])) return &listings[i];
    return NULL;
}

/* Why a receiver did not connect to the name where it answers. */
static const char own_lookup_text[] =
    "its own look-up did not list it at that address (on a machine with several sending processes and no Avahi "
    "daemon, each process lists only its own sources, and either may answer a look-up)";

/* One line for a name that is listed but whose sender never greeted the
 * receiver: what was found at each address it is listed at. */
static void explain_listings(const char* name, const struct listing* listings, int count, int total, double elapsed) {
    struct text t = {{0}, 0};
    const int named = how_many(listings, count, is_named), other = how_many(listings, count, is_other);
    const struct listing* answers = first_of(listings, count, is_named);
    const struct listing* refused = first_of(listings, count, is_other);
    add(&t, "qel-recv: \"%s\" is listed at ", name);
    if (count == 1) {
        /* The one listing, in one sentence. */
        const struct listing* l = &listings[0];
        if (named)
            add(&t, "%s and answers there, but the receiver never connected to it in %.1f s: %s; connect with -a %s",
                l->address, elapsed, own_lookup_text, l->address);
        else if (other)
            add(&t,
                "%s, but the sender there names itself otherwise, so the receiver refused it: the listing is out of "
                "date%s%s%s; connect with -a %s to take that sender",
                l->address, l->also[0] ? " (listed at that address too: " : "", l->also, l->also[0] ? ")" : "",
                l->address);
        else
            add(&t, "%s, which %s", l->address, l->reason);
        fprintf(stderr, "%s\n", t.data);
        return;
    }
    add_addresses(&t, listings, count, every);
    if (total > count) add(&t, " (and %d more, not tried)", total - count);
    const char* separator = ": ";
    if (other) {
        add(&t, "%sthe sender%s at ", separator, other > 1 ? "s" : "");
        add_addresses(&t, listings, count, is_other);
        add(&t, " %s otherwise, so the receiver refused %s (listing%s out of date",
            other > 1 ? "name themselves" : "names itself", other > 1 ? "them" : "it", other > 1 ? "s" : "");
        for (int i = 0; i < count; ++i)
            if (is_other(&listings[i]) && listings[i].also[0])
                add(&t, "; listed at %s too: %s", listings[i].address, listings[i].also);
        add(&t, ")");
        separator = "; ";
    }
    if (named) {
        add(&t, "%sit answers at ", separator);
        add_addresses(&t, listings, count, is_named);
        add(&t, ", but the receiver never connected to it in %.1f s (%s); connect with -a %s", elapsed,
            other ? "after a refusal it waits a second before the name's next listing, and its own look-up may not "
                    "list it there"
                  : own_lookup_text,
            answers->address);
        separator = "; ";
    }
    const int closed = how_many(listings, count, is_closed);
    if (closed) {
        add(&t, "%sthe sender%s at ", separator, closed > 1 ? "s" : "");
        add_addresses(&t, listings, count, is_closed);
        add(&t,
            " closed the connection before %s greeted (a sender that already holds "
            "qel.send.max_connections_per_address connections from this address resets further ones)",
            closed > 1 ? "they" : "it");
        separator = "; ";
    }
    for (int i = 0; i < count; ++i) {
        if (!is_failed(&listings[i])) continue;
        add(&t, "%s%s %s", separator, listings[i].address, listings[i].reason);
        separator = "; ";
    }
    if (other && !named) add(&t, "; connect with -a %s to take that sender", refused->address);
    fprintf(stderr, "%s\n", t.data);
}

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
    int outage_said;     /* the line for this outage came */
};

static double wall_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void events_frame(struct events* e, double now) {
    e->frames[e->frame_count++ % (long)(sizeof e->frames / sizeof e->frames[0])] = now;
}

/* How long the video had stopped at `when`: since the last frame before it, or
 * since the start; -1 when the frames kept reach back no further. */
static double without_video_at(const struct events* e, double when) {
    const long kept = (long)(sizeof e->frames / sizeof e->frames[0]);
    const long oldest = e->frame_count > kept ? e->frame_count - kept : 0;
    for (long i = e->frame_count - 1; i >= oldest; --i) {
        const double at = e->frames[i % kept];
        if (at <= when) return when - at;
    }
    if (oldest > 0) return -1;
    return when - e->start;
}

/* The library's lines that tell of a listing or a transport passed over, by
 * their key phrases: a listing that took the connection and never greeted;
 * multicast given up for the next transport (its groups brought nothing, or
 * stopped, or came and went); a connect that timed out; a sender that no
 * longer answers. */
static int is_passed_over(const char* message) {
    if (strstr(message, "did not greet this receiver") != NULL) return 1;
    if (strstr(message, "no longer answers") != NULL) return 1;
    if (strstr(message, "connecting to ") != NULL && strstr(message, "timed out") != NULL) return 1;
    return strstr(message, "multicast") != NULL &&
           (strstr(message, "brought nothing") != NULL || strstr(message, "stopped bringing") != NULL ||
            strstr(message, "next transport") != NULL || strstr(message, "given up") != NULL);
}

static void events_read(struct events* e) {
    char line[8192], level[32];
    while (log_follow_next(&e->log, line, sizeof line)) {
        const char* message = log_line_message(line, level, sizeof level);
        /* The example's own look has receivers of its own: theirs are not the capture's. */
        if (message == NULL || strstr(line, look_receiver_name) != NULL) continue;
        if (strcmp(level, "warning") != 0 && strcmp(level, "error") != 0) continue;
        if (!is_passed_over(message)) continue;
        if (strstr(message, "timed out") != NULL) snprintf(e->timed_out, sizeof e->timed_out, "%s", message);
        /* The same listing passed over again, with no video between, tells nothing new. */
        if (e->frame_count == e->said_frames && strcmp(message, e->said) == 0) continue;
        snprintf(e->said, sizeof e->said, "%s", message);
        e->said_frames = e->frame_count;
        const double logged = log_line_time(line);
        /* On the monotonic clock; a line without a time is taken as now. */
        const double when = logged > 0 ? e->start + (logged - e->start_wall) : now_seconds();
        const double without = without_video_at(e, when);
        clear_status();
        if (without >= 0)
            fprintf(stderr, "qel-recv: at %.1f s, after %.1f s without video: %s\n", when - e->start, without,
                    message);
        else
            fprintf(stderr, "qel-recv: at %.1f s: %s\n", when - e->start, message);
        fflush(stderr);
    }
}

/* How long a receiver by address goes without a sender before the line says so. */
static const double no_sender_seconds = 3.0;

/* A receiver by address whose sender is gone, or never answered: said once an
 * outage has lasted a few seconds, with what was seen there, and what to try. */
static void events_connection(struct events* e, int connected, double now, const char* address,
                              const struct listing* seen) {
    if (connected) {
        e->outage_since = 0;
        e->outage_said = 0;
        e->ever_connected = 1;
        /* A time-out before the connection is no cause of what follows it. */
        e->timed_out[0] = '\0';
        return;
    }
    if (e->outage_since == 0) e->outage_since = e->ever_connected ? now : e->start;
    if (address == NULL || e->outage_said || now - e->outage_since < no_sender_seconds) return;
    e->outage_said = 1;
    struct text t = {{0}, 0};
    add(&t, "qel-recv: at %.1f s: no sender at %s for %.1f s", now - e->start, address, now - e->outage_since);
    if (e->timed_out[0])
        add(&t, " (the receiver's last connect: %s)", e->timed_out);
    else if (seen != NULL)
        add(&t, " (the address %s)", seen->reason);
    if (e->ever_connected)
        add(&t,
            "; still trying. A sender started again may listen on another port or machine: receive it by name "
            "(-n \"MACHINE (name)\", which qel-send prints first and qel-find lists), which follows it");
    else
        add(&t,
            "; still trying. Check the address, or receive the source by name (-n \"MACHINE (name)\", which "
            "qel-send prints first and qel-find lists), which finds it wherever it listens");
    clear_status();
    fprintf(stderr, "%s\n", t.data);
    fflush(stderr);
}

/* One line for an address whose sender never greeted the receiver: the cause
 * the receiver met where it logged one (its own connects timed out), and what
 * the example's own connection found there; each only as far as it was seen. */
static void explain_address(const char* address, const struct listing* looked, const char* timed_out,
                            double elapsed) {
    struct text t = {{0}, 0};
    if (timed_out[0]) {
        add(&t, "qel-recv: %s: the receiver's connects timed out (the last: %s)", address, timed_out);
        if (looked != NULL && looked->outcome == probe_talks)
            add(&t,
                ", while the example's own connection there was taken and written to: a long or lossy path, where "
                "each attempt waits longer; a longer -t gives it the time");
        else if (looked != NULL)
            add(&t, "; the example's own connection found that it %s", looked->reason);
    } else if (looked == NULL) {
        add(&t, "qel-recv: %s: the receiver did not connect in %.1f s, before the example looked at the address",
            address, elapsed);
    } else {
        add(&t, "qel-recv: %s %s", address, looked->reason);
    }
    fprintf(stderr, "%s\n", t.data);
}

/* Where a sender is, as the receiver judges it when it chooses the transports to
 * offer: on this machine (127.x.x.x, or an address of one of its interfaces),
 * where multicast reaches (the subnet of one of its interfaces, or one named in
 * qel.multicast.recv.subnets), or further away. */
enum sender_place { place_unknown, place_this_machine, place_multicast_range, place_further };

static int in_subnet(uint32_t address, uint32_t network, uint32_t mask) { return ((address ^ network) & mask) == 0; }

static enum sender_place place_of(const char* address) {
    char host[256], port[8];
    struct in_addr parsed;
    if (!split_address(address, host, sizeof host, port, sizeof port) || inet_pton(AF_INET, host, &parsed) != 1)
        return place_unknown;
    const uint32_t peer = ntohl(parsed.s_addr);
    if (peer >> 24 == 127) return place_this_machine;
    struct ifaddrs* interfaces = NULL;
    if (getifaddrs(&interfaces) != 0) return place_unknown;
    int own = 0, near = 0;
    for (const struct ifaddrs* i = interfaces; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        const uint32_t mine = ntohl(((const struct sockaddr_in*)i->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask =
            i->ifa_netmask ? ntohl(((const struct sockaddr_in*)i->ifa_netmask)->sin_addr.s_addr) : 0xffffffffu;
        if (mine >> 24 == 127) continue;
        own |= mine == peer;
        near |= in_subnet(peer, mine, mask);
    }
    freeifaddrs(interfaces);
    if (own) return place_this_machine;
    if (near) return place_multicast_range;
    /* "a.b.c.d" or "a.b.c.d/bits", separated by commas, as the library reads them. */
    char subnets[2048];
    if (!config_read("qel.multicast.recv.subnets", config_string_list, subnets, sizeof subnets)) return place_further;
    for (char *item = subnets, *next; item; item = next) {
        next = strchr(item, ',');
        if (next) *next++ = '\0';
        /* The library drops the blanks around each item. */
        while (*item == ' ' || *item == '\t') ++item;
        for (size_t n = strlen(item); n > 0 && (item[n - 1] == ' ' || item[n - 1] == '\t'); --n) item[n - 1] = '\0';
        char* slash = strchr(item, '/');
        if (slash) *slash = '\0';
        struct in_addr network;
        if (inet_pton(AF_INET, item, &network) != 1) continue;
        char* end = NULL;
        const unsigned long bits = slash ? strtoul(slash + 1, &end, 10) : 32;
        if (slash && end == slash + 1) continue;
        const uint32_t mask = bits >= 32 ? 0xffffffffu : bits == 0 ? 0 : ~0u << (32 - bits);
        if (in_subnet(peer, ntohl(network.s_addr), mask)) return place_multicast_range;
    }
    return place_further;
}

/* A bool of the library's configuration as it reads it, or its default. */
static int setting_on(const char* key, int default_value) {
    char value[8];
    if (!config_read(key, config_bool, value, sizeof value)) return default_value;
    return strcmp(value, "true") == 0;
}

/* QUIC is offered only where the kernel segments UDP itself, as the library checks. */
static int udp_segmentation(void) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return 0;
    int size = 0;
    socklen_t length = sizeof size;
    const int supported = getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &size, &length) == 0;
    close(fd);
    return supported;
}

/* After "connected to X but no video came in T s": the transports the video can
 * have come by, in the order the sender chooses them, as far as this side
 * decides: the sender takes the first it offers too, so which one it took, and
 * which failed, only the library's log says. */
static void add_transports(struct text* t, enum sender_place place) {
    const int here = place == place_this_machine;
    const int multicast =
        setting_on("qel.multicast.recv.enable", 1) && (place == place_multicast_range || place == place_unknown);
    const int quic = setting_on("qel.rudp.recv.enable", 1) && udp_segmentation() &&
                     (!here || setting_on("qel.rudp.recv.loopback", 0));
    const int tcp = setting_on("qel.tcp.recv.enable", 1) && (!here || setting_on("qel.tcp.recv.loopback", 0));
    const int unicast =
        setting_on("qel.unicast.recv.enable", 1) && (!here || setting_on("qel.unicast.recv.loopback", 0));
    if (!multicast && !quic && !tcp && !unicast) {
        if (here)
            add(t,
                "; the sender is on this machine, so the video was to come over the control connection (other "
                "transports go to a sender here only with a qel.*.recv.loopback key); the log (qel.log.enable=true) "
                "says what failed");
        else
            add(t,
                "; every other transport is off here, so the video was to come over the control connection; the log "
                "(qel.log.enable=true) says what failed");
        return;
    }
    add(t, "; the sender %ssends by the first of these that it allows too: ", here ? "is on this machine and " : "");
    const char* separator = "";
    if (multicast) {
        add(t, "multicast if %s offers groups (off with qel.multicast.recv.enable=false)",
            place == place_unknown ? "it is on a subnet of this machine and" : "it");
        separator = ", ";
    }
    if (quic) add(t, "%sQUIC (off with qel.rudp.recv.enable=false)", separator), separator = ", ";
    if (tcp) add(t, "%smulti-TCP (off with qel.tcp.recv.enable=false)", separator), separator = ", ";
    if (unicast) add(t, "%sUDP unicast (off with qel.unicast.recv.enable=false)", separator);
    add(t, ", else the control connection%s; the log (qel.log.enable=true) names the one that failed",
        place == place_unknown ? " (to a sender on this machine, only what a qel.*.recv.loopback key allows)" : "");
}

int main(int argc, char** argv) {
    const char* name = NULL;
    const char* address = NULL;
    const char* groups = NULL;
    const char* ppm = NULL;
    const char* reply = NULL;
    int program = 0;
    int show_status = isatty(STDERR_FILENO);
    double seconds = 5.0;
    long frames_wanted = 0;
    int uyvy = 0;
    static const struct option long_options[] = {{"ppm", required_argument, NULL, 'p'},
                                                 {"uyvy", no_argument, NULL, 'U'},
                                                 {"frames", required_argument, NULL, 'F'},
                                                 {"program", no_argument, NULL, 'P'},
                                                 {"reply", required_argument, NULL, 'R'},
                                                 {"status", no_argument, NULL, 'S'},
                                                 {"no-status", no_argument, NULL, 'Q'},
                                                 {"help", no_argument, NULL, 'h'},
                                                 {NULL, 0, NULL, 0}};
    int option;
    opterr = 0;
    while ((option = getopt_long(argc, argv, "n:g:a:t:h", long_options, NULL)) != -1) {
        switch (option) {
            case 'n':
                name = optarg;
                break;
            case 'g':
                groups = optarg[0] != '\0' ? optarg : NULL;
                break;
            case 'a':
                address = optarg;
                break;
            case 't': {
                char* end = NULL;
                seconds = strtod(optarg, &end);
                if (end == optarg || *end != '\0' || !(seconds > 0) || seconds > 86400) {
                    fprintf(stderr, "qel-recv: -t takes seconds above 0 and up to 86400, not \"%s\"\n", optarg);
                    usage();
                    return 2;
                }
                break;
            }
            case 'F': {
                char* end = NULL;
                errno = 0;
                frames_wanted = strtol(optarg, &end, 10);
                if (end == optarg || *end != '\0' || errno != 0 || frames_wanted < 1 || frames_wanted > 100000000) {
                    fprintf(stderr, "qel-recv: --frames takes a count from 1 to 100000000, not \"%s\"\n", optarg);
                    usage();
                    return 2;
                }
                break;
            }
            case 'p':
                ppm = optarg;
                break;
            case 'U':
                uyvy = 1;
                break;
            case 'P':
                program = 1;
                break;
            case 'R':
                reply = optarg;
                break;
            case 'S':
                show_status = 1;
                break;
            case 'Q':
                show_status = 0;
                break;
            case 'h':
                help();
                return 0;
            default:
                bad_option(argv[optind - 1]);
                usage();
                return 2;
        }
    }
    if (optind != argc || (!name && !address)) {
        if (optind != argc)
            fprintf(stderr, "qel-recv: unexpected argument \"%s\"\n", argv[optind]);
        else
            fprintf(stderr, "qel-recv: name a source with -n or an address with -a\n");
        usage();
        return 2;
    }
    if (name && address) {
        fprintf(stderr, "qel-recv: give -n or -a, not both\n");
        usage();
        return 2;
    }
    if (groups && !name) {
        fprintf(stderr, "qel-recv: -g goes with -n (a source given by address is not looked for)\n");
        usage();
        return 2;
    }
    /* The PPM writer takes RGB-ordered samples only: converting UYVY here would need the
     * library's own colour matrix to write the same picture. */
    if (ppm && uyvy) {
        fprintf(stderr, "qel-recv: --ppm writes BGRX pictures; --uyvy cannot go with it\n");
        usage();
        return 2;
    }
    if (reply && !xml_well_formed(reply)) {
        fprintf(stderr, "qel-recv: --reply takes well-formed XML (the library sends no other text), not \"%s\"\n",
                reply);
        usage();
        return 2;
    }
    /* No SA_RESTART: a signal ends the capture wait at once. Set before the
     * host name is looked up, which -t and Ctrl-C bound too. */
    stop_on_signals();
    const double start = now_seconds();
    const double end = start + seconds;

    /* Addresses of other schemes are plug-ins' to judge. The receiver takes a
     * host by its number only: a name is looked up here. */
    char numeric[64];
    const char* connect_to = address;
    enum lookup_outcome lookup = looked_up;
    int lookup_error = 0;
    if (address && (strncmp(address, "qel://", 6) == 0 || strstr(address, "://") == NULL)) {
        char host[256], port[8];
        if (!split_address(address, host, sizeof host, port, sizeof port)) {
            fprintf(stderr,
                    "qel-recv: -a takes a.b.c.d:port, host:port (a port from 1 to 65535) or a qel:// URL, "
                    "not \"%s\"\n",
                    address);
            usage();
            return 2;
        }
        struct in_addr parsed;
        if (strstr(address, "://") == NULL && inet_pton(AF_INET, host, &parsed) != 1) {
            lookup = resolve_host(host, port, end, numeric, sizeof numeric, &lookup_error);
            if (lookup == looked_up) connect_to = numeric;
        }
    }

    /* BGRX pictures (BGRA with alpha): easy to write as PPM; with --uyvy, the library's default
     * (UYVY, BGRA with alpha), which needs no conversion of a picture without alpha. Bandwidth
     * 100: the full-quality stream (0 would ask for the low-quality proxy). */
    recv_create_settings_v3 settings = {{name, connect_to}, uyvy ? 1 : 0, 100, true, "qel-recv"};
    struct events events;
    memset(&events, 0, sizeof events);
    events.said_frames = -1;
    log_follow_prepare(&events.log, "qel-recv");
    events.start = start;
    events.start_wall = wall_seconds() - (now_seconds() - start);
    QELlib_recv_instance_t receiver = lookup == looked_up ? QELlib_recv_create_v4(&settings, NULL) : NULL;
    if (!receiver && lookup == looked_up) {
        fprintf(stderr, "qel-recv: no receiver\n");
        log_follow_end(&events.log);
        return 1;
    }
    log_follow_open(&events.log);
    /* A finder of our own, to say which sources were there when the one asked
     * for was not: it looks as the receiver's search does, though with several
     * sending processes on one machine it may be answered by another one. */
    const find_create_settings_v2 find_settings = {true, groups, NULL};
    QELlib_find_instance_t finder = name ? QELlib_find_create_v2(&find_settings) : NULL;
    /* Whether mDNS can work here, asked while the capture runs: a bus that does not answer
     * would hold up the end. */
    static struct mdns_check mdns_check;
    if (name) mdns_check_start(&mdns_check);
    if (program && receiver) {
        const tally on_program = {true, false};
        QELlib_recv_set_tally(receiver, &on_program);
    }

    /* All frames, and those captured a second or more after the first: the
     * start of a connection is slower than what follows. */
    struct samples latencies = {NULL, 0, 0}, steady = {NULL, 0, 0}, second = {NULL, 0, 0};
    /* Numbers from qel-send's frames: first and highest of the run so far, how
     * many came in it, and the frames missing from the runs before it. A run
     * is the numbering of one sender as it started: another begins when the
     * frames name another sender (a failover, or a sender started again), or
     * when the numbers go back (a sender that names none and started again). */
    long first_number = -1, run_first = -1, last_number = -1, numbered_frames = 0;
    long earlier_missing = 0, restarts = 0;
    char run_sender[17] = "";
    long video_frames = 0, audio_frames = 0, metadata_frames = 0;
    unsigned char* rgb = NULL;
    int rgb_width = 0, rgb_height = 0;
    double first_video = 0, last_video = 0;
    /* The sender's timestamps of the first and last frames that carry one, and its frame rate. */
    int64_t first_stamp = 0, last_stamp = 0;
    double source_rate = 0;
    int ever_connected = 0, connected = 0;
    /* The library reports a status change at the first capture of a receiver it opened, before any
     * sender said a word, and again each time a sender's capabilities (or recording) text arrives;
     * the sender sends its capabilities, if it has any, on every connection. */
    long status_changes = 0;
    /* The longest wait between two video frames (and after the last, to the
     * end), and how often the receiver connected again after losing its
     * sender. */
    double longest_gap = 0;
    long reconnections = 0;
    /* The status line: what the last second brought. */
    long second_frames = 0;
    double second_bytes = 0;

    /* The example's own look at the address or the name's listings, made while the capture
     * runs once the receiver has gone a while without a sender, and ended with the capture. A
     * short capture looks sooner. The look at a name's listings connects receivers of the
     * library's to them: it waits longer, for a receiver still finding its source. */
    static struct look look;
    pthread_mutex_init(&look.lock, NULL);
    const double look_wait = name ? 2.5 : 1.0;
    const double look_after = seconds * 0.6 < look_wait ? seconds * 0.6 : look_wait;
    /* The look ends with the capture; its receivers' end may take a moment more, which the
     * example's own end waits for only this long. */
    const double look_grace = 0.15;

    double next_status = now_seconds() + 1.0;
    for (double now = now_seconds();
         receiver && now < end && !stop_requested && (frames_wanted == 0 || video_frames < frames_wanted);
         now = now_seconds()) {
        QELlib_video_frame_v2_t video;
        audio_frame_v3 audio;
        metadata_frame metadata;
        const uint32_t wait_ms = (uint32_t)((end - now) * 1000.0) + 1;
        const recv_frame_type type =
            QELlib_recv_capture_v3(receiver, &video, &audio, &metadata, wait_ms < 100 ? wait_ms : 100);
        /* Polled between captures: a connection lost and made again within
         * one capture call is not seen. */
        const int connected_now = QELlib_recv_get_no_connections(receiver) > 0;
        if (connected_now && !connected && ever_connected) ++reconnections;
        if (connected_now) ever_connected = 1;
        connected = connected_now;
        events_read(&events);
        struct listing looked[max_listings];
        const int probed = look_peek(&look, looked);
        events_connection(&events, connected_now, now, address, address && !ever_connected && probed ? looked : NULL);
        if (!look.started && !ever_connected && now - start >= look_after) {
            struct listing to_look[max_listings];
            const int count = listings_to_look(finder, name, connect_to, to_look);
            if (count > 0) look_start(&look, name, to_look, count, end);
        }
        switch (type) {
            case recv_frame_type_video:
                events_frame(&events, now);
                if (video_frames > 0 && now - last_video > longest_gap) longest_gap = now - last_video;
                if (video_frames++ == 0) {
                    first_video = now;
                    if (reply) {
                        const metadata_frame text = {0, 0, (char*)reply};
                        QELlib_recv_send_metadata(receiver, &text);
                    }
                }
                last_video = now;
                ++second_frames;
                second_bytes += (double)video.stride_or_size * (double)video.height;
                if (video.frame_rate_num > 0 && video.frame_rate_den > 0)
                    source_rate = (double)video.frame_rate_num / (double)video.frame_rate_den;
                if (video.timestamp != 0 && video.timestamp != INT64_MAX) {
                    if (first_stamp == 0) first_stamp = video.timestamp;
                    last_stamp = video.timestamp;
                    const double latency = (double)(wall_clock_100ns() - video.timestamp) / 10000.0;
                    add_sample(&latencies, latency);
                    add_sample(&second, latency);
                    if (now - first_video >= 1.0) add_sample(&steady, latency);
                }
                long number;
                char sender[17] = "";
                const char* numbering = video.metadata ? video.metadata : "";
                if (sscanf(numbering, "<send_example frame=\"%ld\" sender=\"%16[0-9a-f]\"", &number, sender) >= 1 &&
                    number >= 0) {
                    if (run_first >= 0 && (number <= last_number || strcmp(sender, run_sender) != 0)) {
                        /* Another numbering: the frames between the runs were never sent to us. */
                        earlier_missing += last_number - run_first + 1 - numbered_frames;
                        numbered_frames = 0;
                        run_first = -1;
                        ++restarts;
                    }
                    if (first_number < 0) first_number = number;
                    if (run_first < 0) {
                        run_first = number;
                        memcpy(run_sender, sender, sizeof run_sender);
                    }
                    last_number = number;
                    ++numbered_frames;
                }
                if (ppm) keep_rgb(&video, &rgb, &rgb_width, &rgb_height);
                QELlib_recv_free_video_v2(receiver, &video);
                break;
            case recv_frame_type_audio:
                ++audio_frames;
                second_bytes += (double)audio.channel_stride_or_size * (double)audio.channel_count;
                QELlib_recv_free_audio_v3(receiver, &audio);
                break;
            case recv_frame_type_metadata:
                ++metadata_frames;
                clear_status();
                printf("metadata\t%s\n", metadata.data ? metadata.data : "");
                fflush(stdout); /* read as it comes when the output is a pipe */
                QELlib_recv_free_metadata(receiver, &metadata);
                break;
            case recv_frame_type_status_change: {
                const int ptz = QELlib_recv_ptz_is_supported(receiver);
                const int recording = QELlib_recv_recording_is_supported(receiver);
                const int kvm = QELlib_recv_kvm_is_supported(receiver);
                /* The first is the library's own, unless a text that came before it set something: a
                 * sender's text is merged into it then. One that set nothing is not told from no text
                 * at all, so only the changes after it stand for what a sender said. */
                if (status_changes++ == 0 && !ptz && !recording && !kvm) break;
                clear_status();
                printf("status\tptz=%d recording=%d kvm=%d\n", ptz, recording, kvm);
                fflush(stdout);
                break;
            }
            default:
                break;
        }
        const double after = now_seconds();
        if (show_status && after >= next_status) {
            recv_performance dropped_now;
            QELlib_recv_get_performance(receiver, NULL, &dropped_now);
            const double span = after - (next_status - 1.0);
            const int width = fprintf(
                stderr, "\rframes %6ld  fps %6.2f  Mbit/s %8.1f  dropped %lld/%lld/%lld  latency ms %6.1f ",
                video_frames, (double)second_frames / span, second_bytes * 8.0 / 1e6 / span,
                    (long long)dropped_now.video_frames, (long long)dropped_now.audio_frames,
                    (long long)dropped_now.metadata_frames, percentile(&second, 50));
            fflush(stderr);
            status_width = width > 1 ? width - 1 : 0;
            second_frames = 0;
            second_bytes = 0;
            second.count = 0;
            next_status = after + 1.0;
        }
    }
    /* The last status line stays, on a line of its own. */
    if (status_width) fputc('\n', stderr);
    const double finished = now_seconds();
    /* A capture that ended before the look began (a crowded machine's slow first capture, an
     * early signal) still gets a moment: a refusal or an unreachable host shows at once. */
    double look_end = finished, look_wait_until = finished + look_grace;
    if (!look.started && receiver && video_frames == 0 && !ever_connected) {
        struct listing to_look[max_listings];
        const int count = listings_to_look(finder, name, connect_to, to_look);
        look_end = finished + 2 * look_grace;
        look_wait_until = look_end + look_grace / 2;
        if (count > 0) look_start(&look, name, to_look, count, look_end);
    }
    /* What the look found by now, or a moment after: the end waits no longer for it. */
    struct listing looked[max_listings];
    look_finish(&look, look_end, look_wait_until, looked);
    events_read(&events);
    const double elapsed = finished - start;
    if (video_frames > 0 && finished - last_video > longest_gap) longest_gap = finished - last_video;

    recv_performance total = {0, 0, 0}, dropped = {0, 0, 0};
    if (receiver) QELlib_recv_get_performance(receiver, &total, &dropped);
    /* Frames over the time they took: the sender's timestamps tell it better than the capture,
     * which may take frames that waited in a queue in a burst; and never above the source's own. */
    double span = last_video - first_video;
    if (last_stamp > first_stamp && (double)(last_stamp - first_stamp) / 1e7 > span)
        span = (double)(last_stamp - first_stamp) / 1e7;
    double fps = video_frames > 1 && span > 0 ? (double)(video_frames - 1) / span : 0.0;
    if (source_rate > 0 && fps > source_rate) fps = source_rate;
    const double p50 = percentile(&latencies, 50), p99 = percentile(&latencies, 99);
    const double worst = latencies.count ? latencies.values[latencies.count - 1] : 0;
    const double steady_p50 = percentile(&steady, 50), steady_p99 = percentile(&steady, 99);
    /* Within a run frames arrive in order, each once: the numbers between its
     * first and its last that did not come were lost on the way. */
    const long missing = first_number < 0 ? 0 : earlier_missing + last_number - run_first + 1 - numbered_frames;
    /* The wait for the first frame (finding, connecting, a sender that had not
     * started yet) shows here, since the rate and the gap start at that frame. */
    char first_frame[32] = "-1";
    if (video_frames > 0) snprintf(first_frame, sizeof first_frame, "%.2f", first_video - start);
    printf(
        "video %ld (%.2f frames/s)\taudio %ld\tmetadata %ld\tdropped %lld/%lld/%lld\tlatency ms p50 %.1f p99 "
        "%.1f max %.1f\tsteady ms p50 %.1f p99 %.1f\tframes first %ld last %ld missing %ld\trestarts %ld\tfirst %s\t"
        "gap %.2f\treconnections %ld\n",
        video_frames, fps, audio_frames, metadata_frames, (long long)dropped.video_frames,
        (long long)dropped.audio_frames, (long long)dropped.metadata_frames, p50, p99, worst, steady_p50, steady_p99,
        first_number, last_number, missing, restarts, first_frame, longest_gap, reconnections);
    fflush(stdout);

    int status = 0;
    if (ppm) {
        FILE* file = rgb ? fopen(ppm, "wb") : NULL;
        if (!file) {
            if (rgb) fprintf(stderr, "qel-recv: cannot write the picture to %s: %s\n", ppm, strerror(errno));
            if (rgb) status = 1;
        } else {
            fprintf(file, "P6\n%d %d\n255\n", rgb_width, rgb_height);
            fwrite(rgb, 1, (size_t)rgb_width * (size_t)rgb_height * 3, file);
            fclose(file);
        }
    }

    const int was_connected = receiver && (ever_connected || QELlib_recv_get_no_connections(receiver) > 0);

    if (video_frames == 0) {
        /* One line saying why, whatever the reason. */
        status = 1;
        if (lookup == unfinished && stop_requested) {
            fprintf(stderr, "qel-recv: stopped after %.1f s while %s was still being looked up\n", elapsed, address);
        } else if (lookup == unfinished) {
            fprintf(stderr, "qel-recv: %s did not resolve in %.1f s (no answer from the DNS server)\n", address,
                    elapsed);
        } else if (lookup == not_resolved) {
            fprintf(stderr, "qel-recv: %s does not resolve (%s)\n", address, gai_strerror(lookup_error));
        } else if (was_connected) {
            /* The tool does not see which transport the sender chose: it names those this side
             * offers, as the library decides it, where the sender is. */
            enum sender_place place = address ? place_of(connect_to) : place_unknown;
            if (name) {
                char seen[2048], suggestion[512];
                struct listing listings[max_listings];
                int count = 0, total = 0;
                describe_sources(finder, name, seen, sizeof seen, listings, &count, &total, suggestion,
                                 sizeof suggestion);
                for (int i = 0; i < count; ++i) {
                    const enum sender_place at = place_of(listings[i].address);
                    place = i == 0 || at == place ? at : place_unknown;
                }
            }
            struct text line = {{0}, 0};
            add(&line, "qel-recv: connected to %s but no video came in %.1f s", address ? address : name, elapsed);
            /* Addresses of other schemes are plug-ins', which choose their own transports. */
            if (name || strstr(connect_to, "://") == NULL || strncmp(connect_to, "qel://", 6) == 0)
                add_transports(&line, place);
            else
                add(&line, "; the log (qel.log.enable=true) says what failed");
            fprintf(stderr, "%s\n", line.data);
        } else if (address) {
            explain_address(address, look.started ? looked : NULL, events.timed_out, elapsed);
        } else {
            char seen[2048], suggestion[512];
            struct listing listings[max_listings];
            int count = 0, total = 0;
            describe_sources(finder, name, seen, sizeof seen, listings, &count, &total, suggestion, sizeof suggestion);
            if (count > 0) {
                /* As the look found them, where it looked at the same listings (each asked
                 * through the library: the receiver's own look-up may have listed other
                 * addresses, and a sender that names itself otherwise is only tried again after
                 * the name's other listings). */
                for (int i = 0; i < count; ++i) {
                    listings[i].outcome = probe_no_address;
                    snprintf(listings[i].reason, sizeof listings[i].reason,
                             "was listed too late to be looked at in the capture");
                    for (int j = 0; look.started && j < look.count; ++j) {
                        if (strcmp(looked[j].address, listings[i].address) != 0) continue;
                        listings[i].outcome = looked[j].outcome;
                        listings[i].any_sender = looked[j].any_sender;
                        listings[i].named_sender = looked[j].named_sender;
                        memcpy(listings[i].reason, looked[j].reason, sizeof listings[i].reason);
                    }
                }
                explain_listings(name, listings, count, total, elapsed);
            } else {
                /* The receiver finds its source in any group; the names listed are only those of the
                 * groups searched, and only what mDNS or the named machines told. */
                char searched[256], why[256], mdns[512];
                const char* where = groups_searched(groups, searched, sizeof searched);
                mdns[0] = '\0';
                if (mdns_check_finish(&mdns_check, finished + look_grace, why, sizeof why))
                    snprintf(mdns, sizeof mdns,
                             " (mDNS is unavailable: %s; name the senders' machines in qel.networks.ips, or "
                             "connect with -a a.b.c.d:port)",
                             why);
                if (suggestion[0]) {
                    fprintf(stderr,
                            "qel-recv: no source named \"%s\" appeared in %.1f s; names are \"MACHINE (name)\": "
                            "did you mean \"%s\"? seen in %s: %s; -g lists other groups%s\n",
                            name, elapsed, suggestion, where, seen, mdns);
                } else if (seen[0]) {
                    fprintf(stderr,
                            "qel-recv: no source named \"%s\" appeared in %.1f s; seen in %s: %s; -g lists "
                            "other groups%s\n",
                            name, elapsed, where, seen, mdns);
                } else {
                    /* Where mDNS does not pass, nothing says so: nothing is found. */
                    fprintf(stderr,
                            "qel-recv: no source named \"%s\" appeared in %.1f s, and no other source in %s "
                            "either%s\n",
                            name, elapsed, where,
                            mdns[0] ? mdns
                                    : "; where mDNS (UDP 5353) does not pass between the machines (a firewall, "
                                      "another subnet), name the sender's machine in qel.networks.ips, or connect "
                                      "with -a a.b.c.d:port");
                }
            }
        }
    }
    fflush(stderr);
    /* Everything is said: what remains is the library's own end. */
    if (receiver) QELlib_recv_destroy(receiver);
    free(rgb);
    free(latencies.values);
    free(steady.values);
    free(second.values);
    if (finder) QELlib_find_destroy(finder);
    if (look.started) pthread_join(look.thread, NULL);
    mdns_check_end(&mdns_check);
    log_follow_end(&events.log);
    return status;
}
