/* qel-find: lists the sources on the network as they appear and go, for a
 * given time.
 *
 *   qel-find [-t seconds] [-g groups] [-x extra_ips] [-r] [seconds]
 *
 * Run "qel-find --help" for every option and its default.
 *
 * Output: "source<TAB>name<TAB>address<TAB>groups" (the groups this finder
 * looks in, separated by commas, not the source's own) for each source when it
 * appears, "gone<TAB>name<TAB>address" when it goes, after a line "change<TAB>count"
 * (the sources now listed) for every change seen. Without mDNS, one line on
 * standard error says so first. At the end, on standard error: for each
 * machine asked by address (-x, else qel.networks.ips) that listed nothing,
 * what answered there; and, when nothing was found, a line that says so, with
 * the ways that need no mDNS, or, where machines were named, what each answered
 * and what to check. */
#define _GNU_SOURCE

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "QELlib.h"
#include "config_read.h"
#include "line_text.h"
#include "mdns_probe.h"
#include "run_control.h"
#include "tool_lines.h"
#include "tool_version.h"

static const char usage_text[] = "usage: qel-find [-t seconds] [-g groups] [-x extra_ips] [-r]\n";

/* getopt's own message would name argv[0], often a long path. */
static void bad_option(const char* argument) {
    say_error(FIND_BAD_OPTION, argument);
}

static void usage(void) { fprintf(stderr, "%s(qel-find --help lists every option)\n", usage_text); }

static void help(void) {
    printf("qel-find: lists the sources on the network as they appear and go.\n%s", usage_text);
    printf(
        "\n"
        "  -t seconds     how long to look (default 5; a last argument without an option\n"
        "                 is taken as the seconds too)\n"
        "  -g groups      the groups to look in, separated by commas (default: the configured\n"
        "                 qel.groups.recv, else \"public\")\n"
        "  -x extra_ips   machines to ask through their discovery servers (TCP 5960),\n"
        "                 \"host[:port],...\", each a host name or an address (default: the\n"
        "                 configured qel.networks.ips)\n"
        "  -r             sources on other machines only (default: this machine's too)\n"
        "  -h, --help     this text\n"
        "  --version      the tool's version and build date, and the library's version\n"
        "\n"
        "Sources are found over mDNS (an Avahi daemon and a D-Bus system bus), through the\n"
        "discovery servers of the machines in -x or qel.networks.ips, and through the external\n"
        "discovery servers in qel.networks.discovery. A name is \"MACHINE (name)\": give it\n"
        "whole to qel-recv -n. A source found in several ways is listed once. The environment\n"
        "variable qel.sourcefilter.regex filters names.\n"
        "\n"
        "Output: \"change<TAB>count\" for every change of the list, then\n"
        "\"source<TAB>name<TAB>address<TAB>groups\" for each source that appeared (groups: the\n"
        "groups this finder looks in, separated by commas, not the source's own) and\n"
        "\"gone<TAB>name<TAB>address\" for each that went. When this machine has no D-Bus system\n"
        "bus or no Avahi daemon, one line on standard error says first that mDNS is unavailable.\n"
        "At the end, on standard error: for each machine of -x (else qel.networks.ips) that listed\n"
        "nothing, what answered on its port (nothing within the look or 2 s: no machine there, or\n"
        "a firewall; a refusal: no process sends there; no route; or a discovery server that\n"
        "listed nothing this look shows); and when nothing was found, \"qel-find: no source found\n"
        "in T s in groups \"G\"\" with, unless the first line named them, the ways that need no\n"
        "mDNS (for where UDP 5353 does not pass): -x or qel.networks.ips naming the sending\n"
        "machines, or qel-recv -a; where machines were named (-x, else qel.networks.ips), what\n"
        "each answered instead (\"10.0.0.5 no answer, 10.0.0.9 refused\") and what to check.\n"
        "Exit status: 0 when the look ended (also when SIGINT or SIGTERM ends it early), 1 when\n"
        "the library cannot make a finder, or when nothing was found while no way of finding could\n"
        "work (mDNS unavailable, no machine of -x or qel.networks.ips answering, no discovery server\n"
        "in qel.networks.discovery), or 2 for a wrong argument (also an -x entry that is not a host\n"
        "name or address, which the library would pass over). Mistakes in the library's\n"
        "configuration are reported only in its log (env qel.log.enable=true qel-find ...).\n");
    print_where_the_pages_are(stdout);
    printf(
        "\n"
        "example: qel-find -t 10 -x 192.168.1.20\n");
}

