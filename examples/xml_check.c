/* The walk follows the library's parser, its grammar and its character classes,
 * but without recursion; it stops at the first point where that parser would
 * fail. */
#include "xml_check.h"

#include <string.h>

enum { max_depth = 256 };

enum node_kind { node_error, node_leaf, node_empty_element, node_open };

static int is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static int is_name(char c) { return c != '\0' && !is_whitespace(c) && c != '/' && c != '>' && c != '?'; }

static int is_attribute_name(char c) { return is_name(c) && c != '<' && c != '=' && c != '!'; }

static void skip_whitespace(const char** p) {
    while (is_whitespace(**p)) ++*p;
}

static enum node_kind skip_past(const char** p, const char* terminator) {
    const char* found = strstr(*p, terminator);
    if (found == NULL) return node_error;
    *p = found + strlen(terminator);
    return node_leaf;
}

/* Brackets in a document type declaration nest; its end is the first '>' outside them. */
static enum node_kind doctype(const char** p) {
    while (**p != '>') {
        if (**p == '\0') return node_error;
        if (**p != '[') {
            ++*p;
            continue;
        }
        ++*p;
        for (int brackets = 1; brackets > 0; ++*p) {
            if (**p == '[')
                ++brackets;
            else if (**p == ']')
                --brackets;
            else if (**p == '\0')
                return node_error;
        }
    }
    ++*p;
    return node_leaf;
}

static enum node_kind element(const char** p) {
    const char* name = *p;
    while (is_name(**p)) ++*p;
    if (*p == name) return node_error;
    skip_whitespace(p);
    while (is_attribute_name(**p)) {
        while (is_attribute_name(**p)) ++*p;
        skip_whitespace(p);
        if (**p != '=') return node_error;
        ++*p;
        skip_whitespace(p);
        const char quote = **p;
        if (quote != '\'' && quote != '"') return node_error;
        ++*p;
        while (**p != quote) {
            if (**p == '\0') return node_error;
            ++*p;
        }
        ++*p;
        skip_whitespace(p);
    }
    if (**p == '>') {
        ++*p;
        return node_open;
    }
    if ((*p)[0] == '/' && (*p)[1] == '>') {
        *p += 2;
        return node_empty_element;
    }
    return node_error;
}

/* At the character after '<'. */
static enum node_kind node(const char** p) {
    if (**p == '?') {
        /* A declaration or processing instruction: its end is looked for after
         * this '?', so "<?>" ends nothing. */
        ++*p;
        return skip_past(p, "?>");
    }
    if (**p != '!') return element(p);
    if (strncmp(*p, "!--", 3) == 0) {
        *p += 3;
        return skip_past(p, "-->");
    }
    if (strncmp(*p, "![CDATA[", 8) == 0) {
        *p += 8;
        return skip_past(p, "]]>");
    }
    if (strncmp(*p, "!DOCTYPE", 8) == 0 && is_whitespace((*p)[8])) {
        *p += 9;
        return doctype(p);
    }
    /* Any other "<!" node is skipped up to its '>'. */
    ++*p;
    while (**p != '>') {
        if (**p == '\0') return node_error;
        ++*p;
    }
    ++*p;
    return node_leaf;
}

int xml_well_formed(const char* text) {
    if (text == NULL) return 0;
    const char* p = text;
    /* The library skips a byte-order mark before it parses, and its parser skips one more. */
    for (int mark = 0; mark < 2; ++mark)
        if ((unsigned char)p[0] == 0xEF && (unsigned char)p[1] == 0xBB && (unsigned char)p[2] == 0xBF) p += 3;
    int depth = 0;
    for (;;) {
        skip_whitespace(&p);
        if (depth == 0) {
            if (*p == '\0') return 1;
            if (*p != '<') return 0;
        } else {
            /* Character data runs to the next tag; the text may not end inside an element. */
            while (*p != '<') {
                if (*p == '\0') return 0;
                ++p;
            }
            if (p[1] == '/') {
                p += 2;
                while (is_name(*p)) ++p;
                skip_whitespace(&p);
                if (*p != '>') return 0;
                ++p;
                --depth;
                continue;
            }
        }
        ++p;
        switch (node(&p)) {
            case node_error:
                return 0;
            case node_leaf:
                break;
            case node_empty_element:
                if (depth + 1 > max_depth) return 0;
                break;
            case node_open:
                if (++depth > max_depth) return 0;
                break;
        }
    }
}
