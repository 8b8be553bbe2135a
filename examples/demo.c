/* Initialises the library, prints its banner and lets go of it again. */
#include <stdio.h>

#include "QELlib.h"

int main(void) {
    if (!QELlib_initialize()) {
        fprintf(stderr, "this machine cannot run libqel\n");
        return 1;
    }
    printf("%s\n", QELlib_version());
    QELlib_destroy();
    return 0;
}