/* The groups a finder looks in, as the library takes them from its settings:
 * the given text, else the configured "qel.groups.recv"; their names separated
 * by commas (a name holding one in quotes), or "public" when they name none. */
static void groups_looked_in(const char* given, char* out, size_t size) {
    char configured[1024] = "";
    const char* text = given;
    if (text == NULL || text[0] == '\0') {
        text = config_read("qel.groups.recv", config_string_list, configured, sizeof configured) ? configured : "";
    }
    size_t used = 0;
    out[0] = '\0';
    /* A name runs to the next comma, or within double quotes to the closing one;
     * commas and blanks before a name are skipped, and those after it too in a
     * configured list (the library drops the blanks around a setting's items). */
    for (const char* p = text; *p != '\0';) {
        if (*p == ',' || *p == ' ' || *p == '\t') {
            ++p;
            continue;
        }
        const char terminator = *p == '"' ? '"' : ',';
        if (*p == '"') ++p;
        const size_t span = strcspn(p, terminator == '"' ? "\"" : ",");
        size_t length = span;
        if (terminator == ',' && text == configured)
            while (length > 0 && (p[length - 1] == ' ' || p[length - 1] == '\t')) --length;
        if (length > 0 && used < size) {
            const int quoted = memchr(p, ',', length) != NULL;
            used += (size_t)snprintf(out + used, size - used, "%s%s%.*s%s", used ? "," : "", quoted ? "\"" : "",
                                     (int)length, p, quoted ? "\"" : "");
        }
        p += span;
        if (*p != '\0') ++p;
    }
    if (out[0] == '\0') snprintf(out, size, "public");
}

/* A host name: labels of letters, digits and hyphens, none starting or ending
 * with a hyphen, at most 63 bytes each and 253 in all, the last not all digits
 * (that would be an address, written wrong). */
static int is_host_name(const char* host, size_t length) {
    if (length > 0 && host[length - 1] == '.') --length;
    if (length == 0 || length > 253) return 0;
    int all_digits = 1;
    for (size_t start = 0; start <= length;) {
        size_t end = start;
        all_digits = 1;
        while (end < length && host[end] != '.') {
            const unsigned char c = (unsigned char)host[end];
            if (!isalnum(c) && c != '-') return 0;
            if (!isdigit(c)) all_digits = 0;
            ++end;
        }
        if (end == start || end - start > 63 || host[start] == '-' || host[end - 1] == '-') return 0;
        start = end + 1;
    }
    return !all_digits;
}

/* Whether every entry of a "host[:port],..." list names a machine the way the
 * library reads it: a host name or an IPv4 or IPv6 address, before the last
 * colon (if any), and after it a port from 1 to 65535 or nothing. The library
 * passes over any other entry without a word. Writes the first bad entry. */
