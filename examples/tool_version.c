#include "tool_version.h"

#include <stdio.h>
#include <string.h>

#include "QELlib.h"

#ifndef QEL_TOOL_VERSION
#error "the build gives the tools the project's version (QEL_TOOL_VERSION)"
#endif

/* "Dec 17 2026" as "2026-12-17"; the text as it is when it is not in that form. */
static void iso_date(const char* built, char* out, size_t size) {
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char month[4] = "";
    int day = 0, year = 0;
    const char* at = NULL;
    if (sscanf(built, "%3s %d %d", month, &day, &year) == 3 && strlen(month) == 3) at = strstr(months, month);
    if (at == NULL || (at - months) % 3 != 0) {
        snprintf(out, size, "%s", built);
        return;
    }
    snprintf(out, size, "%04d-%02d-%02d", year, (int)(at - months) / 3 + 1, day);
}

void print_version(const char* tool, const char* built) {
    char date[32];
    iso_date(built, date, sizeof date);
    printf("%s %s (built %s)\n", tool, QEL_TOOL_VERSION, date);
    /* The library's banner ends with its version after the last blank. */
    const char* banner = QELlib_version();
    const char* last = banner != NULL ? strrchr(banner, ' ') : NULL;
    printf("libqel %s\n", banner == NULL ? "(its version is not known)" : last != NULL ? last + 1 : banner);
}
