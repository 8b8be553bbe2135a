// Prints executable_name() so a test can run copies of this program under
// different file names.
#include <cstdio>

#include "lib/system.h"

int main() {
    std::printf("%s\n", executable_name().c_str());
    return 0;
}
