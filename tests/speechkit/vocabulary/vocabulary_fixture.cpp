#include "tests/speechkit/vocabulary/vocabulary_fixture.h"

#include <fstream>
#include <mutex>

#include "tests/support/test_env.h"

namespace sondrel::test {

namespace fs = std::filesystem;

int64_t tokenId(char c) {
    if (c >= 'a' && c <= 'z') return 2 + (c - 'a');
    if (c == '\'') return 28;
    if (c == '-') return 29;
    return 0;
}

void writeCharacterTokenizer(const fs::path& directory) {
    fs::create_directories(directory);
    std::string vocab = "\"<unk>\": 0, \"\u2581\": 1";
    for (char c = 'a'; c <= 'z'; ++c) vocab += ", \"" + std::string(1, c) + "\": " + std::to_string(tokenId(c));
    vocab += ", \"'\": 28, \"-\": 29";
    for (int64_t id = 30; id < kCtcTokenCount; ++id) vocab += ", \"<extra_" + std::to_string(id) + ">\": " + std::to_string(id);
    std::ofstream(directory / "tokenizer.json")
        << "{\"model\": {\"type\": \"BPE\", \"vocab\": {" << vocab << "}, \"merges\": []}, \"added_tokens\": []}";
}

std::shared_ptr<const CtcTokenizer> characterTokenizer() {
    static std::once_flag once;
    static std::shared_ptr<const CtcTokenizer> tokenizer;
    std::call_once(once, [] {
        const fs::path dir = velnor::test::makeTempDir("char-tokenizer");
        writeCharacterTokenizer(dir);
        tokenizer = CtcTokenizer::load(dir);
    });
    return tokenizer;
}

LogProbMatrix speak(const std::vector<Spoken>& spoken, int64_t frames) {
    std::vector<float> blankRow(static_cast<std::size_t>(kCtcTokenCount + 1), kUnspokenLogProb);
    blankRow[static_cast<std::size_t>(kCtcBlank)] = 0;
    LogProbMatrix rows(static_cast<std::size_t>(frames), blankRow);
    for (const auto& s : spoken) {
        auto frame = static_cast<int64_t>(s.startTime / kCtcFrame);
        int64_t previous = -1;
        bool wordStart = true;
        for (char c : s.text) {
            if (c == ' ') {
                wordStart = true;
                continue;
            }
            std::vector<int64_t> ids;
            if (wordStart) ids.push_back(1);
            ids.push_back(tokenId(c));
            wordStart = false;
            for (int64_t id : ids) {
                if (id == previous) ++frame;  // a repeated token needs a blank between
                if (frame >= frames) break;
                auto& row = rows[static_cast<std::size_t>(frame)];
                row = std::vector<float>(static_cast<std::size_t>(kCtcTokenCount + 1), kUnspokenLogProb);
                row[static_cast<std::size_t>(id)] = 0;
                previous = id;
                ++frame;
            }
        }
    }
    return rows;
}

CtcKeywordSpotter nullModelSpotter() {
    CtcModels models(nullptr, nullptr, CtcModels::defaultConfiguration(), {}, CtcModelVariant::ctc110m);
    return CtcKeywordSpotter(std::move(models), kCtcBlank, 1.0f, 0.0f, false);
}

}  // namespace sondrel::test
