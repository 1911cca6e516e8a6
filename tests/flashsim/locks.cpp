// The sector locking of a NOR chip: per sector, or by the block protection of its status register.
#include "flashsim.h"

namespace flashsim {

// How the chip's sectors are protected, from CHIP.lockmode in the board folder: "per-sector" (also a
// missing file) or "block-protect", optionally followed by "lock-eio".
struct LockMode {
    bool blockProtect;  // the M25P40's status register: only a region ending at the last sector
    bool lockEio;       // a request that changes the protection answers EIO although it took effect
};

LockMode readLockMode(const Open* o) {
    LockMode mode{false, false};
    char path[PATH_MAX];
    if (!o->node.chip.lockable || !chipFile(path, sizeof path, o->dir, o->node.chip, ".lockmode"))
        return mode;
    int fd = rawOpen(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return mode;
    char text[256];
    ssize_t n = rawPread(fd, text, sizeof text - 1, 0);
    rawClose(fd);
    text[n > 0 ? n : 0] = '\0';
    // Words separated by white space.
    for (char* p = text; *p != '\0';) {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
        if (*p == '\0') break;
        char* word = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
        if (*p != '\0') *p++ = '\0';
        if (strcmp(word, "per-sector") == 0) {
            mode.blockProtect = false;
        } else if (strcmp(word, "block-protect") == 0) {
            mode.blockProtect = true;
        } else if (strcmp(word, "lock-eio") == 0) {
            mode.lockEio = true;
        } else {
            badSetup("cannot parse %s: unknown word \"%s\"", path, word);
        }
    }
    return mode;
}

// Block protection of an eight-sector chip: BP 0 protects nothing, BP b the top 2^(b-1) sectors, up
// to the whole chip at BP 4. A mask (bit n = sector n) maps to the largest region it contains.
constexpr unsigned kFullBp = 4;

uint8_t bpMask(unsigned bp) {
    if (bp == 0) return 0;
    unsigned sectors = bp >= kFullBp ? 8 : 1u << (bp - 1);
    return static_cast<uint8_t>(0xFFu << (8 - sectors));
}

unsigned bpOfMask(uint8_t mask) {
    unsigned bp = 0;
    while (bp < kFullBp && (bpMask(bp + 1) & ~mask) == 0) ++bp;
    return bp;
}

uint8_t readLockMask(const Open* o) {
    if (!o->node.chip.lockable) return 0;
    char path[PATH_MAX];
    if (!chipFile(path, sizeof path, o->dir, o->node.chip, ".lock")) return o->node.chip.lockDefault;
    int fd = rawOpen(path, O_RDONLY | O_CLOEXEC);
    uint8_t mask = o->node.chip.lockDefault;
    if (fd >= 0) {
        if (rawPread(fd, &mask, 1, 0) != 1) mask = o->node.chip.lockDefault;
        rawClose(fd);
    }
    // A status register holds a region only; a mask set from outside reads as the region it contains.
    if (readLockMode(o).blockProtect) mask = bpMask(bpOfMask(mask));
    return mask;
}

void writeLockMask(const Open* o, uint8_t mask) {
    char path[PATH_MAX];
    if (!chipFile(path, sizeof path, o->dir, o->node.chip, ".lock")) return;
    int fd = rawOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!rawWrite(fd, &mask, 1);
    rawClose(fd);
}

// The block-protect requests as the kernel's SPI NOR core maps them onto the status register of a
// chip without a top/bottom bit (chip offsets, bytes, no alignment asked). Each returns 0 or the
// errno and sets *bp to the new protection.
bool bpLocked(uint64_t size, unsigned bp, uint64_t ofs, uint64_t len, bool locked) {
    if (len == 0) return true;
    uint64_t lockLen = bp == 0 ? 0 : (bp >= kFullBp ? size : (size / 8) << (bp - 1));
    uint64_t lockOfs = size - lockLen;
    if (locked) return ofs >= lockOfs && ofs + len <= size;  // inside the protected region
    return ofs >= size || ofs + len <= lockOfs;              // clear of it
}

int ilog2(uint64_t v) {
    int r = -1;
    for (; v != 0; v >>= 1) ++r;
    return r;
}

// The BP value protecting the top lockLen bytes, rounded down to a protectable region; -1 where the
// register has no such value (the kernel's EINVAL). 0 for lockLen 0.
int bpFor(uint64_t size, uint64_t sector, uint64_t lockLen) {
    if (lockLen == 0) return 0;
    if (lockLen == size) return static_cast<int>(kFullBp);
    int pow = ilog2(lockLen) - ilog2(sector) + 1;
    return pow < 0 ? -1 : pow;
}

int bpLock(uint64_t size, uint64_t sector, uint64_t ofs, uint64_t len, unsigned* bp) {
    if (bpLocked(size, *bp, ofs, len, true)) return 0;
    // Only a region ending at the top: everything above the range must be locked already.
    if (!bpLocked(size, *bp, ofs + len, size - (ofs + len), true)) return EINVAL;
    int val = bpFor(size, sector, size - ofs);
    if (val <= 0) return EINVAL;  // no region at all
    if (static_cast<unsigned>(val) == *bp) return 0;
    if (static_cast<unsigned>(val) < *bp) return EINVAL;  // would unlock other sectors
    *bp = static_cast<unsigned>(val);
    return 0;
}

int bpUnlock(uint64_t size, uint64_t sector, uint64_t ofs, uint64_t len, unsigned* bp) {
    if (bpLocked(size, *bp, ofs, len, false)) return 0;
    // What stays locked is a region above the range: nothing below the range may be locked.
    if (!bpLocked(size, *bp, 0, ofs, false)) return EINVAL;
    int val = bpFor(size, sector, size - (ofs + len));
    if (val < 0) return EINVAL;
    if (static_cast<unsigned>(val) == *bp) return 0;
    if (static_cast<unsigned>(val) > *bp) return EINVAL;  // would lock other sectors
    *bp = static_cast<unsigned>(val);
    return 0;
}

// Range checks of the kernel's MTD core for lock, unlock and "is locked": inside the node, and an
// empty range is answered before the driver sees it.
int coreRange(const Open* o, uint64_t start, uint64_t len, bool* empty) {
    *empty = len == 0;
    return (start >= o->node.size || len > o->node.size - start) ? EINVAL : 0;
}

// The range check of a lock request on a NOR chip: the MTD core's alone for block protection, which
// asks no alignment; a sector-aligned range for the per-sector chip.
int lockRange(const Open* o, uint64_t start, uint64_t len, bool* empty) {
    return readLockMode(o).blockProtect ? coreRange(o, start, len, empty) : checkRange(o, start, len, empty);
}

int simLock(Open* o, uint64_t start, uint64_t len, bool lock) {
    Guard g;
    refreshFaults();
    beforeRequest(o->path);
    const char* what = lock ? "lock" : "unlock";
    FaultKind fired;
    const bool fault = !lock && faultFires(o->path, FaultKind::UnlockFail, &fired);
    int err = 0;
    bool empty = false;
    if (o->accmode == O_RDONLY) {
        err = EPERM;
    } else if (fault) {
        err = EIO;  // the write-protect pin is asserted: the status register does not change
        empty = true;
    } else if (!o->node.chip.lockable) {
        // As the kernel's MTD core answers for NAND: the range is checked against the device, an
        // empty one is accepted, and anything else is refused with the kernel's internal ENOTSUPP
        // (524), which reaches user space as it is.
        err = coreRange(o, start, len, &empty);
        if (err == 0 && !empty) err = kKernelEnotsupp;
        empty = true;
    } else {
        err = lockRange(o, start, len, &empty);
    }
    if (err == 0 && !empty) {
        const LockMode mode = readLockMode(o);
        const Chip& chip = o->node.chip;
        const uint8_t old = readLockMask(o);
        uint8_t mask = old;
        uint64_t chipStart = o->node.base + start;
        if (mode.blockProtect) {
            unsigned bp = bpOfMask(old);
            err = lock ? bpLock(chip.size, chip.eraseSize, chipStart, len, &bp)
                       : bpUnlock(chip.size, chip.eraseSize, chipStart, len, &bp);
            mask = bpMask(bp);
        } else {
            for (uint64_t off = chipStart; off < chipStart + len; off += chip.eraseSize) {
                uint8_t bit = static_cast<uint8_t>(1u << (off / chip.eraseSize));
                mask = lock ? static_cast<uint8_t>(mask | bit) : static_cast<uint8_t>(mask & ~bit);
            }
        }
        if (err == 0) {
            writeLockMask(o, mask);
            // The emulated chip's read-back of the status register after the change fails.
            if (mode.lockEio && mask != old) err = EIO;
        }
    }
    char res[64];
    formatResult(res, sizeof res, err != 0 ? -1 : 0, err);
    logLine(o->dir, "%s %s 0x%llx+0x%llx%s", what, o->path, static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(len), res);
    if (err != 0) errno = err;
    return err != 0 ? -1 : 0;
}

// MEMISLOCKED: 1 when every byte of the range is locked, else 0. A driver without the request (NAND)
// gets EOPNOTSUPP from the MTD core before any range check; it needs no write access.
int simIsLocked(Open* o, uint64_t start, uint64_t len) {
    Guard g;
    int err = 0;
    int result = 0;
    bool empty = false;
    if (!o->node.chip.lockable) {
        err = EOPNOTSUPP;
    } else {
        err = lockRange(o, start, len, &empty);
    }
    if (err == 0 && !empty) {
        const Chip& chip = o->node.chip;
        const uint8_t mask = readLockMask(o);
        uint64_t chipStart = o->node.base + start;
        result = 1;
        for (uint64_t off = chipStart - chipStart % chip.eraseSize; off < chipStart + len;
             off += chip.eraseSize) {
            if (!sectorLocked(o, mask, off)) result = 0;
        }
    }
    char res[64];
    formatResult(res, sizeof res, err != 0 ? -1 : result, err);
    logLine(o->dir, "islocked %s 0x%llx+0x%llx%s", o->path, static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(len), res);
    if (err != 0) errno = err;
    return err != 0 ? -1 : result;
}
}  // namespace flashsim
