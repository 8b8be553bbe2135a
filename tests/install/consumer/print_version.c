/* An application built against the installed library: prints the version banner. */
#include <stdio.h>

#include <QELlib.h>

int main(void) {
    const char* banner = QELlib_version();
    if (!banner) return 1;
    puts(banner);
    return 0;
}
