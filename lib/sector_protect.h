// Sector protection of the board's SPI NOR flash (M25P40: 512 KiB in eight 64 KiB sectors).
//
// A SectorSelection names sectors by bit: bit n selects sector n, which covers the bytes from
// n * sector size up to (n + 1) * sector size. The range functions turn a selection into a byte
// range: the start is the lowest selected sector, the length is the number of selected sectors
// times the sector size, so a selection with gaps stands for the contiguous run of the same
// length that begins at its lowest sector.
//
// The sector size and the bookkeeping mask of protected sectors are process-wide state of this
// module. None of these functions touches the device; the scope guard that unlocks a selection
// on the device is ScopedSectorUnprotect (SerialFlash.h).
#ifndef BOOTENV_SECTOR_PROTECT_H
#define BOOTENV_SECTOR_PROTECT_H

#include <cstdint>

typedef unsigned char SectorSelection;

// The MTD character device of the SPI NOR flash. Opened read-write by every guard and by SerialFlash.
inline constexpr char devicePath[] = "/dev/spi_m25p40";

// Sets the sector size in bytes; 0 makes it unset again (the state at start).
void setSectorSize(uint32_t size);

// True once a sector size other than 0 is set.
bool isSectorSizeSet();

// The selection of the one sector that holds the address (taken as unsigned 32-bit), or 0 when the
// address lies past the eighth sector or the sector size is unset.
SectorSelection getSectorFromAddress(int address);

// Byte offset of the lowest selected sector; 0 for an empty selection or while the size is unset.
int getSectorStart(SectorSelection selection);

// Number of selected sectors times the sector size, in bytes. While the size is unset it prints a
// reminder on standard output without a line end and returns 0.
uint32_t getSelectionSize(SectorSelection selection);

// Bookkeeping only: adds the selection (or the sector holding the address) to the protected mask
// and returns the new mask. No lock or unlock of the device consults the mask.
SectorSelection protectSectors(SectorSelection selection);
SectorSelection protectSector(uint32_t address);

// Bookkeeping only: removes the selection (or the sector holding the address) from the protected
// mask and returns the new mask.
SectorSelection unprotectSectors(SectorSelection selection);
SectorSelection unprotectSector(uint32_t address);

// True when at least one selected sector is in the protected mask (all eight at start).
bool isProtected(SectorSelection selection);

#endif  // BOOTENV_SECTOR_PROTECT_H
