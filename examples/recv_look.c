#define _GNU_SOURCE

#include "recv_look.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "mdns_probe.h"
#include "recv_address.h"
#include "run_control.h"
#include "tool_lines.h"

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

void mdns_check_start(struct mdns_check* c) {
    pthread_mutex_init(&c->lock, NULL);
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    c->started = pthread_create(&c->thread, NULL, run_mdns_check, c) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
}

int mdns_check_finish(struct mdns_check* c, double deadline, char* why, size_t size) {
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

void mdns_check_end(struct mdns_check* c) {
    if (c->started) pthread_join(c->thread, NULL);
    c->started = 0;
}

/* How long a connection of our own waits to be taken, and then for the first
 * bytes: a sender greets every connection as it accepts it. */
static const double connect_wait_seconds = 2.0;
static const double first_bytes_seconds = 1.0;
/* A connection taken later than this went a long way (or over a lossy path):
 * on a LAN, a handshake takes a millisecond. */
static const double slow_accept_seconds = 0.4;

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
                snprintf(reason, sizeof reason, FOUND_CLOSED);
                break;
            case probe_silent:
                /* A sender greets as it accepts: half a second of silence is no sender. */
                if (waited >= 0.5)
                    snprintf(reason, sizeof reason, FOUND_SILENT,
                             waited >= first_bytes_seconds - 0.01 ? first_bytes_seconds : waited);
                else
                    snprintf(reason, sizeof reason, FOUND_SILENT_YET, waited);
                break;
            case probe_talks:
                /* Only the look through the library (below) tells a sender's greeting from other bytes. */
                if (p[i].taken >= slow_accept_seconds)
                    snprintf(reason, sizeof reason, FOUND_LONG_PATH, p[i].taken);
                else
                    snprintf(reason, sizeof reason, FOUND_NOT_A_SENDER);
                break;
            case probe_refused:
                snprintf(reason, sizeof reason, FOUND_REFUSED);
                break;
            case probe_no_answer:
                if (waited >= connect_wait_seconds - 0.01)
                    snprintf(reason, sizeof reason, FOUND_NO_ANSWER);
                else
                    snprintf(reason, sizeof reason, FOUND_NO_ANSWER_YET, waited);
                break;
            case probe_unreachable:
                snprintf(reason, sizeof reason, FOUND_UNREACHABLE, strerror(p[i].error));
                break;
            case probe_no_address:
                snprintf(reason, sizeof reason, FOUND_NOT_AN_ADDRESS);
                break;
        }
        pthread_mutex_lock(&look->lock);
        look->listings[i].outcome = p[i].outcome;
        look->listings[i].slow = p[i].outcome == probe_talks && p[i].taken >= slow_accept_seconds;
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

const char look_receiver_name[] = "qel-recv look";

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

void look_start(struct look* look, const char* name, const struct listing* listings, int count, double deadline) {
    look->name = name;
    look->count = count;
    for (int i = 0; i < count; ++i) {
        look->listings[i] = listings[i];
        look->listings[i].outcome = probe_no_address;
        look->listings[i].any_sender = look->listings[i].named_sender = look->listings[i].slow = 0;
        snprintf(look->listings[i].reason, sizeof look->listings[i].reason, FOUND_NOT_LOOKED);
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

int look_peek(struct look* look, struct listing* listings) {
    if (!look->started) return 0;
    pthread_mutex_lock(&look->lock);
    for (int i = 0; i < look->count; ++i) listings[i] = look->listings[i];
    const int probed = look->probed;
    pthread_mutex_unlock(&look->lock);
    return probed;
}

void look_finish(struct look* look, double end, double deadline, struct listing* listings) {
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

void describe_sources(QELlib_find_instance_t finder, const char* name, char* seen, size_t size,
                      struct listing* listings, int* count, int* total, char* suggestion, size_t suggestion_size) {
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

int listings_to_look(QELlib_find_instance_t finder, const char* name, const char* connect_to, struct listing* to_look) {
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
