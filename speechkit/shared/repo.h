#pragma once

// The closed catalogue of model repositories the package can load from.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace sondrel {

enum class Repo {
    vad,
    parakeetV3,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    senseVoiceSmall,
    paraformerLargeZh,
    parakeetJa,
    parakeetEou160,
    parakeetEou320,
    parakeetEou1280,
    nemotronStreaming2240,
    nemotronStreaming1120,
    nemotronStreaming560,
    parakeetUnified,
    nemotronMultilingual,
    diarizer,
    kokoro,
    kokoroAne,
    kokoroAneZh,
    kokoroAneJa,
    nemotron3Diarization,
    sortformer,
    lseendAmi,
    lseendCallHome,
    lseendDihard2,
    lseendDihard3,
    pocketTts,
    multilingualG2p,
    parakeetTdtCtc110m,
    cohereTranscribeCoreml,
    styletts2,
    supertonic3,
    luxtts,
};

namespace repo {

inline constexpr std::size_t kCount = 34;

// Every case in declaration order.
const std::array<Repo, kCount>& allCases();

// "Orvane/" + name.
std::string rawValue(Repo repo);
// Exact, case-sensitive match of a raw value.
std::optional<Repo> fromRawValue(std::string_view raw);

// The repository name, including a variant sub-path where there is one.
std::string_view name(Repo repo);
// Organisation and repository on the hosting service, without a sub-path.
std::string remotePath(Repo repo);
// The variant's folder inside the remote repository, if any.
std::optional<std::string_view> subPath(Repo repo);
// The folder in the local model cache (may hold one "/").
std::string folderName(Repo repo);

}  // namespace repo
}  // namespace sondrel

template <>
struct std::hash<sondrel::Repo> {
    std::size_t operator()(sondrel::Repo r) const noexcept {
        return std::hash<std::string>{}(sondrel::repo::rawValue(r));
    }
};
