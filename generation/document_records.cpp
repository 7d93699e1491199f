#include "generation/document_records.h"

#include <algorithm>
#include <memory>
#include <set>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/unistr.h>

#include "model/documents/text.h"

namespace velnor {

std::vector<PriorProcessNotePayload> makePriorProcessNotePayloads(const std::vector<PriorProcessNoteContextItem>& items) {
    std::vector<PriorProcessNotePayload> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        PriorProcessNotePayload p;
        p.sessionID = item.sessionID.uuidString();
        p.sessionDate = generationTimestamp(item.sessionDate);
        p.sessionTitle = item.sessionTitle;
        p.sessionSubtitle = item.sessionSubtitle;
        p.processNoteTemplateName = item.processNoteTemplateName;
        p.processNoteVersion = item.processNoteVersion;
        for (const auto& s : item.sections) p.sections.push_back({s.heading, s.content});
        out.push_back(std::move(p));
    }
    return out;
}

int64_t userPerceivedCharacterCount(std::string_view text) {
    if (text.empty()) return 0;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) return u.countChar32();
    it->setText(u);
    int64_t count = 0;
    for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++count;
    return count;
}

int64_t utf16Length(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size()))).length();
}

DocumentGenerationSourceMaterial DocumentGenerationSourceMaterial::make(
    const std::optional<std::string>& transcript, const std::optional<std::string>& processNote,
    const std::vector<PriorProcessNoteContextItem>& processNotes) {
    auto clean = [](const std::optional<std::string>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        const auto t = text::trimmed(*s);
        if (t.empty()) return std::nullopt;
        return std::string(t);
    };
    DocumentGenerationSourceMaterial m;
    m.transcript = clean(transcript);
    m.processNote = clean(processNote);
    for (const auto& item : processNotes) {
        if (std::any_of(item.sections.begin(), item.sections.end(),
                        [](const auto& s) { return !text::trimmed(s.content).empty(); }))
            m.processNotes.push_back(item);
    }
    return m;
}

int64_t DocumentGenerationSourceMaterial::characterCount() const {
    int64_t n = userPerceivedCharacterCount(transcript.value_or("")) + userPerceivedCharacterCount(processNote.value_or(""));
    for (const auto& item : processNotes) {
        n += userPerceivedCharacterCount(item.sessionTitle);
        n += userPerceivedCharacterCount(item.sessionSubtitle.value_or(""));
        n += userPerceivedCharacterCount(item.processNoteTemplateName.value_or(""));
        n += userPerceivedCharacterCount(item.processNoteVersion);
        for (const auto& s : item.sections)
            n += userPerceivedCharacterCount(s.heading) + userPerceivedCharacterCount(s.content);
    }
    return n;
}

namespace {
json::Value encodeMetadata(const DocumentSessionMetadata& m, const char* idKey, const char* typeKey) {
    json::Value o = json::Value::object();
    o["sessionId"] = m.sessionId;
    o["sessionTitle"] = m.sessionTitle;
    if (m.clientName) o["clientName"] = *m.clientName;
    if (m.therapistName) o["therapistName"] = *m.therapistName;
    o["sessionDate"] = m.sessionDate;
    if (m.startedAt) o["startedAt"] = *m.startedAt;
    if (m.endedAt) o["endedAt"] = *m.endedAt;
    o[idKey] = m.templateId;
    o[typeKey] = m.type;
    if (m.processTemplateId) o["processTemplateId"] = *m.processTemplateId;
    return o;
}
[[noreturn]] void encodeOnly() { throw std::logic_error("request metadata is only encoded"); }
}  // namespace

