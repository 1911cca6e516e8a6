#include "DeviceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

DeviceLock::DeviceLock(const std::string& _path) : m_fd(-1) {
    // Read-only is enough for flock and works on read-only nodes too. The descriptor is not
    // inherited by programs the caller may start.
    const int fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    int result;
    do {
        result = ::flock(fd, LOCK_EX);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
}

DeviceLock::~DeviceLock() {
    if (m_fd >= 0) {
        ::close(m_fd);  // closing the last descriptor of the open file releases the lock
    }
}
