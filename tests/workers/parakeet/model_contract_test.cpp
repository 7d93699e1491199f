// The model contract check over the folders the tests generate: each passes,
// and each defect of a broken copy (a missing module, a wrong input name, a
// wrong shape, a wrong digest, a short token table) is named. The script
// runs the same check from the install tree.

#include "workers/child/model_contract.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "tests/speechkit/asr/parakeet_fixture.h"
#include "tests/speechkit/diarizer/nemotron3_fixture.h"
#include "tests/speechkit/vocabulary/ctc_model_fixture.h"
#include "tests/speechkit/vocabulary/vocabulary_fixture.h"
#include "tests/support/test_env.h"
#include "workers/child/diarization_engine.h"

namespace velnor {
namespace {

namespace fs = std::filesystem;
namespace mc = model_contract;
namespace fx = sondrel::test;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void replaceIn(const fs::path& path, const std::string& from, const std::string& to) {
    std::string text = readText(path);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << path;
    text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Install {
    fs::path resources = fs::path(test::makeTempDir("install")) / "share/velnor";

    fs::path transcription() const {
        fx::writeShippedParakeetModels(resources.parent_path().parent_path(), fx::ShippedModels::working);
        return mc::shippedFolder(resources, mc::ModelKind::transcription);
    }
    fs::path vocabulary() const {
        const fs::path models = mc::shippedFolder(resources, mc::ModelKind::vocabulary);
        fs::create_directories(models);
        fs::copy_file(VELNOR_SPECIALIST_VOCABULARY, resources / "SpecialistVocabulary-v2.json");
        fx::writeCtcModels(models, 1025);
        fx::writeCtcVocabulary(models, 1024);
        fx::writeCharacterTokenizer(models);
        return models;
    }
    fs::path diarization() const {
        return fx::writeNemotron3Fixture(mc::shippedFolder(resources, mc::ModelKind::diarization));
    }
};

// The digests of the generated diarization files, as a build would carry them.
std::map<std::string, std::string> digestsOf(const fs::path& folder) {
    std::map<std::string, std::string> table;
    for (const auto& [path, digest] : nemotron_model_validation::expectedSHA256())
        table[path] = nemotron_model_validation::fileSHA256(folder / path);
    return table;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(ModelContract, TheGeneratedFoldersPass) {
    const Install install;
    const fs::path transcription = install.transcription();
    const fs::path vocabulary = install.vocabulary();
    const fs::path diarization = install.diarization();
    EXPECT_EQ(mc::detectKind(transcription), mc::ModelKind::transcription);
    EXPECT_EQ(mc::detectKind(vocabulary), mc::ModelKind::vocabulary);
    EXPECT_EQ(mc::detectKind(diarization), mc::ModelKind::diarization);

    const auto t = mc::checkFolder(transcription, mc::ModelKind::transcription);
    EXPECT_TRUE(t.passed()) << joined(t.defects);
    const auto v = mc::checkFolder(vocabulary, mc::ModelKind::vocabulary);
    EXPECT_TRUE(v.passed()) << joined(v.defects);
    mc::CheckOptions options;
    options.diarizationSHA256 = digestsOf(diarization);
    const auto d = mc::checkFolder(diarization, mc::ModelKind::diarization, options);
    EXPECT_TRUE(d.passed()) << joined(d.defects);
    EXPECT_TRUE(d.notes.empty()) << joined(d.notes);

    // A folder elsewhere passes the contract but is told where the child looks.
    const fs::path copy = fs::path(test::makeTempDir("copy")) / "parakeet";
    fs::copy(transcription, copy, fs::copy_options::recursive);
    const auto elsewhere = mc::checkFolder(copy, mc::ModelKind::transcription);
    EXPECT_TRUE(elsewhere.passed()) << joined(elsewhere.defects);
    ASSERT_EQ(elsewhere.notes.size(), 1u);
    EXPECT_NE(elsewhere.notes[0].find("share/velnor/CoreMLParakeetModels/parakeet-ultra"), std::string::npos);
}

TEST(ModelContract, EachDefectOfABrokenCopyIsNamed) {
    struct Case {
        const char* name;
        mc::ModelKind kind;
        std::function<void(const fs::path&, mc::CheckOptions&)> breakIt;
        std::vector<std::string> named;  // each must appear in one defect
    };
    using K = mc::ModelKind;
    const std::vector<Case> cases{
        {"missing module", K::transcription,
         [](const fs::path& f, mc::CheckOptions&) { fs::remove_all(f / "Decoder.mlmodelc"); },
         {"\"Decoder.mlmodelc\" is missing from " }},
        {"wrong input name", K::transcription,
         [](const fs::path& f, mc::CheckOptions&) {
             replaceIn(f / "Decoder.mlmodelc/description.json", "\"h_in\"", "\"hidden_in\"");
         },
         {"\"Decoder.mlmodelc\" has no input \"h_in\""}},
        {"wrong shape", K::transcription,
         [](const fs::path& f, mc::CheckOptions&) {
             replaceIn(f / "JointDecisionv3.mlmodelc/description.json", "[1, 1024, 1]", "[1, 512, 1]");
         },
         {"\"JointDecisionv3.mlmodelc\"'s input \"encoder_step\" has the shape [1, 512, 1]", "[1, 1024, 1]"}},
        {"wrong input type", K::transcription,
         [](const fs::path& f, mc::CheckOptions&) {
             replaceIn(f / "Decoder.mlmodelc/description.json", "{\"name\": \"targets\", \"type\": \"int32\"",
                       "{\"name\": \"targets\", \"type\": \"float32\"");
         },
         {"\"Decoder.mlmodelc\"'s input \"targets\" is float32, but it is fed int32"}},
        {"short token table", K::transcription,
         [](const fs::path& f, mc::CheckOptions&) {
             replaceIn(f / "parakeet_v3_vocab.json", "\"0\":", "\"-5\":");
         },
         {"parakeet_v3_vocab.json has the key \"-5\""}},
        {"missing tokenizer", K::vocabulary,
         [](const fs::path& f, mc::CheckOptions&) { fs::remove(f / "tokenizer.json"); },
         {"\"tokenizer.json\" is missing from"}},
        {"wrong output name", K::vocabulary,
         [](const fs::path& f, mc::CheckOptions&) {
             replaceIn(f / "MelSpectrogram.mlmodelc/description.json", "\"melspectrogram_features\"", "\"mel\"");
         },
         {"\"MelSpectrogram.mlmodelc\" has no output \"melspectrogram_features\""}},
        {"wrong digest", K::diarization,
         [](const fs::path& f, mc::CheckOptions& o) {
             (*o.diarizationSHA256)["learnable_sil_emb.bin"] = std::string(64, '0');
         },
         {"The file \"learnable_sil_emb.bin\" in ", "not the " + std::string(64, '0')}},
        {"missing module file", K::diarization,
         [](const fs::path& f, mc::CheckOptions&) { fs::remove(f / "Nemotron3Diarizer_fast128.mlmodelc/model.pt"); },
         {"The file \"Nemotron3Diarizer_fast128.mlmodelc/model.pt\" is missing from "}},
        {"wrong input type and shape", K::diarization,
         [](const fs::path& f, mc::CheckOptions&) {
             replaceIn(f / "Nemotron3Diarizer_fast128.mlmodelc/description.json", "\"fifo\", \"type\": \"float16\"",
                       "\"fifo\", \"type\": \"float32\"");
         },
         {"input \"fifo\" is float32 [1, 40, 512], not float16 [1, 40, 512]"}},
        {"no digests built in", K::diarization,
         [](const fs::path&, mc::CheckOptions& o) { (*o.diarizationSHA256)["learnable_sil_emb.bin"] = ""; },
         {"This build has no SHA-256 for \"learnable_sil_emb.bin\" (VELNOR_NEMOTRON_SHA256_SILENCE_EMBEDDING)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Install install;
        const fs::path folder = c.kind == K::transcription ? install.transcription()
                                : c.kind == K::vocabulary  ? install.vocabulary()
                                                           : install.diarization();
        mc::CheckOptions options;
        if (c.kind == K::diarization) options.diarizationSHA256 = digestsOf(folder);
        c.breakIt(folder, options);
        // Digests are changed in the options only; the description edit changes a file's digest too.
        const auto result = mc::checkFolder(folder, c.kind, options);
        ASSERT_FALSE(result.passed());
        const std::string all = joined(result.defects);
        for (const auto& piece : c.named) EXPECT_NE(all.find(piece), std::string::npos) << piece << "\nin:\n" << all;
        EXPECT_EQ(result.folder, folder);
    }
}

// The script runs the bundled program: a good folder passes with status 0,
// a broken one fails with 1 and names the defect.
TEST(ModelContract, TheScriptChecksAFolder) {
    const Install install;
    const fs::path folder = install.transcription();
    auto run = [](const std::string& arguments) {
        const std::string command = "VELNOR_CHECK_MODELS_PROGRAM='" VELNOR_CHECK_MODELS_PROGRAM "' '" VELNOR_SOURCE_DIR
                                    "/scripts/check-models' " + arguments + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string output;
        char buffer[4096];
        while (pipe && std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        const int status = pipe ? ::pclose(pipe) : -1;
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, output);
    };
    auto [good, goodOutput] = run("'" + folder.string() + "'");
    EXPECT_EQ(good, 0) << goodOutput;
    EXPECT_NE(goodOutput.find("transcription model folder " + folder.string() + ": OK"), std::string::npos)
        << goodOutput;

    fs::remove_all(folder / "Encoder.mlmodelc");
    auto [bad, badOutput] = run("'" + folder.string() + "'");
    EXPECT_EQ(bad, 1) << badOutput;
    EXPECT_NE(badOutput.find("The module \"Encoder.mlmodelc\" is missing from " + folder.string()), std::string::npos)
        << badOutput;

    auto [usage, usageOutput] = run("--kind nonsense");
    EXPECT_EQ(usage, 2) << usageOutput;
}

}  // namespace
}  // namespace velnor
