/* Every line the three tools say on standard error, by its printf format, and the pages and
 * sections of the documentation the lines name. The tools print through these formats, and the
 * documentation test holds each line the pages quote against them: a line reworded here that a
 * page still quotes the old way fails that test.
 *
 * A line says what happened and then, after its last "; ", what to do first; say_event
 * (line_text.h) adds where to read more, " (see PAGE#SECTION)", and keeps the whole within
 * max_line_width characters by shortening what happened: what to do stays whole. The long
 * explanation is the page's.
 *
 * A "%-s" (printf's "%s", left-justified in no width) takes one of the phrases below, listed in
 * QEL_TOOL_LINE_PHRASES, or nothing; a "%s" takes what the tool met (an address, a name, the
 * library's words). The documentation test holds a quoted line's phrases to these. */
#ifndef QEL_EXAMPLES_TOOL_LINES_H
#define QEL_EXAMPLES_TOOL_LINES_H

/* ---- The pages and sections the lines name. */
#define DOC_RECV_LOG "qel-recv.md#log-lines"
#define DOC_RECV_TRANSPORT "qel-recv.md#transport"
#define DOC_RECV_PASSED "qel-recv.md#passed-over"
#define DOC_RECV_NO_SENDER "qel-recv.md#no-sender"
#define DOC_RECV_NO_VIDEO "qel-recv.md#no-video"
#define DOC_RECV_NOT_FOUND "qel-recv.md#not-found"
#define DOC_RECV_LISTED "qel-recv.md#listed"
#define DOC_RECV_ADDRESS "qel-recv.md#address"
#define DOC_RECV_CONNECTED "qel-recv.md#connected"
#define DOC_RECV_HOST "qel-recv.md#host-name"
#define DOC_RECV_OTHER "qel-recv.md#other-lines"
#define DOC_VERDICTS "network.md#verdicts-and-outages"
#define DOC_FIREWALL "network.md#a-firewall"
#define DOC_FINDING "network.md#finding-sources"
#define DOC_MULTICAST "network.md#multicast"
#define DOC_NAT "network.md#a-nat"
#define DOC_SEND_HELD "qel-send.md#held-name"
#define DOC_SEND_MDNS "qel-send.md#not-announced"
#define DOC_SEND_MULTICAST "qel-send.md#multicast"
#define DOC_SEND_LOCK "qel-send.md#lock-file"
#define DOC_SEND_OTHER "qel-send.md#other-lines"
#define DOC_FIND_MDNS "qel-find.md#no-mdns"
#define DOC_FIND_MACHINE "qel-find.md#each-machine"
#define DOC_FIND_NOTHING "qel-find.md#nothing-found"

#define QEL_TOOL_DOCS(X)                                                                                         \
    X(DOC_RECV_LOG) X(DOC_RECV_TRANSPORT) X(DOC_RECV_PASSED) X(DOC_RECV_NO_SENDER) X(DOC_RECV_NO_VIDEO)         \
    X(DOC_RECV_NOT_FOUND) X(DOC_RECV_LISTED) X(DOC_RECV_ADDRESS) X(DOC_RECV_CONNECTED) X(DOC_RECV_HOST)          \
    X(DOC_RECV_OTHER) X(DOC_VERDICTS) X(DOC_FIREWALL) X(DOC_FINDING) X(DOC_MULTICAST) X(DOC_NAT) X(DOC_SEND_HELD) X(DOC_SEND_MDNS)           \
    X(DOC_SEND_MULTICAST) X(DOC_SEND_LOCK) X(DOC_SEND_OTHER) X(DOC_FIND_MDNS) X(DOC_FIND_MACHINE)               \
    X(DOC_FIND_NOTHING)

/* ---- qel-recv: the library's lines. The library (its version) names the lines it writes
 * otherwise than those this qel-recv reads, or not at all once it connected. */
