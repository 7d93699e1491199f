#pragma once

// The progress channel of a transcription manager: a stream of values in
// 0...1 that starts with 0 and, on success, ends with 1.

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace sondrel {

// The reading end handed to observers. Unbounded: writers never block.
class ProgressStream {
public:
    // Waits for the next value; none once the stream has ended; rethrows the
    // error the session failed with, after the values before it.
    std::optional<double> next();
    // The same without waiting: none when nothing is buffered yet.
    std::optional<double> tryNext();
    bool ended() const;

private:
    friend class ProgressEmitter;
    void yield(double v);
    void finish(std::exception_ptr error);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<double> values_;
    bool ended_ = false;
    std::exception_ptr error_;
};

class ProgressEmitter {
public:
    // The current session's stream; a new one (first value 0) when idle.
    std::shared_ptr<ProgressStream> startSession();
    // Clamped to 0...1; ignored while idle.
    void report(double progress);
    // Yields 1 and ends the stream; ignored while idle.
    void finish();
    // Ends the stream with the error, active or not.
    void fail(std::exception_ptr error);

    bool isActive() const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<ProgressStream> continuation_;
    std::shared_ptr<ProgressStream> streamStorage_;
    bool isActive_ = false;
};

}  // namespace sondrel
