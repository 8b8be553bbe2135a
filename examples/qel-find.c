/* qel-find: lists the sources on the network and every change to the list, then
 * exits after the time-out given on the command line.
 *
 *   qel-find [-g groups] [-x extra_ips] [-r] seconds
 *
 * -g: the groups to look in (default: the configured receive groups, else "public");
 * -x: further machines to ask through their discovery servers ("host[:port],...");
 * -r: remote sources only. "qel.sourcefilter.regex" (configuration file or
 * environment) filters the names.
 *
 * Output: one line per source, "source<TAB>name<TAB>address<TAB>groups" (the groups
 * searched in), after a line "change<TAB>count" for every change seen. */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "QELlib.h"

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void usage(const char* program) {
    fprintf(stderr, "usage: %s [-g groups] [-x extra_ips] [-r] seconds\n", program);
}

int main(int argc, char** argv) {
    find_create_settings_v2 settings = {true, NULL, NULL};
    int option;
    while ((option = getopt(argc, argv, "g:x:r")) != -1) {
        switch (option) {
            case 'g':
                settings.groups = optarg;
                break;
            case 'x':
                settings.extra_ips = optarg;
                break;
            case 'r':
                settings.include_local_sources = false;
                break;
            default:
                usage(argv[0]);
                return 2;
        }
    }
    if (optind + 1 != argc) {
        usage(argv[0]);
        return 2;
    }
    char* end = NULL;
    const double seconds = strtod(argv[optind], &end);
    if (end == argv[optind] || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
        usage(argv[0]);
        return 2;
    }
    const char* groups = settings.groups != NULL && settings.groups[0] != '\0' ? settings.groups : "(configured)";

    QELlib_find_instance_t finder = QELlib_find_create_v2(&settings);
    if (finder == NULL) {
        fprintf(stderr, "qel-find: cannot create a finder\n");
        return 1;
    }
    const double deadline = now_seconds() + seconds;
    for (;;) {
        const double left = deadline - now_seconds();
        if (left <= 0) break;
        if (!QELlib_find_wait_for_sources(finder, (uint32_t)(left * 1000.0) + 1)) continue;
        uint32_t count = 0;
        const source* sources = QELlib_find_get_current_sources(finder, &count);
        printf("change\t%u\n", (unsigned)count);
        for (uint32_t i = 0; i < count; ++i)
            printf("source\t%s\t%s\t%s\n", sources[i].name, sources[i].address, groups);
        fflush(stdout);
    }
    QELlib_find_destroy(finder);
    return 0;
}
