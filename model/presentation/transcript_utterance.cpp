#include "model/presentation/transcript_utterance.h"

#include <algorithm>

#include "model/documents/text.h"

namespace velnor {

namespace {

// Which separator follows a label at the start of body: tab first, then colon.
bool labelledBy(std::string_view body, std::string_view label) {
    if (!text::startsWith(body, label) || body.size() == label.size()) return false;
    const char next = body[label.size()];
    return next == '\t' || next == ':';
}

std::string joinedLines(std::string_view s) {
    const auto lines = text::splitLines(s);
    return text::join(lines, "\n");
}

}  // namespace

const std::vector<std::string>& clientNumberedDisplayLabels() {
    static const std::vector<std::string> labels = [] {
        std::vector<std::string> out;
        for (int i = 1; i <= 8; ++i) out.push_back("Client " + std::to_string(i));
        return out;
    }();
    return labels;
}

const std::vector<std::string>& neutralizableSpeakerLabels() {
    static const std::vector<std::string> labels = [] {
        std::vector<std::string> out{"Therapist", "Client", "Partner 1", "Partner 2", "Speaker A", "Speaker B"};
        for (const auto& l : clientNumberedDisplayLabels()) out.push_back(l);
        for (int i = 1; i <= 8; ++i) out.push_back("Speaker " + std::to_string(i));
        return out;
    }();
    return labels;
}

std::string neutralizeTranscriptLineLabel(std::string_view line, const std::vector<std::string>& labels,
                                          SpeakerLabelMapping& mapping) {
    const size_t indentLength = line.find_first_not_of(' ') == std::string_view::npos ? line.size()
                                                                                        : line.find_first_not_of(' ');
    const std::string_view indent = line.substr(0, indentLength);
    const std::string_view body = line.substr(indentLength);
    if (body == "Dictated by therapist") return "Dictated by participant";

    for (const auto& label : labels) {
        if (!labelledBy(body, label)) continue;
        auto it = mapping.find(label);
        if (it == mapping.end())
            it = mapping.emplace(label, "Speaker " + std::to_string(mapping.size() + 1)).first;
        return std::string(indent) + it->second + std::string(body.substr(label.size()));
    }
    static const std::pair<const char*, const char*> tracks[] = {{"Microphone", "Local audio"},
                                                                  {"System audio", "Remote audio"}};
    for (const auto& [from, to] : tracks) {
        if (labelledBy(body, from)) return std::string(indent) + to + std::string(body.substr(std::string_view(from).size()));
    }
    return std::string(line);
}

std::string neutralizeTranscriptSpeakerLabels(std::string_view input) {
    const auto& labels = neutralizableSpeakerLabels();
    SpeakerLabelMapping mapping;
    const std::string normalized = joinedLines(input);
    std::vector<std::string> rewritten;
    for (auto line : text::splitOn(normalized, "\n"))
        rewritten.push_back(neutralizeTranscriptLineLabel(line, labels, mapping));
    std::vector<std::string_view> views(rewritten.begin(), rewritten.end());
    return text::join(views, "\n");
}

std::string neutralizeFlatTranscriptLine(std::string_view line, const FlatTranscriptLabelReplacements& replacements) {
    const size_t indentLength = std::min(line.find_first_not_of(' '), line.size());
    const std::string_view content = line.substr(indentLength);
    if (content == "Dictated by therapist") return "Dictated by participant";
    for (const auto& [label, replacement] : replacements) {
        if (!labelledBy(content, label)) continue;
        return std::string(line.substr(0, indentLength)) + replacement + std::string(content.substr(label.size()));
    }
    return std::string(line);
}

std::string neutralizeFlatTranscriptSpeakerLabels(std::string_view input, std::optional<SessionCaptureType> captureType) {
    FlatTranscriptLabelReplacements replacements;
    for (int i = 1; i <= 8; ++i)
        replacements.emplace_back("Client " + std::to_string(i), "Speaker " + std::to_string(i));
    const bool remote = captureType == SessionCaptureType::remote;
    replacements.emplace_back("Therapist", remote ? "Local audio" : "Unattributed");
    replacements.emplace_back("Client", remote ? "Remote audio" : "Unattributed");
    replacements.emplace_back("Partner 1", "Speaker 1");
    replacements.emplace_back("Partner 2", "Speaker 2");
    replacements.emplace_back("Microphone", "Local audio");
    replacements.emplace_back("System audio", "Remote audio");

    std::vector<std::string> lines;
    for (auto line : text::splitLines(input)) lines.push_back(neutralizeFlatTranscriptLine(line, replacements));
    std::vector<std::string_view> views(lines.begin(), lines.end());
    return text::join(views, "\n");
}

bool hasNeutralSpeakerLabels(std::string_view input) {
    const std::string normalized = joinedLines(input);
    for (auto line : text::splitOn(normalized, "\n")) {
        const auto trimmed = text::trimmedWhitespace(line);
        if (labelledBy(trimmed, "Speaker A") || labelledBy(trimmed, "Speaker B")) return true;
        for (char digit = '1'; digit <= '8'; ++digit)
            if (labelledBy(trimmed, std::string("Speaker ") + digit)) return true;
    }
    return false;
}

}  // namespace velnor