static int hosts_are_valid(const char* list, char* bad, size_t size) {
    for (const char* p = list; *p != '\0';) {
        size_t length = strcspn(p, ",");
        const char* entry = p;
        p += length + (p[length] == ',');
        while (length > 0 && strchr(" \t\r\n", entry[0]) != NULL) ++entry, --length;
        while (length > 0 && strchr(" \t\r\n", entry[length - 1]) != NULL) --length;
        if (length == 0) continue;
        const char* colon = memrchr(entry, ':', length);
        size_t host_length = colon ? (size_t)(colon - entry) : length;
        int valid = 1;
        if (colon) {
            const size_t port_length = length - host_length - 1;
            char port[8];
            if (port_length > 0) {
                valid = port_length <= 5 && strspn(colon + 1, "0123456789") >= port_length;
                if (valid) {
                    snprintf(port, sizeof port, "%.*s", (int)port_length, colon + 1);
                    const long number = strtol(port, NULL, 10);
                    valid = number >= 1 && number <= 65535;
                }
            }
        }
        char host[256];
        if (valid && host_length > 0 && host_length < sizeof host) {
            snprintf(host, sizeof host, "%.*s", (int)host_length, entry);
            /* An IPv6 address may name its interface after a '%'. */
            char address[sizeof host];
            snprintf(address, sizeof address, "%.*s", (int)strcspn(host, "%"), host);
            unsigned char parsed[16];
            valid = inet_pton(AF_INET, host, parsed) == 1 || inet_pton(AF_INET6, address, parsed) == 1 ||
                    is_host_name(host, host_length);
        } else {
            valid = 0;
        }
        if (!valid) {
            snprintf(bad, size, "%.*s", (int)length, entry);
            return 0;
        }
    }
    return 1;
}

/* A look of our own at each machine given with -x (or in qel.networks.ips):
 * the library asks its discovery server and says nothing when none answers, so
 * one TCP connection to the same port tells a machine that is not there from a
 * port nothing listens on, and both from a server that answered but listed
 * nothing. It is made as the look starts, so it costs the look no time. */
enum probe_state { probe_resolving, probe_connecting, probe_answered, probe_failed };

struct probe {
    char entry[256];      /* as given */
    const char* given_by; /* "-x" or the setting */
    char host[256], port[8];
    enum probe_state state;
    int error; /* errno, or the resolver's error while resolving */
    int resolver_failed;
    struct gaicb request;
    struct gaicb* requests[1];
    struct addrinfo hints;
    int fd;
};

/* At most this many -x entries are looked at; more is a list to look at by hand. */
enum { max_probes = 16 };

/* Kept for the process's life: a look-up still running at the end is left to it. */
static struct probe probes[max_probes];

static void probe_connect(struct probe* p, const struct sockaddr_in* to) {
    p->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p->fd < 0) {
        p->state = probe_failed;
        p->error = errno;
        return;
    }
    p->state = probe_connecting;
    if (connect(p->fd, (const struct sockaddr*)to, sizeof *to) == 0) {
        p->state = probe_answered;
    } else if (errno != EINPROGRESS) {
        p->state = probe_failed;
        p->error = errno;
    }
    if (p->state != probe_connecting) {
        close(p->fd);
        p->fd = -1;
    }
}

/* Starts a look at each IPv4 address or host name of the list ("host[:port],...",
 * the discovery server's port 5960 when none), given by -x or the setting named;
 * an IPv6 entry is not looked at.
 * Returns how many were started. */
static int probes_start(const char* list, const char* given_by) {
    int count = 0;
    for (const char* p = list; *p != '\0' && count < max_probes;) {
        size_t length = strcspn(p, ",");
        const char* entry = p;
        p += length + (p[length] == ',');
        while (length > 0 && strchr(" \t\r\n", entry[0]) != NULL) ++entry, --length;
        while (length > 0 && strchr(" \t\r\n", entry[length - 1]) != NULL) --length;
        if (length == 0 || length >= sizeof probes[0].entry) continue;
        struct probe* probe = &probes[count];
        memset(probe, 0, sizeof *probe);
        probe->fd = -1;
        snprintf(probe->entry, sizeof probe->entry, "%.*s", (int)length, entry);
        probe->given_by = given_by;
        const char* colon = memrchr(entry, ':', length);
        if (colon != NULL && memchr(entry, ':', length) != colon) continue; /* IPv6 */
        const size_t host_length = colon ? (size_t)(colon - entry) : length;
        const size_t port_length = colon ? length - host_length - 1 : 0;
        snprintf(probe->host, sizeof probe->host, "%.*s", (int)host_length, entry);
        if (port_length > 0)
            snprintf(probe->port, sizeof probe->port, "%.*s", (int)port_length, colon + 1);
        else
            snprintf(probe->port, sizeof probe->port, "5960");
        ++count;
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)strtol(probe->port, NULL, 10));
        if (inet_pton(AF_INET, probe->host, &to.sin_addr) == 1) {
            probe_connect(probe, &to);
            continue;
        }
        /* A host name: looked up without holding up the look (a DNS server may not answer). */
        probe->hints.ai_family = AF_INET;
        probe->hints.ai_socktype = SOCK_STREAM;
        probe->request.ar_name = probe->host;
        probe->request.ar_service = probe->port;
        probe->request.ar_request = &probe->hints;
        probe->requests[0] = &probe->request;
        probe->state = probe_resolving;
        const int started = getaddrinfo_a(GAI_NOWAIT, probe->requests, 1, NULL);
        if (started != 0) {
            probe->state = probe_failed;
            probe->resolver_failed = 1;
            probe->error = started;
        }
    }
    return count;
}

