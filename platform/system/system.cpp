#include "platform/system/system.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace platform::system {

namespace {

// Pressure thresholds on the 10-second averages, in percent stalled.
constexpr double kUrgentFull = 10.0;
constexpr double kUrgentSome = 40.0;
constexpr double kWarningFull = 1.0;
constexpr double kWarningSome = 10.0;
// A zone this close below its passive trip point reads as fair.
constexpr long kFairMarginMilliCelsius = 10000;
// Files of /proc and /sys are small; anything longer is not what we expect.
constexpr std::streamsize kMaxFileBytes = 1 << 20;

std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<size_t>(kMaxFileBytes), '\0');
    in.read(text.data(), kMaxFileBytes);
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

std::optional<long long> parseInteger(const std::string& text) {
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno != 0) return std::nullopt;
    return value;
}

// "Key:   1234 kB" lines of /proc/meminfo and /proc/<pid>/status, in bytes.
std::map<std::string, uint64_t> kilobyteFields(const std::string& text) {
    std::map<std::string, uint64_t> fields;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::istringstream rest(line.substr(colon + 1));
        unsigned long long value = 0;
        std::string unit;
        if (!(rest >> value)) continue;
        rest >> unit;
        fields[line.substr(0, colon)] = unit == "kB" ? value * 1024ULL : value;
    }
    return fields;
}

std::vector<std::string> zoneFolders(const std::string& thermalRoot) {
    std::vector<std::string> zones;
    DIR* dir = opendir(thermalRoot.c_str());
    if (!dir) return zones;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind("thermal_zone", 0) == 0) zones.push_back(thermalRoot + "/" + name);
    }
    closedir(dir);
    std::sort(zones.begin(), zones.end());
    return zones;
}

ThermalState zoneState(const std::string& zone) {
    auto tempText = readSmallFile(zone + "/temp");
    if (!tempText) return ThermalState::nominal;
    auto temp = parseInteger(*tempText);
    if (!temp) return ThermalState::nominal;
    ThermalState state = ThermalState::nominal;
    for (int trip = 0; trip < 64; ++trip) {
        std::string prefix = zone + "/trip_point_" + std::to_string(trip);
        auto typeText = readSmallFile(prefix + "_type");
        if (!typeText) break;
        auto tripTemp = readSmallFile(prefix + "_temp");
        if (!tripTemp) continue;
        auto limit = parseInteger(*tripTemp);
        if (!limit || *limit <= 0) continue;
        std::string type = typeText->substr(0, typeText->find_first_of("\r\n"));
        ThermalState verdict = ThermalState::nominal;
        if (type == "critical" || type == "hot") {
            if (*temp >= *limit) verdict = ThermalState::critical;
        } else if (type == "passive") {
            if (*temp >= *limit) verdict = ThermalState::serious;
            else if (*temp >= *limit - kFairMarginMilliCelsius) verdict = ThermalState::fair;
        }
        state = std::max(state, verdict);
    }
    return state;
}

}  // namespace

SystemInfo::SystemInfo(SystemSources sources) : sources_(std::move(sources)) {}

std::optional<PressureStall> SystemInfo::readPressureStall(const std::string& path) const {
    auto text = readSmallFile(path);
    if (!text) return std::nullopt;
    PressureStall stall;
    bool sawSome = false;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind, word;
        words >> kind;
        while (words >> word) {
            if (word.rfind("avg10=", 0) != 0) continue;
            char* end = nullptr;
            double value = std::strtod(word.c_str() + 6, &end);
            if (end == word.c_str() + 6 || !(value >= 0)) continue;
            if (kind == "some") {
                stall.someAvg10 = value;
                sawSome = true;
            } else if (kind == "full") {
                stall.fullAvg10 = value;
            }
        }
    }
    if (!sawSome) return std::nullopt;
    return stall;
}

int32_t SystemInfo::levelFor(const PressureStall& stall) {
    if (stall.fullAvg10 >= kUrgentFull || stall.someAvg10 >= kUrgentSome) return 4;
    if (stall.fullAvg10 >= kWarningFull || stall.someAvg10 >= kWarningSome) return 2;
    return 1;
}

