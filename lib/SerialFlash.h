// The board's SPI NOR flash: the scope guard that unlocks a sector range around an erase or a
// write, and the copier of whole images between files and the flash's fixed regions.
#ifndef BOOTENV_SERIALFLASH_H
#define BOOTENV_SERIALFLASH_H

#include <cstddef>
#include <fstream>
#include <memory>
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
// An image file holds the region's bytes as they are, with no header.
//
// A write reads the whole input file into memory first, and refuses (one line, nothing erased) a file
// that is missing, not a regular file or of unknown length (a file of /proc), a read that fails, and a
// file that changes while it is read (it delivers another number of bytes than its length when opened,
// or fstat shows another length, time stamp or inode afterwards). An empty file is refused for the
// bootstrap and U-Boot regions, whose erase alone would leave the board unable to start; for the two
// environment regions it erases that copy and writes nothing, as one copy of two may be. A file
// longer than the region is cut: only its first bytes, the region's length, are written. The write
// then erases the whole region, writes exactly the bytes read from the region's start (the rest stays
// erased), and reads them back through a descriptor of its own to compare them with the image. Every
// erase and write runs under a ScopedSectorUnprotect of its region. A write that cannot reach the
// device (device stream unusable, device not openable for the erase, erase refused) leaves the flash
// untouched. A device write that fails is reported naming the region and the device; the region then
// holds what reached it and is erased behind that. A read-back that differs, cannot be opened or ends
// short is reported with the offset in the region of the first byte it could not confirm, e.g.
// "Verifying the bootstrap region of /dev/spi_m25p40 failed at byte 4096": the region does not hold
// the image (a chip whose sectors cannot be unlocked ignores the erase and the write).
//
// A read copies the whole region into memory, and stores it only when the device delivered all of
// it: a device read that fails or ends short (or moves no byte at all, as with the device missing)
// is reported, and no file is created or changed. A regular file, or a path that does not exist yet,
// gets a new file in the same folder (".NAME.PID.N"), written whole, flushed to disk (fsync) and only
// then renamed over the path, after which the folder is flushed too; the replaced file keeps its
// permission bits, a symbolic link stays and its target is replaced. If any step fails, the new file
// is removed, any older file of that name stays as it was, and one line says so ("Storing the U-Boot
// region in PATH failed after N of M bytes"). Any other target (a character device such as /dev/full,
// a FIFO, which waits for its reader) is opened for writing and written directly, every write
// checked. Reads leave the region locked.
//
// Each operation prints at most one line of its own on standard output, "Couldn't open file",
// "Can't write", "Reading", "Verifying" or "Storing" followed by the paths and the reason (plus the
// guard's and the sector size's reminders, see sector_protect.h). The plain operations return
// nothing; the try operations are the same transfers and return a Result that names the failure,
// for a program that must decide what to do next (the same object may serve several threads' calls
// only one after another; the result is the call's own, there is nothing to ask afterwards).
//
// Each transfer and the bulk erase hold the chip's DeviceLock for their duration, so that they never
// interleave with a save of the serial environment in another process, which locks the chip too.
// Taking it waits, silently, while another process holds it; a lock this process holds already (a
// caller's own DeviceLock on the chip, held over several transfers) is joined.
//
// Signals. A write and the bulk erase hold back every signal that can be held (SignalHold, see
// SignalHold.h), from before their first unlock until the region is locked again and, for a write,
// read back. A signal that arrives meanwhile takes effect then, with its usual action. So a
// termination signal never leaves the region unlocked, nor erased and not written: it ends the
// process either before the hold (while the file is read or the chip's lock awaited), with the flash
// untouched, or after the relock and the read-back. A handler runs at that point, and the operation
// then returns its result as usual. SIGKILL and a power cut cannot be held. A caller that wants to
// stop cleanly needs nothing but a handler that records the request, and a look at it before each
// transfer it starts. Reads are not held: a signal that ends the process during one leaves any older
// file untouched and at most a partly written ".NAME.PID.N" in its folder. A read into a FIFO whose
// reader has gone raises SIGPIPE, which ends the process unless the program ignores it (the read then
// reports the failure). A program with several threads must keep the termination signals blocked in
// its other threads (SignalHold.h says how), or one of them takes the signal and ends the process in
// the middle of a transfer.
//
// The object keeps one read-write file stream on devicePath for its whole life; erases and the
// read-back use descriptors of their own. A successful construction sets the sector size to 65536.
class SerialFlash {
public:
    // How a transfer ended. Every result but Done comes with the one line the transfer printed, given
    // beside it (PATH the file, R the region's name: "bootstrap", "U-Boot", "environment 0" or
    // "environment 1").
    enum class Result {
        Done,  // the image was written and read back, or read and stored whole
        // A write's input file; nothing on the flash was touched.
        InputNotOpened,      // "Couldn't open file: PATH"
        InputNotRegular,     // "Can't write PATH: not a regular file"
        InputLengthUnknown,  // "Can't write PATH: its length cannot be determined"
        InputReadFailed,     // "Can't write PATH: reading it failed after N bytes"
        InputChanged,        // "Can't write PATH: it changed while it was read"
        InputEmpty,          // "Can't write PATH: it is empty" (bootstrap and U-Boot regions)
        // A write's way to the flash: nothing erased or written.
        DeviceNotUsable,  // "Can't write PATH: /dev/spi_m25p40 not usable"
        DeviceNotOpened,  // "Can't write PATH: can't open /dev/spi_m25p40 for erasing"
        EraseFailed,      // "Can't write PATH: erasing /dev/spi_m25p40 failed" (may be partly erased)
        // A write that reached the flash, whose region does not hold the image.
        DeviceWriteFailed,  // "Can't write PATH: writing the R region of /dev/spi_m25p40 failed"
        VerifyFailed,       // "Verifying the R region of /dev/spi_m25p40 failed at byte N"
        // A read; no file was created or changed, except by a direct write to a non-regular target.
        DeviceReadFailed,   // "Reading the R region of /dev/spi_m25p40 failed after N of M bytes"
        OutputNotOpened,    // "Couldn't open file PATH"
        OutputWriteFailed,  // "Storing the R region in PATH failed after N of M bytes"
        NumResults          // the number of results, not a result
    };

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