/* Moves each look on as far as it has come; 1 while any is unfinished. */
static int probes_advance(int count) {
    int unfinished = 0;
    for (int i = 0; i < count; ++i) {
        struct probe* p = &probes[i];
        if (p->state == probe_resolving) {
            const int result = gai_error(&p->request);
            if (result == EAI_INPROGRESS) {
                unfinished = 1;
                continue;
            }
            if (result != 0 || p->request.ar_result == NULL) {
                p->state = probe_failed;
                p->resolver_failed = 1;
                p->error = result != 0 ? result : EAI_NONAME;
                continue;
            }
            struct sockaddr_in to;
            memcpy(&to, p->request.ar_result->ai_addr, sizeof to);
            freeaddrinfo(p->request.ar_result);
            p->request.ar_result = NULL;
            probe_connect(p, &to);
        }
        if (p->state != probe_connecting) continue;
        struct pollfd pfd = {p->fd, POLLOUT, 0};
        if (poll(&pfd, 1, 0) <= 0) {
            unfinished = 1;
            continue;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        p->state = error == 0 ? probe_answered : probe_failed;
        p->error = error;
        close(p->fd);
        p->fd = -1;
    }
    return unfinished;
}

/* One line on standard error for each machine asked that listed nothing: where
 * nothing answered, where the port was refused, and, when the list stayed empty,
 * where a server answered but listed nothing in these groups. A look ended early
 * (Ctrl-C) is too short to say why nothing came yet: no cause before 2 s. */
static void probes_report(int count, int anything_listed, double seconds, const char* groups) {
    for (int i = 0; i < count; ++i) {
        const struct probe* p = &probes[i];
        if (p->state == probe_answered && anything_listed) continue;
        if (p->state == probe_answered)
            say_event(DOC_FIND_MACHINE, FIND_LISTED_NOTHING, p->entry, p->given_by, p->port, groups);
        else if (p->state == probe_resolving)
            say_event(DOC_FIND_MACHINE, FIND_LOOKING_UP, p->entry, p->given_by, seconds,
                      seconds >= 2.0 ? FIND_NO_DNS : "");
        else if (p->state == probe_connecting)
            say_event(DOC_FIND_MACHINE, FIND_NO_ANSWER, p->entry, p->given_by, p->port, seconds,
                      seconds >= 2.0 ? FIND_DROPPED : "");
        else if (p->resolver_failed)
            say_event(DOC_FIND_MACHINE, FIND_NOT_RESOLVED, p->entry, p->given_by, gai_strerror(p->error));
        else if (p->error == ECONNREFUSED)
            say_event(DOC_FIND_MACHINE, FIND_REFUSED, p->entry, p->given_by, p->port);
        else
            say_event(DOC_FIND_MACHINE, FIND_UNREACHABLE, p->entry, p->given_by, p->port,
                      p->error == EHOSTUNREACH  ? "No route to host: no machine answers at that address"
                      : p->error == ENETUNREACH ? "Network is unreachable: this machine has no route to it"
                                                : strerror(p->error));
    }
}

/* What each machine asked answered, in a word or two, as "A no answer, B
 * refused", into `text`. */
static void probes_summary(int count, char* text, size_t size) {
    size_t used = 0;
    text[0] = '\0';
    for (int i = 0; i < count && used < size; ++i) {
        const struct probe* p = &probes[i];
        const char* what = p->state == probe_answered    ? "listed nothing"
                           : p->state == probe_resolving  ? "still being looked up"
                           : p->state == probe_connecting ? "no answer"
                           : p->resolver_failed           ? "does not resolve"
                           : p->error == ECONNREFUSED     ? "refused"
                                                          : "unreachable";
        used += (size_t)snprintf(text + used, size - used, "%s%s %s", i ? ", " : "", p->entry, what);
    }
}

/* The last list seen, as "name\naddress" texts. */
struct seen_list {
    char** entries;
    size_t count;
};

static char* entry_of(const source* s) {
    const char* name = s->name ? s->name : "";
    const char* address = s->address ? s->address : "";
    char* text = malloc(strlen(name) + strlen(address) + 2);
    if (text) sprintf(text, "%s\n%s", name, address);
    return text;
}

static int holds(const struct seen_list* list, const char* entry) {
    for (size_t i = 0; i < list->count; ++i)
        if (list->entries[i] && strcmp(list->entries[i], entry) == 0) return 1;
    return 0;
}

static void clear(struct seen_list* list) {
    for (size_t i = 0; i < list->count; ++i) free(list->entries[i]);
    free(list->entries);
    list->entries = NULL;
    list->count = 0;
}

int main(int argc, char** argv) {
    find_create_settings_v2 settings = {true, NULL, NULL};
    double seconds = 5.0;
    const char* seconds_text = NULL;
    static const struct option long_options[] = {
        {"help", no_argument, NULL, 'h'}, {"version", no_argument, NULL, 'V'}, {NULL, 0, NULL, 0}};
    int option;
    opterr = 0;
    while ((option = getopt_long(argc, argv, "t:g:x:rh", long_options, NULL)) != -1) {
        switch (option) {
            case 't':
                seconds_text = optarg;
                break;
            case 'g':
                settings.groups = optarg;
                break;
            case 'x':
                settings.extra_ips = optarg;
                break;
            case 'r':
                settings.include_local_sources = false;
                break;
            case 'h':
                help();
                return 0;
            case 'V':
                print_version("qel-find", __DATE__);
                return 0;
            default:
                bad_option(argv[optind - 1]);
                usage();
                return 2;
        }
    }
    if (optind + 1 == argc && seconds_text == NULL) {
        seconds_text = argv[optind++];
    }
    if (optind != argc) {
        say_error(FIND_UNEXPECTED, argv[optind]);
        usage();
        return 2;
    }
    if (seconds_text) {
        char* end = NULL;
        seconds = strtod(seconds_text, &end);
        if (end == seconds_text || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
            say_error(FIND_BAD_SECONDS, seconds_text);
            usage();
            return 2;
        }
    }
    if (settings.extra_ips != NULL) {
        char bad[256];
        if (!hosts_are_valid(settings.extra_ips, bad, sizeof bad)) {
            say_error(FIND_BAD_HOSTS, bad);
            usage();
            return 2;
        }
    }
    char groups[1024];
    groups_looked_in(settings.groups, groups, sizeof groups);

    QELlib_find_instance_t finder = QELlib_find_create_v2(&settings);
    if (finder == NULL) {
        say_event(DOC_FIND_NOTHING, FIND_NO_FINDER);
        return 1;
    }
    /* No SA_RESTART: a signal ends the look within a slice; it may come while
     * the bus is still being asked. */
    stop_on_signals();
    char why[256];
    const int mdns_missing = mdns_unavailable(why, sizeof why);
    if (mdns_missing) {
        say_event(DOC_FIND_MDNS, settings.extra_ips != NULL ? FIND_NO_MDNS_X : FIND_NO_MDNS, why);
    }

    struct seen_list previous = {NULL, 0};
    const double started = now_seconds();
    const double deadline = started + seconds;
    /* The library asks the configured machines when -x names none. */
    char configured_ips[1024];
    const int probe_count = settings.extra_ips != NULL ? probes_start(settings.extra_ips, "-x")
                            : config_read("qel.networks.ips", config_string_list, configured_ips, sizeof configured_ips)
                                ? probes_start(configured_ips, "qel.networks.ips")
                                : 0;
    int anything_listed = 0;
    while (!stop_requested) {
        probes_advance(probe_count);
        const double left = deadline - now_seconds();
        if (left <= 0) break;
        /* In slices, so that a signal is noticed within a fifth of a second. */
        const uint32_t wait_ms = (uint32_t)(left * 1000.0) + 1;
        if (!QELlib_find_wait_for_sources(finder, wait_ms < 200 ? wait_ms : 200)) continue;
        uint32_t count = 0;
        const source* sources = QELlib_find_get_current_sources(finder, &count);
        struct seen_list current = {calloc(count + 1, sizeof(char*)), count};
        if (current.entries == NULL) current.count = 0;
        for (uint32_t i = 0; i < current.count; ++i) current.entries[i] = entry_of(&sources[i]);
        /* A signal may bring nothing new (a source's details changed, or another
         * origin lists one already listed): only a list that differs is a change. */
        int changed = current.count != previous.count;
        for (size_t i = 0; !changed && i < current.count; ++i)
            changed = current.entries[i] == NULL || !holds(&previous, current.entries[i]);
        if (!changed) {
            clear(&current);
            continue;
        }
        if (count > 0) anything_listed = 1;
        printf("change\t%u\n", (unsigned)count);
        for (uint32_t i = 0; i < current.count; ++i) {
            if (current.entries[i] == NULL || holds(&previous, current.entries[i])) continue;
            printf("source\t%s\t%s\t%s\n", sources[i].name, sources[i].address ? sources[i].address : "", groups);
        }
        for (size_t i = 0; i < previous.count; ++i) {
            if (previous.entries[i] == NULL || holds(&current, previous.entries[i])) continue;
            const char* newline = strchr(previous.entries[i], '\n');
            printf("gone\t%.*s\t%s\n", (int)(newline - previous.entries[i]), previous.entries[i], newline + 1);
        }
        fflush(stdout);
        clear(&previous);
        previous = current;
    }
    clear(&previous);
    QELlib_find_destroy(finder);
    const double looked = now_seconds() - started;

    /* A short look still gives each machine of -x the time a connection needs. */
    while (!stop_requested && probes_advance(probe_count) && now_seconds() < started + 2.0) {
        struct timespec slice = {0, 20 * 1000 * 1000};
        nanosleep(&slice, NULL);
    }
    probes_report(probe_count, anything_listed, now_seconds() - started, groups);
    if (!anything_listed && probe_count == 0) {
        /* Where mDNS does not pass (UDP 5353 dropped by a firewall, another subnet) nothing says
         * so: the finder just lists nothing. The line at the start named the ways when it was
         * missing altogether. */
        say_event(DOC_FIND_NOTHING, FIND_NOTHING, looked, groups, mdns_missing ? "" : FIND_NOTHING_REMEDY);
    } else if (!anything_listed) {
        /* The machines were named already: what was asked, what answered, and what is left. */
        char answers[2048];
        probes_summary(probe_count, answers, sizeof answers);
        say_event(DOC_FIND_NOTHING, FIND_NOTHING_ASKED, looked, groups, probes[0].given_by, answers);
    }
    /* An empty list is an answer only where some way of finding could reach a sender: without
     * mDNS, with no machine named that answered and no discovery server configured, the look
     * could not find anything. */
    char servers[1024];
    int answered = config_read("qel.networks.discovery", config_string, servers, sizeof servers);
    for (int i = 0; i < probe_count; ++i) answered |= probes[i].state == probe_answered;
    return !anything_listed && mdns_missing && !answered ? 1 : 0;
}
