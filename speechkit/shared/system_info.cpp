#include "speechkit/shared/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "speechkit/shared/app_logger.h"

namespace sondrel {

namespace fs = std::filesystem;

namespace SystemInfo {

namespace {

std::optional<std::string> readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string trim(std::string s) {
    const auto notSpace = [](unsigned char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\0'; };
    std::size_t b = 0;
    while (b < s.size() && !notSpace(static_cast<unsigned char>(s[b]))) ++b;
    std::size_t e = s.size();
    while (e > b && !notSpace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// The value of the first "key<blanks>: value" line.
std::optional<std::string> colonField(const std::string& text, std::string_view key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (trim(line.substr(0, colon)) != key) continue;
        std::string value = trim(line.substr(colon + 1));
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> osReleaseName(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        std::string v = trim(line.substr(12));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        if (!v.empty()) return v;
    }
    return std::nullopt;
}

constexpr const char* buildArch() {
#if defined(__aarch64__)
    return "arm64";
#elif defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "i386";
#else
    return "unknown";
#endif
}

// "<kB> kB" of a /proc status or meminfo field, in bytes.
std::optional<uint64_t> kibibytes(const std::string& text, std::string_view key) {
    auto v = colonField(text, key);
    if (!v) return std::nullopt;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v->c_str(), &end, 10);
    if (end == v->c_str()) return std::nullopt;
    return static_cast<uint64_t>(n) * 1024u;
}

}  // namespace

HostFacts readHostFacts(const fs::path& root) {
    HostFacts f;
    struct utsname u {};
    const bool haveUname = ::uname(&u) == 0;
    std::string os = "Linux";
    if (haveUname) os += std::string(" ") + u.release;
    if (auto rel = readText(root / "etc/os-release")) {
        if (auto pretty = osReleaseName(*rel)) os += " (" + *pretty + ")";
    }
    f.osVersion = os;
    f.arch = buildArch();
    const auto cpuinfo = readText(root / "proc/cpuinfo");
    if (cpuinfo) f.cpuBrand = colonField(*cpuinfo, "model name");
    if (auto model = readText(root / "sys/firmware/devicetree/base/model")) {
        std::string m = trim(*model);
        if (!m.empty()) f.hardwareModel = m;
    }
    if (!f.hardwareModel && cpuinfo) f.hardwareModel = colonField(*cpuinfo, "Hardware");
    f.activeCores = ::sysconf(_SC_NPROCESSORS_ONLN);
    f.totalCores = ::sysconf(_SC_NPROCESSORS_CONF);
    if (auto meminfo = readText(root / "proc/meminfo")) f.memoryBytes = kibibytes(*meminfo, "MemTotal").value_or(0);
    return f;
}

std::string formatBinaryByteCount(uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    // Adaptive precision: none for KB, one digit for MB, two above.
    const int digits = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, value);
    std::string text = buf;
    if (text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text + " " + kUnits[unit];
}

std::string summary(const HostFacts& f) {
    std::string chip = f.cpuBrand ? *f.cpuBrand : (f.hardwareModel ? *f.hardwareModel : "UnknownChip");
    std::string s = f.osVersion;
    s += ", arch=" + f.arch;
    s += ", chip=" + chip;
    s += ", cores=" + std::to_string(f.activeCores) + "/" + std::to_string(f.totalCores);
    s += ", mem=" + formatBinaryByteCount(f.memoryBytes);
    s += std::string(", rosetta=") + (f.translated ? "true" : "false");
    return s;
}

std::string summary() { return summary(readHostFacts()); }

void logOnce(const AppLogger& logger) {
    if (SystemInfoReporter::shared().claimLog()) logger.info("Host environment: " + summary());
}

std::optional<uint64_t> currentResidentMemoryBytes() {
    auto status = readText("/proc/self/status");
    if (!status) return std::nullopt;
    return kibibytes(*status, "VmRSS");
}

std::optional<uint64_t> peakResidentMemoryBytes() {
    auto status = readText("/proc/self/status");
    if (!status) return std::nullopt;
    return kibibytes(*status, "VmHWM");
}

}  // namespace SystemInfo

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter* reporter = new SystemInfoReporter;
    return *reporter;
}

}  // namespace sondrel
