/* qel-recv's command line: its options, usage and help. */
#ifndef QEL_EXAMPLES_RECV_ARGUMENTS_H
#define QEL_EXAMPLES_RECV_ARGUMENTS_H

struct recv_options {
    const char* name;    /* -n, or NULL */
    const char* address; /* -a, or NULL */
    const char* groups;  /* -g, or NULL */
    const char* ppm;     /* --ppm, or NULL */
    const char* reply;   /* --reply, or NULL */
    int program;
    int show_status;
    double seconds;     /* -t; 0: until SIGINT or SIGTERM */
    long frames_wanted; /* 0: none */
    int uyvy;
};

/* Reads the command line into `o`: -1 to go on, else the exit status (0 after
 * --help or --version, 2 for a wrong argument, said on standard error with the usage). */
int parse_arguments(int argc, char** argv, struct recv_options* o);

#endif