json::Value ProxyDocumentRequestBody::SessionMetadata::encodeJSON(const SessionMetadata& m) {
    return encodeMetadata(m, "documentTemplateId", "documentType");
}
ProxyDocumentRequestBody::SessionMetadata ProxyDocumentRequestBody::SessionMetadata::decodeJSON(const json::Value&) {
    encodeOnly();
}
json::Value ProxyFormulationRequestBody::SessionMetadata::encodeJSON(const SessionMetadata& m) {
    return encodeMetadata(m, "formulationTemplateId", "formulationType");
}
ProxyFormulationRequestBody::SessionMetadata ProxyFormulationRequestBody::SessionMetadata::decodeJSON(
    const json::Value&) {
    encodeOnly();
}
json::Value ProxyReportRequestBody::SessionMetadata::encodeJSON(const SessionMetadata& m) {
    return encodeMetadata(m, "reportTemplateId", "reportType");
}
ProxyReportRequestBody::SessionMetadata ProxyReportRequestBody::SessionMetadata::decodeJSON(const json::Value&) {
    encodeOnly();
}

DocumentGenerationResult makeDocumentGenerationResult(const ProxyDocumentResponseBody& body) {
    if (!body.document) throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::emptyOutput);
    if (text::trimmed(body.document->content).empty())
        throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::insufficientDocumentContent);
    return {*body.document, body.warnings.value_or(std::vector<std::string>{}),
            body.sourceLimitations.value_or(std::vector<std::string>{})};
}

FormulationGenerationResult makeFormulationGenerationResult(const ProxyFormulationResponseBody& body) {
    if (!body.formulation) throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::emptyOutput);
    const bool substantive = std::any_of(
        body.formulation->sections.begin(), body.formulation->sections.end(), [](const GeneratedSection& s) {
            const auto heading = text::trimmed(s.heading);
            if (heading.empty() || text::trimmed(s.content).empty()) return false;
            std::string lower(heading);
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            return lower != "client introduction" && lower != "sign-off" && lower != "sign off";
        });
    if (!substantive) throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::insufficientFormulationContent);
    return {*body.formulation, body.usefulNotes.value_or(std::vector<std::string>{})};
}

ReportGenerationResult makeReportGenerationResult(const std::optional<ReportGenerationResult::Report>& report,
                                                  const std::optional<std::vector<std::string>>& sourceLimitations,
                                                  const std::optional<std::vector<std::string>>& warnings) {
    if (!report) throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::emptyOutput);
    for (const auto& s : report->sections) {
        if (text::trimmed(s.heading).empty()) continue;
        if (text::trimmed(s.content).empty()) continue;
        return {*report, warnings.value_or(std::vector<std::string>{}),
                sourceLimitations.value_or(std::vector<std::string>{})};
    }
    throw OpenAINoteServiceError(OpenAINoteServiceError::Kind::insufficientReportContent);
}

std::vector<AdditionalContextSource> AdditionalContextSource::normalized(
    const std::vector<AdditionalContextSource>& sources) {
    std::vector<AdditionalContextSource> out;
    for (const auto& s : sources) {
        AdditionalContextSource n{std::string(text::trimmed(s.sourceID)), s.kind, std::string(text::trimmed(s.title)),
                                  std::string(text::trimmed(s.content))};
        if (n.sourceID.empty() || n.title.empty() || n.content.empty()) continue;
        out.push_back(std::move(n));
    }
    return out;
}

namespace {
// Case-insensitive, digit runs by value, in the current locale.
class NaturalOrder {
public:
    NaturalOrder() {
        UErrorCode status = U_ZERO_ERROR;
        collator_.reset(icu::Collator::createInstance(icu::Locale::getDefault(), status));
        if (U_FAILURE(status)) collator_.reset();
        if (collator_) {
            collator_->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
            collator_->setStrength(icu::Collator::SECONDARY);
        }
    }
    bool less(const std::string& a, const std::string& b) const {
        if (!collator_) return a < b;
        UErrorCode status = U_ZERO_ERROR;
        return collator_->compareUTF8(a, b, status) == UCOL_LESS;
    }

private:
    std::unique_ptr<icu::Collator> collator_;
};

std::string priorNoteText(const PriorProcessNoteContextItem& item) {
    std::string out;
    for (const auto& s : item.sections) {
        const auto content = text::trimmed(s.content);
        if (content.empty()) continue;
        auto heading = text::trimmed(s.heading);
        if (!out.empty()) out += "\n\n";
        out += heading.empty() ? std::string_view("Note") : heading;
        out += "\n";
        out += content;
    }
    return out;
}
}  // namespace

