/* The library's log lines that its tools read. qel-recv says on standard error what its receiver
 * passed over and which transport carries its video, and qel-send why its source is not announced
 * or multicast not offered, only from these lines of the log: the library logs each through its
 * format here, and the tools match a line against the same format (the text between the
 * conversions), so that a line reworded here is reworded for both, and a tool never waits for a
 * line the library no longer writes. A new line a tool is to read is one define here, one entry
 * of QEL_TOOL_LINES below and one row of that tool's table (examples/recv_lines.c,
 * examples/qel-send.c). Lines below warning level are logged as prompt (written out at once).
 *
 * Plain C: the tools are C programs. Each format's conversions are those its call passes. */
#ifndef QEL_LIB_LOG_LINES_H
#define QEL_LIB_LOG_LINES_H

/* ---- A receiver's connection (its logger "qelr|" and the receiver's name). The first %s is the
 * peer: "NAME @ a.b.c.d:port" for a receiver given a name, else "a.b.c.d:port". */

/* The peer took the connection and said nothing in the greeting's time (s); then what is tried. */
#define QEL_LINE_NOT_GREETED                                                                             \
    "%s took the connection but did not greet this receiver in %lld s (a sender that stopped or hangs, " \
    "or another program at a listing out of date): trying %s"

/* The peer closed or reset the connection before it greeted; the pause (s) before the next try. */
#define QEL_LINE_CLOSED_BEFORE_GREETING                                                         \
    "%s closed the connection before it greeted this receiver (a sender that already holds "    \
    "qel.send.max_connections_per_address connections from this address resets further ones): " \
    "trying again in %lld s"

/* The receiver itself ended the connection while the sender was greeting: the cause, the system's
 * error (" (text)" or empty), the pause (s). */
#define QEL_LINE_ENDED_BEFORE_GREETING \
    "the connection to %s ended before the sender greeted: %s%s: trying again in %lld s"

/* Why a sender that names itself otherwise than the name asked for is refused. */
#define QEL_CAUSE_OTHER_NAME \
    "the sender there names itself otherwise (the source is listed at an address another sender answers on)"
#define QEL_LINE_OTHER_NAME "disconnected from %s: " QEL_CAUSE_OTHER_NAME

/* A greeted connection ended: the cause, the system's error (" (text)" or empty). Matches the
 * refusal above too: a tool reads that one first. */
#define QEL_LINE_LOST "disconnected from %s: %s%s"

/* A connect attempt timed out: the endpoint, its time and the next attempt's (s). */
#define QEL_LINE_CONNECT_TIMED_OUT "connecting to %s timed out after %.1f s; the next attempt waits up to %.1f s"
/* A connect attempt was refused or found no route, the first to that endpoint since the receiver
 * last connected (a refusal is tried again at once: the next ones say nothing new): the endpoint
 * and the system's error. */
#define QEL_LINE_CONNECT_FAILED "connecting to %s failed: %s; trying again"

/* Media stopped (or never came, while a text of the receiver's waited) and the connection was found
 * gone: the endpoint, and how long no media came (s; since the greeting, for media that never
 * came). Comes just before the line of the loss itself. */
#define QEL_LINE_NO_LONGER_ANSWERS \
    "the sender at %s no longer answers (no media for %.1f s, and its connection is gone); connecting again"
/* Media stopped (or never came, while a text of the receiver's waited) and nothing the receiver
 * sent (probes, texts) was answered since it began asking, for the limit: the endpoint, how long
 * no media came (s), how long it asked unanswered (s). Comes just before the line of the loss
 * itself. */
#define QEL_LINE_NO_LONGER_ANSWERED                                                                            \
    "the sender at %s no longer answers (no media for %.1f s, and nothing the receiver sent was answered for " \
    "%.1f s); connecting again"

/* A path stopped bringing media while a second connection to the sender showed it sending: the
 * peer, the path that stopped, what may have stopped it (QEL_CAUSE_PATH_*), what follows
 * (QEL_NEXT_MOVES or QEL_NEXT_NO_ROOM), the stopped one again, and when it is tried again (s; each
 * verdict soon after the last waits twice as long, up to five minutes). */
#define QEL_LINE_PATH_STOPPED "%s: %s stopped while the sender still sends (%s): %s; %s is tried again in %lld s"
/* Nothing came by what a request offered ("QUIC, multi-TCP or UDP unicast") in the time given
 * (s), while a second connection showed the sender sending: what may have stopped it, what
 * follows, and when they are tried again (s). */
