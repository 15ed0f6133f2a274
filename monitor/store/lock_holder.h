#pragma once

// Which process holds a lock on a file, as the kernel lists it in
// /proc/locks: how the host names the host that holds its database, and how
// the inspector names the host it cannot read past. Header only (the
// inspector uses it without the store). Linux only; elsewhere, or where
// /proc is not mounted, nothing is found.
//
// The file is never opened here: closing any descriptor of a file drops
// every POSIX lock the process holds on it, SQLite's included.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace monitor {

struct LockHolder {
    long pid = 0;
    std::string program;  // its /proc/PID/comm; empty when it cannot be read
};

// The process holding a lock on `path`, a write lock before a read lock;
// nothing when none is listed or the holder is outside this process's view
// (a pid of 0 or -1: another pid namespace, an open-file-description lock).
inline std::optional<LockHolder> lock_holder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    std::ifstream locks("/proc/locks");
    std::optional<LockHolder> found;
    bool found_write = false;
    for (std::string line; std::getline(locks, line);) {
        // "1: POSIX  ADVISORY  WRITE 14078 fe:00:10953495 1073741826 1073742335";
        // a waiter's line has "->" after the number and is passed over.
        std::istringstream fields(line);
        std::string number;
        std::string kind;
        std::string mode;
        std::string access;
        long pid = 0;
        std::string device;
        if (!(fields >> number >> kind) || kind == "->") continue;
        if (!(fields >> mode >> access >> pid >> device) || pid <= 0) continue;
        unsigned major_id = 0;
        unsigned minor_id = 0;
        unsigned long inode = 0;
        if (std::sscanf(device.c_str(), "%x:%x:%lu", &major_id, &minor_id, &inode) != 3) continue;
        if (inode != st.st_ino || major_id != major(st.st_dev) || minor_id != minor(st.st_dev))
            continue;
        const bool write = access == "WRITE";
        if (found && (found_write || !write)) continue;
        LockHolder holder{pid, {}};
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, holder.program);
        found = holder;
        found_write = write;
    }
    return found;
}

// "process 1234 (smd-host)", "process 1234", or `unknown` when none is found.
inline std::string lock_holder_text(const std::string& path, const std::string& unknown) {
    const std::optional<LockHolder> holder = lock_holder(path);
    if (!holder) return unknown;
    std::string text = "process " + std::to_string(holder->pid);
    if (!holder->program.empty()) text += " (" + holder->program + ")";
    return text;
}

}  // namespace monitor
