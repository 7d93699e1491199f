#pragma once

// A store over a real store file with its speech neighbours as doubles: the
// transcription and diarization controllers as the store reaches them, and
// the dictation transcription of the dictation fixture.

#include "store/speech/speech_area.h"
#include "store/speech/speech_area_p.h"
#include "tests/store/dictation/dictation_fixture.h"

namespace velnor::test {

// The controllers as speech orchestration hands them to the store; each call is logged.
class FakeSpeechControllers : public SpeechOrchestrationArea {
public:
    std::vector<std::string> calls;
    std::exception_ptr cancelError;
    std::optional<UUID> generation;
    std::optional<TranscriptionPendingWork> pendingWork;
    // Holds the pending-work answer until released.
    std::shared_ptr<platform::async::Promise<>> holdPendingWork;
    std::function<void()> onPendingWork;

    QCoro::Task<void> cancelTranscription(UUID, bool removeCheckpoint) override {
        calls.push_back(removeCheckpoint ? "transcription:discard" : "transcription:keep");
        if (cancelError) std::rethrow_exception(cancelError);
        co_return;
    }
    QCoro::Task<void> abortDiarizationSession(UUID) override {
        calls.push_back("diarization:abort");
        co_return;
    }
    QCoro::Task<std::optional<UUID>> currentDiarizationGenerationID(UUID) override {
        calls.push_back("generation");
        const std::optional<UUID> current = generation;
        co_return current;
    }
    QCoro::Task<std::optional<TranscriptionPendingWork>> transcriptionPendingWork(UUID) override {
        calls.push_back("pendingWork");
        if (onPendingWork) onPendingWork();
        if (auto hold = holdPendingWork) co_await *hold;
        const std::optional<TranscriptionPendingWork> work = pendingWork;
        co_return work;
    }
};

class SpeechFixture : public DictationFixture {
protected:
    void SetUp() override {
        DictationFixture::SetUp();
        store->state().dependencies.areas.speech = controllers;
    }

public:
    using StoreFixture::store;
    SpeechArea& speech() { return store->speech(); }
    SpeechState& speechState() { return store->speech().state(); }

    std::shared_ptr<FakeSpeechControllers> controllers = std::make_shared<FakeSpeechControllers>();
};

}  // namespace velnor::test
