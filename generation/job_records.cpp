#include "generation/job_records.h"

#include "generation/fingerprint.h"

namespace velnor {

ProxyGenerationJobStatusResponseBody ProxyGenerationJobStatusResponseBody::decode(std::string_view bytes) {
    auto body = json::decode<ProxyGenerationJobStatusResponseBody>(bytes);
    if (body.reconciliationCorrections) {
        for (const auto& c : *body.reconciliationCorrections) {
            if (!c.is_object())
                throw platform::coding::DecodingError(platform::coding::DecodingError::Kind::typeMismatch,
                                                      "reconciliationCorrections",
                                                      "a correction is not an object");
        }
    }
    return body;
}

ProxyInPersonTherapistRoleRequestBody ProxyInPersonTherapistRoleRequestBody::make(
    const InPersonTherapistRoleClassificationRequest& request, std::string requestID, ProxyLegalAcceptance acceptance) {
    ProxyInPersonTherapistRoleRequestBody body;
    body.requestID = std::move(requestID);
    body.transcriptVersionID = request.transcriptVersionID;
    body.diarizationVersionID = request.diarizationVersionID;
    body.detectorPolicyVersion = request.detectorPolicyVersion;
    body.sessionMetadata.sessionId = request.sessionID.uuidString();
    body.speakers = request.speakers;
    body.turns = request.turns;
    body.legalAcceptance = std::move(acceptance);
    return body;
}

std::string speakerRoleClassificationRequestKey(const InPersonTherapistRoleClassificationRequest& request,
                                                const std::string& pipelineVersion) {
    return generationSourceFingerprint(
        "classify-speaker-roles",
        {pipelineVersion, request.sessionID.uuidString(), request.transcriptVersionID, request.diarizationVersionID,
         request.detectorPolicyVersion, jsonSHA256Hex(request.speakers), jsonSHA256Hex(request.turns)});
}

}  // namespace velnor
