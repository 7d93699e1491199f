// The service parts that do not need a service process: connection
// admission, the warm-lease keep-alive, the supervisor timeouts, the
// reply-once holder, and the exit-report hand-over of an in-process service
// object relaying to a real test child.

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <utility>

#include "platform/foundation/clock.h"
#include "platform/xpc/transaction.h"
#include "tests/support/test_env.h"
#include "speech/records/vocabulary_records.h"
#include "workers/services/connection_admission.h"
#include "workers/services/diarization_service.h"
#include "workers/services/parakeet_service.h"

namespace velnor {
namespace {

using Admission = VelnorModelWorkerConnectionAdmission;

std::shared_ptr<Admission::Connection> entry(const std::shared_ptr<Admission>& admission) {
    return std::make_shared<Admission::Connection>(admission);
}

TEST(ConnectionAdmission, TheFirstHandshakingConnectionOwnsTheWorkerUntilItGoes) {
    auto admission = std::make_shared<Admission>();
    auto a = entry(admission);
    auto b = entry(admission);

    EXPECT_FALSE(b->admitRequest());  // no owner yet
    EXPECT_TRUE(a->admitHandshake());
    EXPECT_TRUE(a->admitHandshake());  // a repeated claim changes nothing
    EXPECT_TRUE(a->admitRequest());
    EXPECT_FALSE(b->admitHandshake());
    EXPECT_FALSE(b->admitRequest());

    EXPECT_FALSE(b->invalidate());  // not the owner: nothing changes
    EXPECT_TRUE(a->admitRequest());

    EXPECT_TRUE(a->invalidate());
    EXPECT_FALSE(a->invalidate());  // only once
    auto c = entry(admission);
    for (const auto& connection : {a, c}) {
        EXPECT_FALSE(connection->admitHandshake());
        EXPECT_FALSE(connection->admitRequest());
    }
    std::lock_guard guard(admission->lock());
    EXPECT_FALSE(admission->claimOwnership(a->id()));
    EXPECT_FALSE(admission->isOwner(a->id()));
}

TEST(ConnectionAdmission, RetiringNeedsAnOwnerAndAnInvalidatedConnectionIsNeverAdmitted) {
    auto admission = std::make_shared<Admission>();
    const UUID someone = UUID::random();
    {
        std::lock_guard guard(admission->lock());
        EXPECT_FALSE(admission->retireOwner(someone));  // unowned stays unowned, not retiring
        EXPECT_TRUE(admission->claimOwnership(someone));
        EXPECT_FALSE(admission->retireOwner(UUID::random()));
        EXPECT_TRUE(admission->isOwner(someone));
    }
    auto gone = std::make_shared<Admission::Connection>(admission, someone);
    EXPECT_TRUE(gone->invalidate());
    EXPECT_FALSE(gone->admitHandshake());

    auto fresh = std::make_shared<Admission>();
    auto early = entry(fresh);
    EXPECT_FALSE(early->invalidate());  // never claimed
    EXPECT_FALSE(early->admitHandshake());
    EXPECT_TRUE(entry(fresh)->admitHandshake());  // the claim was never made
}

ParakeetWorkerWarmLeaseRequest lease(const UUID& id, ParakeetWorkerLeaseAction action) {
    ParakeetWorkerWarmLeaseRequest r;
    r.leaseID = id;
    r.action = action;
    return r;
}

TEST(WarmLeaseKeepAlive, HoldsOneTransactionWhileAnyLeaseIsHeld) {
    using Action = ParakeetWorkerLeaseAction;
    ParakeetSupervisorWarmLeaseKeepAlive keepAlive;
    const auto base = platform::xpc::openTransactionCount();
    const UUID a = UUID::random();
    const UUID b = UUID::random();
    ParakeetWorkerWarmLeaseReply ok;
    ParakeetWorkerWarmLeaseReply failed;
    failed.failure = ParakeetWorkerFailure{};

    struct Step {
        const char* what;
        UUID id;
        Action action;
        const ParakeetWorkerWarmLeaseReply& reply;
        int64_t open;
    };
    const Step steps[] = {
        {"release unknown", a, Action::release, ok, 0}, {"acquire a", a, Action::acquire, ok, 1},
        {"acquire a again", a, Action::acquire, ok, 1}, {"acquire b", b, Action::acquire, ok, 1},
        {"release a", a, Action::release, ok, 1},       {"failed release b", b, Action::release, failed, 1},
        {"release b", b, Action::release, ok, 0},       {"failed acquire", a, Action::acquire, failed, 0},
    };
    for (const auto& step : steps) {
        keepAlive.apply(lease(step.id, step.action), step.reply);
        EXPECT_EQ(platform::xpc::openTransactionCount() - base, step.open) << step.what;
    }
}

Bytes warmLease(bool prewarm, double load) {
    auto r = lease(UUID::random(), ParakeetWorkerLeaseAction::acquire);
    r.prewarmModel = prewarm;
    r.deadlines = {load, 1};
    return encodeWireRecord(r);
}

Bytes transcription(double load, double prediction) {
    ParakeetWorkerTranscriptionRequest r;
    r.deadlines = {load, prediction};
    return encodeWireRecord(r);
}

Bytes begin(double total) {
    DiarizationWorkerBeginSessionRequest r;
    r.safeguards.totalHardTimeoutSeconds = total;
    return encodeWireRecord(r);
}

TEST(ServiceTimeouts, FollowTheRequestDeadlinesWithinTheirBoundsAndFallBackToTenSeconds) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Bytes garbage{'x', 'y'};
    struct Case {
        const char* what;
        double actual;
        double expected;
    };
    const Case cases[] = {
        {"lease prewarm 60", parakeetWarmLeaseTimeoutSeconds(warmLease(true, 60)), 62},
        {"lease not prewarming", parakeetWarmLeaseTimeoutSeconds(warmLease(false, 60)), 10},
        {"lease 0.05", parakeetWarmLeaseTimeoutSeconds(warmLease(true, 0.05)), 2.05},
        {"lease 0.04", parakeetWarmLeaseTimeoutSeconds(warmLease(true, 0.04)), 10},
        {"lease 901", parakeetWarmLeaseTimeoutSeconds(warmLease(true, 901)), 10},
        {"lease inf", parakeetWarmLeaseTimeoutSeconds(warmLease(true, inf)), 10},
        {"lease nan", parakeetWarmLeaseTimeoutSeconds(warmLease(true, nan)), 10},
        {"lease garbage", parakeetWarmLeaseTimeoutSeconds(garbage), 10},
        {"transcribe 120+300", parakeetTranscriptionTimeoutSeconds(transcription(120, 300)), 422},
        {"transcribe 900+900", parakeetTranscriptionTimeoutSeconds(transcription(900, 900)), 1802},
        {"transcribe load low", parakeetTranscriptionTimeoutSeconds(transcription(0.04, 300)), 10},
        {"transcribe prediction high", parakeetTranscriptionTimeoutSeconds(transcription(120, 900.5)), 10},
        {"transcribe nan", parakeetTranscriptionTimeoutSeconds(transcription(nan, 1)), 10},
        {"transcribe garbage", parakeetTranscriptionTimeoutSeconds(garbage), 10},
        {"begin 180", diarizationBeginTimeoutSeconds(begin(180)), 182},
        {"begin 30", diarizationBeginTimeoutSeconds(begin(30)), 32},
        {"begin 900", diarizationBeginTimeoutSeconds(begin(900)), 902},
        {"begin 29.9", diarizationBeginTimeoutSeconds(begin(29.9)), 10},
        {"begin 900.5", diarizationBeginTimeoutSeconds(begin(900.5)), 10},
        {"begin inf", diarizationBeginTimeoutSeconds(begin(inf)), 10},
        {"begin nan", diarizationBeginTimeoutSeconds(begin(nan)), 10},
        {"begin garbage", diarizationBeginTimeoutSeconds(garbage), 10},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.actual, c.expected) << c.what;
}

TEST(ServiceTimeouts, AVocabularyCorrectionUsesTheDeadlinesOfItsAudioRequest) {
    ParakeetWorkerVocabularyRequest request;
    request.words = {{"word", 0, 0.5}};
    request.sourceWordsDigest = "s";
    request.policyDigest = "d";
    request.audio.deadlines = {120, 300};
    EXPECT_DOUBLE_EQ(parakeetVocabularyTimeoutSeconds(encodeWireRecord(request)), 422);
    request.audio.deadlines = {120, 1000};
    EXPECT_DOUBLE_EQ(parakeetVocabularyTimeoutSeconds(encodeWireRecord(request)), 10);
    EXPECT_DOUBLE_EQ(parakeetVocabularyTimeoutSeconds(transcription(120, 300)), 10);  // not a vocabulary request

    // Only a request that decodes whole gives its deadlines.
    struct AudioOnly {
        ParakeetWorkerTranscriptionRequest audio;
        std::string policyDigest = "d";
        static constexpr auto fields() {
            using platform::foundation::field;
            return std::make_tuple(field("audio", &AudioOnly::audio), field("policyDigest", &AudioOnly::policyDigest));
        }
    };
    AudioOnly partial;
    partial.audio.deadlines = {120, 300};
    EXPECT_DOUBLE_EQ(parakeetVocabularyTimeoutSeconds(encodeWireRecord(partial)), 10);
}

TEST(SupervisorReplyOnce, OnlyTheFirstSendReachesTheReplyBlockALaterOneIsReportedNotWritten) {
    std::vector<Bytes> delivered;
    SupervisorReplyOnce once([&](Bytes b, ReplyWritten onWritten) {
        delivered.push_back(std::move(b));
        onWritten(true);
        return true;
    });
    std::vector<bool> written;
    auto record = [&](bool w) { written.push_back(w); };
    EXPECT_TRUE(once.send({1}, record));
    EXPECT_FALSE(once.send({2}, record));
    EXPECT_EQ(delivered, std::vector<Bytes>{{1}});
    EXPECT_EQ(written, (std::vector<bool>{true, false}));
}

// An in-process transcription service object over a real supervisor and the
// test child; its exit handler only records.
class InProcessParakeetService : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = velnor::test::makeTempDir("inproc");
        caches_ = std::filesystem::path(root) / "cache";
        VelnorDisposableModelWorkerSupervisor::Options options;
        options.helperExecutable = VELNOR_SERVICE_TEST_CHILD_PATH;
        options.clock = platform::foundation::SystemClock::shared();
        options.applicationSupportDirectory = std::filesystem::path(root) / "data";
        options.cachesDirectory = caches_;
        supervisor_ = std::make_shared<VelnorDisposableModelWorkerSupervisor>(
            VelnorModelWorkerKind::parakeet, options, [this](int32_t status) { exitStatus_.set_value(status); });
        service_ = std::make_shared<VelnorParakeetWorkerService>(
            supervisor_, std::make_shared<ParakeetSupervisorWarmLeaseKeepAlive>());
    }

    // Handshakes once; the reply block takes the reply as handed to the
    // connection and keeps its write confirmation for the test to give.
    struct Answer {
        ParakeetWorkerHandshakeReply reply;
        ReplyWritten confirmWrite;
    };
    Answer handshake() {
        ParakeetWorkerHandshakeRequest request{5, UUID::random(), UUID::random(), UUID::random()};
        std::promise<std::pair<Bytes, ReplyWritten>> handedOver;
        service_->handshake(encodeWireRecord(request), [&handedOver](Bytes bytes, ReplyWritten onWritten) {
            handedOver.set_value({std::move(bytes), std::move(onWritten)});
            return true;
        });
        auto [bytes, confirm] = handedOver.get_future().get();
        settle();
        return {decodeWireRecord<ParakeetWorkerHandshakeReply>(bytes), std::move(confirm)};
    }

    // Completions run one after another on the supervisor's queue: once a
    // later call is answered, everything after the earlier reply has run.
    void settle() {
        std::promise<void> answered;
        service_->correctVocabulary(Bytes{'e', 'c', 'h', 'o'}, [&answered](Bytes, ReplyWritten) {
            answered.set_value();
            return true;
        });
        answered.get_future().get();
    }

    std::filesystem::path caches_;
    std::promise<int32_t> exitStatus_;
    std::shared_ptr<VelnorDisposableModelWorkerSupervisor> supervisor_;
    std::shared_ptr<VelnorParakeetWorkerService> service_;
};

