// velnor-check-models: checks model folders against what the children load,
// and names every file, module, input, output, shape or digest that is
// missing or wrong. Without a folder it checks the three folders this
// install tree's children look in.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle/install.h"
#include "workers/child/model_contract.h"

namespace {

namespace fs = std::filesystem;
namespace mc = velnor::model_contract;

constexpr const char* kUsage =
    "usage: velnor-check-models [--kind transcription|vocabulary|diarization] [--sha256 FILE=DIGEST]... "
    "[FOLDER...]\n"
    "  FOLDER  a transcription (parakeet-ultra), vocabulary (CoreMLVocabularyModels) or diarization\n"
    "          (nemotron3) model folder; without one, the folders this install tree's children use.\n"
    "  --kind    what the folders are meant to hold (default: told by their name and contents)\n"
    "  --sha256  a diarization file's expected digest, instead of the one built into the programs\n"
    "            (FILE relative to the folder, e.g. learnable_sil_emb.bin=<64 hex digits>)\n";

int usage(const std::string& problem) {
    std::cerr << "velnor-check-models: " << problem << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    std::optional<mc::ModelKind> kind;
    mc::CheckOptions options;
    std::vector<fs::path> folders;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--kind") {
            if (++i == argc) return usage("--kind needs a value");
            kind = mc::kindFromName(argv[i]);
            if (!kind) return usage(std::string("unknown kind: ") + argv[i]);
        } else if (arg == "--sha256") {
            if (++i == argc) return usage("--sha256 needs FILE=DIGEST");
            const std::string pair = argv[i];
            const auto eq = pair.find('=');
            if (eq == std::string::npos || eq == 0) return usage("--sha256 needs FILE=DIGEST");
            if (!options.diarizationSHA256) options.diarizationSHA256.emplace();
            (*options.diarizationSHA256)[pair.substr(0, eq)] = pair.substr(eq + 1);
        } else if (!arg.empty() && arg[0] == '-') {
            return usage("unknown option: " + arg);
        } else {
            folders.emplace_back(arg);
        }
    }
    std::vector<std::pair<fs::path, std::optional<mc::ModelKind>>> work;
    if (folders.empty()) {
        const auto resources = platform::bundle::resourcesDirectory();
        if (!resources) return usage("no folder given, and this program is not inside an install tree");
        for (mc::ModelKind k : {mc::ModelKind::transcription, mc::ModelKind::vocabulary, mc::ModelKind::diarization})
            if (!kind || *kind == k) work.emplace_back(mc::shippedFolder(*resources, k), k);
    } else {
        for (const auto& folder : folders) work.emplace_back(fs::absolute(folder).lexically_normal(), kind);
    }

    int status = 0;
    for (auto& [folder, k] : work) {
        if (!k) k = mc::detectKind(folder);
        if (!k) {
            std::cout << folder.string()
                      << ": cannot tell which model this folder is meant to hold (it holds none of their files); "
                         "give --kind\n";
            status = 1;
            continue;
        }
        try {
            const auto result = mc::checkFolder(folder, *k, options);
            std::cout << mc::kindName(*k) << " model folder " << folder.string() << ": ";
            if (result.passed()) {
                std::cout << "OK\n";
            } else {
                std::cout << result.defects.size() << (result.defects.size() == 1 ? " defect\n" : " defects\n");
                for (const auto& defect : result.defects) std::cout << "  - " << defect << "\n";
                status = 1;
            }
            for (const auto& note : result.notes) std::cout << "  note: " << note << "\n";
        } catch (const std::exception& e) {
            std::cout << mc::kindName(*k) << " model folder " << folder.string() << ": cannot be checked: " << e.what()
                      << "\n";
            status = 1;
        }
    }
    return status;
}
