// The transcript text of a client's data pack, the session's note context
// behind its labels, and the month start of practice analytics.

#include <gtest/gtest.h>

#include "model/documents/note_templates.h"
#include "model/presentation/data_access.h"
#include "model/presentation/date_format.h"
#include "platform/defaults/user_defaults.h"
#include "store/library/library_area.h"
#include "tests/model/fake_templates.h"
#include "tests/store/store_fixture.h"

namespace velnor::test {
namespace {

// The participant transcripts speaker attribution would read; each load is counted.
class StoredParticipantTranscripts : public SpeechOrchestrationArea {
public:
    std::map<UUID, ParticipantTranscriptTexts> transcripts;
    std::set<UUID> unreadable;
    int loads = 0;
    std::optional<ParticipantTranscriptTexts> loadParticipantTranscriptTexts(const UUID& sessionID) override {
        ++loads;
        if (unreadable.contains(sessionID)) throw std::runtime_error("participant transcript damaged");
        auto it = transcripts.find(sessionID);
        if (it == transcripts.end()) return std::nullopt;
        return it->second;
    }
};

class TranscriptExport : public StoreFixture {
protected:
    void SetUp() override {
        areas.speech = participants;
        customize = [](SessionStoreDependencies& d) { d.noteTemplates = std::make_shared<FakeNoteTemplates>(); };
        StoreFixture::SetUp();
    }

    SessionRecord seedSession(std::optional<std::string> templateID, std::optional<std::string> transcript,
                              std::optional<std::string> userMode = std::nullopt) {
        auto record = session();
        record.processNoteTemplateID = std::move(templateID);
        record.transcriptText = std::move(transcript);
        seed(record);
        if (userMode) {
            SessionAttributionRecord attribution;
            attribution.sessionID = record.id;
            attribution.workflowStateRaw = "complete";
            attribution.selectedModeRaw = userMode;
            attribution.selectionSourceRaw = "user";
            seed(attribution);
        }
        return record;
    }

