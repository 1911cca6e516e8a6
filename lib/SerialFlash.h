// The board's SPI NOR flash: the scope guard that unlocks a sector range around an erase or a
// write, and the copier of whole images between files and the flash's fixed regions.
#ifndef BOOTENV_SERIALFLASH_H
#define BOOTENV_SERIALFLASH_H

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

#endif  // BOOTENV_SERIALFLASH_H
