#include "speechkit/vocabulary/bk_tree.h"

#include <algorithm>

#include "speechkit/vocabulary/text_matching.h"
#include "speechkit/vocabulary/unicode_text.h"

namespace sondrel {

struct BKTree::Node {
    CustomVocabularyTerm term;
    std::string normalizedText;
    matching::Characters characters;  // of normalizedText, for the distance
    std::map<int64_t, std::unique_ptr<Node>> children;
};

namespace {

struct Pending {
    const CustomVocabularyTerm* term;
    std::string lowered;
    matching::Characters characters;
};

std::unique_ptr<BKTree::Node> buildNode(std::vector<Pending>& pairs) {
    if (pairs.empty()) return nullptr;
    auto node = std::make_unique<BKTree::Node>();
    node->term = *pairs.front().term;
    node->normalizedText = std::move(pairs.front().lowered);
    node->characters = std::move(pairs.front().characters);
    std::map<int64_t, std::vector<Pending>> buckets;
    for (std::size_t i = 1; i < pairs.size(); ++i) {
        const int64_t d = static_cast<int64_t>(matching::editDistance(pairs[i].characters, node->characters));
        buckets[d].push_back(std::move(pairs[i]));
    }
    for (auto& [d, bucket] : buckets) node->children.emplace(d, buildNode(bucket));
    return node;
}

}  // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int64_t>(terms.size())) {
    std::vector<Pending> pairs;
    pairs.reserve(terms.size());
    for (const auto& t : terms) pairs.push_back({&t, t.textLowercased, matching::characters(t.textLowercased)});
    root_ = buildNode(pairs);
}

BKTree::~BKTree() = default;
BKTree::BKTree(BKTree&&) noexcept = default;
BKTree& BKTree::operator=(BKTree&&) noexcept = default;
BKTree::BKTree(const BKTree&) = default;
BKTree& BKTree::operator=(const BKTree&) = default;

std::vector<BKTree::SearchResult> BKTree::search(const std::string& query, int64_t maxDistance) const {
    std::vector<SearchResult> results;
    if (!root_) return results;
    const matching::Characters q = matching::characters(unicode::lowercased(query));
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        const int64_t d = static_cast<int64_t>(matching::editDistance(q, node->characters));
        if (d <= maxDistance) results.push_back({node->term, node->normalizedText, d});
        const int64_t lo = std::max<int64_t>(0, d - maxDistance);
        const int64_t hi = d + maxDistance;
        for (auto it = node->children.lower_bound(lo); it != node->children.end() && it->first <= hi; ++it)
            stack.push_back(it->second.get());
    }
    return results;
}

}  // namespace sondrel