    std::shared_ptr<StoredParticipantTranscripts> participants = std::make_shared<StoredParticipantTranscripts>();
};

const std::set<DataAccessIncludedData> kTranscripts{DataAccessIncludedData::transcripts};
const char* kFlat = "Therapist:\tHow was the week?\nClient:\tBetter.";

TEST_F(TranscriptExport, ChoosesTheTextByNoteContextAndWhatCanBeRead) {
    enum class Stored { none, rolesConfirmed, rolesOpen, unreadable };
    struct Case {
        const char* name;
        std::optional<std::string> templateID;
        Stored participant;
        std::optional<std::string> flat;
        std::optional<std::string> userMode;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"therapy with confirmed roles", "psychodynamic-note", Stored::rolesConfirmed, kFlat, {}, "Therapist\tRoles."},
        {"therapy whose roles were never confirmed", "soap-note", Stored::rolesOpen, kFlat, {}, std::nullopt},
        {"supervision reads the generation text", "supervision-note", Stored::rolesOpen, kFlat, {}, "Speaker 1\tNeutral."},
        {"unreadable participant transcript in therapy", "psychodynamic-note", Stored::unreadable, kFlat, {}, kFlat},
        {"therapy flat text is unchanged", "psychodynamic-note", Stored::none, kFlat, {}, kFlat},
        {"meeting flat text, remote by default", "meeting-note", Stored::none, kFlat, {},
         "Local audio:\tHow was the week?\nRemote audio:\tBetter."},
        {"meeting flat text, in person", "meeting-note", Stored::none, kFlat, "inPerson",
         "Unattributed:\tHow was the week?\nUnattributed:\tBetter."},
        {"unreadable participant transcript in supervision", "supervision-note", Stored::unreadable, kFlat, "dictation",
         "Unattributed:\tHow was the week?\nUnattributed:\tBetter."},
        {"nothing to export", "meeting-note", Stored::none, std::nullopt, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = seedSession(c.templateID, c.flat, c.userMode);
        switch (c.participant) {
            case Stored::none: break;
            case Stored::rolesConfirmed:
                participants->transcripts[record.id] = {"Speaker 1\tNeutral.", "Therapist\tRoles."};
                break;
            case Stored::rolesOpen: participants->transcripts[record.id] = {"Speaker 1\tNeutral.", std::nullopt}; break;
            case Stored::unreadable: participants->unreadable.insert(record.id); break;
        }
        EXPECT_EQ(store->library().exportTranscriptText(kTranscripts, record), c.expected);
    }
}

TEST_F(TranscriptExport, AnExportWithoutTranscriptsNeverLoadsOne) {
    const auto record = seedSession("psychodynamic-note", kFlat);
    participants->transcripts[record.id] = {"Speaker 1\tNeutral.", "Therapist\tRoles."};
    const std::set<DataAccessIncludedData> notesOnly{DataAccessIncludedData::processNotes,
                                                     DataAccessIncludedData::sessionMetadata};
    EXPECT_EQ(store->library().exportTranscriptText(notesOnly, record), std::nullopt);
    EXPECT_EQ(participants->loads, 0);
}

TEST_F(TranscriptExport, WithoutSpeakerAttributionTheFlatTextIsExported) {
    areas.speech = std::make_shared<SpeechOrchestrationArea>();
    store = makeStore(container);
    const auto record = seedSession("meeting-note", kFlat);
    EXPECT_EQ(store->library().exportTranscriptText(kTranscripts, record),
              "Local audio:\tHow was the week?\nRemote audio:\tBetter.");
}

TEST_F(TranscriptExport, TheNoteContextFollowsTheSessionsTemplate) {
    struct Case {
        const char* name;
        std::optional<std::string> templateID;
        std::optional<std::string> preference;
        NoteGenerationContext expected;
    };
    const Case cases[] = {
        {"the session's template", "meeting-note", "supervision-note", NoteGenerationContext::professionalMeeting},
        {"else the default template setting", std::nullopt, "supervision-note",
         NoteGenerationContext::clinicalSupervision},
        {"a retired template reads as the standard one", "uk-clinical-note", {}, NoteGenerationContext::therapy},
        {"an unknown template reads as the standard one", "gone-note", {}, NoteGenerationContext::therapy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.preference)
            store->defaults().set(platform::defaults::Value(*c.preference), kDefaultNoteTemplatePreferenceKey);
        else
            store->defaults().set(std::nullopt, kDefaultNoteTemplatePreferenceKey);
        const auto record = seedSession(c.templateID, kFlat);
        EXPECT_EQ(store->library().noteGenerationContext(record.id), c.expected);
    }
    EXPECT_EQ(store->library().noteGenerationContext(UUID::random()), NoteGenerationContext::therapy);
    EXPECT_FALSE(store->activeErrorAlert().has_value());
}

TEST(PracticeAnalyticsMonthStart, IsTheFirstInstantOfTheMonthInTheZone) {
    struct Case {
        const char* name;
        const char* zone;
        double date;      // Unix seconds
        double expected;  // Unix seconds
    };
    const Case cases[] = {
        // 31 January 2026 23:30 in London -> 1 January 00:00.
        {"last half hour of January", "Europe/London", 1769902200, 1767225600},
        {"the first instant itself", "Europe/London", 1767225600, 1767225600},
        // 1 March 02:00 UTC is still 28 February in New York: 1 February 00:00 EST.
        {"the zone's month, not UTC's", "America/New_York", 1772330400, 1769922000},
        // Paraguay's clocks skipped midnight on 1 October 2023: the month began at 01:00 (-03).
        {"a skipped midnight", "America/Asuncion", 1697382000, 1696132800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Date start =
            LibraryArea::practiceAnalyticsMonthStart(Date::fromUnixSeconds(c.date), DisplayTimeZone::named(c.zone));
        EXPECT_DOUBLE_EQ(start.timeIntervalSince1970(), c.expected);
    }
}

}  // namespace
}  // namespace velnor::test
