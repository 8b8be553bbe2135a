#define _GNU_SOURCE

#include "recv_verdict.h"

#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "config_read.h"
#include "line_text.h"
#include "tool_lines.h"

/* Where the names listed when the source was not found were looked for: -g, else the configured
 * groups, else the library's default. */
static const char* groups_searched(const char* groups, char* text, size_t size) {
    char configured[256];
    if (groups == NULL && config_read("qel.groups.recv", config_string_list, configured, sizeof configured))
        groups = configured;
    snprintf(text, size, "groups \"%s\"", groups != NULL ? groups : "public");
    return text;
}

static int is_named(const struct listing* l) { return l->named_sender; }
static int is_other(const struct listing* l) { return l->any_sender && !l->named_sender; }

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

/* Whether nothing at an address took the connection: no sender, or a firewall, among the causes. */
static int not_taken(enum probe_outcome outcome) {
    return outcome == probe_refused || outcome == probe_no_answer || outcome == probe_unreachable;
}

/* A listing's outcome in a word or two. */
static const char* listing_word(const struct listing* l) {
    if (is_other(l)) return LISTING_ANOTHER;
    switch (l->outcome) {
        case probe_closed:
            return LISTING_CLOSED;
        case probe_refused:
            return LISTING_REFUSED;
        case probe_unreachable:
            return LISTING_UNREACHABLE;
        case probe_no_answer:
            return LISTING_NO_ANSWER;
        case probe_silent:
            return LISTING_SILENT;
        case probe_talks:
            return LISTING_NOT_A_SENDER;
        case probe_no_address:
            break;
    }
    return LISTING_NOT_LOOKED;
}

/* One line for a name that is listed but whose sender never greeted the receiver: where it
 * answers, or where another sender does, or what each listing's address was found to be. */
static void explain_listings(const char* name, const struct listing* listings, int count, int total, double elapsed) {
    const struct listing* answers = first_of(listings, count, is_named);
    if (answers != NULL) {
        say_event(DOC_RECV_LISTED, RECV_ANSWERS_AT, name, answers->address, elapsed, answers->address);
        return;
    }
    const int other = how_many(listings, count, is_other);
    const struct listing* another = first_of(listings, count, is_other);
    if (count == 1 && other) {
        char too[600] = "";
        if (listings[0].also[0]) snprintf(too, sizeof too, LISTED_TOO, listings[0].also);
        say_event(DOC_RECV_LISTED, RECV_OTHER_SENDER, name, listings[0].address, LISTING_OTHER, too,
                  listings[0].address);
        return;
    }
    int untaken = 0, closed = 0;
    for (int i = 0; i < count; ++i) {
        untaken += !is_other(&listings[i]) && not_taken(listings[i].outcome);
        closed += !is_other(&listings[i]) && listings[i].outcome == probe_closed;
    }
    char remedy[256] = "";
    if (other)
        snprintf(remedy, sizeof remedy, DO_OTHER, another->address);
    else if (untaken)
        snprintf(remedy, sizeof remedy, DO_LISTING);
    else if (closed)
        snprintf(remedy, sizeof remedy, DO_LISTING_SHARE);
    else
        snprintf(remedy, sizeof remedy, DO_LONGER);
    if (count == 1) {
        say_event(DOC_RECV_LISTED, RECV_LISTED_ONE, name, listings[0].address, listings[0].reason, remedy);
        return;
    }
    /* A list too long for the line loses its end; what to do follows it whole. */
    struct text at = {{0}, 0};
    for (int i = 0; i < count; ++i)
        add(&at, "%s%s %s", i ? ", " : "", listings[i].address, listing_word(&listings[i]));
    if (total > count) add(&at, " and %d more", total - count);
    say_event(DOC_RECV_LISTED, RECV_LISTED_AT, name, at.data, remedy);
}

/* One line for an address whose sender never greeted the receiver: the cause the receiver's own
 * attempts met where it logged one, and what qel-recv's own connection found there. */
