#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "tests/support/test_env.h"

int main(int argc, char** argv) {
    // Widgets render off screen here, also when run directly.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    velnor::test::prepareTestEnvironment();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Work the last test started finishes its queued resumptions.
    for (int round = 0; round < 8; ++round) QApplication::processEvents(QEventLoop::AllEvents);
    return result;
}
