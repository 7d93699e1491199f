#include <mutex>

#include "speech/admission/session_resource_telemetry.h"
#include "tests/store/speech/speech_fixture.h"

namespace velnor::test {
namespace {

class LocalSpeechCancellation : public SpeechFixture {
protected:
    void showPreview(const UUID& sessionID, const std::string& text) {
        auto previews = store->liveTranscriptPreviewBySessionID();
        previews[sessionID] = text;
        store->setLiveTranscriptPreviewBySessionID(previews);
    }
};

TEST_F(LocalSpeechCancellation, WithoutADictationCancelsTranscriptionThenDiarizationAndDropsThePreview) {
    struct Case {
        bool discard;
        const char* transcriptionCall;
    };
    for (const Case c : {Case{true, "transcription:discard"}, Case{false, "transcription:keep"}}) {
        SCOPED_TRACE(c.transcriptionCall);
        controllers->calls.clear();
        const UUID sessionID = seedSession("recording");
        const UUID other = UUID::random();
        showPreview(sessionID, "So how was the week");
        showPreview(other, "Another session");

        run(speech().cancelLocalSpeechProcessing(sessionID, c.discard));

        EXPECT_EQ(controllers->calls, (std::vector<std::string>{c.transcriptionCall, "diarization:abort"}));
        EXPECT_FALSE(store->liveTranscriptPreviewBySessionID().count(sessionID));
        EXPECT_EQ(store->liveTranscriptPreviewBySessionID().at(other), "Another session");
        EXPECT_TRUE(transcription->calls.empty()) << "no dictation was being transcribed";
    }
}

TEST_F(LocalSpeechCancellation, ASavedDictationBeingTranscribedEndsFailedWithItsAudioKept) {
    const UUID sessionID = seedSession("processing_transcription");
    auto dictation = seedDictation(sessionID, {.state = "transcribing", .previousSessionState = "complete"});
    store->dictation().processingDictations[sessionID] = dictation.id;

    run(speech().cancelLocalSpeechProcessing(sessionID, true));

    EXPECT_FALSE(store->dictation().processingDictations.count(sessionID));
    EXPECT_EQ(transcription->calls, std::vector<std::string>{"cancel:keep"}) << "the dictation's checkpoint stays";
    auto stored = storedDictation(sessionID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->stateRaw, "failed");
    EXPECT_EQ(stored->failureMessage, "Dictation processing was interrupted.");
    EXPECT_FALSE(stored->audioIntegrityFailureMessage.has_value());
    EXPECT_TRUE(stored->retryUntil.has_value());
    EXPECT_TRUE(folderExists(dictation)) << "the saved audio stays for a retry";
    EXPECT_EQ(controllers->calls, (std::vector<std::string>{"transcription:discard", "diarization:abort"}));
}

TEST_F(LocalSpeechCancellation, ATranscriptionOfTheSavedDictationStillRunningCommitsNothingAfterwards) {
    const UUID sessionID = seedSession("processing_transcription");
    auto dictation = seedDictation(sessionID, {.state = "transcribing"});
    transcription->holdFinalize = hold();
    auto running = area().transcribeSavedDictation(sessionID, dictation.id, std::nullopt);
    runUntil([&] { return !transcription->calls.empty(); }, "the transcription to finalise");

    run(speech().cancelLocalSpeechProcessing(sessionID, true));
    release(transcription->holdFinalize);
    platform::async::test::waitFor(running);

    auto stored = storedDictation(sessionID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->stateRaw, "failed");
    EXPECT_EQ(stored->failureMessage, "Dictation processing was interrupted.");
    EXPECT_FALSE(storedSession(sessionID)->transcriptText.has_value());
    EXPECT_TRUE(noteLaunches.empty());
    EXPECT_TRUE(folderExists(dictation));
}

TEST_F(LocalSpeechCancellation, AFailureToRecordTheDictationFailureOrToCancelStopsNoLaterStep) {
    const UUID sessionID = seedSession("processing_transcription");
    auto dictation = seedDictation(sessionID, {.state = "transcribing"});
    store->dictation().processingDictations[sessionID] = dictation.id;
    showPreview(sessionID, "Hello");
    // An unsaved change of another operation refuses the dictation's save.
    auto pending = session();
    store->context().insert(pending);
    controllers->cancelError = std::make_exception_ptr(std::runtime_error("worker gone"));

    EXPECT_NO_THROW(run(speech().cancelLocalSpeechProcessing(sessionID, true)));

    EXPECT_EQ(storedDictation(sessionID)->stateRaw, "transcribing");
    EXPECT_EQ(controllers->calls, (std::vector<std::string>{"transcription:discard", "diarization:abort"}));
    EXPECT_FALSE(store->liveTranscriptPreviewBySessionID().count(sessionID));
    store->context().rollback();
}

TEST_F(LocalSpeechCancellation, EndsTheSessionsResourceTelemetryRunAsCancelled) {
    std::mutex mu;
    std::vector<std::string> reasons;
    SessionResourceTelemetry::Sources sources;
    sources.clock = clock;
    auto telemetry = std::make_shared<SessionResourceTelemetry>(
        true,
        [&](const std::string&, const AnalyticsProperties& p) {
            std::lock_guard lock(mu);
            reasons.push_back(p.count("sr_reason") ? p.at("sr_reason") : "?");
        },
        sources);
    store->state().dependencies.sessionResourceTelemetry = telemetry;
    const UUID sessionID = seedSession("recording");
    telemetry->beginRun(sessionID, "in_person", "recording", RecordingCaptureTelemetryBackend::appleManagedPCM, false,
                        telemetry->now());

    run(speech().cancelLocalSpeechProcessing(sessionID, true));

    telemetry->flush();
    std::lock_guard lock(mu);
    EXPECT_EQ(reasons, (std::vector<std::string>{"started", "cancelled"}));
    EXPECT_EQ(telemetry->runCount(), 0u);
}

}  // namespace
}  // namespace velnor::test
