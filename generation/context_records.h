#pragma once

// Bodies of the additional-context summary, prior context, session prep and
// assistant routes.

#include <optional>
#include <string>
#include <vector>

#include "generation/document_records.h"
#include "generation/wire.h"
#include "model/presentation/running_formulation.h"

namespace velnor {

struct ProxyAdditionalContextSummaryRequestBody {
    struct SessionMetadata {
        std::string sessionId;
        std::string clientId;
        static constexpr auto fields() {
            using R = SessionMetadata;
            using platform::foundation::field;
            return std::make_tuple(field("sessionId", &R::sessionId), field("clientId", &R::clientId));
        }
    };
    std::string requestID;
    std::string generationContractVersion = kGenerationContractVersion;
    std::string promptVersion = "velnor_additional_context_summary_v1";
    std::vector<AdditionalContextSource> sources;
    SessionMetadata sessionMetadata;
    ProxyLegalAcceptance legalAcceptance;
    static constexpr auto fields() {
        using R = ProxyAdditionalContextSummaryRequestBody;
        using platform::foundation::field;
        return std::make_tuple(field("requestID", &R::requestID),
                               field("generationContractVersion", &R::generationContractVersion),
                               field("promptVersion", &R::promptVersion), field("sources", &R::sources),
                               field("sessionMetadata", &R::sessionMetadata),
                               field("legalAcceptance", &R::legalAcceptance));
    }
};

struct ProxyAdditionalContextSummaryResponseBody {
    std::optional<std::string> requestID;
    std::optional<std::string> summary;
    std::optional<std::string> model;
    std::optional<std::string> promptVersion;
    static constexpr auto fields() {
        using R = ProxyAdditionalContextSummaryResponseBody;
        using platform::foundation::field;
        return std::make_tuple(field("requestID", &R::requestID), field("summary", &R::summary),
                               field("model", &R::model), field("prompt_version", &R::promptVersion));
    }
};

inline constexpr const char* kAdditionalContextSummaryModel = "gpt-5.6-luna";

// Lower-case hex SHA-256 of the sorted-keys JSON of {model, promptVersion, sources}.
std::string additionalContextSourcesFingerprint(const std::vector<AdditionalContextSource>& normalizedSources);
// "summarize-additional-context:" + digest of prompt, model, client id and sources fingerprint.
std::string additionalContextSummaryRequestKey(const std::vector<AdditionalContextSource>& normalizedSources,
                                               const UUID& clientID);

struct ProxyPriorContextRequestBody {
    struct SessionMetadata {
        std::string sessionId;
        std::string sessionTitle;
        std::optional<std::string> clientName;
        std::string sessionDate;
        std::optional<std::string> startedAt;
        std::string createdAt;
        static constexpr auto fields() {
            using R = SessionMetadata;
            using platform::foundation::field;
            return std::make_tuple(field("sessionId", &R::sessionId), field("sessionTitle", &R::sessionTitle),
                                   field("clientName", &R::clientName), field("sessionDate", &R::sessionDate),
                                   field("startedAt", &R::startedAt), field("createdAt", &R::createdAt));
        }
    };
    std::string requestID;
    std::string generationContractVersion = kGenerationContractVersion;
    std::string promptVersion = "velnor_prior_context_v6";
    std::optional<std::map<std::string, std::string>> promptHashes;
    std::optional<std::string> masterPrompt;
    std::vector<PriorProcessNotePayload> priorProcessNotes;
    SessionMetadata sessionMetadata;
    ProxyLegalAcceptance legalAcceptance;
    static constexpr auto fields() {
        using R = ProxyPriorContextRequestBody;
        using platform::foundation::field;
        return std::make_tuple(field("requestID", &R::requestID),
                               field("generationContractVersion", &R::generationContractVersion),
                               field("promptVersion", &R::promptVersion), field("promptHashes", &R::promptHashes),
                               field("masterPrompt", &R::masterPrompt),
                               field("priorProcessNotes", &R::priorProcessNotes),
                               field("sessionMetadata", &R::sessionMetadata),
                               field("legalAcceptance", &R::legalAcceptance));
    }
};

struct ProxyPriorContextResponseBody {
    std::optional<std::string> requestID;
    std::optional<std::string> priorContext;
    std::optional<RunningFormulationOutcome> status;
    static constexpr auto fields() {
        using R = ProxyPriorContextResponseBody;
        using platform::foundation::field;
        return std::make_tuple(field("requestID", &R::requestID), field("prior_context", &R::priorContext),
                               field("status", &R::status));
    }
};

struct ValidatedPriorContext {
    RunningFormulationOutcome status;
    std::string text;
};
// generated with text, or insufficient_source without; else invalidResponse.
ValidatedPriorContext validatePriorContextOutcome(const std::optional<RunningFormulationOutcome>& status,
                                                  const std::optional<std::string>& priorContext);

struct ProxySessionPrepRequestBody {
    struct Metadata {
        std::string sessionId;
        std::string clientId;
        std::string sessionDate;
        std::string transcriptVersionID;
        std::string formulationSourceSessionID;
        std::string formulationSourceSessionDate;
        std::string formulationGeneratedAt;
        std::string transcriptSource;
        static constexpr auto fields() {
            using R = Metadata;
            using platform::foundation::field;
            return std::make_tuple(field("sessionId", &R::sessionId), field("clientId", &R::clientId),
                                   field("sessionDate", &R::sessionDate),
                                   field("transcriptVersionID", &R::transcriptVersionID),
                                   field("formulationSourceSessionID", &R::formulationSourceSessionID),
                                   field("formulationSourceSessionDate", &R::formulationSourceSessionDate),
                                   field("formulationGeneratedAt", &R::formulationGeneratedAt),
                                   field("transcriptSource", &R::transcriptSource));
        }
    };
    std::string requestID;
    std::string generationContractVersion = kGenerationContractVersion;
    std::string promptVersion = "velnor_session_prep_v1";
    std::string runningFormulation;
    std::string transcript;
    Metadata sessionMetadata;
    ProxyLegalAcceptance legalAcceptance;
    static constexpr auto fields() {
        using R = ProxySessionPrepRequestBody;
        using platform::foundation::field;
        return std::make_tuple(field("requestID", &R::requestID),
                               field("generationContractVersion", &R::generationContractVersion),
                               field("promptVersion", &R::promptVersion),
                               field("runningFormulation", &R::runningFormulation), field("transcript", &R::transcript),
                               field("sessionMetadata", &R::sessionMetadata),
                               field("legalAcceptance", &R::legalAcceptance));
    }
};

struct AskVelnorConversationTurn {
    enum class Role { user, assistant };
    Role role = Role::user;
    std::string text;
    bool operator==(const AskVelnorConversationTurn&) const = default;
    static constexpr auto fields() {
        using R = AskVelnorConversationTurn;
        using platform::foundation::field;
        return std::make_tuple(field("role", &R::role), field("text", &R::text));
    }
};
VELNOR_RAW_CASES(AskVelnorConversationTurn::Role, {AskVelnorConversationTurn::Role::user, "user"},
                 {AskVelnorConversationTurn::Role::assistant, "assistant"})

struct ProxyAskVelnorRequestBody {
    struct SessionMetadata {
        std::string sessionId;
        std::string sessionTitle;
        std::optional<std::string> clientName;
        std::string sessionDate;
        std::optional<std::string> startedAt;
        std::optional<std::string> endedAt;
        std::optional<std::string> processTemplateId;
        static constexpr auto fields() {
            using R = SessionMetadata;
            using platform::foundation::field;
            return std::make_tuple(field("sessionId", &R::sessionId), field("sessionTitle", &R::sessionTitle),
                                   field("clientName", &R::clientName), field("sessionDate", &R::sessionDate),
                                   field("startedAt", &R::startedAt), field("endedAt", &R::endedAt),
                                   field("processTemplateId", &R::processTemplateId));
        }
    };
    std::string requestID;
    std::string generationContractVersion = kGenerationContractVersion;
    std::string promptVersion = "velnor_ask_v9";
    std::optional<std::map<std::string, std::string>> promptHashes;
    std::optional<std::string> masterPrompt;
    std::string transcriptSource;
    std::string participantScope;
    std::string question;
    std::vector<AskVelnorConversationTurn> conversation;
    std::string transcript;
    std::string processNote;
    std::optional<std::string> contextText;
    std::optional<std::string> additionalContextText;
    SessionMetadata sessionMetadata;
    ProxyLegalAcceptance legalAcceptance;
    static constexpr auto fields() {
        using R = ProxyAskVelnorRequestBody;
        using platform::foundation::field;
        return std::make_tuple(
            field("requestID", &R::requestID), field("generationContractVersion", &R::generationContractVersion),
            field("promptVersion", &R::promptVersion), field("promptHashes", &R::promptHashes),
            field("masterPrompt", &R::masterPrompt), field("transcriptSource", &R::transcriptSource),
            field("participantScope", &R::participantScope), field("question", &R::question),
            field("conversation", &R::conversation), field("transcript", &R::transcript),
            field("processNote", &R::processNote), field("contextText", &R::contextText),
            field("additionalContextText", &R::additionalContextText), field("sessionMetadata", &R::sessionMetadata),
            field("legalAcceptance", &R::legalAcceptance));
    }
};

struct ProxyAskVelnorResponseBody {
    std::optional<std::string> requestID;
    std::optional<std::string> answer;
    static constexpr auto fields() {
        using R = ProxyAskVelnorResponseBody;
        using platform::foundation::field;
        return std::make_tuple(field("requestID", &R::requestID), field("answer", &R::answer));
    }
};

}  // namespace velnor

namespace platform::foundation {
VELNOR_CODED_ENUM(velnor::AskVelnorConversationTurn::Role)
}
