/* netem_relay: a misbehaving network between two TUN devices, for
 * bench/network_faults.sh (the kernels this runs on may have no netem qdisc).
 *
 *   netem_relay TUN_A TUN_B SETTINGS_FILE
 *
 * Every IP packet read from one device is written to the other, after the
 * impairments of SETTINGS_FILE, the same in both directions. The file holds
 * "key value" lines, read at start and again on SIGHUP:
 *   loss      percent of packets dropped at random (e.g. 0.1)
 *   delay_ms  one-way delay added to every packet
 *   jitter_ms a further random delay, uniform in [0, jitter_ms): packets
 *             overtake each other (reordering)
 *   rate_mbit link rate, 0 for none; packets beyond the rate wait in a queue
 *   queue_ms  how much waiting the link's queue holds before it drops (tail
 *             drop), default 50
 *   down      1: every packet is dropped (an outage)
 *   seed      seed of the random choices (default 1)
 * On SIGTERM or SIGINT it prints what it forwarded and dropped and exits.
 *
 * The devices are attached by name: create them first (`ip tuntap add dev X
 * mode tun`), then move them into the namespaces once this relay runs. */
#define _GNU_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

struct settings {
    double loss_percent;
    double delay_ms;
    double jitter_ms;
    double rate_mbit;
    double queue_ms;
    int down;
    unsigned long long seed;
};

struct packet {
    int64_t due_ns;
    uint64_t order; /* ties leave in arrival order */
    size_t size;
    unsigned char* bytes;
};

/* One direction: packets waiting for their time, smallest due first. */
struct direction {
    int from, to;
    struct packet* heap;
    size_t count, capacity;
    int64_t link_free_ns;
    uint64_t next_order;
    unsigned long long forwarded, lost, queue_dropped, outage_dropped, write_failed;
};

static volatile sig_atomic_t reload_requested = 0, stop_requested = 0;

static void on_hup(int signal_number) {
    (void)signal_number;
    reload_requested = 1;
}

