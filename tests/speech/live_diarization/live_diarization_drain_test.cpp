// The controller on virtual time over a scripted worker client and real
// recording files: how it registers and seals segments, chooses the owner
// and its next operation, cuts growing audio into chunks, and finalizes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/audio/audio_file.h"
#include "speech/diarization/diarization_silence_policy.h"
#include "speech/diarization/live/session_diarization_controller.h"
#include "tests/speech/live_diarization/live_diarization_support.h"
#include "tests/speech/live_diarization/scripted_client.h"
#include "tests/speech/support/log_capture.h"
#include "tests/speech/support/running.h"
#include "tests/support/test_env.h"

namespace velnor::livetest {
namespace {

namespace fs = std::filesystem;
using speechtest::Running;
using E = SessionDiarizationControllerError;
using platform::async::test::drainEvents;

std::vector<int16_t> ramp(size_t frames, size_t offset = 0) {
    std::vector<int16_t> out(frames);
    for (size_t i = 0; i < frames; ++i) out[i] = int16_t(std::lround(8000 * std::sin(double(i + offset) * 0.01)));
    return out;
}

// A recording file the test grows by hand, with its committed extent.
struct Track {
    fs::path path;
    double rate;
    std::unique_ptr<platform::audio::CAFFileWriter> writer;
    size_t written = 0;

    Track(fs::path p, double r) : path(std::move(p)), rate(r) {
        writer = platform::audio::CAFFileWriter::create(path.string(), rate, 1);
    }
    void write(double seconds) {
        const auto frames = static_cast<size_t>(std::llround(seconds * rate));
        const auto pcm = ramp(frames, written);
        writer->write(pcm.data(), uint32_t(frames));
        written += frames;
    }
    Controller::TrackInput input(AudioTrackKind kind = AudioTrackKind::mic, double offset = 0) {
        Controller::TrackInput t;
        t.sourceTrack = kind;
        t.audioURL = path;
        t.timelineOffsetSeconds = offset;
        auto* self = this;
        t.committedExtent = [self]() -> QCoro::Task<std::optional<Controller::CommittedExtent>> {
            co_return Controller::CommittedExtent{self->writer->length(), self->rate};
        };
        return t;
    }
};

struct Live {
    Environment env;
    std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
    std::shared_ptr<Controller> controller;
    fs::path folder = fs::path(velnor::test::makeTempDir("live-drain"));