    // The same transfers, telling how they ended.
    [[nodiscard]] Result tryReadBootstrap(const std::string& path);
    [[nodiscard]] Result tryReadUboot(const std::string& path);
    [[nodiscard]] Result tryReadEnvironment0(const std::string& path);
    [[nodiscard]] Result tryReadEnvironment1(const std::string& path);
    [[nodiscard]] Result tryWriteBootstrap(const std::string& path);
    [[nodiscard]] Result tryWriteUboot(const std::string& path);
    [[nodiscard]] Result tryWriteEnvironment0(const std::string& path);
    [[nodiscard]] Result tryWriteEnvironment1(const std::string& path);

private:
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

    Result _flashRead(const std::string& path, const SectorSelection selection);
    Result _flashWrite(const std::string& path, const SectorSelection selection);

    // Reads the whole input file of a write into _image (_size bytes, cut to the region's length),
    // or prints why it cannot be written and says so.
    Result _readImage(const std::string& path, SectorSelection selection, std::unique_ptr<char[]>& _image,
                      size_t& _size) const;
    // Reads the region's first _size bytes back through a descriptor of its own and compares them
    // with _image.
    Result _verify(const char* _image, size_t _size, SectorSelection selection) const;
    // Stores a region read whole at path: replacing a regular file (or creating one) through a new
    // file in its folder, or writing straight into any other kind of file.
    Result _store(const std::string& path, const char* _data, size_t _size, SectorSelection selection) const;

    // Declared before the stream so that it outlives it: the stream may flush into it on destruction.
    char m_buffer[65536];
    std::fstream m_deviceStream;
};

#endif  // BOOTENV_SERIALFLASH_H
