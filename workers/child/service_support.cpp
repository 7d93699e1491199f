#include "workers/child/service_support.h"

namespace velnor {

RequestThreads::~RequestThreads() {
    std::list<Task> tasks;
    {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task.thread.join();
}

void RequestThreads::start(std::function<void()> work) {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->done) {
            it->thread.join();
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
    auto& task = tasks_.emplace_back();
    task.thread = std::thread([this, &task, work = std::move(work)] {
        work();
        std::lock_guard lock(mu_);
        task.done = true;
    });
}

bool ClientBinding::bind(const platform::foundation::UUID& clientInstanceID,
                         const platform::foundation::UUID& connectionBindingID) {
    std::lock_guard lock(mu_);
    if (!bound_) {
        bound_ = std::pair{clientInstanceID, connectionBindingID};
        return true;
    }
    return bound_->first == clientInstanceID && bound_->second == connectionBindingID;
}

bool ClientBinding::isBound(const platform::foundation::UUID& clientInstanceID,
                            const platform::foundation::UUID& connectionBindingID) const {
    std::lock_guard lock(mu_);
    return bound_ && bound_->first == clientInstanceID && bound_->second == connectionBindingID;
}

}  // namespace velnor
