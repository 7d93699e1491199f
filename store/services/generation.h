#pragma once

// The generation clients the store is given: one for notes and three more,
// each used only in the role it was passed in. Until the application wires
// the generation client into these roles, each answers that generation is
// not available; none ever reports work it did not do.

#include <optional>
#include <string>

namespace velnor {

inline constexpr const char* kGenerationNotAvailableMessage =
    "Generation is not available yet. Your session is saved.";

class OpenAINoteService {
public:
    virtual ~OpenAINoteService() = default;
    // None when notes can be requested; otherwise the sentence to show.
    virtual std::optional<std::string> unavailableReason() const { return kGenerationNotAvailableMessage; }
};

class GeneratedArtifactGenerating {
public:
    virtual ~GeneratedArtifactGenerating() = default;
    virtual std::optional<std::string> unavailableReason() const { return kGenerationNotAvailableMessage; }
};

class RunningFormulationGenerating {
public:
    virtual ~RunningFormulationGenerating() = default;
    virtual std::optional<std::string> unavailableReason() const { return kGenerationNotAvailableMessage; }
};

class SessionPrepGenerating {
public:
    virtual ~SessionPrepGenerating() = default;
    virtual std::optional<std::string> unavailableReason() const { return kGenerationNotAvailableMessage; }
};

// Proof of the signed-in account sent with generation requests; requests
// use its bearer token.
struct AccountAuthenticationProof {
    std::string accountID;
    std::string authToken;
};

}  // namespace velnor
