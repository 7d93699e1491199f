#pragma once

// The diarization worker service: relays each remote call of the diarization
// protocol to the diarization child through the process's one supervisor.
// Every connection is accepted, but only the one owning the connection
// admission is served; other connections' handshakes are deferred with
// "supervisorBusy". Offers retirement with a confirmation that carries the
// exit report of the generation it ended.

#include <memory>
#include <span>

#include "platform/log/log.h"
#include "platform/xpc/listener.h"
#include "speech/records/diarization_records.h"
#include "workers/services/connection_admission.h"
#include "workers/services/supervisor_relay.h"

namespace velnor {

inline constexpr double kDiarizationServiceDefaultTimeoutSeconds = 10;
inline constexpr double kDiarizationAppendTimeoutSeconds = 32;
inline constexpr double kDiarizationFinalizeTimeoutSeconds = 182;

// The total hard timeout of the request's safeguards plus 2 seconds when it
// is finite and within 30 to 900 seconds; otherwise (or when the request does
// not decode) 10 seconds.
double diarizationBeginTimeoutSeconds(std::span<const uint8_t> request);

class VelnorDiarizationWorkerService : public std::enable_shared_from_this<VelnorDiarizationWorkerService> {
public:
    using Reply = SupervisorReplyOnce::Deliver;

    VelnorDiarizationWorkerService(
        std::shared_ptr<VelnorDisposableModelWorkerSupervisor> supervisor,
        std::shared_ptr<VelnorModelWorkerConnectionAdmission::Connection> connectionAdmission);

    // Each returns at once; the reply may follow later on another thread.
    void handshake(Bytes request, Reply reply);
    void beginSession(Bytes request, Reply reply);
    void appendPCM(Bytes request, Bytes pcmFloat32LittleEndian, Reply reply);
    void finalizeSession(Bytes request, Reply reply);
    void readConfidencePage(Bytes request, Reply reply);
    void resetSession(Bytes request, Reply reply);
    void abortSession(Bytes request, Reply reply);
    void retire(std::span<const uint8_t> request);
    void retireWithConfirmation(Bytes request, Reply reply);

    const std::shared_ptr<VelnorModelWorkerConnectionAdmission::Connection>& connectionAdmission() const {
        return connectionAdmission_;
    }
    std::optional<BoundChild> boundChild() const { return binding_.current(); }

    // The selectors of the diarization protocol, bound to this object.
    platform::xpc::XPCInterface exportedInterface();

private:
    void relayOwnerRequest(VelnorModelWorkerOperation operation, Bytes request, std::optional<Bytes> samples,
                           double timeoutSeconds, Reply reply);
    RelayOutcome treatHandshake(const Bytes& request, const VelnorDisposableModelWorkerSupervisor::Response& response);
    RelayOutcome attachPreviousExitReport(const Bytes& reply) const;

    const std::shared_ptr<VelnorDisposableModelWorkerSupervisor> supervisor_;
    const std::shared_ptr<VelnorModelWorkerConnectionAdmission::Connection> connectionAdmission_;
    BoundChildSlot binding_;
    platform::log::Logger logger_;
};

class VelnorDiarizationWorkerListenerDelegate : public platform::xpc::XPCListenerDelegate {
public:
    explicit VelnorDiarizationWorkerListenerDelegate(std::shared_ptr<VelnorDisposableModelWorkerSupervisor> supervisor);

    // Accepts every connection; the owner's invalidation ends the generation.
    bool shouldAcceptNewConnection(platform::xpc::XPCListener& listener,
                                   const std::shared_ptr<platform::xpc::XPCConnection>& connection) override;

private:
    const std::shared_ptr<VelnorDisposableModelWorkerSupervisor> supervisor_;
    const std::shared_ptr<VelnorModelWorkerConnectionAdmission> connectionAdmission_;
};

}  // namespace velnor
