// A folder made immutable for a test (root on ext4, tmpfs or the like):
// nothing can be created in it or removed from it, even by root.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace vantrel::testing {

/// Makes the folder `path` immutable for the life of the object; Done tells
/// whether the system allowed it.
class TImmutableFolder {
public:
    explicit TImmutableFolder(const std::string& path) : Dir_(open(path.c_str(), O_RDONLY | O_DIRECTORY)) {
        if (Dir_ < 0 || ioctl(Dir_, FS_IOC_GETFLAGS, &Flags_) != 0) return;
        int flags = Flags_ | FS_IMMUTABLE_FL;
        Done = ioctl(Dir_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~TImmutableFolder() {
        if (Done) ioctl(Dir_, FS_IOC_SETFLAGS, &Flags_);
        if (Dir_ >= 0) close(Dir_);
    }
    TImmutableFolder(const TImmutableFolder&) = delete;
    TImmutableFolder& operator=(const TImmutableFolder&) = delete;
    bool Done = false;

private:
    int Dir_;
    int Flags_ = 0;
};

}  // namespace vantrel::testing
