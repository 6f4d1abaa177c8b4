// Runs one child program with a memory limit and a hard deadline: fork/exec with
// setrlimit on POSIX systems, CreateProcess in a Job object on Windows.
#include "workers/child_process.h"

#include <algorithm>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kalvido::server {
namespace {

using Clock = std::chrono::steady_clock;

#ifndef _WIN32

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Only async-signal-safe calls between fork and exec: the parent has many threads.
[[noreturn]] void exec_child(char* const* argv, int in_fd, int out_fd, const ChildLimits& limits,
                             pid_t parent) {
#ifdef __linux__
    // A worker must not outlive the service: it is killed when the service dies, however
    // it dies. The signal follows the thread that forked, and pool threads live as long as
    // the service. A parent already gone before the call is caught by the check after it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
#else
    (void)parent;
#endif
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    if (limits.memory_bytes > 0) {
        const auto bytes = static_cast<rlim_t>(limits.memory_bytes);
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    if (limits.cpu_time.count() > 0) {
        const auto seconds = static_cast<rlim_t>(limits.cpu_time.count());
        const rlimit limit{seconds, seconds};
        ::setrlimit(RLIMIT_CPU, &limit);
    }
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // Reading scans is batch work: sign-ins, health checks and the service's other requests
    // on the same cores come first (a long scan drops further after `yield_after`).
    ::setpriority(PRIO_PROCESS, 0, 5);
    ::execv(argv[0], argv);
    ::_exit(127);
}

// How a child that did not exit by itself ended: signals that only come from outside (the
// OOM killer and administrators send SIGKILL or SIGTERM; the service sends its own kills
// knowingly) are told apart from the child's own crashes.
ChildEnd end_of(int status) {
    if (WIFEXITED(status)) return ChildEnd::exited;
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGKILL || signal == SIGTERM || signal == SIGINT || signal == SIGHUP ||
            signal == SIGQUIT)
            return ChildEnd::killed;
    }
    return ChildEnd::crashed;
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Feeds the input and drains the output until the child closes its output, then waits for
// its exit; kills it when `stop_reason` says so.
class Exchange {
public:
    Exchange(pid_t pid, int in_fd, int out_fd, std::string_view input)
        : pid_(pid), in_fd_(in_fd), out_fd_(out_fd), input_(input) {
        ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
        ::fcntl(out_fd_, F_SETFL, ::fcntl(out_fd_, F_GETFL) | O_NONBLOCK);
        if (input_.empty()) close_fd(in_fd_);
    }
    ~Exchange() {
        close_fd(in_fd_);
        close_fd(out_fd_);
    }

    ChildRun run(const ChildLimits& limits, const std::atomic<bool>& cancel) {
        ChildRun out;
        const auto started = Clock::now();
        bool yielded = limits.yield_after.count() == 0;
        while (out_fd_ >= 0 || !exited_) {
            if (!yielded && Clock::now() - started >= limits.yield_after) {
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), 10);
                yielded = true;
            }
            const ChildEnd stop = cancel                           ? ChildEnd::cancelled
                                  : Clock::now() >= limits.kill_at ? ChildEnd::deadline
                                  : output_.size() > limits.max_output_bytes
                                      ? ChildEnd::output_too_big
                                      : ChildEnd::exited;
            if (stop != ChildEnd::exited) {
                ::kill(pid_, SIGKILL);
                if (!exited_) reap(pid_);
                out.end = stop;
                return out;
            }
            if (out_fd_ >= 0)
                pump(limits.kill_at);
            else
                poll_exit();
        }
        out.end = end_;
        out.exit_code = exit_code_;
        out.output = std::move(output_);
        return out;
    }

private:
    void pump(Clock::time_point kill_at) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {in_fd_, POLLOUT, 0}};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - Clock::now());
        const int wait = static_cast<int>(std::clamp<long long>(left.count(), 0, 100));
        if (::poll(fds, in_fd_ >= 0 ? 2 : 1, wait) <= 0) return;
        if (fds[0].revents) {
            char buffer[65536];
            const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
            if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) close_fd(out_fd_);
        }
        if (in_fd_ >= 0 && fds[1].revents) {
            const ssize_t n = ::write(in_fd_, input_.data() + written_, input_.size() - written_);
            if (n > 0) written_ += static_cast<std::size_t>(n);
            // A child that stops reading early (EPIPE) has its reasons; its exit tells.
            if (written_ == input_.size() || (n < 0 && errno != EAGAIN && errno != EINTR))
                close_fd(in_fd_);
        }
    }

    void poll_exit() {
        close_fd(in_fd_);
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == 0 || (done < 0 && errno == EINTR)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return;
        }
        exited_ = true;
        end_ = end_of(status);
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_;
    int in_fd_;
    int out_fd_;
    std::string_view input_;
    std::size_t written_ = 0;
    std::string output_;
    bool exited_ = false;
    ChildEnd end_ = ChildEnd::crashed;
    int exit_code_ = -1;
};

#else

std::wstring wide(const std::string& utf8) {
    return std::filesystem::u8path(utf8).wstring();
}

// Quoting that CommandLineToArgvW and the C runtime undo exactly.
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

struct Handles {
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    HANDLE job = nullptr, process = nullptr;
    ~Handles() {
        for (HANDLE h : {in_read, in_write, out_read, out_write, process, job})
            if (h) CloseHandle(h);
    }
};