#define QEL_LINE_PATH_UNANSWERED "%s: nothing came by %s in %.1f s while the sender sent (%s): %s; tried again in %lld s"
/* What follows a path's verdict: the video moves to the second connection's transport; or the
 * sender closed that connection, which asked for the control connection alone, before a picture
 * came (it sends, and the path has no room for the stream by it), and what is tried next. */
#define QEL_NEXT_MOVES "the video moves to %s"
#define QEL_NEXT_NO_ROOM "the control connection has no room for the stream (the sender closed it); %s"
/* Media stopped, and a second connection to the sender was taken by its machine but not greeted
 * in the receiver's time (s): a sender process that stopped or hangs. The first connection is
 * kept; the next look in the time given (s). */
#define QEL_LINE_SENDER_HANGS                                                                          \
    "%s: the sender does not answer: its machine took a second connection, which it did not greet in " \
    "%lld s (a stopped or hung sender); the connection is kept, the video comes back when it answers; " \
    "asked again in %lld s"
/* A path whose round trip (s) is long: the first video by what the request offered may take as
 * long as the time given (s) before the receiver asks whether the sender sends. */
#define QEL_LINE_LONG_PATH "%s: a long path (%.1f s round trip): the first video by %s may take %.1f s"
/* Nothing came by what the request offered (the transports) in the time given (s), before any
 * video: a second connection asks the sender whether it sends. */
#define QEL_LINE_PROBING "%s: no video yet: nothing came by %s in %.1f s; asking a second connection whether the sender sends"
/* What may stop a path: multicast does not cross a NAT, the others may not. */
#define QEL_CAUSE_PATH_MULTICAST "a firewall, or no multicast route, on the way?"
#define QEL_CAUSE_PATH_UNICAST "a NAT or firewall on the way?"
/* A UDP path (multicast, UDP unicast) lost a large share of the video the sender sent (the
 * share, %; the window, s; when it is tried again, s): a picture short of one datagram is lost. */
#define QEL_LINE_LOST_VIDEO                                                                           \
    "%s: %s lost %lld %% of the video in the last %lld s (a lossy link?): the next transport is tried " \
    "on a second connection; tried again in %lld s"
/* A transport tried on a second connection while the picture stayed where it was: what was tried,
 * what happened ("brought nothing in 2.0 s", "lost 40 % of the video", "was not taken by the
 * sender", "stopped bringing media"), and when it is tried again (s). */
#define QEL_LINE_TRIAL_FAILED "%s: %s, tried on a second connection, %s: tried again in %lld s"
/* A transport tried on a second connection brought whole media: the picture moves to it. */
#define QEL_LINE_TRIAL_MOVED "%s: %s brought whole media on a second connection: the video moves to it"
/* The sender closed a connection whose media came by the control connection alone, further and
 * further behind, after it brought pictures: the share of the sender's pictures it brought (%),
 * the rate it carried and the stream's (Mbit/s). Said once while the path stays short; the
 * connection is made again at once each time. The verdict comes first, which a tool that
 * shortens the line keeps. */
#define QEL_LINE_NO_ROOM                                                                              \
    "%s: the path carries less than the stream needs, about %lld %% of the pictures (%.0f of %.0f " \
    "Mbit/s): connecting again at once each time the sender closes the connection"
/* The same, where the share could not be measured (too few pictures came). */
#define QEL_LINE_NO_ROOM_UNMEASURED                                                                 \
    "%s: the path carries less than the stream needs: connecting again at once each time the " \
    "sender closes the connection"
/* The same want, told by a connection the sender closed soon after its greeting (how soon, s)
 * before it brought a picture: the pause before the next attempt (s), which grows while they
 * bring none. */
#define QEL_LINE_NO_ROOM_AGAIN                                                                     \
    "%s: the path carries less than the stream needs (the sender closed the connection %.1f s " \
    "after its greeting, before a picture came); connecting again in %.1f s"

/* The receiver connected to the peer (the sender greets next). */
#define QEL_LINE_CONNECTED "connected to %s"

/* The transport that carries the video, on a connection's first video frame and whenever another
 * one carries it: the peer, and one of QEL_TRANSPORT_* below. */
