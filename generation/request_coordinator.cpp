#include "generation/request_coordinator.h"

#include "generation/errors.h"
#include "platform/coding/json.h"
#include "platform/defaults/standard_user_defaults.h"
#include "platform/defaults/user_defaults.h"

namespace velnor {

namespace json = platform::coding::json;

ProxyRequestCoordinator::ProxyRequestCoordinator(platform::defaults::UserDefaults& defaults,
                                                 std::shared_ptr<platform::foundation::Clock> clock,
                                                 std::function<platform::foundation::UUID()> makeID)
    : defaults_(defaults), clock_(std::move(clock)), makeID_(std::move(makeID)) {}

ProxyRequestCoordinator& ProxyRequestCoordinator::shared() {
    static ProxyRequestCoordinator coordinator(platform::defaults::StandardUserDefaults::shared(),
                                               platform::foundation::SystemClock::shared());
    return coordinator;
}

ProxyRequestCoordinator::ActiveRequests ProxyRequestCoordinator::loadLocked(Date now) const {
    const auto data = defaults_.data(kActiveRequestIDsKey);
    if (!data) return {};
    ActiveRequests all;
    try {
        all = json::decode<ActiveRequests>(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
    } catch (const std::exception&) {
        return {};
    }
    ActiveRequests kept;
    for (auto& [key, request] : all) {
        if (now.timeIntervalSince(request.createdAt) < kRetentionSeconds) kept.emplace(key, request);
    }
    return kept;
}

void ProxyRequestCoordinator::storeLocked(const ActiveRequests& requests) {
    std::string bytes;
    try {
        bytes = json::encode(requests);
    } catch (const std::exception&) {
        return;  // not written; this call's decision still stands
    }
    defaults_.set(platform::defaults::Value(platform::defaults::Data(bytes.begin(), bytes.end())), kActiveRequestIDsKey);
}

ProxyRequestCoordinator::ActiveRequests ProxyRequestCoordinator::loadActiveRequests(Date now) const {
    std::lock_guard lock(mu_);
    return loadLocked(now);
}

void ProxyRequestCoordinator::storeActiveRequests(const ActiveRequests& requests) {
    std::lock_guard lock(mu_);
    storeLocked(requests);
}

std::string ProxyRequestCoordinator::beginRequest(const std::string& key,
                                                  const std::optional<std::string>& presetRequestID, Date now) {
    std::lock_guard lock(mu_);
    auto active = loadLocked(now);
    if (inFlightKeys_.contains(key))
        throw OpenAINoteServiceError::apiFailure(
            "Velnor is already working on this request. Please wait for it to finish.");
    std::string requestID;
    if (presetRequestID) {
        requestID = *presetRequestID;
        active[key] = ActiveRequest{requestID, now};
        storeLocked(active);
    } else if (const auto it = active.find(key); it != active.end()) {
        requestID = it->second.requestID;
    } else {
        requestID = makeID_().uuidString();
        active[key] = ActiveRequest{requestID, now};
        storeLocked(active);
    }
    inFlightKeys_.insert(key);
    return requestID;
}

void ProxyRequestCoordinator::finishRequest(const std::string& key, const std::string& requestID, Date now) {
    std::lock_guard lock(mu_);
    inFlightKeys_.erase(key);
    auto active = loadLocked(now);
    const auto it = active.find(key);
    if (it == active.end() || it->second.requestID != requestID) return;
    active.erase(it);
    storeLocked(active);
}

void ProxyRequestCoordinator::abandonRequest(const std::string& key) {
    std::lock_guard lock(mu_);
    inFlightKeys_.erase(key);
}

bool ProxyRequestCoordinator::isInFlight(const std::string& key) const {
    std::lock_guard lock(mu_);
    return inFlightKeys_.contains(key);
}

void ProxyRequestCoordinator::settleFailure(const std::string& key, const std::string& requestID,
                                            const std::exception_ptr& failure) {
    bool forget = false;
    try {
        std::rethrow_exception(failure);
    } catch (const SessionPrepRecoveryFailure& e) {
        forget = e.kind() == SessionPrepRecoveryFailure::Kind::expired;
    } catch (const OpenAINoteServiceError& e) {
        forget = e.kind() == OpenAINoteServiceError::Kind::generationJobFailed;
    } catch (...) {
    }
    if (forget) finishRequest(key, requestID, clock_->now());
    else abandonRequest(key);
}

}  // namespace velnor
