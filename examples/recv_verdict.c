#define _GNU_SOURCE

#include "recv_verdict.h"

#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "line_text.h"
#include "recv_capture.h"

/* Where the names listed when the source was not found were looked for. */
static const char* groups_searched(const char* groups, char* text, size_t size) {
    if (groups == NULL) return "the configured groups (qel.groups.recv, else \"public\")";
    snprintf(text, size, "groups \"%s\"", groups);
    return text;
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

/* What lets a connection through a firewall that rejects or drops it. */
static const char firewall_remedy[] =
    "let TCP in to that port through the firewall of the sender's machine and of the network on the way "
    "(docs/network.md, \"A firewall\", lists the ports)";

/* Whether nothing at an address took the connection: no sender, or a firewall, among the causes. */
static int not_taken(enum probe_outcome outcome) {
    return outcome == probe_refused || outcome == probe_no_answer || outcome == probe_unreachable;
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
        if (!named && !other && not_taken(l->outcome))
            add(&t, "; a sender that stopped leaves the list within seconds; where one runs, %s", firewall_remedy);
        say_line(t.data);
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
    int untaken = 0;
    for (int i = 0; i < count; ++i) {
        if (!is_failed(&listings[i])) continue;
        add(&t, "%s%s %s", separator, listings[i].address, listings[i].reason);
        separator = "; ";
        untaken += not_taken(listings[i].outcome);
    }
    if (other && !named) add(&t, "; connect with -a %s to take that sender", refused->address);
    if (untaken && !named)
        add(&t, "; a sender that stopped leaves the list within seconds; where one runs, %s", firewall_remedy);
    say_line(t.data);
}

/* What to try where nothing greets at an address, said at the end too: a short
 * -t or an early Ctrl-C ends before the line said during the capture. Where
 * nothing took the connection, a firewall may be why. */
static void add_check_the_address(struct text* t, int firewall) {
    add(t, "; check the address (qel-send prints it when it starts)");
    if (firewall)
        add(t, ", and %s;", firewall_remedy);
    else
        add(t, ",");
    add(t,
        " or receive the source by name (-n \"MACHINE (name)\", which qel-send prints first and qel-find lists), "
        "which finds it wherever it listens");
}

/* One line for an address whose sender never greeted the receiver: the cause
 * the receiver met where it logged one (its own connects timed out), and what
 * qel-recv's own connection found there; each only as far as it was seen. */
static void explain_address(const char* address, const struct listing* looked, const char* timed_out, double elapsed) {
    struct text t = {{0}, 0};
    int advise = 1;
    /* Connects that time out are dropped on the way: a firewall, or no machine there. */
    int firewall = timed_out[0] != '\0';
    if (timed_out[0]) {
        add(&t, "qel-recv: %s: the receiver's connects timed out (the last: %s)", address, timed_out);
        if (looked != NULL && looked->outcome == probe_talks) {
            add(&t,
                ", while a connection qel-recv made there itself was taken and written to: a long or lossy path, "
                "where each attempt waits longer; a longer -t gives it the time");
            advise = 0;
        } else if (looked != NULL) {
            add(&t, "; qel-recv tried it once more itself: it %s", looked->reason);
        } else {
            add(&t, ": a firewall drops connections to that port, or no machine is there, or a long path");
        }
    } else if (looked == NULL) {
        add(&t, "qel-recv: %s: the receiver did not connect in %.1f s, before qel-recv looked at the address itself",
            address, elapsed);
    } else {
        add(&t, "qel-recv: %s %s", address, looked->reason);
        /* A long path, and a sender that holds its share of connections, have their own remedy. */
        advise = looked->outcome != probe_closed && !looked->slow;
        firewall = not_taken(looked->outcome);
    }
    if (advise) add_check_the_address(&t, firewall);
    say_line(t.data);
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

void say_why_no_video(const struct verdict* v) {
    const char* name = v->name;
    const char* address = v->address;
    const char* connect_to = v->connect_to;
    QELlib_find_instance_t finder = v->finder;
    const double elapsed = v->elapsed;
    const char* source = address ? address : name ? name : "the source";
    if (v->lookup == unfinished && v->stopped) {
        struct text line = {{0}, 0};
        add(&line, "qel-recv: stopped after %.1f s while %s was still being looked up", elapsed, address);
        say_line(line.data);
    } else if (v->lookup == unfinished || v->lookup == not_resolved) {
        char host[256], port[8];
        const int local = split_address(address, host, sizeof host, port, sizeof port) && strlen(host) > 6 &&
                          strcasecmp(host + strlen(host) - 6, ".local") == 0;
        struct text line = {{0}, 0};
        if (v->lookup == unfinished)
            add(&line, "qel-recv: %s did not resolve in %.1f s (no answer from the DNS server)", address, elapsed);
        else
            add(&line, "qel-recv: %s does not resolve (%s)", address, gai_strerror(v->lookup_error));
        if (local)
            add(&line,
                ": a .local name resolves only where the system looks host names up over mDNS "
                "(libnss-mdns), which a source's name never needs");
        add(&line,
            "; give the address (a.b.c.d:port), or receive the source by name (-n \"MACHINE (name)\", which "
            "qel-send prints first and qel-find lists)");
        say_line(line.data);
    } else if (v->was_connected && (v->audio_frames > 0 || v->elapsed - v->first_connected < 1.0)) {
        /* Audio came, or the connection came late: the path carries the stream, slowly. A
         * stream's first video frame waits for a key frame and for its transport to start, which
         * over a path of several hundred ms of round trip takes seconds longer than the audio. */
        struct text line = {{0}, 0};
        add(&line, "qel-recv: connected to %s at %.1f s", source, v->first_connected);
        if (v->audio_frames > 0)
            add(&line, ", and %ld audio frames came from %.1f s,", v->audio_frames, v->first_audio);
        add(&line,
            " but no video came in %.1f s: on a long or slow path (a round trip of several hundred ms, or a link "
            "slower than the stream) the first video frame comes seconds after the connection%s; give it a longer -t "
            "(e.g. -t %.0f)",
            elapsed, v->audio_frames > 0 ? " and the audio, and a source may send no video at all" : "",
            elapsed < 10 ? 15.0 : elapsed * 2);
        say_line(line.data);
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
        struct text line = {{0}, 0};
        add(&line, "qel-recv: connected to %s but no video came in %.1f s", source, elapsed);
        /* Addresses of other schemes are plug-ins', which choose their own transports. */
        if (name || strstr(connect_to, "://") == NULL || strncmp(connect_to, "qel://", 6) == 0)
            add_transports(&line, place);
        else
            add(&line, "; the log (qel.log.enable=true) says what failed");
        say_line(line.data);
    } else if (address) {
        explain_address(address, v->look_started ? v->looked : NULL, v->timed_out, elapsed);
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
                for (int j = 0; v->look_started && j < v->look_count; ++j) {
                    if (strcmp(v->looked[j].address, listings[i].address) != 0) continue;
                    listings[i].outcome = v->looked[j].outcome;
                    listings[i].any_sender = v->looked[j].any_sender;
                    listings[i].named_sender = v->looked[j].named_sender;
                    memcpy(listings[i].reason, v->looked[j].reason, sizeof listings[i].reason);
                }
            }
            explain_listings(name, listings, count, total, elapsed);
        } else {
            /* The receiver finds its source in any group; the names listed are only those of the
             * groups searched, and only what mDNS or the named machines told. */
            char searched[256], why[256], mdns[512];
            const char* where = groups_searched(v->groups, searched, sizeof searched);
            mdns[0] = '\0';
            if (mdns_check_finish(v->mdns_check, v->mdns_deadline, why, sizeof why))
                snprintf(mdns, sizeof mdns,
                         " (mDNS is unavailable: %s; name the senders' machines in qel.networks.ips, or "
                         "connect with -a a.b.c.d:port)",
                         why);
            struct text line = {{0}, 0};
            if (suggestion[0]) {
                add(&line,
                    "qel-recv: no source named \"%s\" appeared in %.1f s; names are \"MACHINE (name)\": "
                    "did you mean \"%s\"? seen in %s: %s; -g lists other groups%s",
                    name, elapsed, suggestion, where, seen, mdns);
            } else if (seen[0]) {
                add(&line,
                    "qel-recv: no source named \"%s\" appeared in %.1f s; seen in %s: %s; -g lists other groups%s",
                    name, elapsed, where, seen, mdns);
            } else {
                /* Where mDNS does not pass, nothing says so: nothing is found. */
                add(&line, "qel-recv: no source named \"%s\" appeared in %.1f s, and no other source in %s either%s",
                    name, elapsed, where,
                    mdns[0] ? mdns
                            : "; where mDNS (UDP 5353) does not pass between the machines (a firewall, "
                              "another subnet), name the sender's machine in qel.networks.ips, or connect "
                              "with -a a.b.c.d:port");
            }
            say_line(line.data);
        }
    }
}
