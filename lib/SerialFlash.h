// The board's SPI NOR flash: the scope guard that unlocks a sector range around an erase or a
// write, and the copier of whole images between files and the flash's fixed regions.
#ifndef BOOTENV_SERIALFLASH_H
#define BOOTENV_SERIALFLASH_H

#include <fstream>
#include <string>

#include "sector_protect.h"

// Unlocks a selection of the SPI flash (devicePath) while it lives and locks it again when it ends.
//
// It opens a descriptor of its own on the device, sets the sector size to 65536 if it is unset, and
// issues MEMUNLOCK over the selection's range; its destructor issues MEMLOCK over the same
// selection (range computed anew) and closes the descriptor. The owner's operation goes on in every
// case. When the device cannot be opened it prints one line on standard output at construction and
// one at destruction, and does nothing else. It takes no flock: its owner may hold the chip's
// DeviceLock in the same process, and a lock on a second descriptor would wait for ever.
//
// Chips differ in what they can lock. One that locks each sector on its own does what the two
// requests ask. The M25P40 under the kernel's SPI NOR driver has only block-protect bits: it can
// lock a region that ends at sector 7 and nothing else, refuses an unlock that would leave a locked
// sector below the range, rounds other requests, and may answer an error to a request that took
// effect. Where the device answers MEMISLOCKED, the guard therefore checks instead of trusting:
//   - before the unlock it records, sector by sector, which sectors are locked;
//   - after the unlock it asks whether each sector of the range is unlocked; if one is not, it
//     unlocks wider ranges that cover the range and reach the locked sectors' or the chip's edge,
//     the smallest first, up to the whole chip, until the range is unlocked;
//   - after the lock it asks whether every sector locked before and every sector of the range is
//     locked; if not, it locks the region from the lowest of them up to sector 7, then regions one
//     sector larger, up to the whole chip, until they are. It may leave more sectors locked than
//     before, never fewer.
// None of this prints anything; if the range cannot be unlocked, the owner's erase or write goes on
// and the chip ignores it. A device that does not answer MEMISLOCKED (mtdram, NAND) gets the two
// requests alone, and an empty selection gets them over the empty range and nothing more.
// Live it only as a local object of the scope it protects.
class ScopedSectorUnprotect {
public:
    explicit ScopedSectorUnprotect(SectorSelection selection);
    ~ScopedSectorUnprotect();

    ScopedSectorUnprotect(const ScopedSectorUnprotect&) = delete;
    ScopedSectorUnprotect& operator=(const ScopedSectorUnprotect&) = delete;

private:
    // MEMISLOCKED over a contiguous run of sectors: 1 when all of it is locked, 0 when not, -1 when
    // the request failed.
    int _queryLocked(SectorSelection run) const;
    // True when each sector of the mask answers "not locked".
    bool _allUnlocked(SectorSelection mask) const;
    // True when each contiguous run of the mask answers "locked".
    bool _allLocked(SectorSelection mask) const;
    // MEMUNLOCK or MEMLOCK over a contiguous run of sectors. The result is not looked at: the
    // callers ask MEMISLOCKED afterwards.
    void _request(unsigned long request, SectorSelection run) const;
    void _widenUnlock(SectorSelection range) const;
    void _widenLock(SectorSelection target) const;

    int m_fd;                        // descriptor on devicePath, or the failed (negative) open result
    SectorSelection m_selection;     // the selection unlocked at construction
    SectorSelection m_lockedBefore;  // sectors locked before the unlock, as MEMISLOCKED told
    bool m_checked;                  // MEMISLOCKED answered for every sector before the unlock
};

// Copies whole images between files and the fixed regions of the SPI flash, and erases the whole flash.
//
// Region layout (64 KiB sectors):
//   bootstrap      selection 0x01, sector 0,      from 0,        64 KiB
//   U-Boot         selection 0x3E, sectors 1..5,  from 64 KiB,   320 KiB
//   environment 0  selection 0x40, sector 6,      from 384 KiB,  64 KiB
//   environment 1  selection 0x80, sector 7,      from 448 KiB,  64 KiB
//   whole flash    selection 0xFF, sectors 0..7,  from 0,        512 KiB (bulkErase)
//
// An image file holds the region's bytes as they are, with no header. A read copies the whole region
// into the file (created or truncated). A write erases the whole region, then writes the file's bytes
// from the region's start, cut to the region's length; the rest of the region stays erased. Every
// erase and write runs under a ScopedSectorUnprotect of its region; reads leave the region locked.
//
// No operation returns a status: a failure shows as a one-line message on standard output. A write
// that cannot be carried out (input file missing, not a regular file or of unknown length, device
// stream unusable, device not openable for the erase, erase refused) leaves the flash untouched. A
// device write that fails is reported naming the region and the device; the region then holds what
// reached it and is erased behind that. A device read that fails or ends short is reported the same
// way, and the file then holds only the bytes read, so a backup from a failing chip is never as long
// as a good one.
//
// Each transfer and the bulk erase hold the chip's DeviceLock for their duration, so that they never
// interleave with a save of the serial environment in another process, which locks the chip too.
// Taking it waits, silently, while another process holds it.
//
// The object keeps one read-write file stream on devicePath for its whole life; erases use
// descriptors of their own. A successful construction sets the sector size to 65536.
class SerialFlash {
public:
    SerialFlash();
    virtual ~SerialFlash();

    SerialFlash(const SerialFlash&) = delete;
    SerialFlash& operator=(const SerialFlash&) = delete;

    // Erases all eight sectors with one MEMERASE; a failure is not reported.
    void bulkErase();

    // Copy the region into the file at path.
    void readBootstrap(const std::string& path);
    void readUboot(const std::string& path);
    void readEnvironment0(const std::string& path);
    void readEnvironment1(const std::string& path);

    // Erase the region and copy the file at path into it.
    void writeBootstrap(const std::string& path);
    void writeUboot(const std::string& path);
    void writeEnvironment0(const std::string& path);
    void writeEnvironment1(const std::string& path);

private:
    // Length of the file in bytes; 0 for a file that cannot be opened, -1 for one that cannot be
    // sought to its end (a file of /proc).
    std::streampos _getFileSize(const std::string& path) const;

    // How an erase of a selection ended.
    enum class EraseResult { Erased, NoDevice, Refused };

    // Erases the selection under a guard, in one MEMERASE request. NoDevice: the device could not
    // be opened and nothing was erased. Refused: the device refused the request; the region may be
    // partly erased.
    EraseResult _erase(SectorSelection selection);

    // Clears an end-of-file or fail state left on the device stream by an earlier short transfer,
    // and tells whether the stream can carry a transfer (open and not in a bad state).
    bool _prepareDeviceStream();

    // The region's name in messages ("bootstrap", "U-Boot", ...).
    static const char* _regionName(SectorSelection selection);

    void _flashRead(const std::string& path, const SectorSelection selection);
    void _flashWrite(const std::string& path, const SectorSelection selection);

    // Declared before the stream so that it outlives it: the stream may flush into it on destruction.
    char m_buffer[65536];
    std::fstream m_deviceStream;
};

#endif  // BOOTENV_SERIALFLASH_H