#define QEL_LINE_VIDEO_BY "%s: the video comes by %s"
#define QEL_TRANSPORT_MULTICAST "multicast"
#define QEL_TRANSPORT_UDP_UNICAST "UDP unicast"
#define QEL_TRANSPORT_MULTI_TCP "multi-TCP"
#define QEL_TRANSPORT_QUIC "QUIC"
#define QEL_TRANSPORT_CONTROL "the control connection"

/* ---- A sender. */

/* The name the application chose is held by another claim: the name, the holder ("process 1234
 * (qel-send, user alice)", "another process", "another sender of this process") and the lock file. */
#define QEL_LINE_NAME_HELD "the name \"%s\" is held by %s, which locks the file \"%s\""

/* The name's lock file cannot be used, so the name is claimed within the process only: the name,
 * the file, the system's error, and what the file is with the remedy ("; ..." or empty). */
#define QEL_LINE_NAME_WITHIN_PROCESS \
    "the name \"%s\" is unique within this process only: the lock file \"%s\" cannot be used (%s)%s"

/* The source's full name, and why mDNS does not announce it. */
#define QEL_LINE_NOT_ANNOUNCED "\"%s\" is not announced over mDNS: %s"
/* The reason when another machine's service took the name: mDNS does not try again by itself. */
#define QEL_CAUSE_NAME_CLASH "another service on the network has that name"

/* The multicast group whose sender could not be made, and the error. */
#define QEL_LINE_MULTICAST_NOT_OFFERED \
    "multicast is not offered to receivers: the sender for group %s could not be made (%s)"

/* ---- Every receiver, once when it is made: the fingerprint of the lines above, so that a tool
 * built with other lines (another version of the library) finds out at its start that it cannot
 * read them. This line's own words never change. */
#define QEL_LINE_TOOL_LINES "the lines the tools read: %08x"

/* The formats a tool matches, in one text: its fingerprint is QEL_LINE_TOOL_LINES's number. */
#define QEL_TOOL_LINES                                                                                     \
    QEL_LINE_NOT_GREETED "\n" QEL_LINE_CLOSED_BEFORE_GREETING "\n" QEL_LINE_ENDED_BEFORE_GREETING "\n"     \
        QEL_LINE_OTHER_NAME "\n" QEL_LINE_LOST "\n" QEL_LINE_CONNECT_TIMED_OUT "\n" QEL_LINE_CONNECT_FAILED "\n"        \
        QEL_LINE_NO_LONGER_ANSWERS "\n" QEL_LINE_NO_LONGER_ANSWERED "\n" QEL_LINE_PATH_STOPPED "\n"                    \
        QEL_LINE_PATH_UNANSWERED "\n" QEL_NEXT_MOVES "\n" QEL_NEXT_NO_ROOM "\n" QEL_LINE_PROBING "\n" QEL_LINE_LONG_PATH "\n" QEL_LINE_SENDER_HANGS "\n" QEL_CAUSE_PATH_MULTICAST "\n" QEL_CAUSE_PATH_UNICAST "\n" QEL_LINE_LOST_VIDEO "\n" QEL_LINE_TRIAL_FAILED "\n" QEL_LINE_TRIAL_MOVED "\n"     \
        QEL_LINE_NO_ROOM "\n" QEL_LINE_NO_ROOM_UNMEASURED "\n" QEL_LINE_NO_ROOM_AGAIN "\n" QEL_LINE_CONNECTED "\n" QEL_LINE_VIDEO_BY "\n"                                          \
        QEL_TRANSPORT_MULTICAST "\n" QEL_TRANSPORT_UDP_UNICAST "\n" QEL_TRANSPORT_MULTI_TCP "\n"                \
        QEL_TRANSPORT_QUIC "\n" QEL_TRANSPORT_CONTROL "\n" QEL_LINE_NOT_ANNOUNCED "\n" QEL_CAUSE_NAME_CLASH     \
        "\n" QEL_LINE_MULTICAST_NOT_OFFERED

/* 32-bit FNV-1a of QEL_TOOL_LINES. */
static inline unsigned qel_tool_lines_fingerprint(void) {
    unsigned hash = 2166136261u;
    for (const char* p = QEL_TOOL_LINES; *p != '\0'; ++p) hash = (hash ^ (unsigned char)*p) * 16777619u;
    return hash;
}

#endif
