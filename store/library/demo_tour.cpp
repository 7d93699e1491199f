// The guided demo tour's session: recognised by its calendar marker and
// filled with a fictional client, prior context and a ready session prep.

#include "model/documents/blob_codec.h"
#include "model/presentation/session_detail.h"
#include "model/presentation/session_prep.h"
#include "model/records.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/clock.h"
#include "platform/persistence/context.h"
#include "store/library/library_area.h"
#include "store/services/library_areas.h"
#include "store/session_store.h"
#include "store/session_store_dependencies.h"

namespace velnor {

namespace {

constexpr const char* kDemoTourCalendarMarker = "velnor-demo-tour";
constexpr const char* kDemoTourClientIDKey = "tarnwick.Velnor.demoTour.clientID";
constexpr double kDemoPreviousSessionAge = 604'800;  // seven days, in seconds

constexpr const char* kDemoPriorContext =
    "Maya is returning for her fifth session. Earlier sessions explored workplace stress after a promotion, "
    "disrupted sleep, a tendency to withdraw from friends when overwhelmed, and her wish to feel steadier before her "
    "sister's wedding in the spring. She describes the work as useful and arrives prepared, though she still often "
    "minimises her own needs in the first few minutes.\n"
    "\n"
    "Recent themes:\n"
    "- Pressure to appear capable at work while privately doubting her decisions\n"
    "- Sleep broken by late-night rumination about unfinished tasks and emails\n"
    "- Guilt about cancelling plans with friends, followed by feeling more alone\n"
    "\n"
    "Helpful interventions so far:\n"
    "- Naming the thought 'I will be found out' and testing it against evidence\n"
    "- A fixed wind-down routine with screens off by ten and notes left by the bed\n"
    "- Scheduling one small social contact each week, even when energy is low\n"
    "\n"
    "Follow-up considerations:\n"
    "- Review the sleep diary she agreed to keep and what it shows about weekdays\n"
    "- Explore how the wedding plans are touching older family expectations\n"
    "- Check in on self-criticism after the difficult team meeting last week";

constexpr const char* kDemoFormulationOverview =
    "Maya's low mood and broken sleep are kept going by perfectionistic beliefs about competence and by withdrawal "
    "under stress. Planned contact and self-compassion steady her.";

}  // namespace

const char* const LibraryArea::kDemoTourClientName = "Maya Rutherson";
const char* const LibraryArea::kDemoTourPriorContext = kDemoPriorContext;

std::shared_ptr<SessionRecord> LibraryArea::isDemoTourSession(const UUID& sessionID) {
    std::shared_ptr<SessionRecord> record;
    try {
        record = store_.fetchSessionRecord(sessionID);
    } catch (const std::exception& error) {
        store_.reportError(error);
        return nullptr;
    }
    if (!record || record->calendarEventID != std::optional<std::string>(kDemoTourCalendarMarker)) return nullptr;
    return record;
}

void LibraryArea::seedDemoTourSession(const UUID& clientID, SessionRecord& session,
                                      platform::defaults::UserDefaults& defaults) {
    const Date now = store_.clock().now();
    auto client = store_.fetchClientRecord(clientID);
    if (!client) {
        ClientRecord created;
        created.id = clientID;
        created.createdAt = now;
        created.updatedAt = now;
        client = store_.context().insert(std::move(created));
    }
    client->name = kDemoTourClientName;
    client->priorContext = kDemoPriorContext;
    client->aiTranscriptConsentGrantedAt = now;
    client->updatedAt = now;

    session.clientID = client->id;
    session.contextText = kDemoPriorContext;
    session.contextVersionID = "demo-tour-context:" + UUID::random().uuidString();

    if (store_.supportsSessionPrepRecords()) {
        const Date previousSession = session.createdAt.addingTimeInterval(-kDemoPreviousSessionAge);
        // A fictional earlier session: no record has this id.
        const UUID previousSessionID = UUID::random();
        SessionPrepSnapshot snapshot;
        snapshot.content.status = SessionPrepOutcome::generated;
        snapshot.content.formulationOverview = kDemoFormulationOverview;
        snapshot.source.clientID = client->id;
        snapshot.source.sessionID = previousSessionID;
        snapshot.source.sessionDate = previousSession;
        snapshot.source.transcriptVersionID = "demo-fictional-transcript-v1";
        snapshot.source.transcriptFingerprint = "demo-fictional-transcript";
        snapshot.source.formulationFingerprint = "demo-fictional-formulation";
        snapshot.source.formulationSourceSessionID = previousSessionID;
        snapshot.source.formulationSourceSessionDate = previousSession;
        snapshot.source.formulationGeneratedAt = previousSession;
        snapshot.source.transcriptSource = "conversation";
        snapshot.promptVersion = "velnor_session_prep_v1";
        snapshot.generatedAt = previousSession;

        auto prep = store_.fetchSessionPrepRecord(session.id);
        if (!prep) {
            SessionPrepRecord created;
            created.sessionID = session.id;
            created.updatedAt = now;
            prep = store_.context().insert(std::move(created));
        }
        prep->clientID = client->id;
        prep->snapshotData = SessionBlobCodec::encode(snapshot);
    }
    session.updatedAt = now;
    defaults.set(platform::defaults::Value(clientID.uuidString()), kDemoTourClientIDKey);
}

QCoro::Task<void> LibraryArea::prepareDemoTourSession(UUID sessionID) {
    auto record = isDemoTourSession(sessionID);
    if (!record) co_return;
    UUID clientID = UUID::random();
    if (auto stored = store_.defaults().string(kDemoTourClientIDKey))
        if (auto parsed = UUID::fromString(*stored)) clientID = *parsed;
    try {
        store_.ensureNoPendingChanges();
    } catch (const std::exception& error) {
        store_.reportError(error);
        co_return;
    }
    try {
        seedDemoTourSession(clientID, *record, store_.defaults());
        if (store_.context().hasChanges()) store_.savePersistentChanges(true);
    } catch (const std::exception& error) {
        store_.discardFailedChanges();
        store_.reportError(error);
        co_return;
    }
    // Assigning runs the selection observer with the previous selection.
    store_.setSelectedSessionID(sessionID);
    co_await reloadLibraryAfterChange();
    store_.setSelectedTab(DetailTab::context);
    std::optional<SessionDetailPresentation> detail;
    try {
        detail = co_await store_.dependencies().areas.speech->buildSessionDetailPresentation(sessionID);
    } catch (const std::exception&) {
        detail.reset();
    }
    store_.setSelectedSessionDetail(std::move(detail));
}

}  // namespace velnor