#define RECV_NO_LOG "qel-recv: cannot read the library's log: none opened in qel.log.dir, so %-s; make it writable"
#define RECV_OTHER_LINES "qel-recv: library %s writes other log lines, so %-s; run the qel-recv built with it"
/* What goes unsaid then: what only the library's log tells (the library's reasons for passing
 * a listing or a transport over, the transport that carries the video). What the tool sees
 * itself (no sender, no video, video back, the end's verdict) is still said. */
#define RECV_UNSAID "its reasons and the transport go unsaid"

/* ---- qel-recv while it runs: the transport, and video back. The last %s: ", by X" or empty. */
#define RECV_VIDEO_BY "qel-recv: at %.1f s: the video comes by %s"
#define RECV_VIDEO_MOVED "qel-recv: at %.1f s: the video comes by %s, no longer by %s"
#define RECV_VIDEO_BACK "qel-recv: at %.1f s: video back after %.1f s without it%s"
#define RECV_FIRST_VIDEO "qel-recv: at %.1f s: the first video frame came%s"

/* What the receiver passed over or lost, in the library's words shortened (its asides go
 * first): at T s, and, where video had come and stopped, W s before. */
#define RECV_LIBRARY "qel-recv: at %.1f s: %s"
#define RECV_LIBRARY_SILENT "qel-recv: at %.1f s (%.1f s without video): %s"
/* A transport given up: what happened, in the library's words shortened, and when the receiver
 * tries it again (its own words: "tried again in N s"). */
#define RECV_VERDICT "qel-recv: at %.1f s: %s; tried again in %s s"
#define RECV_VERDICT_SILENT "qel-recv: at %.1f s (%.1f s without video): %s; tried again in %s s"

/* No video while the sender is there. */
#define RECV_NO_VIDEO "qel-recv: at %.1f s: no video for %.1f s from %s, still connected; the receiver asks if the sender is there"

/* No sender: at the address, or of the name, for S s; why; what to do first. */
#define RECV_NO_SENDER_AT "qel-recv: at %.1f s: no sender at %s for %.1f s: %-s; %-s"
#define RECV_NO_SENDER_OF "qel-recv: at %.1f s: no sender of \"%s\" for %.1f s: %-s; %-s"
/* Why: what the receiver's own attempts met (the subject: "it", or the listing's address). */
#define CAUSE_REFUSED "%s refused the connection (nothing listens there, or a firewall rejects it)"
#define CAUSE_UNREACHABLE "%s cannot be reached: %s (a firewall rejects it, or no machine is there)"
#define CAUSE_TIMED_OUT "connects to %s time out (a firewall drops them, no machine is there, or a long path)"
#define CAUSE_NOT_LISTED "it is no longer listed (the sender stopped, or its machine left)"
#define CAUSE_LISTED "it is listed, and no listing takes the receiver"
#define CAUSE_LOOKED "it %-s"
#define CAUSE_NOTHING_YET "nothing answered yet"
/* By address, after a connection that broke off without the sender closing it (it stopped
 * answering, or was reset): no sender moved, something on the way stopped the connections. */
#define CAUSE_BROKE_REFUSED "a firewall rejects it (its connection broke off unclosed, and connects are refused)"
#define CAUSE_BROKE_SILENT "a firewall or the network cut it (its connection broke off unclosed, and nothing answers)"
/* What to do first. */
#define REMEDY_ADDRESS "check the address and the firewall"
#define REMEDY_FOLLOW "receive by name (-n) to follow it"
#define REMEDY_NETWORK "check the network and the sender's machine"
#define REMEDY_LISTING "let TCP in to its port (if its sender runs)"
#define REMEDY_RELISTED "it connects once the name is listed again"
#define REMEDY_FIREWALL "let TCP in to its port"
#define REMEDY_PATH "check the firewall and the network"

