// An open file descriptor with one owner.
#pragma once

#include <unistd.h>

#include <utility>

namespace vantrel::posix {

/// Owns a file descriptor: closes it when it goes (errors ignored), moves but
/// never copies. -1 holds nothing.
class TFd {
public:
    TFd() = default;
    explicit TFd(int fd) : Fd_(fd) {}
    TFd(TFd&& other) noexcept : Fd_(other.Release()) {}
    TFd& operator=(TFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() { Reset(); }

    int Get() const { return Fd_; }
    bool Valid() const { return Fd_ >= 0; }
    /// Gives the descriptor up without closing it.
    int Release() { return std::exchange(Fd_, -1); }
    /// Closes the descriptor held (if any) and holds `fd` instead.
    void Reset(int fd = -1) {
        if (Fd_ >= 0) close(Fd_);
        Fd_ = fd;
    }

private:
    int Fd_ = -1;
};

}  // namespace vantrel::posix