// Pipes, a job with the limits, and the child in it; false when any of them fails.
bool start_child(const std::vector<std::string>& command, const ChildLimits& limits, Handles& h) {
    // Inheritable pipe ends exist only while this lock is held, so no child started by
    // another worker inherits them and keeps a pipe open.
    static std::mutex starting;
    std::lock_guard lock(starting);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&h.in_read, &h.in_write, &inherit, 0) ||
        !CreatePipe(&h.out_read, &h.out_write, &inherit, 0))
        return false;
    SetHandleInformation(h.in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(h.out_read, HANDLE_FLAG_INHERIT, 0);

    // The job kills the child with its handle and caps its memory. The handle is the
    // service's own and not inherited, so the child dies with the service too: Windows
    // closes the handle of a process that ends, however it ends.
    h.job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (limits.memory_bytes > 0) {
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        info.ProcessMemoryLimit = static_cast<SIZE_T>(limits.memory_bytes);
    }
    if (limits.cpu_time.count() > 0) {
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_TIME;
        // In units of 100 ns.
        info.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart =
            limits.cpu_time.count() * 10'000'000LL;
    }
    if (!h.job ||
        !SetInformationJobObject(h.job, JobObjectExtendedLimitInformation, &info, sizeof info))
        return false;

    std::wstring line;
    for (const auto& arg : command) line += (line.empty() ? L"" : L" ") + quoted(wide(arg));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = h.in_read;
    startup.hStdOutput = h.out_write;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    const std::wstring program = wide(command[0]);
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &pi))
        return false;
    h.process = pi.hProcess;
    AssignProcessToJobObject(h.job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    CloseHandle(h.in_read);
    CloseHandle(h.out_write);
    h.in_read = h.out_write = nullptr;
    return true;
}

#endif

}  // namespace

#ifndef _WIN32

ChildRun run_child(const std::vector<std::string>& command, std::string_view input,
                   const ChildLimits& limits, const std::atomic<bool>& cancel) {
    // A child that dies before reading its input must not take the service with it.
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
    if (command.empty()) return {};
    std::vector<char*> argv;
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return {};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        close_fd(in_pipe[0]);
        close_fd(in_pipe[1]);
        return {};
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) exec_child(argv.data(), in_pipe[0], out_pipe[1], limits, parent);
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    if (pid < 0) {
        close_fd(in_pipe[1]);
        close_fd(out_pipe[0]);
        return {};
    }
    Exchange exchange(pid, in_pipe[1], out_pipe[0], input);
    ChildRun run = exchange.run(limits, cancel);
    if (run.end == ChildEnd::exited && run.exit_code == 127) run.end = ChildEnd::not_started;
    return run;
}

void use_binary_standard_streams() {}

std::filesystem::path own_executable() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

#else

ChildRun run_child(const std::vector<std::string>& command, std::string_view input,
                   const ChildLimits& limits, const std::atomic<bool>& cancel) {
    Handles h;
    if (command.empty() || !start_child(command, limits, h)) return {};
    ChildRun run;
    std::thread writer([&] {
        std::size_t done = 0;
        DWORD n = 0;
        while (done < input.size() &&
               WriteFile(h.in_write, input.data() + done,
                         static_cast<DWORD>(std::min<std::size_t>(input.size() - done, 1 << 20)),
                         &n, nullptr))
            done += n;
        CloseHandle(h.in_write);
        h.in_write = nullptr;
    });
    std::thread reader([&] {
        char buffer[65536];
        DWORD n = 0;
        while (ReadFile(h.out_read, buffer, sizeof buffer, &n, nullptr) && n > 0 &&
               run.output.size() <= limits.max_output_bytes)
            run.output.append(buffer, n);
    });
    run.end = ChildEnd::exited;
    const auto started = Clock::now();
    bool yielded = limits.yield_after.count() == 0;
    while (WaitForSingleObject(h.process, 100) == WAIT_TIMEOUT) {
        if (!yielded && Clock::now() - started >= limits.yield_after) {
            SetPriorityClass(h.process, BELOW_NORMAL_PRIORITY_CLASS);
            yielded = true;
        }
        const ChildEnd stop = cancel                           ? ChildEnd::cancelled
                              : Clock::now() >= limits.kill_at ? ChildEnd::deadline
                                                               : ChildEnd::exited;
        if (stop == ChildEnd::exited) continue;
        TerminateJobObject(h.job, 1);
        run.end = stop;
        break;
    }
    WaitForSingleObject(h.process, INFINITE);
    writer.join();
    reader.join();
    if (run.end != ChildEnd::exited) {
        run.output.clear();
        return run;
    }
    DWORD code = 0;
    GetExitCodeProcess(h.process, &code);
    run.exit_code = static_cast<int>(code);
    // Exception codes (access violation, stack overflow, ...) have the top bits set.
    if (code >= 0xC0000000u) run.end = ChildEnd::crashed;
    if (run.output.size() > limits.max_output_bytes) run.end = ChildEnd::output_too_big;
    return run;
}

void use_binary_standard_streams() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

std::filesystem::path own_executable() {
    std::wstring buffer(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(n);
    return std::filesystem::path(buffer);
}

#endif

}  // namespace kalvido::server
