/*
 * Turns the command line into a struct recv_options, or into an exit status when the tool should
 * stop. parse_arguments collects the options in local variables, checking the two numbers as they
 * are read, and checks how the options combine once the loop is over. A refusal says one line
 * through say_error, prints the usage and returns 2, while help and version return 0 from inside
 * the loop. The caller's struct is filled only at the very end, after the last check.
 */
#define _GNU_SOURCE

#include "recv_arguments.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "line_text.h"
#include "recv_address.h"
#include "tool_lines.h"
#include "tool_version.h"
#include "xml_check.h"

/* Shared by usage and help, so a new option has to be added here and in the longer text of help. */
static const char usage_text[] =
    "usage: qel-recv (-n name [-g groups] | -a address) [-t seconds] [--frames N]\n"
    "                [--ppm file | --uyvy] [--program] [--reply text] [--status | --no-status]\n";

/* getopt's own message would name argv[0], often a long path. */
static void bad_option(const char* argument) {
    say_error(RECV_BAD_OPTION, argument);
}

/* Goes to standard error, so a refused command line leaves standard output without usage text. */
static void usage(void) { fprintf(stderr, "%s(qel-recv --help lists every option)\n", usage_text); }

/* One screen: docs/qel-recv.md holds every line and field. */
static void help(void) {
    printf("qel-recv: receives one source for a while and reports what arrived.\n%s", usage_text);
    /* This text is itself the printf format, so a percent sign added to it must be doubled. */
    printf(
        "\n"
        "  -n name        the source as finders list it, \"MACHINE (name)\" (letter case does not\n"
        "                 matter); waits until a finder lists it (qel-find shows the names)\n"
        "  -g groups      with -n: the groups whose sources are named when the source is not found,\n"
        "                 separated by commas (default: qel.groups.recv, else \"public\")\n"
        "  -a address     the sender's address, \"a.b.c.d:port\", \"host:port\" or a qel:// URL\n"
        "                 (qel-send prints it); exactly one of -n and -a is required\n"
        "  -t seconds     how long to capture, finding and connecting included, up to 86400; 0:\n"
        "                 until Ctrl-C or SIGTERM (default 5)\n"
        "  --frames N     end the capture once N video frames came; -t still bounds it\n"
        "  --ppm file     write the last video frame captured to this file (binary PPM)\n"
        "  --uyvy         take the pictures as the library delivers them (UYVY, or BGRA with\n"
        "                 alpha) rather than BGRX; not with --ppm\n"
        "  --program      put the source on program (its tally)\n"
        "  --reply text   send this metadata text (well-formed XML) to the sender once the first\n"
        "                 video frame has arrived\n"
        "  --status       a status line on standard error once a second (default: on when\n"
        "                 standard error is a terminal)\n"
        "  --no-status    no status line\n"
        "  -h, --help     this text\n"
        "  --version      the tool's version and build date, and the library's version\n"
        "\n"
        "Output: \"source<TAB>MACHINE (name)<TAB>address\" once connected and listed, each metadata\n"
        "text (\"metadata<TAB>text\"), \"status<TAB>ptz=P recording=R kvm=K\" when a sender says\n"
        "what it supports, then one summary line, its fields separated by tabs: video N (F frames/s),\n"
        "audio N, metadata N, dropped V/A/M (by the receiver's own queues), latency ms p50 p99 max\n"
        "and steady ms p50 p99 (from the sender's timestamp to the capture), frames first F last L,\n"
        "missing M and restarts R (by qel-send's frame numbers), first S (seconds to the first\n"
        "video frame), gap S (the longest time without video), reconnections N, by T (the\n"
        "transports that carried the video).\n"
        "SIGINT or SIGTERM ends the capture; the summary and the picture still follow, within half\n"
        "a second. While it runs, standard error says as it happens what the receiver passed over\n"
        "or lost, no sender (and why) or no video for a few seconds, and video back; at the end,\n"
        "after the summary, one line says why no video came and what to try.\n"
        "Exit status: 0 when video arrived, 1 when none did, 2 for a wrong argument.\n"
        "Settings come from the environment (env qel.log.enable=true qel-recv ...) or\n"
        "qel-config.v1.json. Every line and field is described in qel-recv.md.\n");
    print_where_the_pages_are(stdout);
    printf(
        "\n"
        "example: qel-recv -n \"STUDIO (Camera 1)\" -t 10 --ppm last.ppm\n"
        "         qel-recv -a 192.168.1.20:5961 -t 0    (or -a qel://192.168.1.20:5961)\n");
}

/* The strings stored in `o` are not copied: they point into argv, which has to stay unchanged as
   long as the options are used. When the result is 0 or 2, `o` has not been touched. */
