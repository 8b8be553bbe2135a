/* Whether this machine can find sources over mDNS at all: the library browses
 * through the Avahi daemon on the D-Bus system bus and says nothing when
 * either is missing, so the tools ask the bus themselves to tell a user why a
 * list stays empty. */
#ifndef QEL_EXAMPLES_MDNS_PROBE_H
#define QEL_EXAMPLES_MDNS_PROBE_H

#include <stddef.h>

/* 1 when mDNS is certainly unavailable, with the reason ("no D-Bus system bus
 * at PATH", "the D-Bus system bus at PATH does not answer", "no Avahi daemon
 * on the bus at PATH") written to `why`; 0
 * when the daemon answers on the bus, or when the bus cannot be judged (an
 * address that is not a local socket, an answer this probe does not read).
 * Takes at most about two seconds. */
int mdns_unavailable(char* why, size_t size);

#endif
