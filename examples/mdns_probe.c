/* The system bus is asked the one question that matters here (does anyone own
 * the name "org.freedesktop.Avahi"?) in the bus's own wire form, so that the
 * tools need no D-Bus library of their own: authenticate as this user, say
 * Hello, call NameHasOwner and read the reply to that call. */
#define _GNU_SOURCE

#include "mdns_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "run_control.h"

#define DEFAULT_SYSTEM_BUS "/run/dbus/system_bus_socket"

/* The socket of the system bus: the first "unix:" address with a path or an
 * abstract name, percent escapes decoded. 0 when the address names none. */
static int bus_socket(struct sockaddr_un* address, socklen_t* length, char* shown, size_t shown_size) {
    const char* text = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (text == NULL || text[0] == '\0') text = "unix:path=" DEFAULT_SYSTEM_BUS;
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    for (const char* entry = text; *entry != '\0';) {
        const size_t entry_length = strcspn(entry, ";");
        if (strncmp(entry, "unix:", 5) == 0) {
            for (const char* pair = entry + 5; pair < entry + entry_length;) {
                const size_t pair_length = strcspn(pair, ",;");
                const int abstract = strncmp(pair, "abstract=", 9) == 0;
                if (abstract || strncmp(pair, "path=", 5) == 0) {
                    const char* value = pair + (abstract ? 9 : 5);
                    size_t out = abstract ? 1 : 0;
                    for (const char* in = value; in < pair + pair_length; ++in) {
                        if (out + 1 >= sizeof address->sun_path) return 0;
                        unsigned int byte = (unsigned char)*in;
                        if (*in == '%' && in + 2 < pair + pair_length && sscanf(in + 1, "%2x", &byte) == 1)
                            in += 2;
                        address->sun_path[out++] = (char)byte;
                    }
                    *length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + out);
                    snprintf(shown, shown_size, "%s%.*s", abstract ? "@" : "", (int)(out - (abstract ? 1 : 0)),
                             address->sun_path + (abstract ? 1 : 0));
                    return 1;
                }
                pair += pair_length + (pair[pair_length] == ',');
            }
        }
        entry += entry_length + (entry[entry_length] == ';');
    }
    return 0;
}

/* Waits for the socket until the deadline; 1 when it is ready. */
static int ready(int fd, short events, double deadline) {
    const double left = deadline - now_seconds();
    if (left <= 0) return 0;
    struct pollfd pfd = {fd, events, 0};
    return poll(&pfd, 1, (int)(left * 1000.0) + 1) == 1;
}

static int send_all(int fd, const void* data, size_t size, double deadline) {
    const char* at = data;
    while (size > 0) {
        if (!ready(fd, POLLOUT, deadline)) return 0;
        const ssize_t sent = send(fd, at, size, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (sent <= 0) return 0;
        at += sent;
        size -= (size_t)sent;
    }
    return 1;
}

/* A little-endian message being written. */
struct message {
    unsigned char bytes[512];
    size_t size;
};

static void pad(struct message* m, size_t alignment) {
    while (m->size % alignment != 0) m->bytes[m->size++] = 0;
}

static void put_u32(struct message* m, uint32_t value) {
    pad(m, 4);
    for (int i = 0; i < 4; ++i) m->bytes[m->size++] = (unsigned char)(value >> (8 * i));
}

static void put_string(struct message* m, const char* text) {
    const size_t length = strlen(text);
    put_u32(m, (uint32_t)length);
    memcpy(m->bytes + m->size, text, length + 1);
    m->size += length + 1;
}

/* One header field: its code, then a variant of one basic type. */
static void put_field(struct message* m, unsigned char code, char type, const char* text) {
    pad(m, 8);
    m->bytes[m->size++] = code;
    m->bytes[m->size++] = 1;
    m->bytes[m->size++] = (unsigned char)type;
    m->bytes[m->size++] = 0;
    if (type == 'g') {
        m->bytes[m->size++] = (unsigned char)strlen(text);
        memcpy(m->bytes + m->size, text, strlen(text) + 1);
        m->size += strlen(text) + 1;
    } else {
        put_string(m, text);
    }
}

/* A call to the bus itself, with at most one string argument. */
static void bus_call(struct message* m, uint32_t serial, const char* member, const char* argument) {
    m->size = 0;
    const unsigned char fixed[4] = {'l', 1 /* method call */, 0, 1 /* protocol version */};
    memcpy(m->bytes, fixed, 4);
    m->size = 16;
    put_field(m, 1, 'o', "/org/freedesktop/DBus");
    put_field(m, 2, 's', "org.freedesktop.DBus");
    put_field(m, 3, 's', member);
    put_field(m, 6, 's', "org.freedesktop.DBus");
    if (argument) put_field(m, 8, 'g', "s");
    const size_t fields = m->size - 16;
    pad(m, 8);
    const size_t body = m->size;
    if (argument) put_string(m, argument);
    const uint32_t header[3] = {(uint32_t)(m->size - body), serial, (uint32_t)fields};
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 4; ++i) m->bytes[4 + 4 * k + i] = (unsigned char)(header[k] >> (8 * i));
}

