#include "speechkit/shared/progress_emitter.h"

#include <algorithm>

namespace sondrel {

std::optional<double> ProgressStream::next() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !values_.empty() || ended_; });
    if (!values_.empty()) {
        const double v = values_.front();
        values_.pop_front();
        return v;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
}

std::optional<double> ProgressStream::tryNext() {
    std::lock_guard lock(mu_);
    if (!values_.empty()) {
        const double v = values_.front();
        values_.pop_front();
        return v;
    }
    if (ended_ && error_) std::rethrow_exception(error_);
    return std::nullopt;
}

bool ProgressStream::ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

void ProgressStream::yield(double v) {
    {
        std::lock_guard lock(mu_);
        if (ended_) return;
        values_.push_back(v);
    }
    cv_.notify_all();
}

void ProgressStream::finish(std::exception_ptr error) {
    {
        std::lock_guard lock(mu_);
        if (ended_) return;
        ended_ = true;
        error_ = std::move(error);
    }
    cv_.notify_all();
}

std::shared_ptr<ProgressStream> ProgressEmitter::startSession() {
    std::lock_guard lock(mu_);
    if (streamStorage_) return streamStorage_;
    auto stream = std::make_shared<ProgressStream>();
    streamStorage_ = stream;
    continuation_ = stream;
    isActive_ = true;
    stream->yield(0.0);
    return stream;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mu_);
    if (!isActive_ || !continuation_) return;
    continuation_->yield(std::clamp(progress, 0.0, 1.0));
}

void ProgressEmitter::finish() {
    std::lock_guard lock(mu_);
    if (!isActive_) return;
    if (continuation_) {
        continuation_->yield(1.0);
        continuation_->finish(nullptr);
    }
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

void ProgressEmitter::fail(std::exception_ptr error) {
    std::lock_guard lock(mu_);
    if (continuation_) continuation_->finish(std::move(error));
    continuation_.reset();
    streamStorage_.reset();
    isActive_ = false;
}

bool ProgressEmitter::isActive() const {
    std::lock_guard lock(mu_);
    return isActive_;
}

}  // namespace sondrel
