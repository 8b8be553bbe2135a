#define _GNU_SOURCE

#include "recv_arguments.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "recv_address.h"
#include "xml_check.h"

static const char usage_text[] =
    "usage: qel-recv (-n name [-g groups] | -a address) [-t seconds] [--frames N]\n"
    "                [--ppm file | --uyvy] [--program] [--reply text] [--status | --no-status]\n";

/* getopt's own message would name argv[0], often a long path. */
static void bad_option(const char* argument) {
    fprintf(stderr, "qel-recv: unknown option, or an option without its value: %s\n", argument);
}

static void usage(void) { fprintf(stderr, "%s(qel-recv --help lists every option)\n", usage_text); }

static void help(void) {
    printf("qel-recv: receives one source for a while and reports what arrived.\n%s", usage_text);
    printf(
        "\n"
        "  -n name        the source as finders list it, \"MACHINE (name)\" (letter case does not\n"
        "                 matter); waits until a finder lists it (qel-find shows the names)\n"
        "  -g groups      with -n: the groups whose sources are named when the source is not\n"
        "                 found, separated by commas (default: the configured qel.groups.recv,\n"
        "                 else \"public\"); the source itself is found in any group\n"
        "  -a address     the sender's address, \"a.b.c.d:port\", \"host:port\" or a qel:// URL\n"
        "                 (qel-send prints it when it starts); exactly one of -n and -a is\n"
        "                 required\n"
        "  -t seconds     how long to capture, finding and connecting included (default 5); it\n"
        "                 bounds the look-up of a host name too, as Ctrl-C does\n"
        "  --frames N     end the capture once N video frames came, as Ctrl-C does; -t still bounds\n"
        "                 it (default: none, the capture lasts -t)\n"
        "  --ppm file     write the last video frame captured to this file (binary PPM;\n"
        "                 default: none)\n"
        "  --uyvy         take the pictures as the library delivers them by default: UYVY, or BGRA\n"
        "                 with alpha; not with --ppm (default: off: BGRX, or BGRA with alpha, which\n"
        "                 costs a conversion of every picture without alpha)\n"
        "  --program      put the source on program (its tally; default: off)\n"
        "  --reply text   send this metadata text (well-formed XML) to the sender once the first\n"
        "                 video frame has arrived (default: none)\n"
        "  --status       a status line on standard error once a second: frames, frames/s, the\n"
        "                 rate of the decoded pictures (not of the stream on the wire), dropped\n"
        "                 frames and the median latency of that second; rewritten in place on a\n"
        "                 terminal, a line of its own elsewhere (default: on when standard error\n"
        "                 is a terminal)\n"
        "  --no-status    no status line\n"
        "  -h, --help     this text\n"
        "\n");
    /* In parts: a C compiler need not take one literal over 4095 bytes. */
    printf(
        "Output: \"source<TAB>MACHINE (name)<TAB>address\" once the receiver is connected and a\n"
        "finder lists the source it receives, and again whenever that changes; each metadata text\n"
        "(\"metadata<TAB>text\"), and \"status<TAB>ptz=P recording=R kvm=K\" each time a sender says\n"
        "what it supports (1 when it takes camera control, recording or KVM commands; not from a\n"
        "sender without that text, as qel-send); then one summary line, its fields separated by tabs:\n"
        "  video N (F frames/s)       video frames captured; the rate: the frames after the first\n"
        "                             over the time they took, by the sender's timestamps (or the\n"
        "                             capture's, when longer), never above the source's frame rate\n"
        "  audio N, metadata N        audio and metadata frames captured\n"
        "  dropped V/A/M              frames (video/audio/metadata) the receiver dropped from its\n"
        "                             own queues, not captured or decoded in time; frames lost on\n"
        "                             the way are not counted here but in \"missing\"\n"
        "  latency ms p50 p99 max     from the sender's timestamp to the capture, over all frames\n"
        "                             (both are wall clocks: meaningful on one machine or with\n"
        "                             synchronised clocks)\n"
        "  steady ms p50 p99          the same without the start-up: from one second after the\n"
        "                             latency first came near where it settled\n"
        "  frames first F last L      the numbers qel-send writes into each frame's metadata, of the\n"
        "                             first and the last frame captured (-1: frames without them)\n"
        "  missing M                  numbered frames between those that never arrived: lost on the\n"
        "                             network or in the sender's queues, or counted in dropped (the\n"
        "                             frames between two numberings are not counted)\n"
        "  restarts R                 how often the numbers started again: a sender that restarted,\n"
        "                             or a failover to another sender\n"
        "  first S                    seconds from the start to the first video frame, finding and\n"
        "                             connecting included (-1: none came)\n"
        "  gap S                      the longest time in seconds without a video frame, from the\n"
        "                             first frame to the end of the capture\n"
        "  reconnections N            how often the receiver connected again after losing its\n"
        "                             sender\n");
    printf(
        "SIGINT or SIGTERM ends the capture early; the summary and the picture still follow. The\n"
        "program ends within half a second of -t or the signal, then waits for the library's end.\n"
        "While it runs, standard error says as it happens (\"qel-recv: at T s: ...\", T from the\n"
        "start): what the receiver passed over or lost, in the library's words (a listing that never\n"
        "greeted, a connect that timed out, a connection that ended, a sender that no longer\n"
        "answers, multicast given up); no sender for 3 s, or no video for 3 s while connected, with\n"
        "the cause seen and what to try; and video back after a silence.\n"
        "When no video came, one line after the summary says why: no source of that name (and the\n"
        "names seen); what answered at the address or at each listing of the name; a slow path\n"
        "(audio came, or the connection came late: a longer -t); or, once a sender greeted, the\n"
        "transports the video can have come by, in the order the sender takes them, each with the\n"
        "qel.*.recv.enable=false that turns it off.\n"
        "Exit status: 0 when video arrived, 1 when none did (standard error says why),\n"
        "2 for a wrong argument (also an address without a port from 1 to 65535, -n with -a, or a\n"
        "--reply text that is not well-formed XML).\n"
        "The library's settings come from the environment (env qel.log.enable=true qel-recv ...)\n"
        "or qel-config.v1.json; mistakes in them are reported only in the library's log.\n"
        "\n"
        "example: qel-recv -n \"STUDIO (Camera 1)\" -t 10 --ppm last.ppm\n"
        "         qel-recv -a 192.168.1.20:5961\n");
}