    explicit Live(std::optional<SilenceCompactionPolicy> policy = std::nullopt) {
        auto c = env.configuration(client);
        c.silenceCompactionPolicy = policy;
        controller = Controller::create(std::move(c));
    }
    ~Live() {
        Running<void> end(controller->prepareForTermination());
        drainEvents();
    }
    template <class T>
    T run(QCoro::Task<T> task) {
        Running<T> running(std::move(task));
        drainEvents();
        return running.get();
    }
    RecordingSegmentMetadata metadata(const Track& track) const {
        RecordingSegmentMetadata m;
        m.therapistTrackPath = track.path.string();
        m.therapistFrameCount = int64_t(track.writer->length());
        return m;
    }
    Running<SessionDiarizationFinalResult> finalize(const UUID& sessionID, std::vector<RecordingSegmentMetadata> segments,
                                                    std::function<void()> onFailure = {},
                                                    platform::async::CancellationToken token = {}) {
        return Running<SessionDiarizationFinalResult>(controller->finalizeSession(
            sessionID, SessionRecordingMode::inPerson, std::move(segments), std::nullopt, std::nullopt, std::nullopt,
            std::move(onFailure), token));
    }
};

TEST(LiveDiarizationDrain, StreamsAGrowingRecordingInWholeChunksAndItsTailAfterItStopsMidChunk) {
    Live live;
    Track track(live.folder / "microphone.caf", 16000);
    track.write(1);
    const UUID sessionID = UUID::random();
    live.run(live.controller->beginLiveSession(sessionID, 0, SessionRecordingMode::inPerson, {track.input()}));
    EXPECT_EQ(live.client->count("begin"), 1);
    EXPECT_EQ(live.client->count("append"), 0);  // one second is less than a chunk

    // 12.5 s arrive a second at a time; each poll pass sends what whole
    // chunks hold.
    for (int second = 1; second <= 12; ++second) {
        track.write(second == 12 ? 0.5 : 1.0);
        live.env.advance(1.0);
        const size_t expectedAppends = track.written / 80000;
        EXPECT_EQ(live.client->appends.size(), expectedAppends) << second;
    }
    live.run(live.controller->sealLiveSegments(sessionID, Controller::SealReason::stopped));
    live.run(live.controller->markRecordingStopped(sessionID));
    ASSERT_EQ(live.client->appends.size(), 3u);  // the 2.5 s tail after the seal

    auto result = live.finalize(sessionID, {live.metadata(track)});
    drainEvents();
    ASSERT_TRUE(result.done());
    const SessionDiarizationFinalResult final = result.get();
    EXPECT_EQ(final.inputSampleCount, 200000u);

    const auto& appends = live.client->appends;
    for (size_t i = 0; i < appends.size(); ++i) {
        EXPECT_EQ(appends[i].sequenceNumber, i);
        EXPECT_EQ(appends[i].sampleStart, i * 80000);
        EXPECT_EQ(appends[i].samples.size(), i < 2 ? 80000u : 40000u);
    }
    EXPECT_FLOAT_EQ(appends[2].samples.back(), float(ramp(1, 199999)[0]) / 32768.0f);
    ASSERT_EQ(live.client->finalizes.size(), 1u);
    EXPECT_EQ(live.client->finalizes[0].authoritativeSampleCount, 200000u);
    // The flush of a 16 kHz stream holds nothing: committed without a send.
    EXPECT_EQ(live.controller->runtimeSession(sessionID)->nextSequenceNumber, 3u);
    EXPECT_EQ(live.client->calls.back(), "retire");
    EXPECT_TRUE(live.controller->recoverySummary(sessionID).cleanupConfirmed);
    ASSERT_FALSE(live.env.events.empty());
    EXPECT_EQ(live.env.events.back(),
              Controller::Event::recoveryStatus(sessionID, *live.controller->currentGenerationID(sessionID), false));
}

TEST(LiveDiarizationDrain, ACompactedFortyEightKilohertzRecordingCountsItsCanonicalSamples) {
    Live live(SilenceCompactionPolicy::sixSecondsV1);
    Track track(live.folder / "microphone.caf", 48000);
    track.write(7.3);
    const UUID sessionID = UUID::random();
    live.run(live.controller->beginLiveSession(sessionID, 0, SessionRecordingMode::inPerson, {track.input()}));
    live.env.advance(1.0);
    EXPECT_TRUE(fs::exists(live.folder / ("diarization-silence-" + sessionID.lowercaseString() + ".json")));
    live.run(live.controller->sealLiveSegments(sessionID, Controller::SealReason::stopped));
    auto result = live.finalize(sessionID, {live.metadata(track)});
    drainEvents();
    ASSERT_TRUE(result.done());
    const auto final = result.get();
    // 7.3 s at 16 kHz, in source time; every compacted sample reached the
    // worker in order.
    EXPECT_EQ(final.inputSampleCount, 116800u);
    uint64_t sent = 0;
    for (const auto& a : live.client->appends) {
        EXPECT_EQ(a.sampleStart, sent);
        sent += a.samples.size();
    }
    EXPECT_EQ(live.client->finalizes.at(0).authoritativeSampleCount, sent);
}

TEST(LiveDiarizationDrain, AppendCandidatesFollowTheSessionTimeline) {
    const auto session = [](std::vector<RuntimeSegment> segments, uint64_t accepted) {
        RuntimeSession s;
        s.sessionID = UUID::random();
        s.generationID = UUID::random();
        s.attemptID = UUID::random();
        s.segments = std::move(segments);
        s.acceptedCanonicalSampleCount = accepted;
        return s;
    };
    const auto segment = [](int64_t index, double offset, int64_t committed, int64_t delivered,
                            std::optional<int64_t> sealed, bool finished = false, int rate = 16000) {
        RuntimeSegment s;
        s.key = {index, AudioTrackKind::mic};
        s.timelineOffsetSeconds = offset;
        s.sourceSampleRateHz = rate;
        s.committedSourceFrameCount = committed;
        s.deliveredSourceFrameCount = delivered;
        s.sealedSourceFrameCount = sealed;
        s.canonicalStreamFinalized = finished;
        return s;
    };
    using Source = AppendCandidate::Source;
    using Silence = AppendCandidate::TimelineSilence;
    using Finish = AppendCandidate::FinishStream;
    struct Case {
        const char* name;
        RuntimeSession session;
        std::function<void(const std::optional<AppendCandidateResolution>&)> check;
    };
    const auto none = [](const std::optional<AppendCandidateResolution>& r) { EXPECT_FALSE(r); };
    const auto source = [](int64_t start, int64_t end, uint64_t sampleStart = 0) {
        return [=](const std::optional<AppendCandidateResolution>& r) {
            ASSERT_TRUE(r);
            const auto* c = std::get_if<AppendCandidate>(&*r);
            ASSERT_TRUE(c);
            const auto* s = std::get_if<Source>(&c->payload);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->sourceStartFrame, start);
            EXPECT_EQ(s->sourceEndFrame, end);
            EXPECT_EQ(c->sampleStart, sampleStart);
        };
    };
    const auto silence = [](int64_t count) {
        return [=](const std::optional<AppendCandidateResolution>& r) {
            ASSERT_TRUE(r);
            const auto* s = std::get_if<Silence>(&std::get<AppendCandidate>(*r).payload);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->sampleCount, count);
        };
    };
    const auto finish = [](int64_t index) {
        return [=](const std::optional<AppendCandidateResolution>& r) {
            ASSERT_TRUE(r);
            const auto* f = std::get_if<Finish>(&std::get<AppendCandidate>(*r).payload);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->streamID.segmentIndex, index);
        };
    };
    const auto failure = [](E expected) {
        return [=](const std::optional<AppendCandidateResolution>& r) {
            ASSERT_TRUE(r);
            const auto* e = std::get_if<E>(&*r);
            ASSERT_TRUE(e);
            EXPECT_EQ(*e, expected);
        };
    };
    const std::vector<Case> cases{
        {"open, less than a chunk", session({segment(0, 0, 79999, 0, {})}, 0), none},
        {"open, one whole chunk", session({segment(0, 0, 80000, 0, {})}, 0), source(0, 80000)},
        {"open, later chunk", session({segment(0, 0, 170000, 80000, {})}, 80000), source(80000, 160000, 80000)},
        {"sealed, short tail", session({segment(0, 0, 110000, 80000, 110000)}, 80000), source(80000, 110000, 80000)},
        {"sealed, delivered, unfinished", session({segment(0, 0, 110000, 110000, 110000)}, 110000), finish(0)},
        {"gap of 2 s", session({segment(0, 0, 128000, 128000, 128000, true), segment(1, 10, 5, 0, {})}, 128000),
         silence(32000)},
        {"gap of 7 s, first run",
         session({segment(0, 0, 48000, 48000, 48000, true), segment(1, 10, 5, 0, {})}, 48000), silence(80000)},
        {"gap of 7 s, second run",
         session({segment(0, 0, 48000, 48000, 48000, true), segment(1, 10, 5, 0, {})}, 128000), silence(32000)},
        {"one sample over the start",
         session({segment(0, 0, 160000, 160000, 160000, true), segment(1, 10, 80000, 0, {})}, 160001),
         source(0, 80000, 160001)},
        {"overlap", session({segment(0, 0, 160000, 160000, 160000, true), segment(1, 8, 80000, 0, {})}, 160000),
         failure(E::timelineOverlap(1, 128000, 160000))},
        {"before the first segment", session({segment(0, 5, 10, 10, 10, true), segment(1, 4, 80000, 0, {})}, 10),
         failure(E(E::Kind::invalidTimeline))},
        {"open segment holds the later ones",
         session({segment(0, 0, 100, 100, {}), segment(1, 10, 80000, 0, 80000)}, 100), none},
        {"all done", session({segment(0, 0, 100, 100, 100, true)}, 100), none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(Controller::makeAppendCandidate(c.session, 5.0));
    }

    // A 44.1 kHz segment sealed at one second ends at sample 16,000: one
    // converted sample more lies past it.
    RuntimeSession s = session({segment(0, 0, 44100, 0, 44100, false, 44100)}, 0);
    AppendCandidate c{s.sessionID, s.generationID, s.attemptID, {0, AudioTrackKind::mic},
                      Source{{}, {}, 44100, 0, 44100}, 0, 0};
    EXPECT_TRUE(Controller::exceedsSegmentEndByOneSample(16001, c, s));
    EXPECT_FALSE(Controller::exceedsSegmentEndByOneSample(16000, c, s));
    c.payload = Silence{16001};
    EXPECT_FALSE(Controller::exceedsSegmentEndByOneSample(16001, c, s));
    EXPECT_EQ(Controller::convertFrameCount(Controller::CommittedExtent{1, 3}, 16000), 5333);
    EXPECT_EQ(Controller::convertFrameCount(Controller::CommittedExtent{96000, 48000}, 16000), 32000);
    EXPECT_FALSE(Controller::convertFrameCount(Controller::CommittedExtent{96000, 0}, 16000));
}

