#include <cstdio>

#include "sector_protect.h"

namespace {

// Sector size in bytes; 0 means "not set".
uint32_t g_sectorSize = 0;

// Sectors that count as protected; all eight at start.
SectorSelection g_protectedSectors = 0xFF;

constexpr unsigned kNumSectors = 8;

}  // namespace

void setSectorSize(uint32_t size) { g_sectorSize = size; }

bool isSectorSizeSet() { return g_sectorSize != 0; }

SectorSelection getSectorFromAddress(int address) {
    if (!isSectorSizeSet()) {
        return 0;
    }
    // A negative address wraps to a large unsigned one and so lies past the flash.
    const uint32_t index = static_cast<uint32_t>(address) / g_sectorSize;
    if (index >= kNumSectors) {
        return 0;
    }
    return static_cast<SectorSelection>(1u << index);
}

int getSectorStart(SectorSelection selection) {
    if (!isSectorSizeSet()) {
        return 0;
    }
    for (unsigned n = 0; n < kNumSectors; ++n) {
        if (selection & (1u << n)) {
            return static_cast<int>(n * g_sectorSize);
        }
    }
    return 0;
}

uint32_t getSelectionSize(SectorSelection selection) {
    if (!isSectorSizeSet()) {
        // No line end: whatever is printed next continues on the same line.
        printf("Sector size has not been set! Make sure to initialize the sector protection mechanism!");
        return 0;
    }
    uint32_t sectors = 0;
    for (unsigned n = 0; n < kNumSectors; ++n) {
        if (selection & (1u << n)) {
            ++sectors;
        }
    }
    return sectors * g_sectorSize;
}

SectorSelection protectSectors(SectorSelection selection) {
    g_protectedSectors = static_cast<SectorSelection>(g_protectedSectors | selection);
    return g_protectedSectors;
}

SectorSelection protectSector(uint32_t address) {
    return protectSectors(getSectorFromAddress(static_cast<int>(address)));
}

SectorSelection unprotectSectors(SectorSelection selection) {
    g_protectedSectors = static_cast<SectorSelection>(g_protectedSectors & ~selection);
    return g_protectedSectors;
}

SectorSelection unprotectSector(uint32_t address) {
    return unprotectSectors(getSectorFromAddress(static_cast<int>(address)));
}

bool isProtected(SectorSelection selection) { return (g_protectedSectors & selection) != 0; }