static void explain_address(const struct verdict* v) {
    const struct listing* looked = v->look_started ? v->looked : NULL;
    char found[256];
    const char* remedy = DO_CHECK;
    /* A refusal is an answer: it says more than time-outs, into which a firewall's rate-limited
     * rejections turn. */
    if (v->refused[0] && strcmp(v->refused, "Connection refused") == 0) {
        snprintf(found, sizeof found, FOUND_REFUSED);
    } else if (v->refused[0]) {
        snprintf(found, sizeof found, FOUND_UNREACHABLE, v->refused);
    } else if (v->timed_out[0]) {
        if (looked != NULL && (looked->slow || not_taken(looked->outcome))) {
            snprintf(found, sizeof found, "%s", looked->reason);
            if (looked->slow) remedy = DO_LONGER;
        } else {
            snprintf(found, sizeof found, FOUND_TIMED_OUT);
        }
    } else if (looked == NULL) {
        say_event(DOC_RECV_ADDRESS, RECV_NOT_LOOKED, v->address, v->elapsed);
        return;
    } else {
        snprintf(found, sizeof found, "%s", looked->reason);
        remedy = looked->outcome == probe_closed ? DO_SHARE : looked->slow ? DO_LONGER : DO_CHECK;
    }
    say_event(DOC_RECV_ADDRESS, RECV_AT_ADDRESS, v->address, found, remedy);
}

/* The transports the video can have come by before the control connection, in the order the
 * sender chooses them, as far as this side decides: the sender takes the first it allows too.
 * Empty where only the control connection can have carried it, with why in `here`. */
static void transports_possible(enum sender_place place, char* text, size_t size, const char** here) {
    const int this_machine = place == place_this_machine;
    const int multicast =
        setting_on("qel.multicast.recv.enable", 1) && (place == place_multicast_range || place == place_unknown);
    const int quic = setting_on("qel.rudp.recv.enable", 1) && udp_segmentation() &&
                     (!this_machine || setting_on("qel.rudp.recv.loopback", 0));
    const int tcp = setting_on("qel.tcp.recv.enable", 1) && (!this_machine || setting_on("qel.tcp.recv.loopback", 0));
    const int unicast =
        setting_on("qel.unicast.recv.enable", 1) && (!this_machine || setting_on("qel.unicast.recv.loopback", 0));
    text[0] = '\0';
    *here = this_machine ? HERE_LOOPBACK : HERE_ALL_OFF;
    if (!multicast && !quic && !tcp && !unicast) return;
    const char* names[] = {multicast ? "multicast" : NULL, quic ? "QUIC" : NULL,
                           tcp ? "multi-TCP" : NULL, unicast ? "UDP unicast" : NULL};
    size_t used = 0;
    /* The control connection, the last of them, carries the video where the others fail. */
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (names[i] && used < size) used += (size_t)snprintf(text + used, size - used, "%s%s", used ? ", " : "", names[i]);
}

