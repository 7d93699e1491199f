#include <cstdio>

#include "platform/bundle/install.h"

// Prints the install root and the resource, service and helper paths, one a
// line, or "none".
int main() {
    using namespace platform::bundle;
    auto show = [](const std::optional<std::filesystem::path>& p) {
        std::printf("%s\n", p ? p->c_str() : "none");
    };
    show(installRoot());
    show(resourcesDirectory());
    show(servicePath("VelnorParakeetWorker"));
    show(helperPath("VelnorParakeetModelWorker"));
    return 0;
}
