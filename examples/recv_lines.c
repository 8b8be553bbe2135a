#define _GNU_SOURCE

#include "recv_lines.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "lib/log_lines.h"
#include "line_text.h"
#include "recv_address.h"
#include "recv_capture.h"
#include "run_control.h"
#include "tool_lines.h"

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

/* How long a line of video back waits for the line of the transport that brought it: the
 * library writes that line out once a few video messages in a row came by it, which a busy
 * machine takes a while to decode. */
static const double back_wait_seconds = 1.5;

/* The line of video back, with the transport that carries the video where it is known, and the
 * one it left where it moved while missing: one event, one line. */
static void say_back(struct events* e) {
    if (!e->back_pending) return;
    e->back_pending = 0;
    char by[sizeof e->transport + sizeof e->moved_from + 32] = "";
    if (e->transport[0] && e->moved_from[0])
        snprintf(by, sizeof by, ", by %s, no longer by %s", e->transport, e->moved_from);
    else if (e->transport[0])
        snprintf(by, sizeof by, ", by %s", e->transport);
    e->moved_from[0] = '\0';
    if (e->back_after > 0)
        say_event(DOC_RECV_TRANSPORT, RECV_VIDEO_BACK, e->back_at, e->back_after, by);
    else
        say_event(DOC_RECV_TRANSPORT, RECV_FIRST_VIDEO, e->back_at, by);
}

void events_frame(struct events* e, double now) {
    const double last = last_video_at(e, now);
    if (e->silence_said && last >= 0 && now - last >= 1.0) {
        say_back(e);
        e->back_at = now - e->start;
        e->back_after = e->frame_count > 0 ? now - last : 0;
        e->back_pending = 1;
        e->back_until = now + back_wait_seconds;
        /* The transport's line may be in the log already, or have come while the video was
         * missing. */
        if (e->moved_from[0])
            say_back(e);
        else
            events_read(e);
    }
    e->silence_said = 0;
    e->no_video_said = 0;
    e->frames[e->frame_count++ % kept_frames] = now;
}

/* How long a receiver may be connected before the library's naming of its lines must have come:
 * it writes that line out as it makes the receiver, long before any connection. */
static const double lines_known_seconds = 3.0;

/* What a warning of the receiver's tells, as far as the tool acts on it. */
enum line_kind {
    line_passed_over,       /* a listing or a connection passed over before the sender greeted */
    line_connect_timed_out, /* a connect attempt timed out */
    line_connect_failed,    /* a connect attempt refused, or without a route */
    line_sender_gone,       /* media stopped and the sender answers nothing, or its connection is gone */
    line_lost,              /* a greeted connection ended */
    line_no_room,           /* the sender closed a connection the path had too little room for */
    line_verdict            /* a transport given up for a while */
};

/* Whether a message is one of the lines the library writes for the tools: any format of its
 * list (QEL_TOOL_LINES, one a line), which a line the library adds joins. Its other warnings
 * (its configuration, its own keys) are its log's. */
static int is_tool_line(const char* message) {
    static const char lines[] = QEL_TOOL_LINES;
    char format[1024];
    for (const char* f = lines; *f != '\0';) {
        const char* end = strchr(f, '\n');
        const size_t length = end ? (size_t)(end - f) : strlen(f);
        snprintf(format, sizeof format, "%.*s", (int)length, f);
        if (log_line_matches(message, format)) return 1;
        f += length + (end != NULL);
    }
    return 0;
}

/* The tools' warnings, told apart by words of theirs that rewording leaves, in the order they
 * are tried; any other is said as a line passed over. A line reworded past its key, or one the
 * library adds, is still said, in its own words shortened. */
static const struct line_key {
    const char* starts;   /* the message starts with it, or NULL */
    const char* contains; /* the message holds it, or NULL */
    enum line_kind kind;
} line_keys[] = {
    {"connecting to ", " timed out ", line_connect_timed_out},
    {"connecting to ", " failed: ", line_connect_failed},
    /* A refusal of another name is a disconnection at the greeting, no loss. */
    {NULL, QEL_CAUSE_OTHER_NAME, line_passed_over},
    {NULL, "the path carries less than the stream needs", line_no_room},
    {"disconnected from ", NULL, line_lost},
    {NULL, " no longer answers", line_sender_gone},
    {NULL, "tried again in ", line_verdict},
};

