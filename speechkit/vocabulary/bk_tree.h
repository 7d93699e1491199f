#pragma once

// An edit-distance index over vocabulary terms (their lower-cased texts;
// aliases are not indexed): finds every term within a distance of a query
// without comparing the query with every term. Immutable once built, so
// searches may run concurrently.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "speechkit/vocabulary/custom_vocabulary.h"

namespace sondrel {

class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        int64_t distance = 0;
    };

    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);
    ~BKTree();
    BKTree(BKTree&&) noexcept;
    BKTree& operator=(BKTree&&) noexcept;
    BKTree(const BKTree&);
    BKTree& operator=(const BKTree&);

    // Every term whose distance from the lower-cased query is at most
    // maxDistance, in the order found (not sorted).
    std::vector<SearchResult> search(const std::string& query, int64_t maxDistance) const;
    bool isEmpty() const noexcept { return root_ == nullptr; }
    int64_t count() const noexcept { return termCount_; }

    struct Node;  // defined in the .cpp

private:
    std::shared_ptr<const Node> root_;  // shared between copies: never changed
    int64_t termCount_ = 0;
};

}  // namespace sondrel
