#define _GNU_SOURCE

#include "recv_lines.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "lib/log_lines.h"
#include "line_text.h"
#include "recv_address.h"
#include "recv_capture.h"
#include "run_control.h"

void events_start(struct events* e, double start, const char* name, const char* address) {
    memset(e, 0, sizeof *e);
    e->said_frames = -1;
    e->start = start;
    e->start_wall = wall_seconds() - (now_seconds() - start);
    e->name = name;
    e->address = address;
    e->source_asked = -1;
}

double wall_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

enum { kept_frames = (int)(sizeof((struct events*)0)->frames / sizeof(double)) };

/* The time of the last video frame at or before `when`, or the start when
 * none came; -1 when the frames kept reach back no further. */
static double last_video_at(const struct events* e, double when) {
    const long oldest = e->frame_count > kept_frames ? e->frame_count - kept_frames : 0;
    for (long i = e->frame_count - 1; i >= oldest; --i) {
        const double at = e->frames[i % kept_frames];
        if (at <= when) return at;
    }
    return oldest > 0 ? -1 : e->start;
}

static void say(const char* line) { say_line(line); }

/* How long a line of video back waits for the line of the transport that brought it: the
 * library writes that line out as soon as the video's first message by it came. */
static const double back_wait_seconds = 0.5;

/* The line of video back, with the transport that carries the video where it is known. */
static void say_back(struct events* e) {
    if (!e->back_pending) return;
    e->back_pending = 0;
    struct text t = {{0}, 0};
    add(&t, "%s", e->back_line);
    if (e->transport[0]) add(&t, ", by %s", e->transport);
    say(t.data);
}

void events_frame(struct events* e, double now) {
    const double last = last_video_at(e, now);
    if (e->silence_said && last >= 0 && now - last >= 1.0) {
        say_back(e);
        if (e->frame_count > 0)
            snprintf(e->back_line, sizeof e->back_line, "qel-recv: at %.1f s: video back after %.1f s without it",
                     now - e->start, now - last);
        else
            snprintf(e->back_line, sizeof e->back_line, "qel-recv: at %.1f s: the first video frame came",
                     now - e->start);
        e->back_pending = 1;
        e->back_until = now + back_wait_seconds;
        /* The transport's line may be in the log already. */
        events_read(e);
    }
    e->silence_said = 0;
    e->no_video_said = 0;
    e->frames[e->frame_count++ % kept_frames] = now;
}

/* How long after the log opened the library's fingerprint of its lines may come: it is
 * written out as soon as the receiver is made (a crowded machine may take a moment). */
static const double lines_known_seconds = 3.0;

/* What a line of the receiver's tells. */
enum line_kind {
    line_passed_over,       /* a listing or a connection passed over before the sender greeted */
    line_connect_timed_out, /* a connect attempt timed out */
    line_sender_gone,       /* media stopped and the sender answers nothing, or its connection is gone */
    line_lost,              /* a greeted connection ended */
    line_transport_left,    /* a transport (multicast, UDP unicast) given up for the next */
    line_connected,         /* the receiver connected (info) */
    line_video_by,          /* the transport that carries the video (info) */
    line_fingerprint        /* the library's fingerprint of the lines it writes (info) */
};

/* The library's lines qel-recv reads, by their formats in the table the library
 * logs them through (src/lib/log_lines.h), in the order they are tried: the
 * first whose format a warning of the receiver's matches tells what it is. */
static const struct library_line {
    const char* format;
    enum line_kind kind;
} library_lines[] = {
    {QEL_LINE_NOT_GREETED, line_passed_over},
    {QEL_LINE_CLOSED_BEFORE_GREETING, line_passed_over},
    {QEL_LINE_ENDED_BEFORE_GREETING, line_passed_over},
    /* Before the loss: its shape matches this line too. */
    {QEL_LINE_OTHER_NAME, line_passed_over},
    {QEL_LINE_LOST, line_lost},
    {QEL_LINE_CONNECT_TIMED_OUT, line_connect_timed_out},
    {QEL_LINE_NO_LONGER_ANSWERS, line_sender_gone},
    {QEL_LINE_NO_LONGER_ANSWERED, line_sender_gone},
    {QEL_LINE_PATH_STOPPED, line_transport_left},
    {QEL_LINE_PATH_UNANSWERED, line_transport_left},
    {QEL_LINE_LOST_VIDEO, line_transport_left},
    {QEL_LINE_NO_ROOM, line_lost},
    {QEL_LINE_CONNECTED, line_connected},
    {QEL_LINE_VIDEO_BY, line_video_by},
    {QEL_LINE_TOOL_LINES, line_fingerprint},
};

