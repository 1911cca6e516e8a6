// An advisory lock on a device node, held for the object's life.
//
// Commands that may save over a location take the lock of the node the flash is reached
// through before they read the copies, and keep it until the save has ended, so that two
// processes never interleave their saves (the second one would erase the copy the first one
// has just verified). The lock is flock(2) on a descriptor of the node's own: it ends when the
// object is destroyed, and with the process, also on a power cut or a kill.
//
// Locks are always taken in one order: a location's own node first, then the SPI flash chip
// ("/dev/spi_m25p40") where the location lies on it. Nothing that holds the chip's lock takes a
// location's lock.
//
// Waiting is silent and unbounded. Where the node cannot be opened or the kernel cannot give the
// lock (ENOLCK, a node that refuses flock), the object holds nothing and the caller goes on
// without it: the lock serialises cooperating processes, it is not a permission. Nothing is
// printed and no file is created, so a read-only root file system is no obstacle.
#pragma once

#include <string>

class DeviceLock {
public:
    // Opens _path read-only and waits for an exclusive lock on it.
    explicit DeviceLock(const std::string& _path);
    ~DeviceLock();

    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // True while the lock is held.
    bool isHeld() const { return m_fd >= 0; }

private:
    int m_fd;  // descriptor holding the lock, -1 when none is held
};