/* ---- qel-recv at the end, when no video came. */
#define RECV_NO_RECEIVER "qel-recv: the library could not make a receiver"
#define RECV_STOPPED_LOOKUP "qel-recv: stopped after %.1f s while %s was still being looked up"
#define RECV_LOOKUP_SLOW "qel-recv: %s did not resolve in %.1f s (no answer from the DNS server); give a.b.c.d:port, or -n"
#define RECV_LOOKUP_FAILED "qel-recv: %s does not resolve (%s); give a.b.c.d:port, or receive by name (-n)"
#define RECV_LOOKUP_LOCAL "qel-recv: %s does not resolve (%s): .local needs libnss-mdns; give a.b.c.d:port, or -n"
#define RECV_SLOW_PATH "qel-recv: connected to %s at %.1f s%-s, no video in %.1f s (a slow path?); try -t %.0f"
/* ", and N audio frames from S s" */
#define RECV_AUDIO_CAME ", and %ld audio frames from %.1f s"
#define RECV_CONNECTED_NO_VIDEO "qel-recv: connected to %s, no video in %.1f s by %s; turn off the one that fails"
#define RECV_CONNECTED_HERE "qel-recv: connected to %s, no video in %.1f s by the control connection, %-s"
/* Why only the control connection: */
#define HERE_LOOPBACK "the only one to this machine"
#define HERE_ALL_OFF "every other one is off"
#define RECV_CONNECTED_PLUGIN "qel-recv: connected to %s, no video in %.1f s; the log says what failed"
/* By address: the address and what was found there (a phrase below), what to do first. */
#define RECV_AT_ADDRESS "qel-recv: %s %-s; %-s"
#define RECV_NOT_LOOKED "qel-recv: %s: the receiver did not connect in %.1f s; check the address, or receive by name (-n)"
/* What the receiver's attempts met, or qel-recv's own connection there. */
#define FOUND_REFUSED "refused the connection (nothing listens there, or a firewall rejects it)"
#define FOUND_UNREACHABLE "cannot be reached: %s (a firewall rejects it, or no machine is there)"
#define FOUND_NO_ANSWER "did not answer (a firewall drops connections to it, or no machine is there)"
#define FOUND_NO_ANSWER_YET "did not answer in the %.1f s the capture left"
#define FOUND_TIMED_OUT "timed out (a firewall drops connections to it, no machine is there, or a long path)"
#define FOUND_LONG_PATH "took %.1f s to take a connection (a long path, where the first connects time out)"
#define FOUND_CLOSED "closed the connection before greeting (a sender at its limit of connections from here)"
#define FOUND_SILENT "accepts connections but sent nothing in %.1f s (no sender answers there)"
#define FOUND_SILENT_YET "accepts connections, and sent nothing in the %.1f s the capture left"
#define FOUND_NOT_A_SENDER "takes connections and writes, but no sender greets there"
#define FOUND_NOT_LOOKED "was not looked at before the capture ended"
#define FOUND_TOO_LATE "was listed too late to be looked at"
#define FOUND_NOT_AN_ADDRESS "is not an address"
/* What to do first. */
#define DO_CHECK "check the address and the firewall"
#define DO_LONGER "give it a longer -t"
#define DO_SHARE "close other receivers here"
/* By name: a name not listed in the capture's time. */
#define RECV_NOT_FOUND_SUGGEST "qel-recv: no source \"%s\" appeared in %.1f s; did you mean \"%s\"?"
#define RECV_NOT_FOUND_SEEN "qel-recv: no source \"%s\" appeared in %.1f s; seen in %s: %s"
#define RECV_NOT_FOUND_NO_MDNS "qel-recv: no source \"%s\" appeared in %.1f s, none in %s: mDNS is unavailable (%s); use qel.networks.ips or -a"
#define RECV_NOT_FOUND_NONE "qel-recv: no source \"%s\" appeared in %.1f s, nor any other in %s; without mDNS, use qel.networks.ips or -a"
/* By name: listed, and no listing took the receiver. The listings, each "ADDRESS (what)". */
#define RECV_ANSWERS_AT "qel-recv: \"%s\" answers at %s, where the receiver never connected in %.1f s; use -a %s"
#define RECV_OTHER_SENDER "qel-recv: \"%s\" is listed at %s, where %-s%s; -a %s takes it"
/* The names listed at that address too: */
#define LISTED_TOO " (listed there too: %s)"
#define RECV_LISTED_ONE "qel-recv: \"%s\" is listed at %s, which %-s; %-s"
#define RECV_LISTED_AT "qel-recv: no listing of \"%s\" took the receiver: listed at %s; %-s"
/* What a listing's address was found to be, in a word or two. */
#define LISTING_OTHER "another sender answers"
#define LISTING_ANOTHER "another sender"
#define LISTING_CLOSED "closed before greeting"
#define LISTING_REFUSED "refused"
#define LISTING_UNREACHABLE "unreachable"
#define LISTING_NO_ANSWER "no answer"
#define LISTING_SILENT "silent"
#define LISTING_NOT_A_SENDER "no sender"
#define LISTING_NOT_LOOKED "not looked at"
/* What to do first when no listing answers. */
#define DO_LISTING "if its sender runs, let TCP in to its port (a stopped one leaves the list in seconds)"
#define DO_OTHER "-a %s takes another sender"
#define DO_LISTING_SHARE "close other receivers here (its sender is at its limit of connections)"