static enum line_kind kind_of(const char* message) {
    for (size_t i = 0; i < sizeof line_keys / sizeof line_keys[0]; ++i) {
        const struct line_key* k = &line_keys[i];
        if (k->starts && strncmp(message, k->starts, strlen(k->starts)) != 0) continue;
        if (k->contains && strstr(message, k->contains) == NULL) continue;
        return k->kind;
    }
    return line_passed_over;
}

/* Whether a loss's line ends with a system error that a connection the sender closed does not
 * give: reset, timed out, unreachable (the library adds the system's text, " (...)"). */
static int ended_by_an_error(const char* message) {
    static const int errors[] = {ECONNRESET, ETIMEDOUT, EHOSTUNREACH, ENETUNREACH, EPIPE, ECONNREFUSED, ECONNABORTED};
    for (size_t i = 0; i < sizeof errors / sizeof errors[0]; ++i) {
        char text[128];
        snprintf(text, sizeof text, " (%s)", strerror(errors[i]));
        const size_t length = strlen(message), n = strlen(text);
        if (length >= n && strcmp(message + length - n, text) == 0) return 1;
    }
    return 0;
}

/* The last word of the library's banner: its version. */
static const char* library_version(void) {
    const char* banner = QELlib_version();
    const char* last = banner ? strrchr(banner, ' ') : NULL;
    return banner == NULL ? "(unknown)" : last ? last + 1 : banner;
}

/* Says once that the library's lines cannot be read. */
static void say_unreadable(struct events* e, int no_log) {
    if (e->unreadable_said) return;
    e->unreadable_said = 1;
    if (no_log)
        say_event(DOC_RECV_LOG, RECV_NO_LOG, RECV_UNSAID);
    else
        say_event(DOC_RECV_LOG, RECV_OTHER_LINES, library_version(), RECV_UNSAID);
}

void events_open_log(struct events* e) {
    if (log_follow_open(&e->log))
        e->log_opened = now_seconds();
    else
        say_unreadable(e, 1);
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
        if (changed && before[0]) snprintf(e->moved_from, sizeof e->moved_from, "%s", before);
        say_back(e);
        return;
    }
    if (!changed) return;
    /* Moved while the video is missing (a path that stopped): the line of the video back, which
     * comes within moments, says it. */
    const double last = last_video_at(e, when);
    if (before[0] && e->frame_count > 0 && last >= 0 && when - last >= 1.0) {
        snprintf(e->moved_from, sizeof e->moved_from, "%s", before);
        e->moved_until = when + back_wait_seconds;
        return;
    }
    if (before[0])
        say_event(DOC_RECV_TRANSPORT, RECV_VIDEO_MOVED, when - e->start, transport, before);
    else
        say_event(DOC_RECV_TRANSPORT, RECV_VIDEO_BY, when - e->start, transport);
}

/* A move said with no video back in its time is said by itself. */
static void say_moved_alone(struct events* e, double now) {
    if (!e->moved_from[0] || e->back_pending || now < e->moved_until) return;
    say_event(DOC_RECV_TRANSPORT, RECV_VIDEO_MOVED, e->moved_until - back_wait_seconds - e->start, e->transport,
              e->moved_from);
    e->moved_from[0] = '\0';
}

const char* events_transport(const struct events* e) { return e->transport; }

const char* events_transports(const struct events* e) { return e->transports[0] ? e->transports : "-"; }

void events_finish(struct events* e) { say_back(e); }

/* The text of a message between `from` (after it) and `to` (before it), or its end. */
static void text_between(const char* message, const char* from, const char* to, char* out, size_t size) {
    const char* start = strstr(message, from);
    start = start ? start + strlen(from) : message;
    const char* end = to ? strstr(start, to) : NULL;
    snprintf(out, size, "%.*s", (int)(end ? (size_t)(end - start) : strlen(start)), start);
}

/* The message with the peer's name taken out ("NAME @ a.b.c.d:port" becomes the address): the
 * tool receives one source, and the name is long. */
static void without_name(const struct events* e, const char* message, char* out, size_t size) {
    char labelled[600];
    snprintf(labelled, sizeof labelled, "%s @ ", e->name ? e->name : "");
    size_t used = 0;
    out[0] = '\0';
    for (const char* m = message; *m != '\0' && used + 1 < size;) {
        if (e->name && strncmp(m, labelled, strlen(labelled)) == 0) {
            m += strlen(labelled);
            continue;
        }
        out[used++] = *m++;
        out[used] = '\0';
    }
}

/* What a verdict's line tells: what happened (the first clause after the peer, "a.b.c.d:port: "),
 * and the seconds after "tried again in " ("?" where none follow); the page that tells more, by
 * what the line names. */
