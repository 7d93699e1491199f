#include "store/library/bounded_wait.h"
#include "tests/store/library/library_fixture.h"

namespace velnor::test {
namespace {

using Timing = LibraryFixture;
using Kind = VelnorNotificationChip::Kind;
using namespace std::chrono_literals;

TEST_F(Timing, QueuedChipsShowInTurnWithAPauseBetween) {
    store->library().presentNotificationChip(Kind::notesGenerated);
    store->library().presentNotificationChip(Kind::storageLow);
    store->library().presentNotificationChip(Kind::storageLow);  // not merged
    auto shown = [&] { return store->notificationChip() ? std::optional(store->notificationChip()->kind) : std::nullopt; };
    auto step = [&](auto d) {
        clock->advance(d);
        settle();
    };
    EXPECT_EQ(shown(), Kind::notesGenerated);
    step(2999ms);
    EXPECT_EQ(shown(), Kind::notesGenerated);
    step(1ms);
    EXPECT_FALSE(shown());
    step(179ms);
    EXPECT_FALSE(shown());
    step(1ms);
    EXPECT_EQ(shown(), Kind::storageLow);
    const auto secondID = store->notificationChip()->id;
    step(3s);
    step(180ms);
    ASSERT_EQ(shown(), Kind::storageLow);
    EXPECT_NE(store->notificationChip()->id, secondID);
    step(3s);
    EXPECT_FALSE(shown());
}

TEST_F(Timing, NewerFormulationNoticeGetsItsOwnFullTime) {
    const UUID client = UUID::random();
    store->library().presentRunningFormulationUpdateNotice(client);
    const auto first = store->runningFormulationUpdateNotice()->id;
    clock->advance(3s);
    settle();
    store->library().presentRunningFormulationUpdateNotice(client);
    clock->advance(3s);
    settle();
    ASSERT_TRUE(store->runningFormulationUpdateNotice());
    store->library().dismissRunningFormulationUpdateNotice(first);  // an older id changes nothing
    EXPECT_TRUE(store->runningFormulationUpdateNotice());
    clock->advance(1s);
    settle();
    EXPECT_FALSE(store->runningFormulationUpdateNotice());
}

TEST_F(Timing, BoundedWaitGivesTheAnswerOrTheFallback) {
    auto quick = [] () -> QCoro::Task<int> { co_return 7; };
    EXPECT_EQ(run(boundedValue<int>(2s, -1, clock, quick)), 7);

    // A question that never answers yields the fallback once the time is up.
    platform::async::Promise<int> never;
    auto hang = [never]() -> QCoro::Task<int> { co_return co_await never; };
    auto wait = boundedValue<int>(2s, -1, clock, hang);
    settle();
    clock->advance(2s);
    EXPECT_EQ(platform::async::test::waitFor(wait), -1);
    // The late answer is dropped, and the question's task ends with it.
    never.continuation().resume(5);
    settle();
}

TEST_F(Timing, BoundedWaitStopsItsTimerOnceAnswered) {
    // The timer must not outlive a quick answer by the whole timeout: once
    // it has ended, nothing but this test holds its clock.
    auto quick = [] () -> QCoro::Task<int> { co_return 7; };
    auto own = std::make_shared<platform::foundation::ManualClock>();
    EXPECT_EQ(run(boundedValue<int>(1h, -1, own, quick)), 7);
    settle();
    EXPECT_EQ(own.use_count(), 1);
}

TEST_F(Timing, NoteKindsAndPriorContextBookkeeping) {
    const UUID session = UUID::random();
    const UUID client = UUID::random();
    const UUID token = UUID::random();
    auto& notes = store->noteGeneration();
    notes.priorContextGenerationTokensBySessionID[session] = token;
    notes.priorContextGenerationTokensByClientID[client] = token;
    notes.priorContextGenerationTokensByClientID[UUID::random()] = UUID::random();
    store->setSessionPrepGenerationClientIDs({client});

    store->library().markNoteGenerationActive({GeneratedNoteType::clinical}, session);
    EXPECT_EQ(notes.priorContextGenerationTokensBySessionID.count(session), 1u);
    store->library().markNoteGenerationActive({GeneratedNoteType::process}, session);
    EXPECT_EQ(notes.priorContextGenerationTokensBySessionID.count(session), 0u);
    EXPECT_EQ(notes.priorContextGenerationTokensByClientID.count(client), 0u);
    EXPECT_EQ(notes.priorContextGenerationTokensByClientID.size(), 1u);  // another session's client keeps its token
    EXPECT_EQ(store->activeNoteGenerationTypesBySessionID().at(session),
              (std::set<GeneratedNoteType>{GeneratedNoteType::clinical, GeneratedNoteType::process}));
    store->library().markNoteGenerationInactive({GeneratedNoteType::process}, session);
    EXPECT_EQ(store->activeNoteGenerationTypesBySessionID().at(session).size(), 1u);
    store->library().markNoteGenerationInactive({GeneratedNoteType::clinical}, session);
    EXPECT_TRUE(store->activeNoteGenerationTypesBySessionID().empty());

    EXPECT_FALSE(store->library().cancelPriorContextGeneration(UUID::random()));
    store->library().cancelSessionPrepRun(client);  // no run, still leaves the published set
    EXPECT_TRUE(store->sessionPrepGenerationClientIDs().empty());
}

}  // namespace
}  // namespace velnor::test
