/* qel-recv's own look at where the sender should be, made while the capture
 * runs once the receiver has gone a while without a sender: one TCP connection
 * of its own to the address (or to each listing of the name), and, for a name,
 * receivers of the library's asking which name answers there; and whether
 * mDNS can work on this machine. Each runs on a thread of its own and is
 * bounded by the capture's end, so that it costs the end nothing. */
#ifndef QEL_EXAMPLES_RECV_LOOK_H
#define QEL_EXAMPLES_RECV_LOOK_H

#include <pthread.h>
#include <stddef.h>

#include "QELlib.h"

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

/* One address where the sender should be, and what was found there. */
struct listing {
    char address[128];
    char also[512]; /* the other names listed at that address, as "A", "B" */
    enum probe_outcome outcome;
    char reason[256];
    int any_sender;   /* a sender greets there */
    int named_sender; /* the sender there names itself as the name asked for */
    int slow;         /* it took the look's own connection late: a long path */
};

/* The listings a failure line goes through; a name listed at more addresses
 * than this is not a listing out of date but a network to look at by hand. */
enum { max_listings = 8 };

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
    int probed;       /* the look's own connections are done; under the lock */
    struct listing listings[max_listings];
    int count;
};

/* The receivers of the look are named apart, each with a name of its own (a
 * name is claimed on the whole machine): the tool reads the log of its capture's
 * receiver only. */
extern const char look_receiver_name[];

/* Starts the look at the given listings (their addresses, and the other names
 * listed there), bounded by `deadline`. */
void look_start(struct look* look, const char* name, const struct listing* listings, int count, double deadline);

/* Copies what the look found so far; 1 once its own connections have told
 * what answers (the library's receivers may still be looking). */
int look_peek(struct look* look, struct listing* listings);

/* Brings the look's end to `end` at the latest, waits for it until `deadline`,
 * and copies what it found by then. */
void look_finish(struct look* look, double end, double deadline, struct listing* listings);

/* The names the finder lists, as one text ("A", "B"); the addresses the name
 * asked for is listed at (letter case ignored), each with the other names listed
 * there (where a listing is out of date, the sender that answers there now is
 * often among them), at most max_listings of `total`; and a listed name that
 * ends with "(name)" (a name given without its machine). */
void describe_sources(QELlib_find_instance_t finder, const char* name, char* seen, size_t size,
                      struct listing* listings, int* count, int* total, char* suggestion, size_t suggestion_size);

/* What the tool's own look tries: the name's listings, or the address given. */
int listings_to_look(QELlib_find_instance_t finder, const char* name, const char* connect_to, struct listing* to_look);

/* Whether mDNS can work here, asked on a thread of its own while the capture
 * runs: the bus may take seconds to answer, which the end does not wait for. */
struct mdns_check {
    pthread_mutex_t lock;
    pthread_t thread;
    int started;
    int done, unavailable; /* under the lock */
    char why[256];         /* under the lock */
};

void mdns_check_start(struct mdns_check* c);

/* 1 with the reason when mDNS is certainly unavailable, waiting for the answer
 * until `deadline` at most; 0 when it is available or not known by then. */
int mdns_check_finish(struct mdns_check* c, double deadline, char* why, size_t size);

void mdns_check_end(struct mdns_check* c);

#endif
