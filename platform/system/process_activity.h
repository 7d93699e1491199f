#pragma once

// System activities that keep the machine awake, after the process
// information's begin/end activity: on Linux a logind inhibitor lock
// ("sleep", plus "idle" when idle display sleep is to be disabled) taken
// over the system bus and held by its file descriptor until the activity
// ends. Without a system bus or logind, an activity holds nothing and
// nothing is reported: the recording goes on either way.
//
// SessionSleepPreventer holds at most one activity for a recording: begin
// when none is held, end when one is; releasing it ends a held activity.
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform::system {

// Option bits of an activity (the raw values of the platform's options).
inline constexpr uint64_t kActivityIdleSystemSleepDisabled = 1ull << 20;
inline constexpr uint64_t kActivityUserInitiated = 0xFFFFFFull;  // includes idle system sleep disabled
inline constexpr uint64_t kActivityIdleDisplaySleepDisabled = 1ull << 40;

// An activity in progress; ending it (or dropping the last reference)
// releases what it holds.
class ActivityToken {
public:
    virtual ~ActivityToken() = default;
    // Whether the system granted a lock (false for the no-op activity).
    virtual bool holdsLock() const = 0;
};

std::shared_ptr<ActivityToken> beginActivity(uint64_t options, const std::string& reason);
void endActivity(const std::shared_ptr<ActivityToken>& token);

class SessionSleepPreventer {
public:
    using Token = std::shared_ptr<ActivityToken>;
    using Begin = std::function<Token(uint64_t options, const std::string& reason)>;
    using End = std::function<void(const Token&)>;

    // User-initiated with idle display sleep disabled.
    static constexpr uint64_t kActivityOptions = kActivityUserInitiated | kActivityIdleDisplaySleepDisabled;
    static constexpr const char* kRecordingActivityReason = "Recording a live Velnor session";

    explicit SessionSleepPreventer(std::string activityReason, Begin begin = beginActivity, End end = endActivity);
    ~SessionSleepPreventer();
    SessionSleepPreventer(const SessionSleepPreventer&) = delete;
    SessionSleepPreventer& operator=(const SessionSleepPreventer&) = delete;

    void begin();
    void end();
    bool isHoldingActivity() const { return activity_ != nullptr; }
    const std::string& activityReason() const { return activityReason_; }

private:
    const std::string activityReason_;
    const Begin begin_;
    const End end_;
    Token activity_;
};

}  // namespace platform::system
