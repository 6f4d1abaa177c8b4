// Test entry point: an application object, as in kalvido-server itself, so that Qt's image
// plugins are loaded and unloaded in order.
#include <gtest/gtest.h>
#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
