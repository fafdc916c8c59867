// Test support: a small tmpfs of its own for a test, to fill a store's file system to the
// last byte; mounting needs root, so a test without it is skipped with the reason.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/process.h"

namespace qmtest {

class SmallFileSystem {
public:
    /// Mounts a tmpfs of the size ("8m") on a fresh directory; mounted() tells whether it worked.
    explicit SmallFileSystem(const std::string &size) : path_(dir_.path() + "/fs") {
        if (geteuid() != 0) {
            why_ = "mounting a small tmpfs needs root";
            return;
        }
        if (mkdir(path_.c_str(), 0700) != 0 || mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
            why_ = std::string("mount tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool mounted() const { return mounted_; }
    /// Why it is not mounted, for GTEST_SKIP.
    const std::string &why() const { return why_; }
    const std::string &path() const { return path_; }

private:
    testsupport::TempDir dir_;
    std::string path_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace qmtest
