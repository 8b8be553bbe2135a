/* qel-recv's view of the address it is given: its host and port, a host name
 * looked up within the capture's bounds, and where the sender is as the
 * receiver judges it when it chooses the transports to offer. */
#ifndef QEL_EXAMPLES_RECV_ADDRESS_H
#define QEL_EXAMPLES_RECV_ADDRESS_H

#include <stddef.h>

/* Host and port of an address as the receiver takes it ("host:port" or
 * "qel://host:port/..."); 0 when it names none. */
int split_address(const char* address, char* host, size_t host_size, char* port, size_t port_size);

enum lookup_outcome { looked_up, not_resolved, unfinished };

/* Looks the host up until the monotonic time `deadline` or a stop request;
 * writes "a.b.c.d:port" when it resolves, else the resolver's error. */
enum lookup_outcome resolve_host(const char* host, const char* port, double deadline, char* numeric, size_t size,
                                 int* error);

/* Where a sender is, as the receiver judges it when it chooses the transports to
 * offer: on this machine (127.x.x.x, or an address of one of its interfaces),
 * where multicast reaches (the subnet of one of its interfaces, or one named in
 * qel.multicast.recv.subnets), or further away. */
enum sender_place { place_unknown, place_this_machine, place_multicast_range, place_further };

enum sender_place place_of(const char* address);

/* A bool of the library's configuration as it reads it, or its default. */
int setting_on(const char* key, int default_value);

/* QUIC is offered only where the kernel segments UDP itself, as the library checks. */
int udp_segmentation(void);

#endif
