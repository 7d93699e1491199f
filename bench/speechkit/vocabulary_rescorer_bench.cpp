// Rescoring time of ten minutes of transcript words (1,540 words: everyday
// words of 0.375 s and, every 50th word, a term of 1.125 s that the
// transcript misheard by one letter) against a vocabulary of 1,000 terms,
// over a synthetic CTC matrix (0.0625 s frames, 1,025 classes). Both search
// strategies.

#include <benchmark/benchmark.h>

#include <random>

#include "speechkit/vocabulary/vocabulary_rescorer.h"
#include "tests/speechkit/vocabulary/vocabulary_fixture.h"
#include "tests/support/test_env.h"

namespace {

using namespace sondrel;
using WordTiming = VocabularyRescorer::WordTiming;

constexpr int kTerms = 1000;
constexpr int kWords = 1540;
constexpr double kWordSeconds = 0.375;
constexpr double kTermSeconds = 1.125;  // room for a term's longest spelling, one frame per character
constexpr int kTermEvery = 50;

struct Workload {
    std::vector<CustomVocabularyTerm> terms;
    std::vector<WordTiming> words;
    LogProbMatrix logProbs;
    double audioSeconds = 0;
};

std::string syllableWord(std::mt19937& rng, int syllables) {
    static const char* const onsets[] = {"b", "c", "d", "f", "g", "l", "m", "n", "p", "r", "s", "t", "v", "z", "tr", "st"};
    static const char* const vowels[] = {"a", "e", "i", "o", "u", "ia", "io"};
    std::string w;
    for (int s = 0; s < syllables; ++s) {
        w += onsets[rng() % 16];
        w += vowels[rng() % 7];
    }
    return w;
}

const Workload& workload() {
    static const Workload w = [] {
        velnor::test::prepareTestEnvironment();
        std::mt19937 rng(7);
        Workload out;
        const auto tokenizer = test::characterTokenizer();
        for (int i = 0; i < kTerms; ++i) {
            std::string text = syllableWord(rng, 3 + static_cast<int>(rng() % 3));
            auto ids = tokenizer->encode(text);
            out.terms.emplace_back(text, std::nullopt, std::nullopt, std::nullopt, std::move(ids));
        }
        static const char* const common[] = {"and", "she", "said", "that", "the", "week", "felt", "very", "long",
                                             "sleep", "work", "family", "talked", "about", "anxious", "again"};
        std::vector<test::Spoken> spoken;
        double start = 0;
        for (int i = 0; i < kWords; ++i) {
            std::string said, heard;
            const bool term = i % kTermEvery == kTermEvery - 1;
            const double length = term ? kTermSeconds : kWordSeconds;
            if (term) {
                said = out.terms[static_cast<size_t>(rng() % kTerms)].text;
                heard = said;
                heard[heard.size() / 2] = heard[heard.size() / 2] == 'e' ? 'a' : 'e';
            } else {
                said = heard = common[rng() % 16];
            }
            spoken.push_back({said, start});
            out.words.push_back({heard, start, start + length - test::kCtcFrame});
            start += length;
        }
        out.audioSeconds = start;
        out.logProbs = test::speak(spoken, static_cast<int64_t>(start / test::kCtcFrame) + 8);
        return out;
    }();
    return w;
}

void rescore(benchmark::State& state, bool useBKTree) {
    const auto& w = workload();
    VocabularyRescorer::Config config;
    config.shortTermCbwTaperPivot = 5;
    config.spotterRescueEnabled = false;
    config.protectExactPhraseContext = true;
    const VocabularyRescorer rescorer(test::nullModelSpotter(),
                                      CustomVocabularyContext(w.terms, 0.5f, -12.0f, 0.7f, 0.54f, 3),
                                      test::characterTokenizer(), config, useBKTree, false);
    size_t replacements = 0;
    for (auto _ : state) {
        const auto out = rescorer.ctcWordRescore("", w.words, w.logProbs, test::kCtcFrame, 0.0f, 0.1, 0.7f);
        replacements = out.replacements.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["words"] = kWords;
    state.counters["terms"] = kTerms;
    state.counters["replacements"] = static_cast<double>(replacements);
    state.counters["audio_seconds"] = w.audioSeconds;
}

void BM_TermCentricTenMinutesThousandTerms(benchmark::State& state) { rescore(state, false); }
void BM_WordCentricTenMinutesThousandTerms(benchmark::State& state) { rescore(state, true); }

BENCHMARK(BM_TermCentricTenMinutesThousandTerms)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WordCentricTenMinutesThousandTerms)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