/* ---- qel-recv's arguments (the usage follows each). */
#define RECV_BAD_OPTION "qel-recv: unknown option, or an option without its value: %s"
#define RECV_BAD_SECONDS "qel-recv: -t takes seconds up to 86400 (0: until Ctrl-C), not \"%s\""
#define RECV_BAD_FRAMES "qel-recv: --frames takes a count from 1 to 100000000, not \"%s\""
#define RECV_UNEXPECTED "qel-recv: unexpected argument \"%s\""
#define RECV_NO_SOURCE "qel-recv: name a source with -n or an address with -a"
#define RECV_BOTH "qel-recv: give -n or -a, not both"
#define RECV_GROUPS_ALONE "qel-recv: -g goes with -n (a source given by address is not looked for)"
#define RECV_PPM_UYVY "qel-recv: --ppm writes BGRX pictures; --uyvy cannot go with it"
#define RECV_BAD_REPLY "qel-recv: --reply takes well-formed XML (the library sends no other text), not \"%s\""
#define RECV_BAD_ADDRESS "qel-recv: -a takes a.b.c.d:port, host:port (a port from 1 to 65535) or a qel:// URL, not \"%s\""
#define RECV_PICTURE "qel-recv: cannot write the picture to %s: %s"

/* ---- qel-send. */
#define SEND_HELD "qel-send: cannot publish \"%s\": %s holds it; choose another name, or end that process"
#define SEND_HELD_UNNAMED "qel-send: cannot publish \"%s\": another process here holds that name; choose another, or end it first"
#define SEND_NO_SENDER "qel-send: cannot publish \"%s\": the library cannot open a sender (no free TCP port from 5961, or no network)"
#define SEND_NOT_ANNOUNCED "qel-send: not announced over mDNS: %s%-s"
/* What to do: after a clash, without mDNS, and for the library's other reasons. */
#define SEND_CLASH_REMEDY "; restart it under another name"
#define SEND_MDNS_REMEDY "; start the system bus and avahi-daemon, or receive it by address (-a)"
#define SEND_BY_ADDRESS "; receive it by address (-a)"
#define SEND_SHORTER_NAME "; choose a shorter name"
#define SEND_MDNS_UNAVAILABLE "mDNS is unavailable (%s)"
#define SEND_NO_ROUTE \
    "qel-send: multicast is not offered: no route for group %s; add one: ip route add 224.0.0.0/4 dev IF (IF: the interface to the receivers, in ip route)"
