/* A JSON reader just large enough for one key: it checks the whole text as the
 * library's JSON parser does (plain JSON, nothing after the root value) and
 * keeps the value the library would store for the key. A text nested deeper
 * than max_nesting is taken as one that does not parse. */
#define _GNU_SOURCE

#include "config_read.h"

#include <ctype.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { max_nesting = 512, max_key = 128 };

/* A value read at the key, before it is known whether the whole text parses. */
struct candidate {
    int found;
    long root; /* which top-level member held it */
    int depth; /* how deeply nested within that member */
    char* text;
    size_t size;
};

struct reader {
    const char* p;
    const char* end;
    const char* key;
    size_t key_length;
    enum config_type type;
    struct candidate best;
    /* The value being read at the key: a string, or a list's items joined. */
    char* scratch;
    size_t scratch_size, scratch_used;
    int scratch_full;
};

static void skip_whitespace(struct reader* r) {
    while (r->p < r->end && (*r->p == ' ' || *r->p == '\t' || *r->p == '\n' || *r->p == '\r')) ++r->p;
}

static int peek(const struct reader* r) { return r->p < r->end ? (unsigned char)*r->p : -1; }

static int hex4(struct reader* r, unsigned* value) {
    if (r->end - r->p < 4) return 0;
    *value = 0;
    for (int i = 0; i < 4; ++i) {
        const int c = (unsigned char)r->p[i];
        const int digit = isdigit(c)               ? c - '0'
                          : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                          : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                   : -1;
        if (digit < 0) return 0;
        *value = *value * 16 + (unsigned)digit;
    }
    r->p += 4;
    return 1;
}

/* Appends one byte to a bounded buffer; a text that does not fit marks it full. */
static void put(char* buffer, size_t size, size_t* used, int* full, char c) {
    if (*used + 1 < size)
        buffer[(*used)++] = c;
    else
        *full = 1;
}

