#include "speechkit/shared/repo.h"

namespace sondrel::repo {

namespace {

constexpr std::string_view kOrganisation = "Orvane/";

struct Entry {
    Repo repo;
    std::string_view name;
    // Empty: "Orvane/" + name.
    std::string_view remotePath;
    std::string_view subPath;  // empty: none
    // Empty: name without "-coreml".
    std::string_view folderName;
};

// The folder names are given case by case on purpose: several differ from
// both the identifier and the remote sub-path.
constexpr std::array<Entry, kCount> kEntries{{
    {Repo::vad, "silero-vad-coreml", "", "", ""},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "", "", ""},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "", "", ""},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "", "", "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "", "", "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", "", "", ""},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "", "", ""},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "", "", "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "Orvane/parakeet-realtime-eou-120m-coreml",
     "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "Orvane/parakeet-realtime-eou-120m-coreml",
     "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "Orvane/parakeet-realtime-eou-120m-coreml",
     "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms",
     "Orvane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms",
     "Orvane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms",
     "Orvane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", "", "", ""},
    {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "", "",
     "nemotron-multilingual"},
    {Repo::diarizer, "speaker-diarization-coreml", "", "", ""},
    {Repo::kokoro, "kokoro-82m-coreml", "", "", "kokoro"},
    {Repo::kokoroAne, "kokoro-82m-coreml/ANE", "Orvane/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "Orvane/kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::kokoroAneJa, "kokoro-82m-coreml/ANE-ja", "Orvane/kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {Repo::nemotron3Diarization, "nemotron-3-diarization-coreml", "", "", ""},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", "", "", "sortformer"},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "Orvane/ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "Orvane/ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "Orvane/ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "Orvane/ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", "", "", ""},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "", "", ""},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "", "", "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "Orvane/cohere-transcribe-03-2026-coreml",
     "q8", "cohere-transcribe/q8"},
    {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "Orvane/StyleTTS-2-coreml", "iteration_3/compiled",
     "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", "", "", "supertonic-3"},
    {Repo::luxtts, "luxtts-coreml", "", "", ""},
}};

constexpr bool entriesInOrder() {
    for (std::size_t i = 0; i < kEntries.size(); ++i)
        if (static_cast<std::size_t>(kEntries[i].repo) != i) return false;
    return true;
}
static_assert(entriesInOrder(), "catalogue rows follow the declaration order");

const Entry& entry(Repo r) { return kEntries[static_cast<std::size_t>(r)]; }

std::string withoutCoremlSuffixes(std::string_view name) {
    constexpr std::string_view kSuffix = "-coreml";
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        if (name.substr(i, kSuffix.size()) == kSuffix) {
            i += kSuffix.size();
        } else {
            out.push_back(name[i++]);
        }
    }
    return out;
}

}  // namespace

const std::array<Repo, kCount>& allCases() {
    static const std::array<Repo, kCount> cases = [] {
        std::array<Repo, kCount> a{};
        for (std::size_t i = 0; i < kCount; ++i) a[i] = kEntries[i].repo;
        return a;
    }();
    return cases;
}

std::string rawValue(Repo r) { return std::string(kOrganisation) + std::string(entry(r).name); }

std::optional<Repo> fromRawValue(std::string_view raw) {
    if (raw.substr(0, kOrganisation.size()) != kOrganisation) return std::nullopt;
    const std::string_view rest = raw.substr(kOrganisation.size());
    for (const auto& e : kEntries)
        if (e.name == rest) return e.repo;
    return std::nullopt;
}

std::string_view name(Repo r) { return entry(r).name; }

std::string remotePath(Repo r) {
    const auto& e = entry(r);
    if (!e.remotePath.empty()) return std::string(e.remotePath);
    return rawValue(r);
}

std::optional<std::string_view> subPath(Repo r) {
    const auto& e = entry(r);
    if (e.subPath.empty()) return std::nullopt;
    return e.subPath;
}

std::string folderName(Repo r) {
    const auto& e = entry(r);
    if (!e.folderName.empty()) return std::string(e.folderName);
    return withoutCoremlSuffixes(e.name);
}

}  // namespace sondrel::repo