void say_why_no_video(const struct verdict* v) {
    const char* name = v->name;
    const char* address = v->address;
    const char* connect_to = v->connect_to;
    QELlib_find_instance_t finder = v->finder;
    const double elapsed = v->elapsed;
    const char* source = address ? address : name ? name : "the source";
    if (v->lookup == unfinished && v->stopped) {
        say_event(DOC_RECV_HOST, RECV_STOPPED_LOOKUP, elapsed, address);
    } else if (v->lookup == unfinished) {
        say_event(DOC_RECV_HOST, RECV_LOOKUP_SLOW, address, elapsed);
    } else if (v->lookup == not_resolved) {
        char host[256], port[8];
        const int local = split_address(address, host, sizeof host, port, sizeof port) && strlen(host) > 6 &&
                          strcasecmp(host + strlen(host) - 6, ".local") == 0;
        say_event(DOC_RECV_HOST, local ? RECV_LOOKUP_LOCAL : RECV_LOOKUP_FAILED, address,
                  gai_strerror(v->lookup_error));
    } else if (v->was_connected && (v->audio_frames > 0 || v->elapsed - v->first_connected < 1.0)) {
        /* Audio came, or the connection came late: the path carries the stream, slowly. A
         * stream's first video frame waits for a key frame and for its transport to start, which
         * over a path of several hundred ms of round trip takes seconds longer than the audio. */
        char audio[96] = "";
        if (v->audio_frames > 0) snprintf(audio, sizeof audio, RECV_AUDIO_CAME, v->audio_frames, v->first_audio);
        say_event(DOC_RECV_CONNECTED, RECV_SLOW_PATH, source, v->first_connected, audio, elapsed,
                  elapsed < 10 ? 15.0 : elapsed * 2);
    } else if (v->was_connected) {
        /* The tool does not see which transport the sender chose: it names those this side
         * offers, as the library decides it, where the sender is. */
        enum sender_place place = address ? place_of(connect_to) : place_unknown;
        if (name) {
            char seen[2048], suggestion[512];
            struct listing listings[max_listings];
            int count = 0, total = 0;
            describe_sources(finder, name, seen, sizeof seen, listings, &count, &total, suggestion, sizeof suggestion);
            for (int i = 0; i < count; ++i) {
                const enum sender_place at = place_of(listings[i].address);
                place = i == 0 || at == place ? at : place_unknown;
            }
        }
        /* Addresses of other schemes are plug-ins', which choose their own transports. */
        if (!name && strstr(connect_to, "://") != NULL && strncmp(connect_to, "qel://", 6) != 0) {
            say_event(DOC_RECV_CONNECTED, RECV_CONNECTED_PLUGIN, source, elapsed);
            return;
        }
        char possible[256];
        const char* here = NULL;
        transports_possible(place, possible, sizeof possible, &here);
        if (possible[0])
            say_event(DOC_RECV_CONNECTED, RECV_CONNECTED_NO_VIDEO, source, elapsed, possible);
        else
            say_event(DOC_RECV_CONNECTED, RECV_CONNECTED_HERE, source, elapsed, here);
    } else if (address) {
        explain_address(v);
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
                snprintf(listings[i].reason, sizeof listings[i].reason, FOUND_TOO_LATE);
                for (int j = 0; v->look_started && j < v->look_count; ++j) {
                    if (strcmp(v->looked[j].address, listings[i].address) != 0) continue;
                    listings[i].outcome = v->looked[j].outcome;
                    listings[i].any_sender = v->looked[j].any_sender;
                    listings[i].named_sender = v->looked[j].named_sender;
                    memcpy(listings[i].reason, v->looked[j].reason, sizeof listings[i].reason);
                }
                /* The receiver's own attempts at a listing say more than a look that came late. */
                if (strcmp(v->refused_at, listings[i].address) == 0 && !listings[i].any_sender) {
                    const int refusal = strcmp(v->refused, "Connection refused") == 0;
                    listings[i].outcome = refusal ? probe_refused : probe_unreachable;
                    if (refusal)
                        snprintf(listings[i].reason, sizeof listings[i].reason, FOUND_REFUSED);
                    else
                        snprintf(listings[i].reason, sizeof listings[i].reason, FOUND_UNREACHABLE, v->refused);
                }
            }
            explain_listings(name, listings, count, total, elapsed);
            return;
        }
        /* The receiver finds its source in any group; the names listed are only those of the
         * groups searched, and only what mDNS or the named machines told. */
        char searched[300], why[256];
        const char* where = groups_searched(v->groups, searched, sizeof searched);
        if (suggestion[0])
            say_event(DOC_RECV_NOT_FOUND, RECV_NOT_FOUND_SUGGEST, name, elapsed, suggestion);
        else if (seen[0])
            say_event(DOC_RECV_NOT_FOUND, RECV_NOT_FOUND_SEEN, name, elapsed, where, seen);
        else if (mdns_check_finish(v->mdns_check, v->mdns_deadline, why, sizeof why))
            say_event(DOC_RECV_NOT_FOUND, RECV_NOT_FOUND_NO_MDNS, name, elapsed, where, why);
        else
            /* Where mDNS does not pass, nothing says so: nothing is found. */
            say_event(DOC_RECV_NOT_FOUND, RECV_NOT_FOUND_NONE, name, elapsed, where);
    }
}
