// Running vantrel-scan end to end from a test: its output, its messages and
// its exit status.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TempTree.h"

#ifndef VANTREL_SCAN_PATH
#error "VANTREL_SCAN_PATH must name the vantrel-scan executable"
#endif

namespace vantrel::testing {

/// One run of vantrel-scan: its standard output comes through a pipe, its
/// standard error goes to a file.
class TScanProcess {
public:
    /// With `smallPipe`, the output pipe holds one page, so that the program
    /// blocks once that much output is unread. `inChild` runs in the child
    /// just before the program starts (its environment, its limits); false
    /// from it ends the child with 126.
    explicit TScanProcess(const std::vector<std::string>& args, const std::string& cwd = "",
                          bool smallPipe = false, const std::function<bool()>& inChild = {}) {
        if (pipe2(Out_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Before the program starts: a pipe cannot shrink below what it holds.
        if (smallPipe && fcntl(Out_[0], F_SETPIPE_SZ, 4096) < 0) throw std::runtime_error("F_SETPIPE_SZ");
        std::string errPath = Io_.Path("stderr");
        pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || dup2(Out_[1], 1) < 0 || dup2(err, 2) < 0) _exit(127);
            if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
            if (inChild && !inChild()) _exit(126);
            std::vector<char*> argv{const_cast<char*>(VANTREL_SCAN_PATH)};
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(VANTREL_SCAN_PATH, argv.data());
            _exit(127);
        }
        Pid = pid;
        close(Out_[1]);
        Out_[1] = -1;
    }
    ~TScanProcess() {
        if (Out_[0] >= 0) close(Out_[0]);
        if (Pid > 0) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
    }

    /// Waits until some output is there to read.
    void WaitForOutput() {
        pollfd p{Out_[0], POLLIN, 0};
        poll(&p, 1, 30000);
    }

    /// Waits (a few seconds at most) until the program is blocked writing its output.
    void WaitUntilBlockedWriting() {
        const std::string wchan = "/proc/" + std::to_string(Pid) + "/wchan";
        for (int i = 0; i < 500; ++i) {
            std::ifstream in(wchan);
            std::string where;
            std::getline(in, where);
            if (where.find("pipe_write") != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    /// Waits (a few seconds at most) until `signal` is no longer pending: its handler has run or is running.
    void WaitUntilDelivered(int signal) {
        const unsigned long long bit = 1ull << (signal - 1);
        for (int i = 0; i < 500; ++i) {
            std::ifstream in("/proc/" + std::to_string(Pid) + "/status");
            bool pending = false;
            for (std::string line; std::getline(in, line);)
                if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
                    pending = pending || (std::stoull(line.substr(7), nullptr, 16) & bit) != 0;
            if (!pending) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    /// Reads the output while the program runs until it holds `count`
    /// occurrences of `text`, or `timeout` passed; true when they came.
    bool WaitForOutput(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t seen = 0;
            for (std::size_t at = Out.find(text); at != std::string::npos;
                 at = Out.find(text, at + text.size()))
                ++seen;
            if (seen >= count) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{Out_[0], POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            const ssize_t n = read(Out_[0], buffer, sizeof buffer);
            if (n <= 0) return false;
            Out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    /// Waits at most `timeout` until standard error holds `text`.
    bool WaitForMessage(const std::string& text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (ErrSoFar().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    /// Standard error as far as it is written.
    std::string ErrSoFar() { return Io_.Read("stderr"); }

    /// Closes the reading end of the output pipe: the reader goes away.
    void CloseOutput() {
        close(Out_[0]);
        Out_[0] = -1;
    }

    /// Reads the output to its end and waits for the program to end.
    void Finish() {
        char buffer[4096];
        // What was read while it ran stays in Out.
        for (ssize_t n; Out_[0] >= 0 && (n = read(Out_[0], buffer, sizeof buffer)) > 0;)
            Out.append(buffer, static_cast<std::size_t>(n));
        int status = 0;
        waitpid(Pid, &status, 0);
        Pid = -1;
        Exited = WIFEXITED(status);
        ExitStatus = Exited ? WEXITSTATUS(status) : -1;
        Signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        Err = Io_.Read("stderr");
    }

    pid_t Pid = -1;
    std::string Out, Err;
    bool Exited = false;
    int ExitStatus = -1;
    int Signal = 0;

private:
    TempTree Io_;
    int Out_[2] = {-1, -1};
};

/// What one run of vantrel-scan left.
struct TScanRun {
    int ExitStatus = -1;
    std::string Out, Err;
};

/// Runs vantrel-scan to its end, in the working folder `cwd` when one is given.
inline TScanRun RunScan(const std::vector<std::string>& args, const std::string& cwd = "") {
    TScanProcess process(args, cwd);
    process.Finish();
    EXPECT_TRUE(process.Exited) << "ended by signal " << process.Signal;
    return {process.ExitStatus, process.Out, process.Err};
}

}  // namespace vantrel::testing
