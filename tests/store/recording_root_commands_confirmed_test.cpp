// The root window's confirmed regeneration of notes and its new session
// after the demo tour's records are removed.

#include "platform/async/testing.h"
#include "platform/log/log.h"
#include "store/recording/confirmed_actions.h"
#include "tests/store/store_fixture.h"

namespace velnor::test {
namespace {

using Steps = std::shared_ptr<std::vector<std::string>>;

class RecordingNotes : public NoteGenerationArea {
public:
    explicit RecordingNotes(Steps steps) : steps_(std::move(steps)) {}
    QCoro::Task<void> startNoteGeneration(UUID sessionID) override {
        steps_->push_back("start " + sessionID.uuidString());
        co_return;
    }

private:
    Steps steps_;
};

class RecordingRegeneration : public SpeechOrchestrationArea {
public:
    explicit RecordingRegeneration(Steps steps) : steps_(std::move(steps)) {}
    QCoro::Task<void> regenerateNote(GeneratedNoteType type, UUID sessionID) override {
        steps_->push_back(std::string(type == GeneratedNoteType::clinical ? "clinical " : "process ") +
                          sessionID.uuidString());
        co_return;
    }

private:
    Steps steps_;
};

// Removes the demo tour's records, noting how many sessions the store held then.
class RecordingDemoTour : public DemoTourArea {
public:
    RecordingDemoTour(Steps steps, std::function<size_t()> sessionCount)
        : steps_(std::move(steps)), sessionCount_(std::move(sessionCount)) {}
    QCoro::Task<void> removeDemoTourData() override {
        steps_->push_back("remove demo tour with " + std::to_string(sessionCount_()) + " sessions");
        co_return;
    }

private:
    Steps steps_;
    std::function<size_t()> sessionCount_;
};

class ConfirmedActions : public StoreFixture {
protected:
    void SetUp() override {
        areas.notes = std::make_shared<RecordingNotes>(steps);
        areas.speech = std::make_shared<RecordingRegeneration>(steps);
        areas.demoTour = std::make_shared<RecordingDemoTour>(steps, [this] { return storedSessions(); });
        StoreFixture::SetUp();
    }
    size_t storedSessions() {
        platform::persistence::ModelContext c(container);
        return c.fetch(platform::persistence::FetchDescriptor<SessionRecord>{}).size();
    }
    // The lines the confirmation logs.
    std::vector<std::string> confirm(NoteRegenerationConfirmationContext context) {
        auto sink = std::make_shared<platform::log::MemorySink>();
        auto previous = platform::log::currentLogConfiguration();
        platform::log::configureLogging({platform::log::Level::info, false, std::nullopt, 8u << 20, sink});
        platform::async::test::runToCompletion(confirmNoteRegeneration(*store, context));
        platform::log::configureLogging(previous);
        std::vector<std::string> lines;
        for (auto& line : sink->lines())
            if (line.find("Note regeneration") != std::string::npos) lines.push_back(line);
        return lines;
    }

    Steps steps = std::make_shared<std::vector<std::string>>();
};

TEST_F(ConfirmedActions, ConfirmingRegenerationClosesTheQuestionAndRegeneratesItsScope) {
    struct Case {
        std::optional<GeneratedNoteType> type;
        std::string scope;
        std::string step;
    } cases[] = {
        {std::nullopt, "all", "start "},
        {GeneratedNoteType::clinical, "clinical", "clinical "},
        {GeneratedNoteType::process, "process", "process "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        steps->clear();
        const UUID id = UUID::random();
        const NoteRegenerationConfirmationContext context{id, "Tuesday", c.type};
        store->setNoteRegenerationConfirmation(context);
        const auto lines = confirm(context);
        EXPECT_FALSE(store->noteRegenerationConfirmation().has_value());
        EXPECT_EQ(*steps, std::vector<std::string>{c.step + id.uuidString()});
        EXPECT_EQ(lines, std::vector<std::string>{"info tarnwick.Velnor.SessionStore: Note regeneration confirmed session=" +
                                                  id.uuidString() + " scope=" + c.scope});
        EXPECT_FALSE(store->activeErrorAlert().has_value());
    }
}

// Without note generation and speech orchestration in the build.
using ConfirmedActionsWithoutNoteGeneration = StoreFixture;

TEST_F(ConfirmedActionsWithoutNoteGeneration, TheConfirmationClosesAndTheUserIsTold) {
    for (const auto type : {std::optional<GeneratedNoteType>{}, std::optional(GeneratedNoteType::process)}) {
        const NoteRegenerationConfirmationContext context{UUID::random(), "Tuesday", type};
        store->setActiveErrorAlert(std::nullopt);
        store->setNoteRegenerationConfirmation(context);
        platform::async::test::runToCompletion(confirmNoteRegeneration(*store, context));
        EXPECT_FALSE(store->noteRegenerationConfirmation().has_value());
        ASSERT_TRUE(store->activeErrorAlert().has_value());
        EXPECT_EQ(store->activeErrorAlert()->title, "Something needs attention");
        EXPECT_NE(store->activeErrorAlert()->message.find("is not available"), std::string::npos);
        EXPECT_EQ(store->transientErrorMessage(), store->activeErrorAlert()->message);
    }
}

TEST_F(ConfirmedActions, ANewSessionFollowsTheDemoTourCleanup) {
    ClientRecord client;
    client.id = UUID::random();
    client.name = "Ada";
    client.createdAt = clock->now();
    client.updatedAt = clock->now();
    seed(client);
    LibraryArea::NewSession request;
    request.clientID = client.id;
    platform::async::test::runToCompletion(createSessionAfterDemoTourCleanup(*store, request));

    EXPECT_EQ(*steps, std::vector<std::string>{"remove demo tour with 0 sessions"}) << "removed before the creation";
    ASSERT_EQ(storedSessions(), 1u);
    ASSERT_TRUE(store->selectedSessionID().has_value());
    auto session = store->fetchSessionRecord(*store->selectedSessionID());
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->clientID, client.id);
    EXPECT_EQ(session->stateRaw, "draft");
}

}  // namespace
}  // namespace velnor::test
