#include "speech/attribution/role_confirmation.h"

#include <algorithm>

#include "model/documents/text.h"
#include "speech/attribution/unicode_text.h"

namespace velnor {

namespace {

namespace ut = attribution_text;

constexpr size_t kSubstantiveCharacters = 23;
constexpr size_t kSubstantiveWords = 3;
constexpr const char* kEllipsis = "\xE2\x80\xA6";

std::string lowercased(std::string_view s) {
    std::string out(s);
    // Confidence texts are compared with ASCII words; other letters stay as they are.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string longestExcerptCandidate(const std::vector<std::string>& candidates) {
    const std::string* best = nullptr;
    size_t bestCount = 0;
    for (const auto& c : candidates) {
        const size_t n = ut::graphemeCount(c);
        if (!best || n > bestCount) {
            best = &c;
            bestCount = n;
        }
    }
    return best ? *best : std::string();
}

std::string truncateExcerpt(std::string_view input, int64_t limit) {
    const auto chars = ut::graphemes(input);
    if (static_cast<int64_t>(chars.size()) <= limit) return std::string(input);
    if (limit < 2) return kEllipsis;
    const size_t keep = static_cast<size_t>(limit - 1);
    const size_t minimum = limit > 4 ? static_cast<size_t>((limit - 1) / 2) : 1;
    size_t cut = keep;
    for (size_t i = keep; i-- > 0;) {
        if (ut::isBlank(chars[i])) {
            if (i >= minimum) cut = i;
            break;
        }
    }
    std::string prefix;
    for (size_t i = 0; i < cut; ++i) prefix += chars[i];
    return std::string(text::trimmed(prefix)) + kEllipsis;
}

std::string makeSpeakerExcerpt(const std::vector<std::string>& texts, int64_t limit) {
    if (limit <= 0) return {};
    std::vector<std::string> normalized;
    for (const auto& t : texts) {
        const auto words = text::words(t);
        if (!words.empty()) normalized.push_back(text::join(words, " "));
    }
    if (normalized.empty()) return {};
    std::vector<std::string> substantive;
    for (const auto& n : normalized)
        if (ut::graphemeCount(n) > kSubstantiveCharacters || text::splitOn(n, " ").size() > kSubstantiveWords)
            substantive.push_back(n);
    return truncateExcerpt(longestExcerptCandidate(substantive.empty() ? normalized : substantive), limit);
}

bool isCanonicalIdentifier(std::string_view id) { return ut::isCanonical(id); }

bool validateInPersonTherapistRoleAssignment(const InPersonTherapistRoleAssignment& assignment,
                                             const std::vector<std::string>& speakerIDs,
                                             const std::set<std::string>& knownTurnIDs) {
    std::set<std::string> speakers;
    for (const auto& s : speakerIDs) speakers.insert(ut::nfc(s));
    if (speakers.size() != speakerIDs.size() || speakers.size() < 2 || speakers.size() > 8) return false;
    if (!isCanonicalIdentifier(assignment.therapistSpeakerID) || !speakers.count(ut::nfc(assignment.therapistSpeakerID)))
        return false;
    const auto& confidence = assignment.confidence;
    if (confidence != text::trimmed(confidence) || confidence != lowercased(confidence)) return false;
    if (assignment.source == SpeakerRoleAssignmentSource::user &&
        (confidence != "confirmed" || !assignment.evidenceTurnIDs.empty()))
        return false;
    if (assignment.source == SpeakerRoleAssignmentSource::model && confidence != "high") return false;
    std::set<std::string> known;
    for (const auto& t : knownTurnIDs) known.insert(ut::nfc(t));
    std::set<std::string> seen;
    for (const auto& e : assignment.evidenceTurnIDs) {
        if (!seen.insert(ut::nfc(e)).second) return false;
        if (!isCanonicalIdentifier(e) || !known.count(ut::nfc(e))) return false;
    }
    return true;
}

void setRecoveryRequirement(SessionAttributionRecord& a, SessionRecord& session, Date now) {
    a.workflowStateRaw = "restart_required_asr";
    a.workingTranscriptionData.reset();
    a.diarizationVersionID.reset();
    a.diarizationData.reset();
    a.classifierModel.reset();
    a.classifierPromptVersion.reset();
    a.classifierRequestFingerprint.reset();
    a.roleAssignmentData.reset();
    a.retryableErrorMessage.reset();
    a.updatedAt = now;
    session.stateRaw = "processing_transcription";
    session.transcriptionErrorMessage.reset();
    session.updatedAt = now;
}

}  // namespace velnor