static void on_stop(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static unsigned long long random_state = 1;

/* xorshift64*: enough for drop and delay choices, and repeatable by seed. */
static double random_unit(void) {
    random_state ^= random_state >> 12;
    random_state ^= random_state << 25;
    random_state ^= random_state >> 27;
    return (double)((random_state * 2685821657736338717ULL) >> 11) / 9007199254740992.0;
}

static int read_settings(const char* path, struct settings* out) {
    struct settings s = {0, 0, 0, 0, 50, 0, 1};
    FILE* file = fopen(path, "r");
    if (!file) return -1;
    char key[64];
    double value;
    while (fscanf(file, "%63s %lf", key, &value) == 2) {
        if (strcmp(key, "loss") == 0) s.loss_percent = value;
        else if (strcmp(key, "delay_ms") == 0) s.delay_ms = value;
        else if (strcmp(key, "jitter_ms") == 0) s.jitter_ms = value;
        else if (strcmp(key, "rate_mbit") == 0) s.rate_mbit = value;
        else if (strcmp(key, "queue_ms") == 0) s.queue_ms = value;
        else if (strcmp(key, "down") == 0) s.down = value != 0;
        else if (strcmp(key, "seed") == 0) s.seed = (unsigned long long)value;
        else fprintf(stderr, "netem_relay: unknown setting %s\n", key);
    }
    fclose(file);
    static int seeded = 0;
    if (!seeded) random_state = s.seed ? s.seed : 1;
    seeded = 1;
    *out = s;
    fprintf(stderr, "netem_relay: loss %g%% delay %g ms jitter %g ms rate %g Mbit/s queue %g ms down %d\n",
            s.loss_percent, s.delay_ms, s.jitter_ms, s.rate_mbit, s.queue_ms, s.down);
    return 0;
}

static int open_tun(const char* name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct ifreq request;
    memset(&request, 0, sizeof request);
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    if (ioctl(fd, TUNSETIFF, &request) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int earlier(const struct packet* a, const struct packet* b) {
    return a->due_ns < b->due_ns || (a->due_ns == b->due_ns && a->order < b->order);
}

static int heap_push(struct direction* d, struct packet p) {
    if (d->count == d->capacity) {
        const size_t capacity = d->capacity ? d->capacity * 2 : 1024;
        struct packet* grown = realloc(d->heap, capacity * sizeof *grown);
        if (!grown) return -1;
        d->heap = grown;
        d->capacity = capacity;
    }
    size_t i = d->count++;
    d->heap[i] = p;
    while (i > 0 && earlier(&d->heap[i], &d->heap[(i - 1) / 2])) {
        const struct packet t = d->heap[i];
        d->heap[i] = d->heap[(i - 1) / 2];
        d->heap[(i - 1) / 2] = t;
        i = (i - 1) / 2;
    }
    return 0;
}

static struct packet heap_pop(struct direction* d) {
    const struct packet top = d->heap[0];
    d->heap[0] = d->heap[--d->count];
    size_t i = 0;
    for (;;) {
        size_t smallest = i;
        const size_t l = 2 * i + 1, r = 2 * i + 2;
        if (l < d->count && earlier(&d->heap[l], &d->heap[smallest])) smallest = l;
        if (r < d->count && earlier(&d->heap[r], &d->heap[smallest])) smallest = r;
        if (smallest == i) break;
        const struct packet t = d->heap[i];
        d->heap[i] = d->heap[smallest];
        d->heap[smallest] = t;
        i = smallest;
    }
    return top;
}

/* Reads what the device has, decides each packet's fate and time. */
static void take_packets(struct direction* d, const struct settings* s) {
    unsigned char buffer[65536];
    for (int batch = 0; batch < 256; ++batch) {
        const ssize_t size = read(d->from, buffer, sizeof buffer);
        if (size <= 0) return;
        const int64_t now = now_ns();
        if (s->down) {
            ++d->outage_dropped;
            continue;
        }
        if (s->loss_percent > 0 && random_unit() * 100.0 < s->loss_percent) {
            ++d->lost;
            continue;
        }
        int64_t leaves = now;
        if (s->rate_mbit > 0) {
            const int64_t start = d->link_free_ns > now ? d->link_free_ns : now;
            if ((double)(start - now) > s->queue_ms * 1e6) {
                ++d->queue_dropped;
                continue;
            }
            d->link_free_ns = start + (int64_t)((double)size * 8.0 * 1000.0 / s->rate_mbit);
            leaves = d->link_free_ns;
        }
        leaves += (int64_t)(s->delay_ms * 1e6);
        if (s->jitter_ms > 0) leaves += (int64_t)(random_unit() * s->jitter_ms * 1e6);
        unsigned char* copy = malloc((size_t)size);
        if (!copy) return;
        memcpy(copy, buffer, (size_t)size);
        const struct packet p = {leaves, d->next_order++, (size_t)size, copy};
        if (heap_push(d, p) < 0) free(copy);
    }
}

/* Writes the packets whose time has come; returns ns until the next one, or -1. */
static int64_t release_due(struct direction* d) {
    const int64_t now = now_ns();
    while (d->count > 0 && d->heap[0].due_ns <= now) {
        struct packet p = heap_pop(d);
        if (write(d->to, p.bytes, p.size) == (ssize_t)p.size)
            ++d->forwarded;
        else
            ++d->write_failed;
        free(p.bytes);
    }
    return d->count > 0 ? d->heap[0].due_ns - now : -1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s TUN_A TUN_B SETTINGS_FILE\n", argv[0]);
        return 2;
    }
    struct settings settings = {0, 0, 0, 0, 50, 0, 1};
    if (read_settings(argv[3], &settings) < 0) {
        fprintf(stderr, "netem_relay: cannot read %s\n", argv[3]);
        return 1;
    }
    const int a = open_tun(argv[1]), b = open_tun(argv[2]);
    if (a < 0 || b < 0) {
        fprintf(stderr, "netem_relay: cannot attach %s and %s: %s\n", argv[1], argv[2], strerror(errno));
        return 1;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_hup;
    sigaction(SIGHUP, &action, NULL);
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    struct direction directions[2] = {{.from = a, .to = b}, {.from = b, .to = a}};
    fprintf(stderr, "netem_relay: running\n");
    while (!stop_requested) {
        if (reload_requested) {
            reload_requested = 0;
            read_settings(argv[3], &settings);
        }
        int64_t wait_ns = -1;
        for (int i = 0; i < 2; ++i) {
            const int64_t next = release_due(&directions[i]);
            if (next >= 0 && (wait_ns < 0 || next < wait_ns)) wait_ns = next;
        }
        struct pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        /* Wake at least every 100 ms to see a reload promptly. */
        if (wait_ns < 0 || wait_ns > 100000000) wait_ns = 100000000;
        const struct timespec timeout = {wait_ns / 1000000000, wait_ns % 1000000000};
        if (ppoll(fds, 2, &timeout, NULL) < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) take_packets(&directions[0], &settings);
        if (fds[1].revents & POLLIN) take_packets(&directions[1], &settings);
    }
    for (int i = 0; i < 2; ++i) {
        const struct direction* d = &directions[i];
        printf("%s->%s forwarded %llu lost %llu queue_dropped %llu outage_dropped %llu write_failed %llu\n",
               i == 0 ? argv[1] : argv[2], i == 0 ? argv[2] : argv[1], d->forwarded, d->lost, d->queue_dropped,
               d->outage_dropped, d->write_failed);
    }
    return 0;
}