static uint32_t get_u32(const unsigned char* at, int big_endian) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= (uint32_t)at[big_endian ? 3 - i : i] << (8 * i);
    return value;
}

/* The reply serial of a whole message; 0 when it carries none or its header
 * holds a field this reader does not step over. */
static uint32_t reply_serial(const unsigned char* m, size_t fields_end, int big_endian) {
    for (size_t at = 16; at < fields_end;) {
        at = (at + 7) & ~(size_t)7;
        if (at + 3 > fields_end) return 0;
        const unsigned char code = m[at], signature_length = m[at + 1];
        if (signature_length != 1 || at + 4 > fields_end) return 0;
        const char type = (char)m[at + 2];
        at += 4;
        if (type == 'u') {
            at = (at + 3) & ~(size_t)3;
            if (at + 4 > fields_end) return 0;
            if (code == 5) return get_u32(m + at, big_endian);
            at += 4;
        } else if (type == 's' || type == 'o') {
            at = (at + 3) & ~(size_t)3;
            if (at + 4 > fields_end) return 0;
            at += 4 + (size_t)get_u32(m + at, big_endian) + 1;
        } else if (type == 'g') {
            if (at >= fields_end) return 0;
            at += 1 + (size_t)m[at] + 1;
        } else {
            return 0;
        }
    }
    return 0;
}

/* -2: the bus took the connection and said nothing in time (a bus that is stopped or hangs);
 * -1: its answer could not be read; 0 or 1: whether the name has an owner. */
static int avahi_on_bus(int fd, double deadline) {
    char auth[64];
    char uid[16];
    snprintf(uid, sizeof uid, "%u", (unsigned)getuid());
    int used = snprintf(auth, sizeof auth, "%cAUTH EXTERNAL ", 0);
    for (const char* c = uid; *c; ++c) used += snprintf(auth + used, sizeof auth - (size_t)used, "%02x", *c);
    used += snprintf(auth + used, sizeof auth - (size_t)used, "\r\n");
    if (!send_all(fd, auth, (size_t)used, deadline)) return -1;
    char line[256];
    size_t have = 0;
    while (have < 2 || memcmp(line + have - 2, "\r\n", 2) != 0) {
        if (have + 1 >= sizeof line) return -1;
        if (!ready(fd, POLLIN, deadline)) return have == 0 ? -2 : -1;
        const ssize_t got = recv(fd, line + have, 1, 0);
        if (got <= 0) return -1;
        have += (size_t)got;
    }
    if (strncmp(line, "OK ", 3) != 0) return -1;

    struct message hello, ask;
    bus_call(&hello, 1, "Hello", NULL);
    bus_call(&ask, 2, "NameHasOwner", "org.freedesktop.Avahi");
    if (!send_all(fd, "BEGIN\r\n", 7, deadline) || !send_all(fd, hello.bytes, hello.size, deadline) ||
        !send_all(fd, ask.bytes, ask.size, deadline))
        return -1;

    /* Replies and signals come whole, one after another: skip all but ours. */
    static unsigned char buffer[65536];
    size_t filled = 0;
    for (;;) {
        while (filled >= 16) {
            const int big_endian = buffer[0] == 'B';
            const size_t fields_end = 16 + (size_t)get_u32(buffer + 12, big_endian);
            const size_t body = (fields_end + 7) & ~(size_t)7;
            const size_t total = body + (size_t)get_u32(buffer + 4, big_endian);
            if (total > sizeof buffer) return -1;
            if (filled < total) break;
            if (reply_serial(buffer, fields_end, big_endian) == 2) {
                if (buffer[1] != 2 /* method return */ || total < body + 4) return -1;
                return get_u32(buffer + body, big_endian) != 0;
            }
            memmove(buffer, buffer + total, filled - total);
            filled -= total;
        }
        if (!ready(fd, POLLIN, deadline)) return -1;
        const ssize_t got = recv(fd, buffer + filled, sizeof buffer - filled, 0);
        if (got <= 0) return -1;
        filled += (size_t)got;
    }
}

int mdns_unavailable(char* why, size_t size) {
    struct sockaddr_un address;
    socklen_t length = 0;
    char shown[sizeof address.sun_path + 1];
    if (!bus_socket(&address, &length, shown, sizeof shown)) return 0;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    if (connect(fd, (const struct sockaddr*)&address, length) != 0) {
        const int error = errno;
        close(fd);
        /* A bus too busy to take us now is there all the same. */
        if (error == EAGAIN || error == EINPROGRESS) return 0;
        snprintf(why, size, "no D-Bus system bus at %s", shown);
        return 1;
    }
    const int owned = avahi_on_bus(fd, now_seconds() + 2.0);
    close(fd);
    if (owned == -2) {
        snprintf(why, size, "the D-Bus system bus at %s does not answer", shown);
        return 1;
    }
    if (owned != 0) return 0;
    snprintf(why, size, "no Avahi daemon on the bus at %s", shown);
    return 1;
}