/* The row of the table a message of the library's is, or NULL. */
static const struct library_line* library_line_of(const char* message) {
    for (size_t i = 0; i < sizeof library_lines / sizeof library_lines[0]; ++i)
        if (log_line_matches(message, library_lines[i].format)) return &library_lines[i];
    return NULL;
}

/* Says once that the library's lines cannot be read, why, and what to do. */
static void say_unreadable(struct events* e, const char* why, const char* remedy) {
    if (e->unreadable_said) return;
    e->unreadable_said = 1;
    struct text t = {{0}, 0};
    add(&t,
        "qel-recv: cannot read the library's log lines (%s; the library: %s): what the receiver passes over and "
        "the transport that carries the video are not said; %s",
        why, QELlib_version() ? QELlib_version() : "unknown", remedy);
    say(t.data);
}

static const char other_library_remedy[] = "run the qel-recv built with this library";

void events_open_log(struct events* e) {
    if (log_follow_open(&e->log))
        e->log_opened = now_seconds();
    else
        say_unreadable(e, "no log file opened for this process: qel.log.dir may name a directory it cannot write",
                       "give qel.log.dir a directory it can write, or leave the log unconfigured");
}

/* A line of the log, up to its last `marker`: the text after it ("" when it has none). */
static const char* after_last(const char* message, const char* marker) {
    const char* found = NULL;
    for (const char* at = strstr(message, marker); at != NULL; at = strstr(at + 1, marker)) found = at;
    return found ? found + strlen(marker) : "";
}

/* The transport that carries the video, as the library's line names it. */
static void note_transport(struct events* e, const char* message, double when) {
    char transport[sizeof e->transport];
    snprintf(transport, sizeof transport, "%s", after_last(message, ": the video comes by "));
    char before[sizeof e->transport];
    memcpy(before, e->transport, sizeof before);
    const int changed = strcmp(transport, e->transport) != 0;
    if (changed) {
        memcpy(e->transport, transport, sizeof e->transport);
        const size_t used = strlen(e->transports);
        snprintf(e->transports + used, sizeof e->transports - used, "%s%s", used ? " then " : "", transport);
    }
    if (e->back_pending) {
        say_back(e);
        return;
    }
    if (!changed) return;
    struct text t = {{0}, 0};
    add(&t, "qel-recv: at %.1f s: the video comes by %s", when - e->start, transport);
    if (before[0]) add(&t, ", no longer by %s", before);
    say(t.data);
}

const char* events_transport(const struct events* e) { return e->transport; }

const char* events_transports(const struct events* e) { return e->transports[0] ? e->transports : "-"; }

void events_finish(struct events* e) { say_back(e); }

void events_read(struct events* e) {
    char line[8192], level[32];
    while (log_follow_next(&e->log, line, sizeof line)) {
        const char* message = log_line_message(line, level, sizeof level);
        /* The example's own look has receivers of its own: theirs are not the capture's. */
        if (message == NULL || strstr(line, look_receiver_name) != NULL) continue;
        const struct library_line* row = library_line_of(message);
        if (row == NULL) continue;
        const double logged = log_line_time(line);
        /* On the monotonic clock; a line without a time is taken as now. */
        const double when = logged > 0 ? e->start + (logged - e->start_wall) : now_seconds();
        if (row->kind == line_fingerprint) {
            unsigned fingerprint = 0;
            e->lines_known = 1;
            if (sscanf(after_last(message, ": "), "%x", &fingerprint) != 1 ||
                fingerprint != qel_tool_lines_fingerprint())
                say_unreadable(e, "the library words them otherwise than the library this qel-recv was built with",
                               other_library_remedy);
            continue;
        }
        if (row->kind == line_connected) {
            /* "connected to NAME @ a.b.c.d:port", or the address alone. */
            const char* peer = message + strlen("connected to ");
            const char* at = after_last(peer, " @ ");
            snprintf(e->connected_to, sizeof e->connected_to, "%s", at[0] ? at : peer);
            continue;
        }
        if (row->kind == line_video_by) {
            note_transport(e, message, when);
            continue;
        }
        /* The rest are warnings: a line of the same words at another level is not the one read. */
        if (strcmp(level, "warning") != 0 && strcmp(level, "error") != 0) continue;
        if (row->kind == line_connect_timed_out) snprintf(e->timed_out, sizeof e->timed_out, "%s", message);
        if (row->kind == line_lost) ++e->losses_pending;
        /* The loss that follows the line of a sender that no longer answers is that same event. */
        if (row->kind == line_lost && e->gone_said) {
            e->gone_said = 0;
            continue;
        }
        if (row->kind == line_sender_gone) e->gone_said = 1;
        /* The same listing passed over again, with no video between, tells nothing new. */
        if (e->frame_count == e->said_frames && strcmp(message, e->said) == 0) continue;
        snprintf(e->said, sizeof e->said, "%s", message);
        e->said_frames = e->frame_count;
        const double last = last_video_at(e, when);
        const double without = last >= 0 ? when - last : -1;
        if (without >= 1.0) e->silence_said = 1;
        struct text t = {{0}, 0};
        /* A line that gives its own time without media needs no second figure. */
        if (without >= 0 && row->kind != line_sender_gone)
            add(&t, "qel-recv: at %.1f s, after %.1f s without video: %s", when - e->start, without, message);
        else
            add(&t, "qel-recv: at %.1f s: %s", when - e->start, message);
        say(t.data);
    }
    const double now = now_seconds();
    /* A line of video back waits no longer for its transport's line. */
    if (e->back_pending && now >= e->back_until) say_back(e);
    /* The library names the lines it writes as soon as it has made the receiver. */
    if (!e->lines_known && e->log_opened > 0 && now - e->log_opened >= lines_known_seconds)
        say_unreadable(e,
                       "the library did not name the lines it writes: another version than the one this qel-recv "
                       "was built with",
                       other_library_remedy);
}

