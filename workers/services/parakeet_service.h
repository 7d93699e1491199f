#pragma once

// The transcription worker service: relays each remote call of the
// transcription protocol to the parakeet child through the process's one
// supervisor, binds the child of each valid handshake, hands the previous
// generation's exit report to the application, keeps the process alive while
// warm leases are held, and serves only the first connection of its process.

#include <memory>
#include <mutex>
#include <set>
#include <span>

#include "platform/log/log.h"
#include "platform/xpc/listener.h"
#include "speech/records/parakeet_records.h"
#include "workers/services/supervisor_relay.h"

namespace velnor {

// Supervisor timeouts of the relayed calls, read from the request bytes;
// 10 seconds whenever the request does not decode or its deadlines are not
// finite and within 0.05 to 900 seconds.
inline constexpr double kParakeetServiceDefaultTimeoutSeconds = 10;
double parakeetWarmLeaseTimeoutSeconds(std::span<const uint8_t> request);
double parakeetTranscriptionTimeoutSeconds(std::span<const uint8_t> request);
double parakeetVocabularyTimeoutSeconds(std::span<const uint8_t> request);

// Holds one open service transaction while at least one warm lease is held.
class ParakeetSupervisorWarmLeaseKeepAlive {
public:
    void apply(const ParakeetWorkerWarmLeaseRequest& request, const ParakeetWorkerWarmLeaseReply& reply);
    std::size_t leaseCount() const;

private:
    mutable std::mutex lock_;
    std::set<UUID> leaseIDs_;
};

class VelnorParakeetWorkerService : public std::enable_shared_from_this<VelnorParakeetWorkerService> {
public:
    using Reply = SupervisorReplyOnce::Deliver;

    VelnorParakeetWorkerService(std::shared_ptr<VelnorDisposableModelWorkerSupervisor> supervisor,
                                std::shared_ptr<ParakeetSupervisorWarmLeaseKeepAlive> keepAlive);

    // Each returns at once; the reply follows later on another thread.
    void handshake(Bytes request, Reply reply);
    void updateWarmLease(Bytes request, Reply reply);
    void transcribe(Bytes request, Reply reply);
    void correctVocabulary(Bytes request, Reply reply);
    // One-way; ends the generation only for the bound child.
    void retire(std::span<const uint8_t> request);

    std::optional<BoundChild> boundChild() const { return binding_.current(); }

    // The selectors of the transcription protocol, bound to this object.
    platform::xpc::XPCInterface exportedInterface();

private:
    RelayOutcome treatHandshake(const Bytes& request, const VelnorDisposableModelWorkerSupervisor::Response& response);
    RelayOutcome attachPreviousExitReport(const Bytes& reply) const;

    const std::shared_ptr<VelnorDisposableModelWorkerSupervisor> supervisor_;
    const std::shared_ptr<ParakeetSupervisorWarmLeaseKeepAlive> keepAlive_;
    BoundChildSlot binding_;
    platform::log::Logger logger_;
};

class VelnorParakeetWorkerListenerDelegate : public platform::xpc::XPCListenerDelegate {
public:
    explicit VelnorParakeetWorkerListenerDelegate(std::shared_ptr<VelnorDisposableModelWorkerSupervisor> supervisor);

    // Accepts the first connection of the process and refuses every later one.
    bool shouldAcceptNewConnection(platform::xpc::XPCListener& listener,
                                   const std::shared_ptr<platform::xpc::XPCConnection>& connection) override;

private:
    const std::shared_ptr<VelnorDisposableModelWorkerSupervisor> supervisor_;
    const std::shared_ptr<ParakeetSupervisorWarmLeaseKeepAlive> keepAlive_;
    std::mutex lock_;
    bool acceptedConnection_ = false;
};

}  // namespace velnor
