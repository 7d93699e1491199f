#include <csignal>
#include <cstdio>

#include "programs/version.h"

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    // The application shell is not built yet: report the version and stop.
    std::printf("Velnor %s\n", VELNOR_VERSION_STRING);
    return 0;
}
