// qtkeychain jobs run to completion or time-out on the application's thread.
#include "credentials/credential_store.h"

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QThread>
#include <QTimer>
#include <atomic>

namespace kalvido::config {

namespace {

// Set while a job that missed its time-out is still pending in qtkeychain's queue: jobs
// started behind it would only time out as well.
std::atomic<bool> g_stalled{false};

enum class Outcome { Finished, Unavailable, TimedOut };

QString service() {
    return QString::fromUtf8(CREDENTIAL_SERVICE);
}

// qtkeychain's Windows backend names a generic credential after the key alone and drops the
// service; the program's name goes into the key there, so the entry is recognisably ours
// and cannot be confused with another program's credential filed under the same e-mail.
// Elsewhere the service names the entry and the key is the user name.
QString entry_key(const std::string& user) {
#if defined(_WIN32)
    return service() + QStringLiteral(":") + QString::fromStdString(user);
#else
    return QString::fromStdString(user);
#endif
}

// Runs the job and leaves it alive for the caller to read and delete, unless it timed out:
// qtkeychain's backends call back into a job they were given, so a job still pending is
// never deleted here; it deletes itself if it ever finishes.
Outcome run(QKeychain::Job& job, std::chrono::milliseconds timeout, std::string& error) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) {
        error = "no Qt application: credential store not available";
        return Outcome::Unavailable;
    }
    if (QThread::currentThread() != app->thread()) {
        error = "credential store used outside the application thread";
        return Outcome::Unavailable;
    }
    if (g_stalled.load()) {
        error = "credential store did not answer an earlier request";
        return Outcome::Unavailable;
    }

    job.setAutoDelete(false);
    job.setInsecureFallback(false);

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&finished, &loop] {
        finished = true;
        loop.quit();
    });
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    job.start();
    timer.start(timeout);
    loop.exec(QEventLoop::ExcludeUserInputEvents);

    if (!finished) {
        g_stalled.store(true);
        job.setAutoDelete(true);
        QObject::connect(&job, &QKeychain::Job::finished, [] { g_stalled.store(false); });
        error = "credential store did not answer within " + std::to_string(timeout.count()) + " ms";
        return Outcome::TimedOut;
    }
    return Outcome::Finished;
}

std::string describe(const QKeychain::Job& job) {
    return "credential store error " + std::to_string(static_cast<int>(job.error())) + ": " +
           job.errorString().toStdString();
}

// Owns a job until it finishes; a job that timed out is released to delete itself.
template <typename Job>
class JobHolder {
public:
    JobHolder() : job_(new Job(service())) {}
    ~JobHolder() { delete job_; }
    JobHolder(const JobHolder&) = delete;
    JobHolder& operator=(const JobHolder&) = delete;
    Job& operator*() { return *job_; }
    Job* operator->() { return job_; }
    void release() { job_ = nullptr; }

private:
    Job* job_;
};

template <typename Job>
bool run_owned(JobHolder<Job>& holder, std::chrono::milliseconds timeout, std::string& error) {
    const Outcome outcome = run(*holder, timeout, error);
    if (outcome == Outcome::TimedOut) holder.release();
    return outcome == Outcome::Finished;
}

}  // namespace

SystemCredentialStore::SystemCredentialStore(std::chrono::milliseconds timeout)
    : timeout_(timeout) {}

std::optional<std::string> SystemCredentialStore::read(const std::string& user) {
    last_error_.clear();
    JobHolder<QKeychain::ReadPasswordJob> job;
    job->setKey(entry_key(user));
    if (!run_owned(job, timeout_, last_error_)) return std::nullopt;
    if (job->error() == QKeychain::EntryNotFound) return std::nullopt;
    if (job->error() != QKeychain::NoError) {
        last_error_ = describe(*job);
        return std::nullopt;
    }
    return job->textData().toStdString();
}

bool SystemCredentialStore::write(const std::string& user, const std::string& secret) {
    last_error_.clear();
    JobHolder<QKeychain::WritePasswordJob> job;
    job->setKey(entry_key(user));
    job->setTextData(QString::fromStdString(secret));
    if (!run_owned(job, timeout_, last_error_)) return false;
    if (job->error() != QKeychain::NoError) {
        last_error_ = describe(*job);
        return false;
    }
    return true;
}

bool SystemCredentialStore::remove(const std::string& user) {
    last_error_.clear();
    JobHolder<QKeychain::DeletePasswordJob> job;
    job->setKey(entry_key(user));
    if (!run_owned(job, timeout_, last_error_)) return false;
    // Nothing to remove is what removal wants.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        last_error_ = describe(*job);
        return false;
    }
    return true;
}

}  // namespace kalvido::config