static const char* verdict_parts(const char* message, char* head, size_t size, char* again, size_t again_size) {
    const char* colon = strstr(message, ": ");
    const char* from = colon != NULL && colon > message && isdigit((unsigned char)colon[-1]) ? colon + 2 : message;
    int depth = 0;
    size_t length = 0;
    for (; from[length] != '\0'; ++length) {
        if (from[length] == '(') ++depth;
        if (from[length] == ')' && depth > 0) --depth;
        if (depth == 0 && from[length] == ':' && from[length + 1] == ' ') break;
    }
    snprintf(head, size, "%.*s", (int)length, from);
    const char* tried = strstr(message, "tried again in ");
    if (tried == NULL || sscanf(tried + strlen("tried again in "), "%15[0-9.]", again) != 1)
        snprintf(again, again_size, "?");
    if (strstr(message, "NAT")) return DOC_NAT;
    if (strstr(message, QEL_TRANSPORT_MULTICAST)) return DOC_MULTICAST;
    return DOC_VERDICTS;
}

/* Room for the text a format's %s takes, the rest of the line and its page given. */
static size_t room_for(size_t rest, const char* doc) {
    const size_t see = strlen(" (see ") + strlen(doc) + 1;
    return rest + see < max_line_width ? max_line_width - rest - see : 10;
}

/* One of the library's warnings, as the line qel-recv says. */
static void say_library_line(struct events* e, enum line_kind kind, const char* message, double when) {
    char shown[1024];
    without_name(e, message, shown, sizeof shown);
    const double last = last_video_at(e, when);
    const double without = last >= 0 ? when - last : -1;
    if (without >= 1.0) e->silence_said = 1;
    /* The time without video, where video had come; a line that gives its own needs none. */
    const int silent = e->frame_count > 0 && without >= 1.0 && kind != line_sender_gone;
    const double at = when - e->start;
    if (kind == line_verdict) {
        char head[1024], again[16];
        const char* doc = verdict_parts(shown, head, sizeof head, again, sizeof again);
        const int rest = silent ? snprintf(NULL, 0, RECV_VERDICT_SILENT, at, without, "", again)
                                : snprintf(NULL, 0, RECV_VERDICT, at, "", again);
        shorten_words(head, room_for((size_t)rest, doc));
        if (silent)
            say_event(doc, RECV_VERDICT_SILENT, at, without, head, again);
        else
            say_event(doc, RECV_VERDICT, at, head, again);
        return;
    }
    /* A sender gone gives the silence's length in its aside, which a long line loses: then the
     * line gives it as the others do. */
    const int gone_silent = kind == line_sender_gone && e->frame_count > 0 && without >= 1.0 &&
                            strlen(shown) > room_for((size_t)snprintf(NULL, 0, RECV_LIBRARY, at, ""), DOC_RECV_PASSED);
    const int rest = silent || gone_silent ? snprintf(NULL, 0, RECV_LIBRARY_SILENT, at, without, "")
                                           : snprintf(NULL, 0, RECV_LIBRARY, at, "");
    shorten_words(shown, room_for((size_t)rest, DOC_RECV_PASSED));
    if (silent || gone_silent)
        say_event(DOC_RECV_PASSED, RECV_LIBRARY_SILENT, at, without, shown);
    else
        say_event(DOC_RECV_PASSED, RECV_LIBRARY, at, shown);
}