static void put_code_point(char* buffer, size_t size, size_t* used, int* full, unsigned code) {
    if (code < 0x80) {
        put(buffer, size, used, full, (char)code);
    } else if (code < 0x800) {
        put(buffer, size, used, full, (char)(0xC0 | (code >> 6)));
        put(buffer, size, used, full, (char)(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        put(buffer, size, used, full, (char)(0xE0 | (code >> 12)));
        put(buffer, size, used, full, (char)(0x80 | ((code >> 6) & 0x3F)));
        put(buffer, size, used, full, (char)(0x80 | (code & 0x3F)));
    } else {
        put(buffer, size, used, full, (char)(0xF0 | (code >> 18)));
        put(buffer, size, used, full, (char)(0x80 | ((code >> 12) & 0x3F)));
        put(buffer, size, used, full, (char)(0x80 | ((code >> 6) & 0x3F)));
        put(buffer, size, used, full, (char)(0x80 | (code & 0x3F)));
    }
}

/* At the opening quote. Writes the decoded text to the buffer when one is given
 * (bounded; *full when it did not fit) and its length to *length. */
static int string(struct reader* r, char* buffer, size_t size, size_t* length, int* full) {
    size_t used = 0;
    int overflow = 0;
    ++r->p;
    for (;;) {
        const int c = peek(r);
        if (c < 0) return 0;
        ++r->p;
        if (c == '"') break;
        if (c < 0x20) return 0;
        if (c != '\\') {
            if (buffer) put(buffer, size, &used, &overflow, (char)c);
            continue;
        }
        const int escaped = peek(r);
        if (escaped < 0) return 0;
        ++r->p;
        unsigned code;
        switch (escaped) {
            case '"':
            case '\\':
            case '/':
                code = (unsigned)escaped;
                break;
            case 'b':
                code = '\b';
                break;
            case 'f':
                code = '\f';
                break;
            case 'n':
                code = '\n';
                break;
            case 'r':
                code = '\r';
                break;
            case 't':
                code = '\t';
                break;
            case 'u':
                if (!hex4(r, &code)) return 0;
                /* A high surrogate must be followed by a low one. */
                if (code >= 0xD800 && code <= 0xDBFF) {
                    unsigned low;
                    if (r->end - r->p < 2 || r->p[0] != '\\' || r->p[1] != 'u') return 0;
                    r->p += 2;
                    if (!hex4(r, &low) || low < 0xDC00 || low > 0xDFFF) return 0;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                break;
            default:
                return 0;
        }
        if (buffer) put_code_point(buffer, size, &used, &overflow, code);
    }
    if (buffer) buffer[used] = '\0';
    if (length) *length = used;
    if (full) *full = overflow;
    return 1;
}

static int digits(struct reader* r) {
    const char* start = r->p;
    while (r->p < r->end && isdigit((unsigned char)*r->p)) ++r->p;
    return r->p > start;
}

static int number(struct reader* r) {
    if (peek(r) == '-') ++r->p;
    if (peek(r) == '0')
        ++r->p;
    else if (!digits(r))
        return 0;
    if (peek(r) == '.') {
        ++r->p;
        if (!digits(r)) return 0;
    }
    if (peek(r) == 'e' || peek(r) == 'E') {
        ++r->p;
        if (peek(r) == '+' || peek(r) == '-') ++r->p;
        if (!digits(r)) return 0;
    }
    return 1;
}

static int literal(struct reader* r, const char* word) {
    const size_t length = strlen(word);
    if ((size_t)(r->end - r->p) < length || memcmp(r->p, word, length) != 0) return 0;
    r->p += length;
    return 1;
}

/* Reads one value, keeping it when it is at the key and of a kind the key
 * takes. Null, {}, [] and "" never replace a value (the library skips them). */
static int value(struct reader* r, const char* path, size_t path_length, int path_fits, long root, int depth,
                 int nesting);

/* The members of an object below `path`. The library walks into an object only
 * when its key names no setting; the key looked for names one. */
static int object(struct reader* r, const char* path, size_t path_length, int path_fits, long root, int depth,
                  int nesting) {
    ++r->p;
    skip_whitespace(r);
    if (peek(r) == '}') {
        ++r->p;
        return 1;
    }
    for (long member = 0;; ++member) {
        if (peek(r) != '"') return 0;
        char name[max_key + 1];
        size_t name_length = 0;
        int name_full = 0;
        if (!string(r, name, sizeof name, &name_length, &name_full)) return 0;
        skip_whitespace(r);
        if (peek(r) != ':') return 0;
        ++r->p;
        skip_whitespace(r);
        /* The child's key: the parent's, a dot unless that is empty, the name in lower case. */
        char child[max_key + 1];
        size_t child_length = 0;
        int child_fits = path_fits && !name_full;
        if (child_fits && path_length + 1 + name_length <= max_key) {
            memcpy(child, path, path_length);
            child_length = path_length;
            if (path_length > 0) child[child_length++] = '.';
            for (size_t i = 0; i < name_length; ++i) child[child_length++] = (char)tolower((unsigned char)name[i]);
        } else {
            child_fits = 0;
        }
        const long child_root = nesting == 0 ? member : root;
        const int child_depth = nesting == 0 ? 0 : depth + 1;
        if (!value(r, child, child_length, child_fits, child_root, child_depth, nesting + 1)) return 0;
        skip_whitespace(r);
        if (peek(r) == ',') {
            ++r->p;
            skip_whitespace(r);
            continue;
        }
        if (peek(r) != '}') return 0;
        ++r->p;
        return 1;
    }
}

/* The texts of an array at the key, joined as the library joins them: the
 * non-empty strings separated by ",", each holding a "," within quotes. */
static int list(struct reader* r, int at_key, int nesting, int* empty) {
    ++r->p;
    skip_whitespace(r);
    *empty = 1;
    if (peek(r) == ']') {
        ++r->p;
        return 1;
    }
    for (;;) {
        *empty = 0;
        if (at_key && peek(r) == '"') {
            char item[4096];
            size_t length = 0;
            int full = 0;
            if (!string(r, item, sizeof item, &length, &full)) return 0;
            if (length > 0) {
                const int quoted = memchr(item, ',', length) != NULL;
                if (r->scratch_used > 0) put(r->scratch, r->scratch_size, &r->scratch_used, &r->scratch_full, ',');
                if (quoted) put(r->scratch, r->scratch_size, &r->scratch_used, &r->scratch_full, '"');
                for (size_t i = 0; i < length; ++i)
                    put(r->scratch, r->scratch_size, &r->scratch_used, &r->scratch_full, item[i]);
                if (quoted) put(r->scratch, r->scratch_size, &r->scratch_used, &r->scratch_full, '"');
            }
        } else if (!value(r, "", 0, 0, 0, 0, nesting + 1)) {
            return 0;
        }
        skip_whitespace(r);
        if (peek(r) == ',') {
            ++r->p;
            skip_whitespace(r);
            continue;
        }
        if (peek(r) != ']') return 0;
        ++r->p;
        return 1;
    }
}

static void keep(struct reader* r, long root, int depth, const char* text) {
    /* Read in document order: a later value replaces an earlier one stored in
     * the same pass over its top-level member, or in an earlier one. */
    if (r->best.found && (root < r->best.root || (root == r->best.root && depth < r->best.depth))) return;
    r->best.found = 1;
    r->best.root = root;
    r->best.depth = depth;
    snprintf(r->best.text, r->best.size, "%s", text);
}

static int value(struct reader* r, const char* path, size_t path_length, int path_fits, long root, int depth,
                 int nesting) {
    if (nesting > max_nesting) return 0;
    const int at_key = path_fits && path_length == r->key_length && memcmp(path, r->key, path_length) == 0;
    const int c = peek(r);
    if (c == '{') return object(r, path, path_length, path_fits && !at_key, root, depth, nesting);
    if (c == '[') {
        const int joins = at_key && r->type == config_string_list;
        if (joins) {
            r->scratch_used = 0;
            r->scratch_full = 0;
        }
        int empty = 0;
        if (!list(r, joins, nesting, &empty)) return 0;
        if (joins && !empty) {
            r->scratch[r->scratch_used] = '\0';
            keep(r, root, depth, r->scratch);
        }
        return 1;
    }
    if (c == '"') {
        size_t length = 0;
        int full = 0;
        if (!string(r, at_key ? r->scratch : NULL, r->scratch_size, &length, &full)) return 0;
        if (at_key && length > 0 && r->type != config_bool) keep(r, root, depth, r->scratch);
        return 1;
    }
    const int is_true = literal(r, "true");
    if (is_true || literal(r, "false")) {
        if (at_key && r->type == config_bool) keep(r, root, depth, is_true ? "true" : "false");
        return 1;
    }
    if (literal(r, "null")) return 1;
    return number(r);
}

int config_read_text(const char* json, size_t length, const char* key, enum config_type type, char* out, size_t size) {
    if (json == NULL || key == NULL || out == NULL || size == 0) return 0;
    /* The parser takes a NUL for the end of the text. */
    const char* nul = memchr(json, '\0', length);
    struct reader r;
    memset(&r, 0, sizeof r);
    r.p = json;
    r.end = nul ? nul : json + length;
    r.key = key;
    r.key_length = strlen(key);
    r.type = type;
    r.scratch_size = size;
    r.scratch = malloc(size);
    r.best.size = size;
    r.best.text = malloc(size);
    int result = 0;
    if (r.scratch && r.best.text && r.key_length <= max_key) {
        skip_whitespace(&r);
        const int is_object = peek(&r) == '{';
        if (value(&r, "", 0, 1, 0, 0, 0)) {
            skip_whitespace(&r);
            if (r.p == r.end && is_object && r.best.found) {
                snprintf(out, size, "%s", r.best.text);
                result = 1;
            }
        }
    }
    free(r.scratch);
    free(r.best.text);
    return result;
}

/* The home directory of a user, or null. */
static const char* home_of(uid_t uid, char* buffer, size_t size) {
    struct passwd entry, *found = NULL;
    if (getpwuid_r(uid, &entry, buffer, size, &found) != 0 || found == NULL || found->pw_dir == NULL ||
        found->pw_dir[0] == '\0')
        return NULL;
    return found->pw_dir;
}

/* The configuration file the library reads, opened; null when none opens. */
static FILE* open_config_file(void) {
    char paths[4][4096];
    int count = 0;
    const char* dir = secure_getenv("QEL_CONFIG_DIR");
    if (dir != NULL && dir[0] != '\0') {
        size_t length = strlen(dir);
        while (length > 0 && dir[length - 1] == '/') --length;
        snprintf(paths[count++], sizeof paths[0], "%.*s/qel-config.v1.json", (int)length, dir);
    }
    uid_t users[3];
    int user_count = 0;
    users[user_count++] = geteuid();
    if (getuid() != geteuid()) users[user_count++] = getuid();
    const char* sudo = secure_getenv("SUDO_UID");
    if (sudo != NULL) {
        while (isspace((unsigned char)*sudo)) ++sudo;
        if (*sudo == '+') ++sudo;
        char* end = NULL;
        const unsigned long long uid =
            isdigit((unsigned char)*sudo) ? strtoull(sudo, &end, 10) : (unsigned long long)-1;
        if (end != NULL && uid <= (uid_t)-1) users[user_count++] = (uid_t)uid;
    }
    for (int i = 0; i < user_count; ++i) {
        char buffer[16384];
        const char* home = home_of(users[i], buffer, sizeof buffer);
        if (home == NULL) continue;
        size_t length = strlen(home);
        while (length > 0 && home[length - 1] == '/') --length;
        snprintf(paths[count++], sizeof paths[0], "%.*s/.qel/qel-config.v1.json", (int)length, home);
    }
    for (int i = 0; i < count; ++i) {
        FILE* file = fopen(paths[i], "rbe");
        if (file != NULL) return file;
    }
    return NULL;
}

int config_read(const char* key, enum config_type type, char* out, size_t size) {
    if (key == NULL || out == NULL || size == 0) return 0;
    const char* text = secure_getenv(key);
    if (text != NULL && text[0] != '\0') {
        if (type != config_bool || strcmp(text, "true") == 0 || strcmp(text, "false") == 0) {
            snprintf(out, size, "%s", text);
            return 1;
        }
    }
    FILE* file = open_config_file();
    if (file == NULL) return 0;
    /* Read whole: a configuration file is small, and one beyond this is not read. */
    const size_t most = (size_t)64 << 20;
    size_t used = 0, capacity = 65536;
    char* json = malloc(capacity);
    while (json != NULL) {
        used += fread(json + used, 1, capacity - used, file);
        if (used < capacity || capacity >= most) break;
        char* grown = realloc(json, capacity * 2);
        if (grown == NULL) {
            free(json);
            json = NULL;
            break;
        }
        json = grown;
        capacity *= 2;
    }
    const int complete = json != NULL && feof(file) && !ferror(file);
    fclose(file);
    const int found = complete && config_read_text(json, used, key, type, out, size);
    free(json);
    return found;
}
