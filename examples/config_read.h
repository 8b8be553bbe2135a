/* The few settings of the library's configuration whose effect a tool reports
 * (the groups a finder looks in, whether the log is on), read as the library
 * reads them for an object made without a JSON text of its own: the
 * environment variable named exactly like the key, then the configuration
 * file. The exported interface has no call that tells them. */
#ifndef QEL_EXAMPLES_CONFIG_READ_H
#define QEL_EXAMPLES_CONFIG_READ_H

#include <stddef.h>

enum config_type {
    config_bool,       /* "true" or "false" */
    config_string,     /* one text */
    config_string_list /* one text, or a JSON array of texts joined with "," */
};

/* 1 with the configured value in `out` ("true" or "false" for a bool), 0 when
 * neither the environment nor the file holds a value the key takes, so the
 * library's built-in default stands. The file is "qel-config.v1.json" in
 * $QEL_CONFIG_DIR, else in the ~/.qel/ of the user (the effective one, the
 * real one, then the one sudo names): the first that opens is the only one
 * read, even when it does not parse. */
int config_read(const char* key, enum config_type type, char* out, size_t size);

/* The value a JSON configuration text gives the key, as the library takes it
 * from a file: 1 with the value in `out`, 0 when the text does not parse, is
 * not an object, or holds no value the key takes. Where the key is written more
 * than once, the one stored last wins: the last top-level member holding it,
 * and within one the most deeply nested, then the last. */
int config_read_text(const char* json, size_t length, const char* key, enum config_type type, char* out, size_t size);

#endif
