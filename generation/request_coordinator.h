#pragma once

// Hands each logical generation request its request identifier: one run per
// request key at a time in this process, and the identifier of an unfinished
// request kept in the preferences for 48 hours so a retry repeats it.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <QCoroTask>

#include "platform/foundation/clock.h"
#include "platform/foundation/date.h"
#include "platform/foundation/fields.h"
#include "platform/foundation/uuid.h"

namespace platform::defaults {
class UserDefaults;
}

namespace velnor {

using platform::foundation::Date;

class ProxyRequestCoordinator {
public:
    static constexpr const char* kActiveRequestIDsKey = "tarnwick.Velnor.proxy.activeRequestIDs";
    static constexpr double kRetentionSeconds = 172800;  // 48 hours

    struct ActiveRequest {
        std::string requestID;
        Date createdAt;
        bool operator==(const ActiveRequest&) const = default;
        static constexpr auto fields() {
            using R = ActiveRequest;
            using platform::foundation::field;
            return std::make_tuple(field("requestID", &R::requestID), field("createdAt", &R::createdAt));
        }
    };
    using ActiveRequests = std::map<std::string, ActiveRequest>;

    ProxyRequestCoordinator(platform::defaults::UserDefaults& defaults,
                            std::shared_ptr<platform::foundation::Clock> clock,
                            std::function<platform::foundation::UUID()> makeID = platform::foundation::UUID::random);

    // The one coordinator of the application, over the standard preferences.
    static ProxyRequestCoordinator& shared();

    // The persisted map without records 48 hours old or older; unreadable data reads as empty.
    ActiveRequests loadActiveRequests(Date now) const;
    void storeActiveRequests(const ActiveRequests& requests);

    // Refuses a key in flight with apiFailure; returns the identifier to use.
    std::string beginRequest(const std::string& key, const std::optional<std::string>& presetRequestID, Date now);
    void finishRequest(const std::string& key, const std::string& requestID, Date now);
    // After a failure that keeps the identifier: the key leaves the in-flight set only.
    void abandonRequest(const std::string& key);
    bool isInFlight(const std::string& key) const;

    // Runs operation(requestID) as one coordinated request.
    template <class T, class Operation>
    QCoro::Task<T> perform(std::string key, std::optional<std::string> presetRequestID, Operation operation) {
        const std::string requestID = beginRequest(key, presetRequestID, clock_->now());
        std::exception_ptr failure;
        try {
            T result = co_await operation(requestID);
            finishRequest(key, requestID, clock_->now());
            co_return result;
        } catch (...) {
            failure = std::current_exception();
        }
        settleFailure(key, requestID, failure);
        std::rethrow_exception(failure);
    }

private:
    // Job failure and an expired prep job forget the identifier; everything else keeps it.
    void settleFailure(const std::string& key, const std::string& requestID, const std::exception_ptr& failure);
    ActiveRequests loadLocked(Date now) const;
    void storeLocked(const ActiveRequests& requests);

    platform::defaults::UserDefaults& defaults_;
    std::shared_ptr<platform::foundation::Clock> clock_;
    std::function<platform::foundation::UUID()> makeID_;
    mutable std::mutex mu_;
    std::set<std::string> inFlightKeys_;  // keys running now in this process
};

}  // namespace velnor
