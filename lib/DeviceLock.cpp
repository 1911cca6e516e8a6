#include "DeviceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace {

// The nodes this process holds the lock of: the descriptor that holds the flock, and how many
// DeviceLock objects share it.
struct HeldLock {
    int fd;
    int holders;
    unsigned long serial;  // which holding of the lock this is, see DeviceLock::heldSince
};
using NodeKey = std::pair<dev_t, ino_t>;

std::mutex g_heldMutex;
unsigned long g_lastSerial = 0;
// How many nodes the table holds: a process that holds no lock (every reading command) answers
// heldSince() without a system call or the mutex.
std::atomic<int> g_heldNodes(0);
std::map<NodeKey, HeldLock>& heldLocks() {
    static std::map<NodeKey, HeldLock> s_held;
    return s_held;
}

// Adds a holder to the node's lock if this process holds it already.
bool joinHeld(const NodeKey& _key) {
    const std::lock_guard<std::mutex> guard(g_heldMutex);
    const auto it = heldLocks().find(_key);
    if (it == heldLocks().end()) {
        return false;
    }
    ++it->second.holders;
    return true;
}

}  // namespace

DeviceLock::DeviceLock(const std::string& _path) : m_held(false), m_dev(0), m_ino(0) {
    // Read-only is enough for flock and works on read-only nodes too. O_NONBLOCK keeps the open
    // itself from waiting (a FIFO would wait for a writer); flock does not look at it. The
    // descriptor is not inherited by programs the caller may start.
    const int fd = ::open(_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat node;
    if (::fstat(fd, &node) < 0) {
        ::close(fd);
        return;
    }
    const NodeKey key(node.st_dev, node.st_ino);
    if (joinHeld(key)) {
        ::close(fd);
    } else {
        // Waiting happens outside the registry's mutex: other threads go on meanwhile. Two threads
        // that wait for the same node here take the lock one after the other.
        int result;
        do {
            result = ::flock(fd, LOCK_EX);
        } while (result < 0 && errno == EINTR);
        if (result < 0) {
            ::close(fd);
            return;
        }
        // The flock excludes every other open of the node, this process's own included, so no
        // holder of it is registered now.
        const std::lock_guard<std::mutex> guard(g_heldMutex);
        heldLocks().emplace(key, HeldLock{fd, 1, ++g_lastSerial});
        ++g_heldNodes;
    }
    m_held = true;
    m_dev = node.st_dev;
    m_ino = node.st_ino;
}

DeviceLock::~DeviceLock() {
    if (!m_held) {
        return;
    }
    int fd = -1;
    {
        const std::lock_guard<std::mutex> guard(g_heldMutex);
        auto& held = heldLocks();
        const auto it = held.find(NodeKey(m_dev, m_ino));
        if (it != held.end() && --it->second.holders == 0) {
            fd = it->second.fd;
            held.erase(it);
            --g_heldNodes;
        }
    }
    if (fd >= 0) {
        ::close(fd);  // closing the last descriptor of the open file releases the lock
    }
}

unsigned long DeviceLock::heldSince(int _fd) {
    if (g_heldNodes.load() == 0) {
        return 0;
    }
    struct stat node;
    if (_fd < 0 || ::fstat(_fd, &node) < 0) {
        return 0;
    }
    const std::lock_guard<std::mutex> guard(g_heldMutex);
    const auto it = heldLocks().find(NodeKey(node.st_dev, node.st_ino));
    return it == heldLocks().end() ? 0 : it->second.serial;
}
