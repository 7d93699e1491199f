#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/support/test_env.h"

int main(int argc, char** argv) {
    velnor::test::prepareTestEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