TEST(LiveDiarizationDrain, TheWorkerGoesToAFinalizingSessionFirstThenByIdentifierText) {
    for (const bool finalizeTheLater : {false, true}) {
        Live live;
        Track a(live.folder / "a.caf", 16000), b(live.folder / "b.caf", 16000);
        a.write(1);
        b.write(1);
        UUID first = UUID::random(), second = UUID::random();
        if (second.uuidString() < first.uuidString()) std::swap(first, second);
        // Registered without a turn of the event loop: the drain sees both.
        auto ra = live.controller->beginLiveSession(first, 0, SessionRecordingMode::inPerson, {a.input()});
        auto rb = live.controller->beginLiveSession(second, 0, SessionRecordingMode::inPerson, {b.input()});
        std::optional<Running<SessionDiarizationFinalResult>> waiting;
        if (finalizeTheLater) {
            RecordingSegmentMetadata m;
            m.therapistTrackPath = b.path.string();
            waiting.emplace(live.controller->finalizeSession(second, SessionRecordingMode::inPerson, {m}, std::nullopt,
                                                             std::nullopt, std::nullopt, {}));
        }
        drainEvents();
        ASSERT_FALSE(live.client->begins.empty());
        EXPECT_EQ(live.client->begins[0].sessionID, finalizeTheLater ? second : first);
        if (waiting) { EXPECT_TRUE(waiting->done()); }
    }
}