/* How long a receiver goes without a sender, or a connected one without video,
 * before a line says so. */
static const double no_sender_seconds = 3.0;
static const double no_video_seconds = 3.0;

static const char by_name_text[] =
    "receive the source by name (-n \"MACHINE (name)\", which qel-send prints first and qel-find lists)";

/* Where the name is listed now, as "A, B", into `text`; how many listings. */
static int listed_at(QELlib_find_instance_t finder, const char* name, char* text, size_t size) {
    uint32_t count = 0;
    const source* sources = finder ? QELlib_find_get_current_sources(finder, &count) : NULL;
    int listings = 0;
    size_t used = 0;
    text[0] = '\0';
    for (uint32_t i = 0; sources && i < count; ++i) {
        if (!sources[i].name || !sources[i].address || strcasecmp(sources[i].name, name) != 0) continue;
        if (used < size)
            used += (size_t)snprintf(text + used, size - used, "%s%s", listings ? ", " : "", sources[i].address);
        ++listings;
    }
    return listings;
}

/* Why the receiver has had no sender since it lost one, as its lines and the
 * finder tell it. */
static void add_outage_cause(struct events* e, struct text* t, QELlib_find_instance_t finder) {
    if (e->timed_out[0]) {
        add(t,
            " (connects to it time out, the last: %s): the network to it or its machine is down, or a firewall "
            "drops the connection; still trying",
            e->timed_out);
        return;
    }
    if (e->address) {
        add(t,
            " (it refuses connections: nothing listens there now, or a firewall now rejects them); still trying. A "
            "sender started again may listen on another port or machine: receive it by name (-n \"MACHINE (name)\", "
            "which qel-send prints first and qel-find lists), which follows it; a firewall must let TCP in to that "
            "port");
        return;
    }
    char where[512];
    if (listed_at(finder, e->name, where, sizeof where) == 0)
        add(t,
            " (it is no longer listed: the sender stopped, or its machine left the network); still trying: the "
            "receiver connects once it is listed again");
    else
        add(t,
            " (listed at %s, which refuses connections: a listing out of date, a sender that stopped, or a firewall "
            "that rejects them); still trying",
            where);
}

