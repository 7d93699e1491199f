#include "workers/child/process_metrics.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velnor {

namespace {

// The value in kB of a "Name:   123 kB" line, as bytes.
std::optional<uint64_t> fieldBytes(const char* text, const char* name) {
    const size_t nameLength = std::strlen(name);
    for (const char* line = text; line && *line;) {
        if (std::strncmp(line, name, nameLength) == 0 && line[nameLength] == ':') {
            const char* p = line + nameLength + 1;
            while (*p == ' ' || *p == '\t') ++p;
            if (*p < '0' || *p > '9') return std::nullopt;
            uint64_t kb = 0;
            while (*p >= '0' && *p <= '9') kb = kb * 10 + static_cast<uint64_t>(*p++ - '0');
            return kb * 1024;
        }
        line = std::strchr(line, '\n');
        if (line) ++line;
    }
    return std::nullopt;
}

}  // namespace

ProcessMemoryReading readProcessMemory() noexcept {
    ProcessMemoryReading reading;
    char buffer[8192];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return reading;
    size_t used = 0;
    while (used < sizeof buffer - 1) {
        const ssize_t n = ::read(fd, buffer + used, sizeof buffer - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    buffer[used] = '\0';

    reading.residentBytes = fieldBytes(buffer, "VmRSS").value_or(0);
    const auto anon = fieldBytes(buffer, "RssAnon");
    const auto shmem = fieldBytes(buffer, "RssShmem");
    const auto swap = fieldBytes(buffer, "VmSwap");
    if (anon && shmem && swap) reading.footprintBytes = *anon + *shmem + *swap;
    return reading;
}

std::optional<double> processCPUSeconds() noexcept {
    struct rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace velnor