int32_t SystemInfo::memoryPressureLevel() const {
    int32_t level = 1;
    if (auto stall = readPressureStall(sources_.procRoot + "/pressure/memory"))
        level = std::max(level, levelFor(*stall));
    // Our own cgroup: the unified hierarchy's "0::<path>" line.
    if (auto groups = readSmallFile(sources_.procRoot + "/self/cgroup")) {
        std::istringstream lines(*groups);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("0::", 0) != 0) continue;
            std::string path = line.substr(3);
            if (path.find("..") != std::string::npos) break;
            if (path == "/") path.clear();
            if (auto stall = readPressureStall(sources_.cgroupRoot + path + "/memory.pressure"))
                level = std::max(level, levelFor(*stall));
            break;
        }
    }
    return level;
}

ThermalState SystemInfo::thermalState() const {
    ThermalState state = ThermalState::nominal;
    for (const auto& zone : zoneFolders(sources_.sysRoot + "/class/thermal"))
        state = std::max(state, zoneState(zone));
    return state;
}

std::optional<ProcessUsage> SystemInfo::processUsage(int pid) const {
    std::string folder = sources_.procRoot + "/" + (pid == 0 ? std::string("self") : std::to_string(pid));
    auto status = readSmallFile(folder + "/status");
    auto stat = readSmallFile(folder + "/stat");
    if (!status || !stat) return std::nullopt;
    auto fields = kilobyteFields(*status);
    if (!fields.count("VmRSS") || !fields.count("RssAnon")) return std::nullopt;
    ProcessUsage usage;
    usage.residentBytes = fields["VmRSS"];
    usage.physicalFootprintBytes = fields["RssAnon"] + fields["RssShmem"] + fields["VmSwap"];
    // The command name may hold spaces and parentheses; fields resume after the last ')'.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 1));
    std::vector<std::string> after;
    std::string word;
    while (rest >> word) after.push_back(word);
    // after[0] is field 3 (state): utime is field 14, stime 15, starttime 22.
    if (after.size() < 20) return std::nullopt;
    auto utime = parseInteger(after[11]);
    auto stime = parseInteger(after[12]);
    auto start = parseInteger(after[19]);
    if (!utime || !stime || !start || *utime < 0 || *stime < 0 || *start < 0) return std::nullopt;
    long ticks = sysconf(_SC_CLK_TCK);
    if (ticks <= 0) ticks = 100;
    usage.cpuSeconds = static_cast<double>(*utime + *stime) / static_cast<double>(ticks);
    usage.startTime = static_cast<uint64_t>(*start);
    return usage;
}

std::optional<SystemMemory> SystemInfo::systemMemory() const {
    auto text = readSmallFile(sources_.procRoot + "/meminfo");
    if (!text) return std::nullopt;
    auto fields = kilobyteFields(*text);
    if (!fields.count("MemTotal") || !fields.count("MemFree")) return std::nullopt;
    SystemMemory memory;
    memory.physicalBytes = fields["MemTotal"];
    memory.freeBytes = fields["MemFree"];
    memory.inactiveBytes = fields["Inactive"];
    memory.activeBytes = fields["Active"];
    memory.availableBytes = fields.count("MemAvailable") ? fields["MemAvailable"] : memory.freeBytes + memory.inactiveBytes;
    memory.compressedBytes = fields["Zswap"];
    if (auto vmstat = readSmallFile(sources_.procRoot + "/vmstat")) {
        std::istringstream lines(*vmstat);
        std::string key;
        unsigned long long value = 0;
        while (lines >> key >> value) {
            if (key == "pswpout") {
                long page = sysconf(_SC_PAGESIZE);
                memory.swappedOutBytes = value * static_cast<uint64_t>(page > 0 ? page : 4096);
                break;
            }
        }
    }
    return memory;
}

std::optional<uint64_t> SystemInfo::physicalMemoryBytes() const {
    if (auto memory = systemMemory()) return memory->physicalBytes;
    return std::nullopt;
}

std::vector<double> SystemInfo::loadAverages() const {
    std::vector<double> loads;
    auto text = readSmallFile(sources_.procRoot + "/loadavg");
    if (!text) return loads;
    std::istringstream words(*text);
    double value = 0;
    while (loads.size() < 3 && words >> value) loads.push_back(value);
    return loads;
}

int SystemInfo::activeProcessorCount() const {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 0;
}

int SystemInfo::processorCount() const {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<int>(n) : 0;
}

}  // namespace platform::system
