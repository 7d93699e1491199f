#pragma once

// One Velnor per user and library: the first process listens on a local
// socket named after its Application Support folder; a later one asks it
// to bring its main window forward and ends, instead of reaching the
// library's locks and reading as a damaged library.

#include <functional>
#include <memory>
#include <string>

namespace velnor {

class SingleInstance {
public:
    static constexpr const char* kAlreadyRunningMessage = "Velnor is already running";

    // key: what identifies the library (its Application Support folder).
    explicit SingleInstance(const std::string& key);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when another process holds the key; it has been asked to come
    // forward. False when this process holds it now.
    bool anotherIsRunning() const noexcept { return another_; }
    // Called in the first process when a later one asks it to come forward.
    void onRaiseRequest(std::function<void()> raise);

    struct State;

private:
    std::unique_ptr<State> s_;
    bool another_ = false;
};

}  // namespace velnor
