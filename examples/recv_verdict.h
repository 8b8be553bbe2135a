/* qel-recv's line when no video came: why, from what the receiver logged, the
 * program's own look at the address or the name's listings, and where the
 * sender is. */
#ifndef QEL_EXAMPLES_RECV_VERDICT_H
#define QEL_EXAMPLES_RECV_VERDICT_H

#include "QELlib.h"
#include "recv_address.h"
#include "recv_look.h"

struct verdict {
    const char* name;       /* -n, or NULL */
    const char* address;    /* -a as given, or NULL */
    const char* connect_to; /* the address the receiver was given (a host name looked up) */
    const char* groups;     /* -g, or NULL */
    QELlib_find_instance_t finder;
    enum lookup_outcome lookup;
    int lookup_error;
    int stopped;       /* a signal ended the capture */
    int was_connected; /* a sender greeted the receiver */
    int look_started;
    int look_count;
    const struct listing* looked; /* what the look found */
    const char* timed_out;        /* the receiver's last connect time-out, or empty */
    const char* refused;          /* the system's error of its last refused connect, or empty */
    const char* refused_at;       /* and that connect's address */
    struct mdns_check* mdns_check;
    double mdns_deadline; /* how long the mDNS check may still be waited for */
    double elapsed;
    /* Seconds from the start to the first connection and to the first audio frame, and
     * the audio frames captured. */
    double first_connected, first_audio;
    long audio_frames;
};

/* One line on standard error saying why no video came, whatever the reason. */
void say_why_no_video(const struct verdict* v);

#endif