int parse_arguments(int argc, char** argv, struct recv_options* o) {
    const char* name = NULL;
    const char* address = NULL;
    const char* groups = NULL;
    const char* ppm = NULL;
    const char* reply = NULL;
    int program = 0;
    /* The terminal decides only the default; --status and --no-status override it, and the later
       of the two wins. */
    int show_status = isatty(STDERR_FILENO);
    double seconds = 5.0;
    long frames_wanted = 0;
    int uyvy = 0;
    /* The letters returned for the long options are absent from the short option string below, so
       typing -U or -p is refused as unknown rather than taken for --uyvy or --ppm. */
    static const struct option long_options[] = {{"ppm", required_argument, NULL, 'p'},
                                                 {"uyvy", no_argument, NULL, 'U'},
                                                 {"frames", required_argument, NULL, 'F'},
                                                 {"program", no_argument, NULL, 'P'},
                                                 {"reply", required_argument, NULL, 'R'},
                                                 {"status", no_argument, NULL, 'S'},
                                                 {"no-status", no_argument, NULL, 'Q'},
                                                 {"help", no_argument, NULL, 'h'},
                                                 {"version", no_argument, NULL, 'V'},
                                                 {NULL, 0, NULL, 0}};
    int option;
    opterr = 0;
    /* GNU getopt by default moves words that are not options to the end of argv, so options after
       a stray word are still read and the word is left at optind. */
    while ((option = getopt_long(argc, argv, "n:g:a:t:h", long_options, NULL)) != -1) {
        switch (option) {
            case 'n':
                name = optarg;
                break;
            case 'g':
                /* An empty -g counts as not given, so it also passes the later check that -g comes
                   with -n. */
                groups = optarg[0] != '\0' ? optarg : NULL;
                break;
            case 'a':
                address = optarg;
                break;
            case 't': {
                char* end = NULL;
                seconds = strtod(optarg, &end);
                /* Writing !(seconds >= 0) refuses NaN as well, which strtod accepts and a plain
                   seconds < 0 would let through; infinity fails the upper bound. "2.5" passes,
                   "5s" stops at the s and is refused. */
                if (end == optarg || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
                    say_error(RECV_BAD_SECONDS, optarg);
                    usage();
                    return 2;
                }
                break;
            }
            case 'F': {
                char* end = NULL;
                /* strtol reports overflow through errno and never clears it, so an older error
                   would otherwise refuse a good number. A typed 0 is refused, since 0 is the value
                   that stands for no limit. */
                errno = 0;
                frames_wanted = strtol(optarg, &end, 10);
                if (end == optarg || *end != '\0' || errno != 0 || frames_wanted < 1 || frames_wanted > 100000000) {
                    say_error(RECV_BAD_FRAMES, optarg);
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
                /* Ends the parsing at once: options after it are not read and the combination
                   checks are skipped, so --help works without -n or -a. A bad number before it has
                   already returned 2. */
                help();
                return 0;
            case 'V':
                print_version("qel-recv", __DATE__);
                return 0;
            /* Both an unknown option and a missing argument arrive here, as getopt returns '?' for
               either when the option string does not start with a colon. */
            default:
                bad_option(argv[optind - 1]);
                usage();
                return 2;
        }
    }
    /* A stray word is reported ahead of a missing source: "qel-recv STUDIO" names STUDIO as
       unexpected, which points to the mistake better than saying that no source was given. */
    if (optind != argc || (!name && !address)) {
        if (optind != argc)
            say_error(RECV_UNEXPECTED, argv[optind]);
        else
            say_error(RECV_NO_SOURCE);
        usage();
        return 2;
    }
    if (name && address) {
        say_error(RECV_BOTH);
        usage();
        return 2;
    }
    /* One of -n and -a is certain by now, so groups without a name means they were given with -a,
       where no finder list is searched. */
    if (groups && !name) {
        say_error(RECV_GROUPS_ALONE);
        usage();
        return 2;
    }
    /* The PPM writer takes RGB-ordered samples only: converting UYVY here would need the
     * library's own colour matrix to write the same picture. */
    if (ppm && uyvy) {
        say_error(RECV_PPM_UYVY);
        usage();
        return 2;
    }
    /* Checked before the capture starts, so a typing mistake shows at once and not after the first
       video frame, when the reply is due. */
    if (reply && !xml_well_formed(reply)) {
        say_error(RECV_BAD_REPLY, reply);
        usage();
        return 2;
    }
    if (address && (strncmp(address, "qel://", 6) == 0 || strstr(address, "://") == NULL)) {
        char host[256], port[8];
        if (!split_address(address, host, sizeof host, port, sizeof port)) {
            say_error(RECV_BAD_ADDRESS, address);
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
    /* Not an exit status, so the caller can tell "go on" from the 0 of --help and --version. */
    return -1;
}