TEST_F(InProcessParakeetService, TheReportStaysUntilAReplyCarryingItWasWrittenOut) {
    const auto& store = supervisor_->reportStore();
    VelnorModelWorkerExitReport report;
    report.eventID = UUID::random();
    report.occurredAt = platform::foundation::Date(700000000);
    report.reason = VelnorModelWorkerExitReason::requestTimeout;
    store.persist(report);

    // Handed to the connection, whose link then closed before the write.
    auto lost = handshake();
    ASSERT_TRUE(lost.reply.supervisorExitReport.has_value());
    EXPECT_EQ(lost.reply.supervisorExitReport->eventID, report.eventID);
    ASSERT_TRUE(lost.confirmWrite);
    EXPECT_TRUE(store.read().has_value()) << "acknowledged on hand-over, before any write";
    lost.confirmWrite(false);
    EXPECT_TRUE(store.read().has_value());

    auto delivered = handshake();
    ASSERT_TRUE(delivered.reply.supervisorExitReport.has_value());
    EXPECT_EQ(delivered.reply.supervisorExitReport->eventID, report.eventID);
    EXPECT_TRUE(store.read().has_value()) << "acknowledged before the write was confirmed";
    delivered.confirmWrite(true);
    EXPECT_FALSE(store.read().has_value());
    EXPECT_EQ(service_->boundChild()->generationID, delivered.reply.workerGenerationID);
}

}  // namespace
}  // namespace velnor
