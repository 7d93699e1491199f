#include "speechkit/shared/repo.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

namespace sondrel {
namespace {

struct Row {
    Repo repo;
    const char* name;
    const char* remotePath;
    const char* subPath;  // nullptr: none
    const char* folderName;
};

// The whole catalogue, written out from the published table.
const Row kCatalogue[] = {
    {Repo::vad, "silero-vad-coreml", "Orvane/silero-vad-coreml", nullptr, "silero-vad"},
    {Repo::parakeetV3, "parakeet-tdt-0.6b-v3-coreml", "Orvane/parakeet-tdt-0.6b-v3-coreml", nullptr, "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "Orvane/parakeet-tdt-0.6b-v2-coreml", nullptr, "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "Orvane/parakeet-ctc-110m-coreml", nullptr, "parakeet-ctc-110m-coreml"},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "Orvane/parakeet-ctc-0.6b-coreml", nullptr, "parakeet-ctc-0.6b-coreml"},
    {Repo::senseVoiceSmall, "sensevoice-small-coreml", "Orvane/sensevoice-small-coreml", nullptr, "sensevoice-small"},
    {Repo::paraformerLargeZh, "paraformer-large-zh-coreml", "Orvane/paraformer-large-zh-coreml", nullptr, "paraformer-large-zh"},
    {Repo::parakeetJa, "parakeet-0.6b-ja-coreml", "Orvane/parakeet-0.6b-ja-coreml", nullptr, "parakeet-ja"},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "Orvane/parakeet-realtime-eou-120m-coreml", "160ms", "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "Orvane/parakeet-realtime-eou-120m-coreml", "320ms", "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "parakeet-realtime-eou-120m-coreml/1280ms", "Orvane/parakeet-realtime-eou-120m-coreml", "1280ms", "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "nemotron-speech-streaming-en-0.6b-coreml/2240ms", "Orvane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_2240ms", "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "nemotron-speech-streaming-en-0.6b-coreml/1120ms", "Orvane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "nemotron-speech-streaming-en-0.6b-coreml/560ms", "Orvane/nemotron-speech-streaming-en-0.6b-coreml", "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "parakeet-unified-en-0.6b-coreml", "Orvane/parakeet-unified-en-0.6b-coreml", nullptr, "parakeet-unified-en-0.6b"},
    {Repo::nemotronMultilingual, "Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", "Orvane/Nemotron-3.5-ASR-Streaming-Multilingual-0.6b-CoreML", nullptr, "nemotron-multilingual"},
    {Repo::diarizer, "speaker-diarization-coreml", "Orvane/speaker-diarization-coreml", nullptr, "speaker-diarization"},
    {Repo::kokoro, "kokoro-82m-coreml", "Orvane/kokoro-82m-coreml", nullptr, "kokoro"},
    {Repo::kokoroAne, "kokoro-82m-coreml/ANE", "Orvane/kokoro-82m-coreml", "ANE", "kokoro-82m-coreml/ANE"},
    {Repo::kokoroAneZh, "kokoro-82m-coreml/ANE-zh", "Orvane/kokoro-82m-coreml", "ANE-zh", "kokoro-82m-coreml/ANE-zh"},
    {Repo::kokoroAneJa, "kokoro-82m-coreml/ANE-ja", "Orvane/kokoro-82m-coreml", "ANE-ja", "kokoro-82m-coreml/ANE-ja"},
    {Repo::nemotron3Diarization, "nemotron-3-diarization-coreml", "Orvane/nemotron-3-diarization-coreml", nullptr, "nemotron-3-diarization"},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", "Orvane/diar-streaming-sortformer-coreml", nullptr, "sortformer"},
    {Repo::lseendAmi, "ls-eend-coreml/optimized/ami", "Orvane/ls-eend-coreml", "optimized/ami", "ls-eend/ami"},
    {Repo::lseendCallHome, "ls-eend-coreml/optimized/ch", "Orvane/ls-eend-coreml", "optimized/ch", "ls-eend/ch"},
    {Repo::lseendDihard2, "ls-eend-coreml/optimized/dih2", "Orvane/ls-eend-coreml", "optimized/dih2", "ls-eend/dih2"},
    {Repo::lseendDihard3, "ls-eend-coreml/optimized/dih3", "Orvane/ls-eend-coreml", "optimized/dih3", "ls-eend/dih3"},
    {Repo::pocketTts, "pocket-tts-coreml", "Orvane/pocket-tts-coreml", nullptr, "pocket-tts"},
    {Repo::multilingualG2p, "charsiu-g2p-byt5-coreml", "Orvane/charsiu-g2p-byt5-coreml", nullptr, "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m-coreml", "Orvane/parakeet-tdt-ctc-110m-coreml", nullptr, "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "cohere-transcribe-03-2026-coreml/q8", "Orvane/cohere-transcribe-03-2026-coreml", "q8", "cohere-transcribe/q8"},
    {Repo::styletts2, "StyleTTS-2-coreml/iteration_3/compiled", "Orvane/StyleTTS-2-coreml", "iteration_3/compiled", "styletts2"},
    {Repo::supertonic3, "supertonic-3-coreml", "Orvane/supertonic-3-coreml", nullptr, "supertonic-3"},
    {Repo::luxtts, "luxtts-coreml", "Orvane/luxtts-coreml", nullptr, "luxtts"},
};

TEST(Repo, EveryCaseHasItsPublishedNamesInDeclarationOrder) {
    ASSERT_EQ(std::size(kCatalogue), repo::kCount);
    for (std::size_t i = 0; i < repo::kCount; ++i) {
        const Row& row = kCatalogue[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(repo::allCases()[i], row.repo);
        EXPECT_EQ(repo::name(row.repo), row.name);
        EXPECT_EQ(repo::rawValue(row.repo), std::string("Orvane/") + row.name);
        EXPECT_EQ(repo::remotePath(row.repo), row.remotePath);
        if (row.subPath) EXPECT_EQ(repo::subPath(row.repo), row.subPath);
        else EXPECT_EQ(repo::subPath(row.repo), std::nullopt);
        EXPECT_EQ(repo::folderName(row.repo), row.folderName);
        EXPECT_EQ(repo::fromRawValue(repo::rawValue(row.repo)), row.repo);
    }
}

TEST(Repo, ConstructionFromRawValueIsExact) {
    const std::pair<const char*, std::optional<Repo>> cases[] = {
        {"Orvane/luxtts-coreml", Repo::luxtts},
        {"luxtts-coreml", std::nullopt},
        {"Orvane/kokoro-82m-coreml/ANE-zh", Repo::kokoroAneZh},
        {"Orvane/kokoro-82m-coreml", Repo::kokoro},
        {"orvane/kokoro-82m-coreml", std::nullopt},
        {"Orvane/kokoro-82m-coreml/", std::nullopt},
        {"Orvane/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(repo::fromRawValue(raw), expected) << raw;
}

TEST(Repo, IdentifiersAreUniqueAndHashByRawValue) {
    std::set<std::string> raw;
    std::unordered_set<Repo> hashed;
    for (Repo r : repo::allCases()) {
        raw.insert(repo::rawValue(r));
        hashed.insert(r);
        EXPECT_EQ(std::hash<Repo>{}(r), std::hash<std::string>{}(repo::rawValue(r)));
    }
    EXPECT_EQ(raw.size(), repo::kCount);
    EXPECT_EQ(hashed.size(), repo::kCount);
}

}  // namespace
}  // namespace sondrel
