// An advisory lock on a device node, held for the object's life.
//
// Commands that may save over a location take the lock of the node the flash is reached
// through before they read the copies, and keep it until the save has ended, so that two
// processes never interleave their saves (the second one would erase the copy the first one
// has just verified). The lock is flock(2) on a descriptor of the node's own: it ends when the
// last object holding it is destroyed, and with the process, also on a power cut or a kill.
//
// Locks are always taken in one order: a location's own node first, then the SPI flash chip
// ("/dev/spi_m25p40") where the location lies on it. Nothing that holds the chip's lock takes a
// location's lock: a program that holds the chip's lock (for a series of SerialFlash transfers,
// say) must not then start a change of "/dev/env", whose transaction takes the location's lock
// first; it ends its chip lock first, or takes the location's lock before the chip's.
//
// A lock the process already holds is not waited for. The node is known by what it is (its
// device and inode), not by the spelling of its path, and a second DeviceLock on a node this
// process holds only adds itself to the holders; the flock ends with the last of them. So a
// program can hold a location's or the chip's lock across several steps, and the library's own
// transfers and saves inside them go ahead. The same goes for every thread of the process: the
// lock keeps other processes out, not the other threads of this one, which must not change one
// location at the same time (serialise them with a mutex of your own).
//
// Waiting is silent and unbounded. The node is opened without waiting for anything else (a FIFO
// given as a device does not wait for a writer). Where the node cannot be opened or the kernel
// cannot give the lock (ENOLCK, a node that refuses flock), the object holds nothing and the
// caller goes on without it: the lock serialises cooperating processes, it is not a permission.
// Nothing is printed and no file is created, so a read-only root file system is no obstacle.
#pragma once

#include <sys/types.h>

#include <string>

class DeviceLock {
public:
    // Opens _path read-only and waits for an exclusive lock on it, unless this process holds it.
    explicit DeviceLock(const std::string& _path);
    ~DeviceLock();

    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // True while the lock is held (by this object, or by another holder in this process).
    bool isHeld() const { return m_held; }

    // Whether this process holds the lock of the node that _fd is open on, and since when: a number
    // that stays the same as long as the lock is held without a break, and differs from every
    // earlier or later holding of it; 0 when the process holds none (or _fd is no open node).
    // Asks only the descriptor (fstat): nothing is opened.
    static unsigned long heldSince(int _fd);

private:
    bool m_held;  // this object counts among the holders of the node's lock
    dev_t m_dev;  // the node, while m_held
    ino_t m_ino;
};
