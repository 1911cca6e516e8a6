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
// selection (range computed anew) and closes the descriptor. The results of both requests are not
// looked at, and the owner's operation goes on in every case. When the device cannot be opened it
// prints one line on standard output at construction and one at destruction, and does nothing else.
// Live it only as a local object of the scope it protects.
class ScopedSectorUnprotect {
public:
    explicit ScopedSectorUnprotect(SectorSelection selection);
    ~ScopedSectorUnprotect();

    ScopedSectorUnprotect(const ScopedSectorUnprotect&) = delete;
    ScopedSectorUnprotect& operator=(const ScopedSectorUnprotect&) = delete;

private:
    int m_fd;                     // descriptor on devicePath, or the failed (negative) open result
    SectorSelection m_selection;  // the selection unlocked at construction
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
// that cannot be carried out (input file missing, device stream unusable, device not openable for
// the erase) leaves the flash untouched.
//
// The object keeps one read-write file stream on devicePath for its whole life; erases use
// descriptors of their own. A successful construction sets the sector size to 65536.
class SerialFlash {
public:
    SerialFlash();
    virtual ~SerialFlash();

    SerialFlash(const SerialFlash&) = delete;
    SerialFlash& operator=(const SerialFlash&) = delete;

    // Erases all eight sectors with one MEMERASE.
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
    // Length of the file in bytes; 0 for a file that cannot be opened.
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

    void _flashRead(const std::string& path, const SectorSelection selection);
    void _flashWrite(const std::string& path, const SectorSelection selection);

    // Declared before the stream so that it outlives it: the stream may flush into it on destruction.
    char m_buffer[65536];
    std::fstream m_deviceStream;
};

#endif  // BOOTENV_SERIALFLASH_H
