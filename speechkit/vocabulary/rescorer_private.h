#pragma once

// Shared between the rescorer's sources only.

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "speechkit/vocabulary/vocabulary_rescorer.h"

namespace sondrel {

struct VocabularyRescorer::Derived {
    std::unordered_map<std::string, std::vector<std::string>> aliasesByLowercased;  // in vocabulary order
    std::set<std::string> vocabularyForms;
};

namespace rescorer_detail {
std::vector<std::string> splitWords(const std::string& text);
std::string formatFixed(const char* format, double value);
std::string shortest(double value);
std::string shortest(float value);
}  // namespace rescorer_detail

}  // namespace sondrel
