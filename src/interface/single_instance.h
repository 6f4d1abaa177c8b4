// One copy of the program per user session: the first copy claims the session and listens;
// a later launch asks it to show its window and ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLocalServer;
class QLockFile;
class QWidget;

namespace kalvido::app {

class SingleInstance {
public:
    // `folder`: where the lock and the socket live; empty: the user's private runtime folder
    // (XDG_RUNTIME_DIR on Linux, which only the user may enter).
    explicit SingleInstance(std::filesystem::path folder = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this is the first copy: it holds the session's lock (a lock left by a copy
    // that crashed counts as free) and listens for later launches.
    bool claim();
    // For a later launch: asks the first copy to show its window and waits for its answer,
    // at most `limit`; true once it has answered.
    bool hand_over(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // What the first copy does when a later launch asks; on the interface thread.
    void on_show_requested(std::function<void()> show);
    // Gives the session up (at closing), so that a new launch can start at once.
    void release();

    const std::string& server_name() const { return server_name_; }

private:
    std::filesystem::path folder_;
    std::string server_name_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> show_;
};

// Shows the window in front: restored when minimised, shown when hidden, raised and focused.
void bring_to_front(QWidget* window);

}  // namespace kalvido::app
