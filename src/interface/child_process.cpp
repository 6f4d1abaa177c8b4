// Child processes that end with us: a kill-on-close job on Windows, the parent-death signal
// on Linux; other systems rely on the stop at exit.
#include "interface/child_process.h"

#include <QProcess>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sys/prctl.h>

#include <csignal>
#endif

namespace kalvido::app::platform {

#if defined(_WIN32)

void prepare_child(QProcess&) {}

void adopt_child(QProcess& process) {
    // One job for the program's life: when its last handle closes with us, the system ends
    // every process in it.
    static const HANDLE job = [] {
        const HANDLE created = CreateJobObjectW(nullptr, nullptr);
        if (created) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                    sizeof(limits));
        }
        return created;
    }();
    if (!job) return;
    const HANDLE child = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE,
                                     static_cast<DWORD>(process.processId()));
    if (!child) return;
    AssignProcessToJobObject(job, child);
    CloseHandle(child);
}

#else

void prepare_child(QProcess& process) {
#if defined(__linux__)
    // Runs in the child between fork and exec: it gets SIGTERM when our thread that started
    // it (the interface thread, which lives as long as the program) ends.
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
#else
    (void)process;
#endif
}

void adopt_child(QProcess&) {}

#endif

}  // namespace kalvido::app::platform
