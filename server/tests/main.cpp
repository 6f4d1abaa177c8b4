// Test entry point: an application object, as in kalvido-server itself, so that Qt's image
// plugins are loaded and unloaded in order. Started with the worker flag, the test program
// is the recognition worker that the in-process service starts for each scan.
#include <gtest/gtest.h>
#include <QCoreApplication>

#include <string>
#include <vector>

#include "workers/recognition_worker.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::string(argv[1]) == kalvido::server::WORKER_FLAG) {
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        return kalvido::server::run_recognition_worker(
            std::vector<std::string>(argv + 2, argv + argc));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