int parse_arguments(int argc, char** argv, struct recv_options* o) {
    const char* name = NULL;
    const char* address = NULL;
    const char* groups = NULL;
    const char* ppm = NULL;
    const char* reply = NULL;
    int program = 0;
    int show_status = isatty(STDERR_FILENO);
    double seconds = 5.0;
    long frames_wanted = 0;
    int uyvy = 0;
    static const struct option long_options[] = {{"ppm", required_argument, NULL, 'p'},
                                                 {"uyvy", no_argument, NULL, 'U'},
                                                 {"frames", required_argument, NULL, 'F'},
                                                 {"program", no_argument, NULL, 'P'},
                                                 {"reply", required_argument, NULL, 'R'},
                                                 {"status", no_argument, NULL, 'S'},
                                                 {"no-status", no_argument, NULL, 'Q'},
                                                 {"help", no_argument, NULL, 'h'},
                                                 {NULL, 0, NULL, 0}};
    int option;
    opterr = 0;
    while ((option = getopt_long(argc, argv, "n:g:a:t:h", long_options, NULL)) != -1) {
        switch (option) {
            case 'n':
                name = optarg;
                break;
            case 'g':
                groups = optarg[0] != '\0' ? optarg : NULL;
                break;
            case 'a':
                address = optarg;
                break;
            case 't': {
                char* end = NULL;
                seconds = strtod(optarg, &end);
                if (end == optarg || *end != '\0' || !(seconds > 0) || seconds > 86400) {
                    fprintf(stderr, "qel-recv: -t takes seconds above 0 and up to 86400, not \"%s\"\n", optarg);
                    usage();
                    return 2;
                }
                break;
            }
            case 'F': {
                char* end = NULL;
                errno = 0;
                frames_wanted = strtol(optarg, &end, 10);
                if (end == optarg || *end != '\0' || errno != 0 || frames_wanted < 1 || frames_wanted > 100000000) {
                    fprintf(stderr, "qel-recv: --frames takes a count from 1 to 100000000, not \"%s\"\n", optarg);
                    usage();
                    return 2;
                }
                break;
            }
            case 'p':
                ppm = optarg;
                break;
            case 'U':
                uyvy = 1;
                break;
            case 'P':
                program = 1;
                break;
            case 'R':
                reply = optarg;
                break;
            case 'S':
                show_status = 1;
                break;
            case 'Q':
                show_status = 0;
                break;
            case 'h':
                help();
                return 0;
            default:
                bad_option(argv[optind - 1]);
                usage();
                return 2;
        }
    }
    if (optind != argc || (!name && !address)) {
        if (optind != argc)
            fprintf(stderr, "qel-recv: unexpected argument \"%s\"\n", argv[optind]);
        else
            fprintf(stderr, "qel-recv: name a source with -n or an address with -a\n");
        usage();
        return 2;
    }
    if (name && address) {
        fprintf(stderr, "qel-recv: give -n or -a, not both\n");
        usage();
        return 2;
    }
    if (groups && !name) {
        fprintf(stderr, "qel-recv: -g goes with -n (a source given by address is not looked for)\n");
        usage();
        return 2;
    }
    /* The PPM writer takes RGB-ordered samples only: converting UYVY here would need the
     * library's own colour matrix to write the same picture. */
    if (ppm && uyvy) {
        fprintf(stderr, "qel-recv: --ppm writes BGRX pictures; --uyvy cannot go with it\n");
        usage();
        return 2;
    }
    if (reply && !xml_well_formed(reply)) {
        fprintf(stderr, "qel-recv: --reply takes well-formed XML (the library sends no other text), not \"%s\"\n",
                reply);
        usage();
        return 2;
    }
    if (address && (strncmp(address, "qel://", 6) == 0 || strstr(address, "://") == NULL)) {
        char host[256], port[8];
        if (!split_address(address, host, sizeof host, port, sizeof port)) {
            fprintf(stderr,
                    "qel-recv: -a takes a.b.c.d:port, host:port (a port from 1 to 65535) or a qel:// URL, "
                    "not \"%s\"\n",
                    address);
            usage();
            return 2;
        }
    }
    o->name = name;
    o->address = address;
    o->groups = groups;
    o->ppm = ppm;
    o->reply = reply;
    o->program = program;
    o->show_status = show_status;
    o->seconds = seconds;
    o->frames_wanted = frames_wanted;
    o->uyvy = uyvy;
    return -1;
}
