#pragma once

// How the application answers a request to quit. With a library open the
// answer is "later": the first request runs the session store's preparation
// at once and starts its shutdown on the main thread (a running recording is
// paused, dictations end, local speech settles); when the shutdown has ended,
// or at the latest when the deadline has passed, the application is told
// once that it may go. A request while that answer is pending is answered
// "later" as well, without repeating anything. Main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "platform/foundation/clock.h"

namespace velnor {

class SessionStore;

class ApplicationTermination {
public:
    enum class Reply { now, later };

    // What quitting does before the process ends.
    struct Steps {
        std::function<void()> prepare;                // synchronous, at the request
        std::function<QCoro::Task<void>()> shutDown;  // never fails
    };
    // The session store's preparation and shutdown; the steps keep the store.
    static Steps storeSteps(std::shared_ptr<SessionStore> store);

    // The longest the application waits for the shutdown: a quit must never
    // hang on work that does not end.
    static constexpr std::chrono::seconds kDefaultDeadline{30};

    // steps: none when nothing needs settling (no library open).
    // replyToTermination: lets the application terminate; called once.
    ApplicationTermination(std::function<std::optional<Steps>()> steps, std::function<void()> replyToTermination,
                           std::shared_ptr<platform::foundation::Clock> clock = nullptr,
                           std::chrono::nanoseconds deadline = kDefaultDeadline);
    ~ApplicationTermination();
    ApplicationTermination(const ApplicationTermination&) = delete;
    ApplicationTermination& operator=(const ApplicationTermination&) = delete;

    // The answer to the system's request to quit.
    Reply applicationShouldTerminate();
    // Between a "later" answer and the reply.
    bool isAnswering() const;

    struct State;

private:
    std::shared_ptr<State> s_;
};

}  // namespace velnor
