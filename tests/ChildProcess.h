// Running a piece of a test in a child process: to bound its time (a hang
// is a failure, not a stuck suite), to change process-wide limits, or to
// kill it at a chosen moment.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace vantrel::testing