TEST(LiveDiarizationDrain, RegisteringASegmentChecksItsInputsInOrder) {
    Live live;
    Track track(live.folder / "t.caf", 16000);
    track.write(0.5);
    const UUID sessionID = UUID::random();
    const auto kindOf = [&](int64_t index, SessionRecordingMode mode, std::vector<Controller::TrackInput> inputs) {
        try {
            live.run(live.controller->beginLiveSession(sessionID, index, mode, std::move(inputs)));
        } catch (const E& e) {
            return std::optional<E>(e);
        }
        return std::optional<E>();
    };
    EXPECT_EQ(kindOf(-1, SessionRecordingMode::remote, {track.input()}), E(E::Kind::invalidSourceRange));
    EXPECT_FALSE(live.controller->runtimeSession(sessionID));
    // A remote session diarizes the system track; the microphone is ignored.
    EXPECT_EQ(kindOf(0, SessionRecordingMode::remote, {track.input()}), E::selectedTrackUnavailable(AudioTrackKind::system));
    EXPECT_EQ(live.controller->runtimeSession(sessionID)->sourceTrack, AudioTrackKind::system);
    EXPECT_EQ(kindOf(0, SessionRecordingMode::inPerson, {track.input()}), E(E::Kind::sessionNotFound));
    for (const double offset : {-0.001, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_EQ(kindOf(0, SessionRecordingMode::remote, {track.input(AudioTrackKind::system, offset)}),
                  E(E::Kind::invalidTimeline));
    EXPECT_FALSE(kindOf(2, SessionRecordingMode::remote, {track.input(AudioTrackKind::system, -0.0)}));
    EXPECT_FALSE(kindOf(1, SessionRecordingMode::remote, {track.input(AudioTrackKind::system, 0.0)}));
    EXPECT_EQ(kindOf(1, SessionRecordingMode::remote, {track.input(AudioTrackKind::system)}), E::duplicateSegment(1));
    const auto session = live.controller->runtimeSession(sessionID);
    ASSERT_EQ(session->segments.size(), 2u);
    EXPECT_EQ(session->segments[0].key.segmentIndex, 1);
    EXPECT_EQ(session->segments[1].key.segmentIndex, 2);
    EXPECT_EQ(session->segments[0].committedSourceFrameCount, 8000);
    fs::remove(track.path);
    EXPECT_EQ(kindOf(3, SessionRecordingMode::remote, {track.input(AudioTrackKind::system)}),
              E(E::Kind::audioFileMissing));
}

TEST(LiveDiarizationDrain, SealingTakesTheNewestOpenSegmentAndARateChangeFailsTheSession) {
    speechtest::LogCapture log;
    Live live;
    Track t1(live.folder / "1.caf", 16000), t2(live.folder / "2.caf", 16000), t3(live.folder / "3.caf", 16000);
    for (Track* t : {&t1, &t2, &t3}) t->write(0.25);
    const UUID sessionID = UUID::random();
    live.run(live.controller->beginLiveSession(sessionID, 1, SessionRecordingMode::inPerson, {t1.input()}));
    live.run(live.controller->beginLiveSession(sessionID, 2, SessionRecordingMode::inPerson, {t2.input(AudioTrackKind::mic, 1)}));
    live.run(live.controller->beginLiveSession(sessionID, 3, SessionRecordingMode::inPerson, {t3.input(AudioTrackKind::mic, 2)}));
    live.run(live.controller->sealLiveSegments(sessionID, Controller::SealReason::paused));
    auto s = live.controller->runtimeSession(sessionID);
    EXPECT_FALSE(s->segments[0].sealedSourceFrameCount);
    EXPECT_FALSE(s->segments[1].sealedSourceFrameCount);
    EXPECT_EQ(s->segments[2].sealedSourceFrameCount, 4000);

    // Segment 2's file is now recorded at another rate.
    t2.writer.reset();
    t2 = Track(live.folder / "2.caf", 48000);
    t2.write(0.1);
    live.run(live.controller->sealLiveSegments(sessionID, Controller::SealReason::routeSwitch));
    s = live.controller->runtimeSession(sessionID);
    ASSERT_TRUE(s->terminalError);
    EXPECT_EQ(log.count("Could not seal live diarization segment session=" + sessionID.uuidString() +
                        " reason=routeSwitch error=The diarization audio format is invalid."),
              1);
    ASSERT_FALSE(live.env.events.empty());
    EXPECT_EQ(live.env.events.back(), Controller::Event::failed(sessionID, "The diarization audio format is invalid."));
}

TEST(LiveDiarizationDrain, AShortAcknowledgementFailsTheSessionAndCommitsNothing) {
    Live live;
    live.client->acknowledgementSkew = -1;
    Track track(live.folder / "m.caf", 16000);
    track.write(5);
    const UUID sessionID = UUID::random();
    live.run(live.controller->beginLiveSession(sessionID, 0, SessionRecordingMode::inPerson, {track.input()}));
    const auto s = live.controller->runtimeSession(sessionID);
    ASSERT_TRUE(s->terminalError);
    EXPECT_EQ(s->acceptedCanonicalSampleCount, 0u);
    EXPECT_EQ(s->nextSequenceNumber, 0u);
    EXPECT_EQ(live.env.events.back(),
              Controller::Event::failed(sessionID, "The diarization worker accepted 79999 samples instead of 80000."));
    // The worker session it owned is aborted and its generation retired.
    drainEvents();
    EXPECT_EQ(live.client->count("abort"), 1);
    EXPECT_EQ(live.client->count("retire"), 1);
    EXPECT_FALSE(live.controller->holdsWorkerOwnership());
    auto result = live.finalize(sessionID, {live.metadata(track)});
    EXPECT_EQ(*speechtest::thrownErrorOf<E>([&] { result.get(); }),
              E::workerCoverageMismatch(80000, 79999));
}

TEST(LiveDiarizationDrain, WaitersShareOneResultAndACancelledCallerLeavesOnlyItself) {
    Live live;
    Track track(live.folder / "m.caf", 16000);
    track.write(2);
    track.writer->close();
    const UUID sessionID = UUID::random();
    // Nothing has run live: the session is created from the recorded segments.
    platform::async::CancellationSource cancel;
    int failures = 0;
    platform::async::Promise<void> gate;
    live.client->finalizeGate = gate;
    auto first = live.finalize(sessionID, {live.metadata(track)}, [&] { ++failures; });
    auto second = live.finalize(sessionID, {live.metadata(track)}, [&] { ++failures; }, cancel.token());
    EXPECT_EQ(live.client->count("finalize"), 1);
    cancel.cancel();
    drainEvents();
    EXPECT_FALSE(first.done());
    ASSERT_TRUE(second.done());
    gate.continuation().resume();
    drainEvents();
    ASSERT_TRUE(first.done());
    EXPECT_EQ(first.get().inputSampleCount, 32000u);
    EXPECT_TRUE(speechtest::thrownErrorOf<platform::async::CancellationError>([&] { second.get(); }));
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(live.client->count("finalize"), 1);

    // Later calls answer from the stored result without reading the files.
    fs::remove(track.path);
    auto later = live.finalize(sessionID, {live.metadata(track)});
    EXPECT_EQ(later.get().inputSampleCount, 32000u);
}

TEST(LiveDiarizationDrain, AuthoritativeInputsAreCheckedAndAMismatchedLiveStreamReplaysFromZero) {
    Live live;
    Track track(live.folder / "m.caf", 16000);
    track.write(6);
    const UUID sessionID = UUID::random();
    live.run(live.controller->beginLiveSession(sessionID, 0, SessionRecordingMode::inPerson, {track.input()}));
    ASSERT_EQ(live.client->appends.size(), 1u);
    track.writer->close();

    // A metadata count one frame off is refused, with the callback.
    RecordingSegmentMetadata wrong = live.metadata(track);
    wrong.therapistFrameCount = *wrong.therapistFrameCount + 1;
    int failures = 0;
    auto refused = live.finalize(sessionID, {RecordingSegmentMetadata{}, wrong}, [&] { ++failures; });
    EXPECT_EQ(*speechtest::thrownErrorOf<E>([&] { refused.get(); }), E::authoritativeExtentMismatch(1, 96001, 96000));
    EXPECT_EQ(failures, 1);

    // The recorded segment sits at index 1 of the recording: another key than
    // the live one, so the attempt restarts from zero with a worker reset.
    RecordingSegmentMetadata skipped;
    auto result = live.finalize(sessionID, {skipped, live.metadata(track)});
    drainEvents();
    EXPECT_EQ(result.get().inputSampleCount, 96000u);
    ASSERT_EQ(live.client->resets.size(), 1u);
    EXPECT_EQ(live.client->resets[0].currentAttemptID, live.client->begins[0].attemptID);
    EXPECT_EQ(live.client->count("begin"), 1);
    EXPECT_EQ(live.controller->recoverySummary(sessionID).replayCount, 0);
    uint64_t sent = 0;
    for (size_t i = 1; i < live.client->appends.size(); ++i) {
        EXPECT_EQ(live.client->appends[i].attemptID, live.client->resets[0].replacementAttemptID);
        EXPECT_EQ(live.client->appends[i].sampleStart, sent);
        sent += live.client->appends[i].samples.size();
    }
    EXPECT_EQ(sent, 96000u);
}

TEST(LiveDiarizationDrain, AnEmptyRecordingAsksTheWorkerOnlyWithoutCompaction) {
    for (const bool compacted : {true, false}) {
        Live live(compacted ? std::optional(SilenceCompactionPolicy::sixSecondsV1) : std::nullopt);
        Track track(live.folder / "m.caf", 16000);
        track.writer->close();
        // The policy a live start would have recorded beside the track; a
        // session without a record runs uncompacted.
        const UUID sessionID = UUID::random();
        if (compacted) DiarizationSilencePolicyRecord{sessionID, SilenceCompactionPolicy::sixSecondsV1}.save(live.folder);
        auto result = live.finalize(sessionID, {live.metadata(track)});
        drainEvents();
        const auto final = result.get();
        EXPECT_EQ(final.inputSampleCount, 0u);
        EXPECT_TRUE(final.lanes.empty());
        EXPECT_EQ(live.client->count("finalize"), compacted ? 0 : 1);
        EXPECT_EQ(live.client->count("abort"), compacted ? 1 : 0);
        EXPECT_EQ(final.speakerConfidenceTimeline.speakerIDs.size(), 8u);
    }
}

}  // namespace
}  // namespace velnor::livetest
