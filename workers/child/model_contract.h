#pragma once

// The model contract: what the transcription, vocabulary and diarization
// model folders must hold for the two children to load and run them, checked
// with the children's own loaders so the check and the programs agree.
// scripts/check-models prints what this finds.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::model_contract {

enum class ModelKind { transcription, vocabulary, diarization };

std::string_view kindName(ModelKind kind);
std::optional<ModelKind> kindFromName(std::string_view name);

// The folder under the install tree's share/velnor where the children look.
std::filesystem::path shippedFolder(const std::filesystem::path& resources, ModelKind kind);

// What the folder's entries suggest it is meant to hold (none: no model file
// of any kind is there).
std::optional<ModelKind> detectKind(const std::filesystem::path& folder);

struct CheckOptions {
    // Relative path -> lowercase SHA-256 of diarization files, in place of
    // the digests built into the diarization child for the files named.
    std::optional<std::map<std::string, std::string>> diarizationSHA256;
    // The specialist vocabulary's SHA-256; default: the built-in one.
    std::optional<std::string> specialistVocabularySHA256;
};

struct CheckResult {
    ModelKind kind;
    std::filesystem::path folder;
    std::vector<std::string> defects;  // one sentence each; empty: the folder passes
    std::vector<std::string> notes;    // what the user may need beside the defects
    bool passed() const noexcept { return defects.empty(); }
};

// Transcription: the parakeet-ultra folder. Vocabulary: the
// CoreMLVocabularyModels folder (the specialist vocabulary is looked for in
// its parent). Diarization: the nemotron3 folder.
CheckResult checkFolder(const std::filesystem::path& folder, ModelKind kind, const CheckOptions& options = {});

}  // namespace velnor::model_contract