void events_read(struct events* e) {
    char line[8192], level[32];
    while (log_follow_next(&e->log, line, sizeof line)) {
        const char* message = log_line_message(line, level, sizeof level);
        /* The example's own look has receivers of its own: theirs are not the capture's. */
        if (message == NULL || strstr(line, look_receiver_name) != NULL) continue;
        const double logged = log_line_time(line);
        /* On the monotonic clock; a line without a time is taken as now. */
        const double when = logged > 0 ? e->start + (logged - e->start_wall) : now_seconds();
        /* The three lines read for what they hold are short, and matched whole. */
        if (log_line_matches(message, QEL_LINE_TOOL_LINES)) {
            unsigned fingerprint = 0;
            e->lines_known = 1;
            if (sscanf(after_last(message, ": "), "%x", &fingerprint) != 1 ||
                fingerprint != qel_tool_lines_fingerprint())
                say_unreadable(e, 0);
            continue;
        }
        if (log_line_matches(message, QEL_LINE_CONNECTED)) {
            ++e->connections_logged;
            /* "connected to NAME @ a.b.c.d:port", or the address alone. */
            const char* peer = message + strlen("connected to ");
            const char* at = after_last(peer, " @ ");
            snprintf(e->connected_to, sizeof e->connected_to, "%s", at[0] ? at : peer);
            /* A loss's lines come before the next connection's. */
            e->broke_off = 0;
            continue;
        }
        if (log_line_matches(message, QEL_LINE_VIDEO_BY)) {
            note_transport(e, message, when);
            continue;
        }
        /* The rest are warnings: a line of the same words at another level is not the one read. */
        if ((strcmp(level, "warning") != 0 && strcmp(level, "error") != 0) || !is_tool_line(message)) continue;
        const enum line_kind kind = kind_of(message);
        /* Connect attempts that fail are the cause the line of the outage gives, a few seconds
         * on: each attempt is no event of its own. */
        if ((kind == line_connect_timed_out || kind == line_connect_failed) && e->first_failure == 0)
            e->first_failure = when;
        if (kind == line_connect_timed_out) {
            snprintf(e->timed_out, sizeof e->timed_out, "%s", message);
            text_between(message, "connecting to ", " ", e->timed_out_at, sizeof e->timed_out_at);
            continue;
        }
        if (kind == line_connect_failed) {
            text_between(message, " failed: ", ";", e->refused, sizeof e->refused);
            text_between(message, "connecting to ", " ", e->refused_at, sizeof e->refused_at);
            continue;
        }
        if (kind == line_lost || kind == line_no_room) ++e->losses_pending;
        if (kind == line_sender_gone) e->broke_off = 1;
        if (kind == line_lost && !e->gone_said) e->broke_off = ended_by_an_error(message);
        if (kind == line_no_room) {
            /* The pause it names is the receiver's own: no outage of the sender's. */
            const char* again = strstr(message, "connecting again in ");
            double pause = 0;
            if (again && sscanf(again + strlen("connecting again in "), "%lf", &pause) == 1 && pause > 0)
                e->paused_until = when + pause;
            e->silence_said = 1;
        }
        /* The loss that follows the line of a sender that no longer answers is that same event. */
        if (kind == line_lost && e->gone_said) {
            e->gone_said = 0;
            continue;
        }
        if (kind == line_sender_gone) e->gone_said = 1;
        if (kind == line_passed_over && !e->connected) e->passed_over_said = 1;
        /* The same listing passed over again, with no video between, tells nothing new. */
        if (e->frame_count == e->said_frames && strcmp(message, e->said) == 0) continue;
        snprintf(e->said, sizeof e->said, "%s", message);
        e->said_frames = e->frame_count;
        say_library_line(e, kind, message, when);
    }
    const double now = now_seconds();
    /* A line of video back waits no longer for its transport's line. */
    if (e->back_pending && now >= e->back_until) say_back(e);
    say_moved_alone(e, now);
}

/* How long a receiver goes without a sender, or a connected one without video,
 * before a line says so. */
static const double no_sender_seconds = 2.5;
/* The greeting's time (3 s), and a moment for its line to come. */
static const double greeting_seconds = 4.0;
static const double no_video_seconds = 3.0;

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

/* Why the receiver has had no sender, as its connect attempts met it (`subject`: "it" by
 * address, else the listing's address); 0 when they told nothing. A refusal is an answer, so
 * it says more than time-outs (a firewall's rejections may be rate-limited into time-outs). */
static int attempts_cause(const struct events* e, char* cause, size_t size, int by_address) {
    if (e->refused[0]) {
        const char* subject = by_address ? "it" : e->refused_at;
        if (strcmp(e->refused, "Connection refused") == 0)
            snprintf(cause, size, CAUSE_REFUSED, subject);
        else
            snprintf(cause, size, CAUSE_UNREACHABLE, subject, e->refused);
        return 1;
    }
    if (e->timed_out[0]) {
        snprintf(cause, size, CAUSE_TIMED_OUT, by_address ? "it" : e->timed_out_at);
        return 1;
    }
    return 0;
}

