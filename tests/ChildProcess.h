// Running a piece of a test in a child process: to bound its time (a hang
// is a failure, not a stuck suite), to change process-wide limits, or to
// kill it at a chosen moment.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace vantrel::testing {

/// How a child ended.
struct TChildEnd {
    bool TimedOut = false;
    int Status = 0;  // as waitpid gives it
    bool ExitedWith(int code) const { return !TimedOut && WIFEXITED(Status) && WEXITSTATUS(Status) == code; }
    std::string Describe() const {
        if (TimedOut) return "did not end in time (killed)";
        if (WIFEXITED(Status)) return "exit " + std::to_string(WEXITSTATUS(Status));
        if (WIFSIGNALED(Status)) return "signal " + std::to_string(WTERMSIG(Status));
        return "?";
    }
};

/// Starts `body` in a child process; its result is the child's exit code.
/// Nothing of the test framework runs in the child.
inline pid_t StartChild(const std::function<int()>& body) {
    pid_t child = fork();
    if (child == 0) {
        int code = 99;
        try {
            code = body();
        } catch (...) {
            code = 98;
        }
        _exit(code);
    }
    return child;
}

/// Waits for `child` at most `timeout`; kills it with SIGKILL after that.
inline TChildEnd WaitChild(pid_t child, std::chrono::milliseconds timeout) {
    TChildEnd end;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pid_t done = waitpid(child, &end.Status, WNOHANG);
        if (done == child) return end;
        if (done < 0) {
            end.Status = -1;
            return end;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &end.Status, 0);
            end.TimedOut = true;
            return end;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline TChildEnd RunChild(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    return WaitChild(StartChild(body), timeout);
}

/// Another program holding an exclusive lock on the file `path`, as anyone
/// who may read a file can; it holds it until the object goes.
class TLockHolder {
public:
    explicit TLockHolder(const std::string& path) {
        int ready[2];
        if (pipe(ready) != 0) return;
        Pid_ = StartChild([&] {
            const int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
            if (write(ready[1], "x", 1) != 1) return 2;
            pause();
            return 0;
        });
        close(ready[1]);
        char byte;
        Holding = read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~TLockHolder() {
        if (Pid_ <= 0) return;
        kill(Pid_, SIGKILL);
        WaitChild(Pid_, std::chrono::seconds(10));
    }
    TLockHolder(const TLockHolder&) = delete;
    TLockHolder& operator=(const TLockHolder&) = delete;
    /// The lock is taken.
    bool Holding = false;

private:
    pid_t Pid_ = -1;
};

/// A positive number from the environment variable `name`, else `fallback`:
/// how long or how often the long runs of a test go.
inline double EnvNumber(const char* name, double fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end && *end == 0 && value > 0 ? value : fallback;
}

}  // namespace vantrel::testing
