#include "platform/bundle/install.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace platform::bundle {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> runningProgram() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.is_absolute()) return std::nullopt;
    return exe;
}

void checkName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("not a plain program name");
    }
}

}  // namespace

std::optional<fs::path> installRootForProgram(const fs::path& program) {
    if (!program.is_absolute()) return std::nullopt;
    fs::path dir = program.lexically_normal().parent_path();
    fs::path up1 = dir.parent_path();
    fs::path up2 = up1.parent_path();
    if (dir.filename() == "helpers" && up1.filename() == "velnor" && up2.filename() == "libexec") {
        return up2.parent_path();
    }
    if (dir.filename() == "velnor" && up1.filename() == "libexec") return up1.parent_path();
    if (dir.filename() == "bin") return up1;
    return std::nullopt;
}

std::optional<fs::path> installRoot() {
    if (const char* env = std::getenv("VELNOR_INSTALL_ROOT")) {
        fs::path p(env);
        if (p.is_absolute()) return p.lexically_normal();
    }
    auto exe = runningProgram();
    if (!exe) return std::nullopt;
    return installRootForProgram(*exe);
}

std::optional<fs::path> resourcesDirectory() {
    auto root = installRoot();
    if (!root) return std::nullopt;
    return *root / "share" / "velnor";
}

std::optional<fs::path> servicePath(std::string_view name) {
    checkName(name);
    auto root = installRoot();
    if (!root) return std::nullopt;
    return *root / "libexec" / "velnor" / fs::path(std::string(name));
}

std::optional<fs::path> helperPath(std::string_view name) {
    checkName(name);
    auto root = installRoot();
    if (!root) return std::nullopt;
    return *root / "libexec" / "velnor" / "helpers" / fs::path(std::string(name));
}

}  // namespace platform::bundle
