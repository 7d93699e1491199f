#include "tests/store/store_fixture.h"

namespace velnor::test {
namespace {

using Alerts = StoreFixture;

TEST_F(Alerts, BlankMessagesLeaveTheCurrentAlert) {
    store->presentErrorAlert(std::string("First"), kAttentionAlertTitle);
    auto shown = store->activeErrorAlert();
    for (std::optional<std::string> blank : {std::optional<std::string>{}, std::optional<std::string>{""},
                                             std::optional<std::string>{" \n\t \r\n"},
                                             std::optional<std::string>{"\u00a0\u2028\u3000\u0085"}}) {
        store->presentErrorAlert(blank, kAttentionAlertTitle);
        EXPECT_EQ(store->activeErrorAlert(), shown);
    }
}

TEST_F(Alerts, MessageIsTrimmedAtBothEndsOnly) {
    store->presentErrorAlert(std::string("\u2029 \nLine one\nLine two \n\u00a0"), "Title");
    ASSERT_TRUE(store->activeErrorAlert());
    EXPECT_EQ(store->activeErrorAlert()->message, "Line one\nLine two");
    EXPECT_EQ(store->activeErrorAlert()->title, "Title");
}

TEST_F(Alerts, NewAlertReplacesOneWithARecoveryActionAndCarriesNone) {
    const UUID session = UUID::random();
    store->setActiveErrorAlert(AppErrorAlertContext{UUID::random(), "Recording", "Retry?",
                                                    AppErrorAlertContext::RecoveryAction::retryTranscription(session),
                                                    true});
    store->reportFailure("Second");
    auto alert = store->activeErrorAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title, "Something needs attention");
    EXPECT_EQ(alert->message, "Second");
    EXPECT_FALSE(alert->recoveryAction.has_value());
    EXPECT_FALSE(alert->allowsRecoveryDeferral);
}

TEST_F(Alerts, SameTextTwiceGivesTwoDistinctAlerts) {
    store->reportFailure("Again");
    auto first = *store->activeErrorAlert();
    store->reportFailure("Again");
    EXPECT_NE(store->activeErrorAlert()->id, first.id);
}

TEST_F(Alerts, ReportFailureKeepsBlankTextButShowsNothing) {
    store->reportFailure("   ");
    EXPECT_EQ(store->transientErrorMessage(), "   ");
    EXPECT_FALSE(store->activeErrorAlert().has_value());
}

}  // namespace
}  // namespace velnor::test
