/*
 * Turns SIGINT and SIGTERM into a flag for the program to poll, and reads time and sleeps on one
 * monotonic clock, which wall-clock changes don't move.
 */
#define _GNU_SOURCE

#include "run_control.h"

#include <string.h>
#include <time.h>

volatile sig_atomic_t stop_requested = 0;

static void on_signal(int signal_number) {
    (void)signal_number;
    stop_requested = 1;
}

void stop_on_signals(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
}

double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void sleep_until(double when) {
    struct timespec ts;
    ts.tv_sec = (time_t)when;
    ts.tv_nsec = (long)((when - (double)ts.tv_sec) * 1e9);
    /* clock_nanosleep fails with EINVAL, without sleeping, on a tv_nsec of 1e9 or more. */
    if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
    /* The deadline is absolute, so one already past returns at once. */
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL);
}
