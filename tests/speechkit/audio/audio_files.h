#pragma once

// Generated audio files for the conversion tests.

#include <filesystem>
#include <string>

namespace sondrel::test {

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A 16-bit WAV with a 0.4-amplitude sine on every channel.
void writeToneFile(const std::filesystem::path& file, int rate, int channels, long frames, double hz);

}  // namespace sondrel::test
