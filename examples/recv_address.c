/*
 * Splits a sender's address into host and port, looks a host name up within a deadline, and judges
 * from the interfaces and the configuration how far away a sender is. resolve_host gives a thread
 * its own block of data and waits on a pipe for the one byte that look_up writes, so a stop
 * request or the deadline can end the wait. place_of takes dotted IPv4 only, so a host name has to
 * pass through resolve_host before it can be placed.
 */
#define _GNU_SOURCE

#include "recv_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config_read.h"
#include "run_control.h"

/* Older C libraries lack the name; the number is the kernel's. */
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

int split_address(const char* address, char* host, size_t host_size, char* port, size_t port_size) {
    const char* start = strncmp(address, "qel://", 6) == 0 ? address + 6 : address;
    if (strstr(start, "://") != NULL) return 0;
    const size_t length = strcspn(start, "/?");
    const char* colon = memrchr(start, ':', length);
    if (colon == NULL || colon == start || (size_t)(colon - start) >= host_size) return 0;
    const size_t port_length = length - (size_t)(colon - start) - 1;
    if (port_length == 0 || port_length >= port_size || strspn(colon + 1, "0123456789") < port_length) return 0;
    memcpy(host, start, (size_t)(colon - start));
    host[colon - start] = '\0';
    memcpy(port, colon + 1, port_length);
    port[port_length] = '\0';
    /* Both buffers are already written when the range check fails, as for port 0 or 65536, so they
       count only after a nonzero return. */
    const long number = strtol(port, NULL, 10);
    return number >= 1 && number <= 65535;
}

/* A host name looked up on a thread of its own: the system's resolver may wait
 * far longer than -t for a DNS server that does not answer, and Ctrl-C does not
 * end that wait. The main thread waits only as long as it may, and a look-up
 * still running then is abandoned with the process. */
struct lookup {
    /* Copies, since an abandoned look-up may outlive the caller's strings. */
    char host[256], port[8];
    int result;
    struct addrinfo* found;
    int done[2]; /* the thread writes one byte here once the answer is in */
};

/* Kept reachable while an abandoned look-up still runs. */
static struct lookup* pending_lookup = NULL;

static void* look_up(void* argument) {
    struct lookup* l = argument;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    /* IPv4 only, because resolve_host reads the answer as a sockaddr_in. */
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    l->result = getaddrinfo(l->host, l->port, &hints, &l->found);
    (void)!write(l->done[1], "", 1);
    return NULL;
}

/* On unfinished, neither `numeric` nor `error` holds an answer. */
enum lookup_outcome resolve_host(const char* host, const char* port, double deadline, char* numeric, size_t size,
                                 int* error) {
    struct lookup* l = calloc(1, sizeof *l);
    *error = EAI_MEMORY;
    if (l == NULL) return not_resolved;
    snprintf(l->host, sizeof l->host, "%s", host);
    snprintf(l->port, sizeof l->port, "%s", port);
    if (pipe2(l->done, O_CLOEXEC) != 0) {
        free(l);
        *error = EAI_SYSTEM;
        return not_resolved;
    }
    /* The signals that end the wait go to this thread, never to the look-up. */
    sigset_t stops, previous;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    /* A new thread inherits its creator's mask, so the signals are blocked before pthread_create
       and the old mask is put back after it. */
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    pthread_t thread;
    const int started = pthread_create(&thread, NULL, look_up, l);
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    if (started != 0) {
        close(l->done[0]);
        close(l->done[1]);
        free(l);
        *error = EAI_SYSTEM;
        return not_resolved;
    }
    pending_lookup = l;
    for (;;) {
        const double left = deadline - now_seconds();
        if (stop_requested || left <= 0) {
            /* The block and its pipe stay allocated here, as the thread still writes to both. */
            pthread_detach(thread);
            return unfinished;
        }
        struct pollfd pfd = {l->done[0], POLLIN, 0};
        /* Slices of at most a second let a stop request be noticed even when its signal came just
           before poll. The added millisecond keeps 0.0004 s left from becoming a zero timeout and
           a busy loop. */
        if (poll(&pfd, 1, left < 1.0 ? (int)(left * 1000.0) + 1 : 1000) > 0) break;
    }
    /* The byte is the thread's last act, so the join is short, and after it the block belongs to
       this function alone. */
    pthread_join(thread, NULL);
    pending_lookup = NULL;
    close(l->done[0]);
    close(l->done[1]);
    enum lookup_outcome outcome = not_resolved;
    *error = l->result;
    if (l->result == 0 && l->found != NULL) {
        const struct sockaddr_in* ipv4 = (const struct sockaddr_in*)l->found->ai_addr;
        char dotted[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &ipv4->sin_addr, dotted, sizeof dotted) != NULL) {
            snprintf(numeric, size, "%s:%s", dotted, port);
            outcome = looked_up;
        }
    }
    if (l->found) freeaddrinfo(l->found);
    free(l);
    return outcome;
}

