// Quarantine of a connection whose worker generation can no longer be
// trusted: the channel's failure paths (time-outs, cancellations, the end of
// an unproven termination grace) rest on it. Nothing here suspends, so other
// work sees each change as one step.

#include "speech/diarization/diarization_worker_client_p.h"

namespace velnor {

using State = DiarizationWorkerClient::State;

State::QuarantinedConnection* State::quarantinedConnection(const UUID& connectionID) {
    for (auto& [id, entry] : quarantinedConnections)
        if (id == connectionID) return &entry;
    return nullptr;
}

std::optional<State::Identity> State::currentSession() const {
    if (activeSession) return activeSession->identity;
    if (retirementTaskSession) return retirementTaskSession;
    if (retirementEligibleSession) return retirementEligibleSession;
    return operationSession;
}

const State::QuarantinedConnection* State::quarantinedConnection(const UUID& connectionID) const {
    for (const auto& [id, entry] : quarantinedConnections)
        if (id == connectionID) return &entry;
    return nullptr;
}

bool State::isTrackedConnection(const UUID& connectionID) const {
    return (connectionRecord && connectionRecord->id == connectionID) ||
           (provisionalConnection && provisionalConnection->id == connectionID) ||
           (pendingRequest && pendingRequest->connectionID == connectionID) ||
           (pendingRetirement && pendingRetirement->connectionID == connectionID) ||
           unprovenTerminationGraceByConnectionID.contains(connectionID) || quarantinedConnection(connectionID);
}

std::optional<UUID> State::workerGenerationID(const UUID& connectionID) const {
    if (connectionRecord && connectionRecord->id == connectionID) return connectionRecord->workerGenerationID;
    if (pendingRequest && pendingRequest->connectionID == connectionID) return pendingRequest->workerGenerationID;
    if (pendingRetirement && pendingRetirement->connectionID == connectionID)
        return pendingRetirement->workerGenerationID;
    if (const auto* entry = quarantinedConnection(connectionID)) return entry->generationID;
    return std::nullopt;
}

State::Failure State::requireRecovery(const UUID& connectionID, Reason reason, std::optional<Operation> operation) {
    Operation chosen = Operation::none;
    if (operation) {
        chosen = *operation;
    } else if (pendingRequest) {
        chosen = pendingRequest->operation;
    } else if (pendingRetirement) {
        chosen = Operation::retirement;
    } else if (const auto* entry = quarantinedConnection(connectionID)) {
        chosen = entry->operation;
    }

    std::optional<Identity> session = currentSession();
    if (!session) session = lastInterruptedSession;

    // The first failure wins.
    Failure result = lifecycle.recoveryFailure()
                         ? *lifecycle.recoveryFailure()
                         : Failure{connectionID, workerGenerationID(connectionID), reason, chosen, session};

    std::shared_ptr<Transport> transport;
    if (connectionRecord && connectionRecord->id == connectionID) {
        transport = connectionRecord->connection;
    } else if (provisionalConnection && provisionalConnection->id == connectionID) {
        transport = provisionalConnection->connection;
    } else if (const auto* entry = quarantinedConnection(connectionID)) {
        transport = entry->connection;
    }
    if (transport) {
        QuarantinedConnection entry{workerGenerationID(connectionID), transport, result.operation};
        if (auto* existing = quarantinedConnection(connectionID)) {
            *existing = std::move(entry);
        } else {
            quarantinedConnections.emplace_back(connectionID, std::move(entry));
        }
    }

    if (reason == Reason::protocolIntegrityFailure) {
        lifecycle = Lifecycle::failed(Lifecycle::Case::blocked, result);
    } else if (lifecycle.state != Lifecycle::Case::recovering) {
        lifecycle = Lifecycle::failed(Lifecycle::Case::quarantined, result);
    }
    unprovenTerminationGraceByConnectionID.erase(connectionID);
    if (connectionRecord && connectionRecord->id == connectionID) {
        connectionRecord.reset();
        reportWorkerGeneration();
    }
    if (provisionalConnection && provisionalConnection->id == connectionID) provisionalConnection.reset();
    activeSession.reset();
    finalizedLocalSession.reset();
    retirementEligibleSession.reset();

    const auto recoveryRequired = [&result] {
        return std::make_exception_ptr(DiarizationWorkerClientError::recoveryRequired(result));
    };
    if (pendingRequest && pendingRequest->connectionID == connectionID) {
        auto waiting = std::move(pendingRequest->continuation);
        pendingRequest.reset();
        waiting->resumeThrowing(recoveryRequired());
    }
    if (pendingRetirement && pendingRetirement->connectionID == connectionID) {
        auto waiting = std::move(pendingRetirement->continuation);
        pendingRetirement.reset();
        waiting->resumeThrowing(recoveryRequired());
    }
    if (transport) transport->invalidate();
    logger.error("Diarization recovery required reason={}", platform::log::pub(std::string(rawValue(result.reason))));
    return result;
}

void State::invalidateQuarantinedConnections() {
    auto entries = std::exchange(quarantinedConnections, {});
    for (auto& [id, entry] : entries)
        if (entry.connection) entry.connection->invalidate();
}

std::vector<std::shared_ptr<State::Transport>> State::quarantinedTransports() const {
    std::vector<std::shared_ptr<Transport>> transports;
    for (const auto& [id, entry] : quarantinedConnections) transports.push_back(entry.connection);
    return transports;
}

}  // namespace velnor
