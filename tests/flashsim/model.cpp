// The flash on its backing image, and the driver's read, write, erase, info and seek requests.
#include "flashsim.h"

namespace flashsim {

// ---------------------------------------------------------------------------------------------------
// Flash work on the backing image. Offsets here are chip offsets.

constexpr size_t kChunk = 16384;

// Moves n bytes to or from the image: step(done) transfers the next part and returns its length, 0
// at the end of the file, or -1; interrupted steps are retried. Returns the bytes moved, or -1.
template <typename Step>
ssize_t transfer(size_t n, Step step) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = step(done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Reads old bytes; a backing file that is too short reads erased behind its end.
bool readImage(const Open* o, uint8_t* buf, size_t n, uint64_t off) {
    ssize_t done = transfer(n, [&](size_t d) { return rawPread(o->image, buf + d, n - d, off + d); });
    if (done < 0) return false;
    memset(buf + done, kErased, n - static_cast<size_t>(done));
    return true;
}

bool writeImage(const Open* o, const uint8_t* buf, size_t n, uint64_t off) {
    return transfer(n, [&](size_t d) { return rawPwrite(o->image, buf + d, n - d, off + d); }) ==
           static_cast<ssize_t>(n);
}

bool sectorLocked(const Open* o, uint8_t mask, uint64_t chipOff) {
    if (!o->node.chip.lockable) return false;
    uint64_t sector = chipOff / o->node.chip.eraseSize;
    return sector < 8 && ((mask >> sector) & 1u) != 0;
}

// Programs n bytes at chip offset off as flash does: new = old AND data. Bytes in locked NOR sectors
// stay as they are. Reports whether a locked sector was hit and whether a NAND page was not erased.
bool program(const Open* o, const uint8_t* data, size_t n, uint64_t off, bool* lockedHit, bool* reprogram) {
    uint8_t mask = readLockMask(o);
    uint8_t buf[kChunk];
    for (size_t done = 0; done < n;) {
        size_t chunk = n - done < kChunk ? n - done : kChunk;
        if (!readImage(o, buf, chunk, off + done)) return false;
        for (size_t i = 0; i < chunk; ++i) {
            if (sectorLocked(o, mask, off + done + i)) {
                *lockedHit = true;
                continue;
            }
            if (o->node.chip.nand && buf[i] != kErased) *reprogram = true;
            buf[i] &= data[done + i];
        }
        if (!writeImage(o, buf, chunk, off + done)) return false;
        done += chunk;
    }
    return true;
}

bool fillImage(const Open* o, uint8_t value, size_t n, uint64_t off) {
    uint8_t buf[kChunk];
    memset(buf, value, sizeof buf);
    for (size_t done = 0; done < n;) {
        size_t chunk = n - done < kChunk ? n - done : kChunk;
        if (!writeImage(o, buf, chunk, off + done)) return false;
        done += chunk;
    }
    return true;
}

// What an erase interrupted by a power cut leaves in a block: the first half erased, the rest
// garbage (a fixed pseudo-random pattern, so a failing test can be rerun).
bool scrambleBlock(const Open* o, uint64_t off, uint32_t size) {
    if (!fillImage(o, kErased, size / 2, off)) return false;
    uint8_t buf[kChunk];
    uint32_t state = static_cast<uint32_t>(off) ^ 0x9E3779B9u;
    for (uint32_t done = size / 2; done < size;) {
        uint32_t chunk = size - done < kChunk ? size - done : static_cast<uint32_t>(kChunk);
        for (uint32_t i = 0; i < chunk; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            buf[i] = static_cast<uint8_t>(state);
        }
        if (!writeImage(o, buf, chunk, off + done)) return false;
        done += chunk;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// The simulated driver.

ssize_t simRead(Open* o, void* buf, size_t n, uint64_t pos, bool advance) {
    Guard g;
    refreshFaults();
    FaultKind fired;
    bool fault = faultFires(o->path, FaultKind::ShortRead, FaultKind::ReadFail, &fired);
    ssize_t r;
    int err = 0;
    if (o->accmode == O_WRONLY) {
        err = EBADF;
    } else if (fault && fired == FaultKind::ReadFail) {
        err = EIO;
    } else {
        size_t k =
            pos >= o->node.size ? 0 : (n < o->node.size - pos ? n : static_cast<size_t>(o->node.size - pos));
        if (fault && fired == FaultKind::ShortRead) k /= 2;
        if (!readImage(o, static_cast<uint8_t*>(buf), k, o->node.base + pos)) err = EIO;
        if (err == 0 && advance) o->pos = pos + k;
        r = static_cast<ssize_t>(k);
    }
    if (err != 0) r = -1;
    char res[64];
    formatResult(res, sizeof res, r, err);
    logLine(o->dir, "read %s 0x%llx+0x%zx%s", o->path, static_cast<unsigned long long>(pos), n, res);
    if (err != 0) errno = err;
    return r;
}

ssize_t simWrite(Open* o, const void* data, size_t n, uint64_t pos, bool advance) {
    Guard g;
    refreshFaults();
    FaultKind fired;
    beforeRequest(o->path);
    bool fault = faultFires(o->path, FaultKind::WriteShort, FaultKind::WriteFail, &fired);
    if (o->append) pos = o->node.size;
    const Node& node = o->node;
    size_t k = 0;
    int err = 0;
    if (o->accmode == O_RDONLY) {
        err = EBADF;
    } else if (pos >= node.size) {
        err = ENOSPC;
    } else {
        // A request that runs past the end is cut to the part inside, as the MTD driver does.
        k = n < node.size - pos ? n : static_cast<size_t>(node.size - pos);
        if (node.chip.nand && (pos % kNandPage != 0 || k % kNandPage != 0)) {
            err = EINVAL;
        } else if (fault && fired == FaultKind::WriteFail) {
            err = EIO;
        } else if (fault && fired == FaultKind::WriteShort) {
            k = node.chip.nand ? (k / kNandPage / 2) * kNandPage : k / 2;
        }
    }
    char res[64];
    if (err != 0) {
        formatResult(res, sizeof res, -1, err);
        logLine(o->dir, "write %s 0x%llx+0x%zx%s", o->path, static_cast<unsigned long long>(pos), n, res);
        errno = err;
        return -1;
    }
    bool lockedHit = false;
    bool reprogram = false;
    const Fault* cut = findEntry(FaultKind::CutBytes);
    if (cut != nullptr && g_programmed + k >= cut->k) {
        // The cut comes the moment the N-th byte is programmed: only the bytes up to it get there.
        size_t part = static_cast<size_t>(cut->k - g_programmed);
        program(o, static_cast<const uint8_t*>(data), part, node.base + pos, &lockedHit, &reprogram);
        g_programmed += part;
        logLine(o->dir, "write %s 0x%llx+0x%zx = cut after %zu", o->path,
                static_cast<unsigned long long>(pos), n, part);
        powerCut();
    }
    if (!program(o, static_cast<const uint8_t*>(data), k, node.base + pos, &lockedHit, &reprogram)) {
        logLine(o->dir, "write %s 0x%llx+0x%zx = -1 EIO", o->path, static_cast<unsigned long long>(pos), n);
        errno = EIO;
        return -1;
    }
    g_programmed += k;
    if (advance) o->pos = pos + k;
    formatResult(res, sizeof res, static_cast<long long>(k), 0);
    logLine(o->dir, "write %s 0x%llx+0x%zx%s%s%s", o->path, static_cast<unsigned long long>(pos), n, res,
            lockedHit ? " locked" : "", reprogram ? " reprogram" : "");
    return static_cast<ssize_t>(k);
}

// Range checks shared by erase, lock and unlock: inside the device, then erase-block aligned.
// Returns 0, or the errno; *empty is set for a zero-length range, which changes nothing.
int checkRange(const Open* o, uint64_t start, uint64_t len, bool* empty) {
    *empty = false;
    if (start >= o->node.size || len > o->node.size - start) return EINVAL;
    if (len == 0) {
        *empty = true;
        return 0;
    }
    uint32_t es = o->node.chip.eraseSize;
    if (start % es != 0 || len % es != 0) return EINVAL;
    return 0;
}

int simErase(Open* o, uint64_t start, uint64_t len) {
    Guard g;
    refreshFaults();
    FaultKind fired;
    beforeRequest(o->path);
    bool fault = faultFires(o->path, FaultKind::EraseFail, &fired);
    bool empty = false;
    int err = 0;
    if (o->accmode == O_RDONLY) {
        err = EPERM;
    } else {
        err = checkRange(o, start, len, &empty);
        if (err == 0 && fault) err = EIO;
    }
    char res[64];
    if (err != 0 || empty) {
        formatResult(res, sizeof res, err != 0 ? -1 : 0, err);
        logLine(o->dir, "erase %s 0x%llx+0x%llx%s", o->path, static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(len), res);
        if (err != 0) errno = err;
        return err != 0 ? -1 : 0;
    }
    const Chip& chip = o->node.chip;
    uint64_t chipStart = o->node.base + start;
    unsigned firstBlock = static_cast<unsigned>(chipStart / chip.eraseSize);
    unsigned blocks = static_cast<unsigned>(len / chip.eraseSize);
    uint8_t mask = readLockMask(o);
    ++g_eraseRequests;
    resizeAtErase(o->dir);
    const Fault* term = findEntry(FaultKind::TermErase);
    if (term != nullptr && g_eraseRequests == term->k) g_termPending = true;
    const Fault* cut = findEntry(FaultKind::CutErase);
    if (cut != nullptr && g_eraseRequests == cut->k) {
        // A locked sector ignores the erase, so the cut finds it as it was.
        if (!sectorLocked(o, mask, chipStart)) {
            scrambleBlock(o, chipStart, chip.eraseSize);
            countErases(o, firstBlock, 1);
        }
        logLine(o->dir, "erase %s 0x%llx+0x%llx = cut", o->path, static_cast<unsigned long long>(start),
                static_cast<unsigned long long>(len));
        powerCut();
    }
    bool lockedHit = false;
    for (unsigned i = 0; i < blocks; ++i) {
        uint64_t off = chipStart + static_cast<uint64_t>(i) * chip.eraseSize;
        if (sectorLocked(o, mask, off)) {
            lockedHit = true;
            continue;
        }
        if (!fillImage(o, kErased, chip.eraseSize, off)) {
            err = EIO;
            break;
        }
        countErases(o, firstBlock + i, 1);
    }
    formatResult(res, sizeof res, err != 0 ? -1 : 0, err);
    logLine(o->dir, "erase %s 0x%llx+0x%llx%s%s", o->path, static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(len), res, lockedHit ? " locked" : "");
    if (err != 0) errno = err;
    return err != 0 ? -1 : 0;
}
int simInfo(Open* o, mtd_info_user* info) {
    Guard g;
    refreshFaults();
    FaultKind fired;
    if (faultFires(o->path, FaultKind::Info, &fired)) {
        logLine(o->dir, "info %s = -1 EIO", o->path);
        errno = EIO;
        return -1;
    }
    mtd_info_user mi;
    memset(&mi, 0, sizeof mi);
    const Chip& chip = o->node.chip;
    mi.type = chip.nand ? MTD_NANDFLASH : MTD_NORFLASH;
    mi.flags = chip.nand ? MTD_CAP_NANDFLASH : MTD_CAP_NORFLASH;
    mi.size = o->node.size;
    mi.erasesize = chip.eraseSize;
    mi.writesize = chip.nand ? kNandPage : 1;
    mi.oobsize = chip.nand ? kNandOob : 0;
    memcpy(info, &mi, sizeof mi);
    logLine(o->dir, "info %s", o->path);
    return 0;
}

int simIoctl(Open* o, unsigned long request, void* arg) {
    const bool range =
        request == MEMERASE || request == MEMLOCK || request == MEMUNLOCK || request == MEMISLOCKED;
    if (request == MEMGETINFO || range) {
        if (arg == nullptr) {
            errno = EFAULT;
            return -1;
        }
    }
    if (request == MEMGETINFO) return simInfo(o, static_cast<mtd_info_user*>(arg));
    if (range) {
        erase_info_user e;
        memcpy(&e, arg, sizeof e);
        if (request == MEMERASE) {
            const int r = simErase(o, e.start, e.length);
            if (g_termPending) {
                // A termination signal sent during a slow erase: the erase has been carried out, and
                // the signal takes effect when the request returns, unless the process holds it.
                g_termPending = false;
                const int err = errno;
                kill(getpid(), SIGTERM);
                errno = err;
            }
            return r;
        }
        if (request == MEMISLOCKED) return simIsLocked(o, e.start, e.length);
        return simLock(o, e.start, e.length, request == MEMLOCK);
    }
    errno = ENOTTY;
    return -1;
}

// ---------------------------------------------------------------------------------------------------
// Reads of a regular file named by a file fault.

ssize_t fileRead(WatchedFile* w, int fd, void* buf, size_t n, long long off) {
    Guard g;
    refreshFaults();
    const long long pos = off >= 0 ? off : static_cast<long long>(NEXT(lseek64, Lseek64Fn)(fd, 0, SEEK_CUR));
    if (const Fault* resize = fileFaultFires(w->path, FaultKind::ResizeAtRead)) {
        resizeFile(w->dir, w->path, resize->arg);
    }
    const Fault* fail = findFileEntry(w->path, FaultKind::FileReadFail);
    size_t want = n;
    int err = 0;
    if (fail != nullptr && pos >= 0 && static_cast<unsigned long long>(pos) >= fail->arg) {
        err = EIO;
    } else if (fail != nullptr && pos >= 0 && n > fail->arg - static_cast<unsigned long long>(pos)) {
        want = static_cast<size_t>(fail->arg - static_cast<unsigned long long>(pos));
    }
    ssize_t r = -1;
    if (err == 0) {
        r = off >= 0 ? NEXT(pread64, Pread64Fn)(fd, buf, want, static_cast<off64_t>(off))
                     : NEXT(read, ReadFn)(fd, buf, want);
        if (r < 0) err = errno;
    }
    char res[64];
    formatResult(res, sizeof res, r, err);
    logLine(w->dir, "read %s 0x%llx+0x%zx%s", w->path, static_cast<unsigned long long>(pos), n, res);
    if (err != 0) errno = err;
    return r;
}

long long simSeek(Open* o, long long off, int whence) {
    Guard g;
    long long base;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = static_cast<long long>(o->pos);
            break;
        case SEEK_END:
            base = o->node.size;
            break;
        default:
            errno = EINVAL;
            return -1;
    }
    long long target = base + off;
    // The MTD driver refuses positions outside the device.
    if (target < 0 || target > static_cast<long long>(o->node.size)) {
        errno = EINVAL;
        return -1;
    }
    o->pos = static_cast<uint64_t>(target);
    return target;
}
}  // namespace flashsim
