/* What every tool and benchmark program shares about running: the stop that SIGINT or SIGTERM
 * asks for, the monotonic clock its deadlines are read on, and a sleep to a point of that
 * clock that a stop cuts short. */
#ifndef QEL_EXAMPLES_RUN_CONTROL_H
#define QEL_EXAMPLES_RUN_CONTROL_H

#include <signal.h>

/* Set once SIGINT or SIGTERM came. */
extern volatile sig_atomic_t stop_requested;

/* SIGINT and SIGTERM set stop_requested. Without SA_RESTART: a wait in progress (a sleep, a
 * poll, a read) ends at once, so the program notices the stop within its slice. */
void stop_on_signals(void);

/* Seconds on the monotonic clock. */
double now_seconds(void);

/* Sleeps until `when` on the monotonic clock, or until a signal. */
void sleep_until(double when);

#endif
