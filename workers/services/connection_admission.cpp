#include "workers/services/connection_admission.h"

namespace velnor {

bool VelnorModelWorkerConnectionAdmission::claimOwnership(const UUID& connection) {
    if (retiring_) return false;
    if (!owner_) {
        owner_ = connection;
        return true;
    }
    return *owner_ == connection;
}

bool VelnorModelWorkerConnectionAdmission::isOwner(const UUID& connection) const {
    return !retiring_ && owner_ && *owner_ == connection;
}

bool VelnorModelWorkerConnectionAdmission::retireOwner(const UUID& connection) {
    if (retiring_) return false;
    if (owner_ && *owner_ == connection) {
        retiring_ = true;
        return true;
    }
    return false;
}

VelnorModelWorkerConnectionAdmission::Connection::Connection(
    std::shared_ptr<VelnorModelWorkerConnectionAdmission> admission, UUID id)
    : admission_(std::move(admission)), id_(id) {}

bool VelnorModelWorkerConnectionAdmission::Connection::invalidate() {
    std::lock_guard connectionGuard(lock_);
    if (invalidated_) return false;
    invalidated_ = true;
    std::lock_guard admissionGuard(admission_->lock());
    return admission_->retireOwner(id_);
}

bool VelnorModelWorkerConnectionAdmission::Connection::admit(bool claim) {
    std::lock_guard connectionGuard(lock_);
    if (invalidated_) return false;
    std::lock_guard admissionGuard(admission_->lock());
    return claim ? admission_->claimOwnership(id_) : admission_->isOwner(id_);
}

}  // namespace velnor
