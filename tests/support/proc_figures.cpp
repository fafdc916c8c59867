// Test support: a process's figures read from /proc, and the descriptor limit.
#include "tests/support/proc_figures.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

namespace testsupport {

namespace {

// Reads a process's figures by scanning its status text and by counting directory entries, with -1
// standing for whatever could not be read, so one failed figure does not spoil the others. Raising
// the descriptor limit is separate and touches only the calling process.
long CountEntries(const std::string &path) {
    DIR *dir = ::opendir(path.c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

// A "Name: N kB" line of /proc/PID/status.
long StatusKiB(pid_t pid, const char *name) {
    std::FILE *status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (status == nullptr) return -1;
    const std::string format = std::string(name) + ": %ld kB";
    char line[256];
    long kib = -1;
    // sscanf matches the name from the start of the line, so other lines leave kib at -1 and the
    // loop goes on to a match or the end.
    while (kib < 0 && std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, format.c_str(), &kib) != 1) kib = -1;
    std::fclose(status);
    return kib;
}

}  // namespace

ProcFigures ReadProcFigures(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    ProcFigures figures;
    figures.residentKiB = StatusKiB(pid, "VmRSS");
    figures.anonymousKiB = StatusKiB(pid, "RssAnon");
    figures.descriptors = CountEntries(base + "/fd");
    figures.threads = CountEntries(base + "/task");
    return figures;
}

bool RaiseDescriptorLimit(size_t wanted) {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    // Only the soft limit moves. A request above the hard limit is refused and leaves both as they
    // were.
    if (limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace testsupport
