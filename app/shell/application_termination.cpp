#include "app/shell/application_termination.h"

#include "platform/async/cancellation.h"
#include "platform/async/sleep.h"
#include "platform/async/task_handle.h"
#include "store/recording/termination.h"

namespace velnor {

using platform::async::CancellationError;
using platform::async::CancellationToken;
using platform::async::TaskHandle;

struct ApplicationTermination::State {
    std::function<std::optional<Steps>()> steps;
    std::function<void()> replyToTermination;
    std::shared_ptr<platform::foundation::Clock> clock;
    std::chrono::nanoseconds deadline;
    bool answering = false;
    bool replied = false;
    TaskHandle<> shutdown;
    TaskHandle<> timeout;

    // The first of the shutdown and the deadline lets the application go.
    void reply() {
        if (replied) return;
        replied = true;
        answering = false;
        if (replyToTermination) replyToTermination();
    }
};

ApplicationTermination::Steps ApplicationTermination::storeSteps(std::shared_ptr<SessionStore> store) {
    Steps steps;
    steps.prepare = [store] { prepareForApplicationTermination(*store); };
    steps.shutDown = [store]() -> QCoro::Task<void> { co_await shutDownForApplicationTermination(*store); };
    return steps;
}

ApplicationTermination::ApplicationTermination(std::function<std::optional<Steps>()> steps,
                                               std::function<void()> replyToTermination,
                                               std::shared_ptr<platform::foundation::Clock> clock,
                                               std::chrono::nanoseconds deadline)
    : s_(std::make_shared<State>()) {
    s_->steps = std::move(steps);
    s_->replyToTermination = std::move(replyToTermination);
    s_->clock = std::move(clock);
    s_->deadline = deadline;
}

ApplicationTermination::~ApplicationTermination() = default;

ApplicationTermination::Reply ApplicationTermination::applicationShouldTerminate() {
    if (s_->answering) return Reply::later;
    if (s_->replied) return Reply::now;
    std::optional<Steps> steps = s_->steps ? s_->steps() : std::nullopt;
    if (!steps) return Reply::now;
    s_->answering = true;
    if (steps->prepare) steps->prepare();
    std::weak_ptr<State> weak = s_;
    s_->timeout = TaskHandle<>::start([weak](CancellationToken token) -> QCoro::Task<void> {
        auto s = weak.lock();
        if (!s) co_return;
        const auto deadline = s->deadline;
        const auto clock = s->clock;
        s.reset();
        try {
            co_await platform::async::sleepFor(deadline, token, clock);
        } catch (const CancellationError&) {
            co_return;
        }
        if (auto state = weak.lock()) state->reply();
    });
    auto shutDown = steps->shutDown;
    s_->shutdown = TaskHandle<>::start([weak, shutDown](CancellationToken) -> QCoro::Task<void> {
        if (shutDown) {
            // It reports its own failures; one that escapes still lets the
            // application go.
            try {
                auto running = shutDown();
                co_await running;
            } catch (...) {
            }
        }
        auto s = weak.lock();
        if (!s) co_return;
        s->timeout.cancel();
        s->reply();
    });
    // Answered later even when the shutdown had nothing to wait for: the
    // reply has then been given already.
    return Reply::later;
}

bool ApplicationTermination::isAnswering() const { return s_->answering; }

}  // namespace velnor
