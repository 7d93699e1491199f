#pragma once

// The generation clients the store is given: one for notes and three more,
// each used only in the role it was passed in.

#include <string>

namespace velnor {

class OpenAINoteService {
public:
    virtual ~OpenAINoteService() = default;
};

class GeneratedArtifactGenerating {
public:
    virtual ~GeneratedArtifactGenerating() = default;
};

class RunningFormulationGenerating {
public:
    virtual ~RunningFormulationGenerating() = default;
};

class SessionPrepGenerating {
public:
    virtual ~SessionPrepGenerating() = default;
};

// Proof of the signed-in account sent with note requests.
struct AccountAuthenticationProof {
    std::string accountID;
    std::string token;
};

}  // namespace velnor