void events_connection(struct events* e, int connected, double now, const struct listing* seen,
                       QELlib_find_instance_t finder) {
    if (connected) {
        if (!e->connected && e->ever_connected) ++e->polled_reconnections;
        /* Each loss the log told of, followed by a connection, was a reconnection. */
        e->reconnections += e->losses_pending;
        e->losses_pending = 0;
        if (!e->ever_connected) e->first_connected = now;
        e->connected = e->ever_connected = 1;
        e->outage_since = 0;
        e->outage_said = 0;
        /* A time-out or a loss before the connection is no cause of what follows it. */
        e->timed_out[0] = '\0';
        e->gone_said = 0;
        const double last = last_video_at(e, now);
        if (e->frame_count == 0 || last < 0 || e->no_video_said || now - last < no_video_seconds) return;
        e->no_video_said = e->silence_said = 1;
        struct text t = {{0}, 0};
        add(&t,
            "qel-recv: at %.1f s: no video for %.1f s from %s%s%s, still connected: the receiver asks every second "
            "whether the sender is still there",
            now - e->start, now - last, e->name ? "\"" : "", e->name ? e->name : e->address, e->name ? "\"" : "");
        say(t.data);
        return;
    }
    e->connected = 0;
    if (e->outage_since == 0) e->outage_since = e->ever_connected ? now : e->start;
    if (e->outage_said || now - e->outage_since < no_sender_seconds) return;
    /* A name never found is said at the end, with the names that were seen. */
    if (e->address == NULL && !e->ever_connected) return;
    e->outage_said = 1;
    if (e->frame_count > 0) e->silence_said = 1;
    struct text t = {{0}, 0};
    if (e->address)
        add(&t, "qel-recv: at %.1f s: no sender at %s for %.1f s", now - e->start, e->address, now - e->outage_since);
    else
        add(&t, "qel-recv: at %.1f s: no sender of \"%s\" for %.1f s", now - e->start, e->name, now - e->outage_since);
    if (e->ever_connected) {
        add_outage_cause(e, &t, finder);
    } else {
        /* Nothing took the connection: a firewall may reject or drop it. */
        const int firewall =
            e->timed_out[0] || (seen != NULL && (seen->outcome == probe_refused || seen->outcome == probe_no_answer ||
                                                 seen->outcome == probe_unreachable));
        if (e->timed_out[0])
            add(&t, " (the receiver's last connect: %s)", e->timed_out);
        else if (seen != NULL)
            add(&t, " (the address %s)", seen->reason);
        add(&t, "; still trying. Check the address%s, or %s, which finds it wherever it listens",
            firewall ? " and that a firewall lets TCP in to that port" : "", by_name_text);
    }
    say(t.data);
}

/* Whether two "a.b.c.d:port" addresses reach the same sender: the same text, or
 * this machine's addresses with the same port (a finder lists a sender here at
 * an address of its interfaces, a receiver may be given 127.0.0.1). */
static int same_sender(const char* listed, const char* given) {
    if (strcmp(listed, given) == 0) return 1;
    const char* listed_port = strrchr(listed, ':');
    const char* given_port = strrchr(given, ':');
    if (!listed_port || !given_port || strcmp(listed_port, given_port) != 0) return 0;
    return place_of(listed) == place_this_machine && place_of(given) == place_this_machine;
}

void events_source(struct events* e, QELlib_find_instance_t finder, const char* connect_to, double now) {
    /* Twice a second at most: the finder's list changes seldom. */
    if (!e->connected || (!e->name && (finder == NULL || connect_to == NULL)) || now - e->source_asked < 0.5) return;
    e->source_asked = now;
    uint32_t count = 0;
    const source* sources = finder ? QELlib_find_get_current_sources(finder, &count) : NULL;
    const char* name = NULL;
    const char* address = NULL;
    int listings = 0;
    for (uint32_t i = 0; sources && i < count; ++i) {
        if (!sources[i].name || !sources[i].address) continue;
        const int found =
            e->name ? strcasecmp(sources[i].name, e->name) == 0 : same_sender(sources[i].address, connect_to);
        if (!found) continue;
        name = sources[i].name;
        address = e->name ? sources[i].address : connect_to;
        ++listings;
    }
    /* The finder lists the groups it was given only, the receiver finds a name in any: a
     * source of other groups is named as asked for, at the address the receiver connected to. */
    if (name == NULL && e->name && e->connected_to[0]) {
        name = e->name;
        address = e->connected_to;
        listings = 1;
    }
    /* By address, two names listed at it tell nothing; by name, the listing is named only
     * when there is one. */
    if (name == NULL || (!e->name && listings > 1)) return;
    char named[sizeof e->source_named];
    snprintf(named, sizeof named, "%s\t%s", name, e->name && listings > 1 ? "" : address);
    if (strcmp(named, e->source_named) == 0) return;
    memcpy(e->source_named, named, sizeof named);
    clear_status();
    printf("source\t%s\n", named);
    fflush(stdout);
}

long events_reconnections(const struct events* e) {
    /* The log tells each loss; without it (or at a level above warning) the polls count. */
    return e->reconnections > e->polled_reconnections ? e->reconnections : e->polled_reconnections;
}