std::vector<ReportGenerationSourceItem> makeReportGenerationSources(const ReportGenerationSourceMaterial& material,
                                                                    const ReportGenerationConfiguration& configuration,
                                                                    std::string_view templateStructure) {
    using T = ReportGenerationSourceItem::SourceType;
    std::vector<ReportGenerationSourceItem> items;
    auto add = [&](std::string id, T type, std::string title, std::optional<std::string> date,
                   const std::optional<std::string>& content) {
        if (!content) return;
        const auto trimmed = text::trimmed(*content);
        if (trimmed.empty()) return;
        items.push_back({std::move(id), type, std::move(title), std::move(date), std::nullopt, std::string(trimmed), false});
    };
    const std::string session = material.currentSessionID.lowercaseString();
    const std::string sessionDate = generationTimestamp(material.currentSessionDate);

    add("configuration-collateral", T::collateralInformation, "Clinician-entered collateral information", std::nullopt,
        configuration.collateralInformation);
    add("configuration-psychometrics", T::psychometricInformation, "Clinician-entered measures and questionnaires",
        std::nullopt, configuration.psychometricInformation);
    if (configuration.includeCurrentTranscript)
        add("session-" + session + "-transcript", T::currentSessionTranscript, "Current assessment session transcript",
            sessionDate, material.currentTranscript);
    if (configuration.includeCurrentNote)
        add("session-" + session + "-note", T::currentSessionNote, "Current session Note", sessionDate,
            material.currentNote);
    if (configuration.includePriorNotes) {
        struct Prior {
            const PriorProcessNoteContextItem* item;
            std::string text;
        };
        std::vector<Prior> priors;
        for (const auto& item : material.priorNotes) {
            std::string t = priorNoteText(item);
            if (!t.empty()) priors.push_back({&item, std::move(t)});
        }
        if (static_cast<int64_t>(priors.size()) > kReportMaximumPriorNotes)
            throw ReportGenerationSourcePackError::tooManyPriorNotes(kReportMaximumPriorNotes);
        const NaturalOrder order;
        std::stable_sort(priors.begin(), priors.end(), [&](const Prior& a, const Prior& b) {
            if (a.item->sessionDate != b.item->sessionDate) return a.item->sessionDate < b.item->sessionDate;
            return order.less(a.item->sessionTitle, b.item->sessionTitle);
        });
        for (const auto& p : priors)
            add("session-" + p.item->sessionID.lowercaseString() + "-note", T::priorSessionNote, p.item->sessionTitle,
                generationTimestamp(p.item->sessionDate), p.text);
    }
    if (configuration.includeAdditionalContext) {
        for (const auto& s : AdditionalContextSource::normalized(material.additionalContextSources))
            add("additional-context-" + s.sourceID, T::additionalContext, s.title, std::nullopt, s.content);
    }
    if (configuration.includeClientHistory)
        add("session-" + session + "-client-history", T::clientHistory, "Client History snapshot", std::nullopt,
            material.clientHistory);

    std::set<std::string> seen;
    for (const auto& item : items) {
        if (!seen.insert(item.sourceID).second) throw ReportGenerationSourcePackError::duplicateSourceID(item.sourceID);
    }
    const int64_t budget = std::max<int64_t>(0, kReportSourceBudget - utf16Length(templateStructure));
    int64_t total = 0;
    for (const auto& item : items) total += utf16Length(item.content);
    if (total > budget) throw ReportGenerationSourcePackError::inputTooLarge(budget);
    return items;
}

}  // namespace velnor
