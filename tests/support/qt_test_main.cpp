#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/support/test_env.h"

int main(int argc, char** argv) {
    velnor::test::prepareTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    const int result = RUN_ALL_TESTS();
    // Let work that the last test cancelled finish its queued resumptions, so
    // nothing a test started is still suspended when the process ends.
    for (int round = 0; round < 8; ++round) QCoreApplication::processEvents(QEventLoop::AllEvents);
    return result;
}