static int in_subnet(uint32_t address, uint32_t network, uint32_t mask) { return ((address ^ network) & mask) == 0; }

enum sender_place place_of(const char* address) {
    char host[256], port[8];
    struct in_addr parsed;
    if (!split_address(address, host, sizeof host, port, sizeof port) || inet_pton(AF_INET, host, &parsed) != 1)
        return place_unknown;
    const uint32_t peer = ntohl(parsed.s_addr);
    if (peer >> 24 == 127) return place_this_machine;
    struct ifaddrs* interfaces = NULL;
    if (getifaddrs(&interfaces) != 0) return place_unknown;
    int own = 0, near = 0;
    for (const struct ifaddrs* i = interfaces; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        const uint32_t mine = ntohl(((const struct sockaddr_in*)i->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask =
            i->ifa_netmask ? ntohl(((const struct sockaddr_in*)i->ifa_netmask)->sin_addr.s_addr) : 0xffffffffu;
        if (mine >> 24 == 127) continue;
        /* Gathered over all interfaces before deciding: an own address also lies in its own
           subnet, and `own` has to win. */
        own |= mine == peer;
        near |= in_subnet(peer, mine, mask);
    }
    freeifaddrs(interfaces);
    if (own) return place_this_machine;
    if (near) return place_multicast_range;
    /* "a.b.c.d" or "a.b.c.d/bits", separated by commas, as the library reads them. */
    char subnets[2048];
    if (!config_read("qel.multicast.recv.subnets", config_string_list, subnets, sizeof subnets)) return place_further;
    for (char *item = subnets, *next; item; item = next) {
        /* The comma is found and cut first, since trimming and the slash then edit the item in
           place. */
        next = strchr(item, ',');
        if (next) *next++ = '\0';
        /* The library drops the blanks around each item. */
        while (*item == ' ' || *item == '\t') ++item;
        for (size_t n = strlen(item); n > 0 && (item[n - 1] == ' ' || item[n - 1] == '\t'); --n) item[n - 1] = '\0';
        char* slash = strchr(item, '/');
        if (slash) *slash = '\0';
        struct in_addr network;
        if (inet_pton(AF_INET, item, &network) != 1) continue;
        char* end = NULL;
        const unsigned long bits = slash ? strtoul(slash + 1, &end, 10) : 32;
        if (slash && end == slash + 1) continue;
        /* "/8" gives ~0u << 24, or 0xff000000. Zero bits is a case of its own because shifting a
           32-bit value by 32 is undefined in C. */
        const uint32_t mask = bits >= 32 ? 0xffffffffu : bits == 0 ? 0 : ~0u << (32 - bits);
        if (in_subnet(peer, ntohl(network.s_addr), mask)) return place_multicast_range;
    }
    return place_further;
}

int setting_on(const char* key, int default_value) {
    char value[8];
    /* The default serves only when config_read yields nothing; a value other than "true" counts as
       off. */
    if (!config_read(key, config_bool, value, sizeof value)) return default_value;
    return strcmp(value, "true") == 0;
}

int udp_segmentation(void) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return 0;
    int size = 0;
    socklen_t length = sizeof size;
    /* A kernel without the option fails the call; the value read does not matter. */
    const int supported = getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &size, &length) == 0;
    close(fd);
    return supported;
}