void events_connection(struct events* e, int connected, double now, const struct listing* seen,
                       QELlib_find_instance_t finder) {
    if (connected) {
        if (!e->connected && e->ever_connected) ++e->polled_reconnections;
        if (!e->connected) e->connected_since = now;
        /* Each loss the log told of, followed by a connection, was a reconnection. */
        e->reconnections += e->losses_pending;
        e->losses_pending = 0;
        if (!e->ever_connected) e->first_connected = now;
        e->connected = e->ever_connected = 1;
        e->outage_since = 0;
        e->outage_said = 0;
        e->paused_until = 0;
        /* What the attempts met before the connection is no cause of what follows it. */
        e->timed_out[0] = e->timed_out_at[0] = e->refused[0] = e->refused_at[0] = '\0';
        e->first_failure = 0;
        e->passed_over_said = 0;
        e->gone_said = 0;
        /* A library that made and connected a receiver without naming its lines writes others. */
        if (!e->lines_known && e->log_opened > 0 && now - e->connected_since >= lines_known_seconds)
            say_unreadable(e, 0);
        const double last = last_video_at(e, now);
        /* A connection just made is given the time to bring video, as the first one was. */
        const double since = last > e->connected_since ? last : e->connected_since;
        if (e->frame_count == 0 || last < 0 || e->no_video_said || now - since < no_video_seconds) return;
        e->no_video_said = e->silence_said = 1;
        char source[600];
        snprintf(source, sizeof source, "%s%s%s", e->name ? "\"" : "", e->name ? e->name : e->address,
                 e->name ? "\"" : "");
        say_event(DOC_RECV_NO_VIDEO, RECV_NO_VIDEO, now - e->start, now - last, source);
        return;
    }
    e->connected = 0;
    e->connected_since = 0;
    if (e->outage_since == 0) e->outage_since = e->ever_connected ? now : e->start;
    /* A receiver that never had a sender has none since its first attempt failed: by name, that
     * is once a listing was found. */
    if (!e->ever_connected && e->first_failure > 0) e->outage_since = e->first_failure;
    if (e->paused_until > e->outage_since) e->outage_since = e->paused_until;
    /* Where no attempt failed, one was taken and waits to be greeted: the library says in its
     * greeting's time what came instead, which is this same event. */
    const double wait = e->ever_connected || e->first_failure > 0 ? no_sender_seconds : greeting_seconds;
    if (e->outage_said || now - e->outage_since < wait) return;
    char cause[512];
    const int by_address = e->address != NULL;
    const int known = attempts_cause(e, cause, sizeof cause, by_address);
    /* By name, a receiver that never had a sender and met nothing has found no listing yet: the
     * name not found is said at the end, with the names that were seen. A listing passed over
     * was said as it happened. */
    if (!by_address && !e->ever_connected && !known) return;
    if (e->passed_over_said) return;
    e->outage_said = 1;
    if (e->frame_count > 0) e->silence_said = 1;
    const double at = now - e->start, lasted = now - e->outage_since;
    if (by_address) {
        if (!known && seen != NULL && seen->outcome != probe_no_address)
            snprintf(cause, sizeof cause, CAUSE_LOOKED, seen->reason);
        else if (!known)
            snprintf(cause, sizeof cause, CAUSE_NOTHING_YET);
        const char* remedy = !e->ever_connected                       ? REMEDY_ADDRESS
                             : e->timed_out[0] && !e->refused[0]      ? REMEDY_NETWORK
                                                                      : REMEDY_FOLLOW;
        /* A connection the sender did not close: it did not stop or move (it would have closed
         * it), something on the way cut it, and what the attempts meet since tells what. */
        if (e->ever_connected && e->broke_off) {
            const int refusal = strcmp(e->refused, "Connection refused") == 0;
            if (refusal)
                snprintf(cause, sizeof cause, CAUSE_BROKE_REFUSED);
            else if (!known)
                snprintf(cause, sizeof cause, CAUSE_BROKE_SILENT);
            remedy = refusal ? REMEDY_FIREWALL : REMEDY_PATH;
        }
        say_event(DOC_RECV_NO_SENDER, RECV_NO_SENDER_AT, at, e->address, lasted, cause, remedy);
        return;
    }
    char where[512];
    const int listed = listed_at(finder, e->name, where, sizeof where);
    if (!known) snprintf(cause, sizeof cause, "%s", listed ? CAUSE_LISTED : CAUSE_NOT_LISTED);
    say_event(DOC_RECV_NO_SENDER, RECV_NO_SENDER_OF, at, e->name, lasted, cause,
              known || listed ? REMEDY_LISTING : REMEDY_RELISTED);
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
    /* The log tells each loss, and each connection made; without it (or at a level above warning)
     * the polls count. */
    long most = e->reconnections > e->polled_reconnections ? e->reconnections : e->polled_reconnections;
    if (e->connections_logged - 1 > most) most = e->connections_logged - 1;
    return most;
}
