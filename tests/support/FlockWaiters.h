// For tests that hold a location's lock while a program of theirs tries to take it: waiting until
// that program is seen blocked in flock(2), from the kernel's own record of lock waiters, instead
// of sleeping for a while and hoping it has got there.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace flockwaiters {

// The parent of process _pid (from /proc/PID/stat), or -1 when it has gone.
inline pid_t parentOf(pid_t _pid) {
    std::ifstream in("/proc/" + std::to_string(_pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "PID (COMM) STATE PPID ...": COMM may hold spaces and parentheses, the last ')' ends it.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    std::istringstream rest(stat.substr(end + 1));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// True when /proc/locks lists a child of this process as blocked on a lock ("->" lines: a waiter,
// with the waiter's process id in the fifth field).
inline bool childBlockedInFlock() {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, mode, access;
        pid_t pid = -1;
        if (!(fields >> number >> arrow >> kind >> mode >> access >> pid)) continue;
        if (arrow == "->" && kind == "FLOCK" && parentOf(pid) == getpid()) return true;
    }
    return false;
}

// Waits until a child of this process is blocked in flock(2) (true), or until _finished is set,
// that is the child ended without having waited (false). Meant for a lock the caller holds all
// along, so that a child that blocks stays blocked until the caller lets go. The verdict follows
// from what the child does, never from how long it takes: the loop looks again every millisecond
// for as long as needed, and a child that hangs is ended by SimBoard's guard (SimBoard::run
// returns, and the caller sets _finished).
inline bool waitUntilAChildWaitsForALock(const std::atomic<bool>& _finished) {
    for (;;) {
        if (childBlockedInFlock()) return true;
        if (_finished.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace flockwaiters