#define SEND_NO_MULTICAST "qel-send: multicast is not offered: the sender for group %s could not be made (%s)"
#define SEND_LOCK_FILE "qel-send: lock file \"%s\" %-s"
/* What the lock file is: the library's words, or the error. */
#define LOCK_IS "is %s; its owner or root may delete it"
#define LOCK_ERROR "cannot be used (%s)"
#define SEND_BAD_OPTION "qel-send: unknown option, or an option without its value: %s"
#define SEND_BAD_RATE "qel-send: -r takes 25, 30 or 60, not \"%s\""
#define SEND_BAD_SECONDS "qel-send: -s takes a number of seconds, not \"%s\""
#define SEND_NO_NAME "qel-send: name the source"
#define SEND_ONE_NAME "qel-send: one name only"
#define SEND_NO_MEMORY "qel-send: out of memory"

/* ---- qel-find. */
#define FIND_NO_MDNS_X "qel-find: mDNS is unavailable (%s): only the machines of -x and qel.networks.discovery are asked"
#define FIND_NO_MDNS "qel-find: mDNS is unavailable (%s); name the machines with -x"
#define FIND_LISTED_NOTHING "qel-find: %s (%s): its discovery server answered on TCP %s but listed no source in groups \"%s\""
#define FIND_LOOKING_UP "qel-find: %s (%s): still being looked up after %.1f s%-s"
#define FIND_NO_ANSWER "qel-find: %s (%s): nothing answered on TCP %s in %.1f s%-s"
#define FIND_NOT_RESOLVED "qel-find: %s (%s): does not resolve (%s)"
#define FIND_REFUSED "qel-find: %s (%s): TCP %s was refused: no process sends there, or a firewall rejects the port"
#define FIND_UNREACHABLE "qel-find: %s (%s): cannot be reached on TCP %s (%s)"
/* After 2 s: what a wait that long tells. */
#define FIND_NO_DNS " (no answer from the DNS server)"
#define FIND_DROPPED " (no machine there, or a firewall drops the port)"
#define FIND_NOTHING "qel-find: no source found in %.1f s in groups \"%s\"%-s"
/* Where mDNS may not pass, unless the line at the start said it is unavailable. */
#define FIND_NOTHING_REMEDY "; where mDNS (UDP 5353) does not pass, name the machines with -x, or use qel-recv -a"
#define FIND_NOTHING_ASKED "qel-find: no source found in %.1f s in groups \"%s\"; %s: %s"
#define FIND_BAD_OPTION "qel-find: unknown option, or an option without its value: %s"
#define FIND_BAD_SECONDS "qel-find: the time to look is 0 to 86400 seconds, not \"%s\""
#define FIND_UNEXPECTED "qel-find: unexpected argument \"%s\""
#define FIND_BAD_HOSTS "qel-find: -x takes host names or addresses, each with a port from 1 to 65535 if any, not \"%s\""
#define FIND_NO_FINDER "qel-find: the library could not make a finder"

/* Every phrase a "%-s" takes. */
#define QEL_TOOL_LINE_PHRASES(X)                                                                               \
    X(RECV_UNSAID) X(CAUSE_REFUSED) X(CAUSE_UNREACHABLE) X(CAUSE_TIMED_OUT)               \
    X(CAUSE_NOT_LISTED) X(CAUSE_LISTED) X(CAUSE_LOOKED) X(CAUSE_NOTHING_YET) X(CAUSE_BROKE_REFUSED)            \
    X(CAUSE_BROKE_SILENT) X(REMEDY_ADDRESS) X(REMEDY_FOLLOW) X(REMEDY_NETWORK) X(REMEDY_LISTING)                \
    X(REMEDY_RELISTED) X(REMEDY_FIREWALL) X(REMEDY_PATH) X(RECV_AUDIO_CAME) X(HERE_LOOPBACK) X(HERE_ALL_OFF)  \
    X(FOUND_REFUSED) X(FOUND_UNREACHABLE) X(FOUND_NO_ANSWER) X(FOUND_NO_ANSWER_YET) X(FOUND_TIMED_OUT)          \
    X(FOUND_LONG_PATH) X(FOUND_CLOSED) X(FOUND_SILENT) X(FOUND_SILENT_YET) X(FOUND_NOT_A_SENDER)                \
    X(FOUND_NOT_LOOKED) X(FOUND_TOO_LATE) X(FOUND_NOT_AN_ADDRESS) X(DO_CHECK) X(DO_LONGER) X(DO_SHARE) X(LISTING_OTHER) X(DO_LISTING)   \
    X(DO_OTHER) X(DO_LISTING_SHARE) X(SEND_CLASH_REMEDY) X(SEND_MDNS_REMEDY) X(SEND_BY_ADDRESS) X(SEND_SHORTER_NAME) X(SEND_MDNS_UNAVAILABLE) X(LOCK_IS) X(LOCK_ERROR)      \
    X(FIND_NO_DNS) X(FIND_DROPPED) X(FIND_NOTHING_REMEDY)

