// The session's lock file and local socket: the first copy listens, a later one hands over.
#include "interface/single_instance.h"

#include <thread>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QString>
#include <QWidget>

#include "common/paths.h"

namespace kalvido::app {
namespace {

namespace fs = std::filesystem;

const QByteArray SHOW_REQUEST = "show\n";
const QByteArray SHOWN_ANSWER = "ok\n";

QString qtext(const fs::path& path) {
    return QString::fromStdString(common::path_to_utf8(path));
}

fs::path private_runtime_folder() {
    // Qt checks that this folder is the user's own and closed to others (0700), and makes a
    // private one when the system gives none.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!folder.isEmpty()) return common::path_from_utf8(folder.toStdString());
    return common::path_from_utf8(
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation).toStdString());
}

}  // namespace

SingleInstance::SingleInstance(fs::path folder)
    : folder_(folder.empty() ? private_runtime_folder() : std::move(folder)) {
#if defined(_WIN32)
    // A pipe name is global: the user's own folder, hashed, makes it the user's.
    const QByteArray hash =
        QCryptographicHash::hash(qtext(folder_).toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(32);
    server_name_ = "kalvido-" + hash.toStdString();
#else
    // A full path: the socket lies in the private folder, out of other users' reach.
    server_name_ = common::path_to_utf8(folder_ / "kalvido.socket");
#endif
}

SingleInstance::~SingleInstance() {
    release();
}

bool SingleInstance::claim() {
    std::error_code error;
    fs::create_directories(folder_, error);
    lock_ = std::make_unique<QLockFile>(qtext(folder_ / "kalvido.lock"));
    // Never stale by age: only a lock whose process is gone is taken over.
    lock_->setStaleLockTime(0);
    if (!lock_->tryLock(0)) {
        lock_.reset();
        return false;
    }
    const QString name = QString::fromStdString(server_name_);
    // A socket left by a copy that crashed: ours now, as the lock is.
    QLocalServer::removeServer(name);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->setMaxPendingConnections(8);
    if (!server_->listen(name)) return true;  // still the first copy; later ones cannot hand over
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this]() {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer]() {
                // A request is one short line; anything longer is not ours to read.
                if (!peer->canReadLine() && peer->bytesAvailable() < 64) return;
                const QByteArray line = peer->readLine(64);
                if (line == SHOW_REQUEST) {
                    if (show_) show_();
                    peer->write(SHOWN_ANSWER);
                    peer->flush();
                }
                peer->disconnectFromServer();
            });
        }
    });
    return true;
}

bool SingleInstance::hand_over(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto left = [&]() {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(0, rest.count()));
    };
    // The first copy may be starting still: it listens a moment after taking the lock.
    while (left() > 0) {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(server_name_));
        if (socket.waitForConnected(left())) {
            socket.write(SHOW_REQUEST);
            if (!socket.waitForBytesWritten(left())) return false;
            while (!socket.canReadLine() && socket.waitForReadyRead(left())) {
            }
            return socket.readLine(64) == SHOWN_ANSWER;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void SingleInstance::on_show_requested(std::function<void()> show) {
    show_ = std::move(show);
}

void SingleInstance::release() {
    if (server_) server_->close();
    server_.reset();
    if (lock_) lock_->unlock();
    lock_.reset();
}

void bring_to_front(QWidget* window) {
    if (!window) return;
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace kalvido::app