/* Every format above that starts a line, for the documentation test. */
#define QEL_TOOL_LINE_FORMATS(X)                                                                               \
    X(RECV_NO_LOG) X(RECV_OTHER_LINES) X(RECV_VIDEO_BY) X(RECV_VIDEO_MOVED) X(RECV_VIDEO_BACK)                 \
    X(RECV_FIRST_VIDEO) X(RECV_LIBRARY) X(RECV_LIBRARY_SILENT) X(RECV_VERDICT) X(RECV_VERDICT_SILENT)          \
    X(RECV_NO_VIDEO) X(RECV_NO_SENDER_AT) X(RECV_NO_SENDER_OF) X(RECV_NO_RECEIVER) X(RECV_STOPPED_LOOKUP)     \
    X(RECV_LOOKUP_SLOW) X(RECV_LOOKUP_FAILED) X(RECV_LOOKUP_LOCAL) X(RECV_SLOW_PATH)                          \
    X(RECV_CONNECTED_NO_VIDEO) X(RECV_CONNECTED_HERE) X(RECV_CONNECTED_PLUGIN) X(RECV_AT_ADDRESS)             \
    X(RECV_NOT_LOOKED) X(RECV_NOT_FOUND_SUGGEST) X(RECV_NOT_FOUND_SEEN) X(RECV_NOT_FOUND_NO_MDNS)             \
    X(RECV_NOT_FOUND_NONE) X(RECV_ANSWERS_AT) X(RECV_OTHER_SENDER) X(RECV_LISTED_ONE) X(RECV_LISTED_AT) X(RECV_BAD_OPTION)       \
    X(RECV_BAD_SECONDS) X(RECV_BAD_FRAMES) X(RECV_UNEXPECTED) X(RECV_NO_SOURCE) X(RECV_BOTH)                  \
    X(RECV_GROUPS_ALONE) X(RECV_PPM_UYVY) X(RECV_BAD_REPLY) X(RECV_BAD_ADDRESS) X(RECV_PICTURE) X(SEND_HELD)  \
    X(SEND_HELD_UNNAMED) X(SEND_NO_SENDER) X(SEND_NOT_ANNOUNCED) X(SEND_NO_ROUTE) X(SEND_NO_MULTICAST)        \
    X(SEND_LOCK_FILE) X(SEND_BAD_OPTION) X(SEND_BAD_RATE) X(SEND_BAD_SECONDS) X(SEND_NO_NAME)                 \
    X(SEND_ONE_NAME) X(SEND_NO_MEMORY) X(FIND_NO_MDNS_X) X(FIND_NO_MDNS) X(FIND_LISTED_NOTHING)               \
    X(FIND_LOOKING_UP) X(FIND_NO_ANSWER) X(FIND_NOT_RESOLVED) X(FIND_REFUSED) X(FIND_UNREACHABLE)             \
    X(FIND_NOTHING) X(FIND_NOTHING_ASKED) X(FIND_BAD_OPTION) X(FIND_BAD_SECONDS) X(FIND_UNEXPECTED)           \
    X(FIND_BAD_HOSTS) X(FIND_NO_FINDER)

#endif
