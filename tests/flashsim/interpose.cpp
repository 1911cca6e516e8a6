// The interposed C library functions. A call on a simulated descriptor or path goes to the simulator,
// every other one to the next definition.
#include "flashsim.h"

extern "C" void __chk_fail(void) __attribute__((noreturn));

namespace flashsim {
namespace {

// Which next definition an open that is not simulated goes to.
enum class OpenKind { Open, Open64, Openat, Openat64 };

int openCommon(OpenKind kind, int dirfd, const char* path, int flags, mode_t mode) {
    Node node;
    const char* dir = nullptr;
    bool slash = false;
    if (simulated(dirfd, path, &node, &dir, &slash)) return simOpen(path, node, dir, flags, slash);
    int fd = -1;
    switch (kind) {
        case OpenKind::Open:
            fd = NEXT(open, OpenFn)(path, flags, mode);
            break;
        case OpenKind::Open64:
            fd = NEXT(open64, OpenFn)(path, flags, mode);
            break;
        case OpenKind::Openat:
            fd = NEXT(openat, OpenatFn)(dirfd, path, flags, mode);
            break;
        case OpenKind::Openat64:
            fd = NEXT(openat64, OpenatFn)(dirfd, path, flags, mode);
            break;
    }
    if (fd >= 0) {
        forgetStale(fd);
        watchIfNamed(fd, path);
    }
    return fd;
}

// pread/pwrite and their 64-bit twins on a simulated descriptor: at a position that must not be
// negative, leaving the file position alone.
ssize_t positionedRead(Open* o, void* buf, size_t n, long long off) {
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    return simRead(o, buf, n, static_cast<uint64_t>(off), false);
}

ssize_t positionedWrite(Open* o, const void* buf, size_t n, long long off) {
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    return simWrite(o, buf, n, static_cast<uint64_t>(off), false);
}

// pread and its 64-bit twin on a watched file.
ssize_t positionedFileRead(WatchedFile* w, int fd, void* buf, size_t n, long long off) {
    if (off < 0) {
        errno = EINVAL;
        return -1;
    }
    return fileRead(w, fd, buf, n, off);
}

// readv on a watched file: one read of the vector's first non-empty part, which readv may return
// short of the whole.
ssize_t vectoredFileRead(WatchedFile* w, int fd, const struct iovec* iov, int count) {
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len > 0) return fileRead(w, fd, iov[i].iov_base, iov[i].iov_len, -1);
    }
    return NEXT(readv, ReadvFn)(fd, iov, count);
}

// readv and writev on a simulated descriptor: one request of the vector's whole length at the file
// position, as the driver sees a vectored transfer.
ssize_t vectored(Open* o, const struct iovec* iov, int count, bool write) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len > SIZE_MAX / 2 - total) {
            errno = EINVAL;
            return -1;
        }
        total += iov[i].iov_len;
    }
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    uint8_t* buf = static_cast<uint8_t*>(malloc(total > 0 ? total : 1));
    if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    ssize_t r;
    if (write) {
        uint8_t* p = buf;
        for (int i = 0; i < count; ++i) {
            memcpy(p, iov[i].iov_base, iov[i].iov_len);
            p += iov[i].iov_len;
        }
        r = simWrite(o, buf, total, o->pos, true);
    } else {
        r = simRead(o, buf, total, o->pos, true);
        size_t left = r > 0 ? static_cast<size_t>(r) : 0;
        const uint8_t* p = buf;
        for (int i = 0; i < count && left > 0; ++i) {
            size_t n = iov[i].iov_len < left ? iov[i].iov_len : left;
            memcpy(iov[i].iov_base, p, n);
            p += n;
            left -= n;
        }
    }
    int err = errno;
    free(buf);
    errno = err;
    return r;
}

// fopen mode letters to open flags.
int fopenFlags(const char* mode) {
    int flags;
    switch (mode[0]) {
        case 'r':
            flags = 0;
            break;
        case 'w':
            flags = O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags = O_CREAT | O_APPEND;
            break;
        default:
            return -1;
    }
    bool plus = false;
    for (const char* m = mode + 1; *m != '\0' && *m != ','; ++m) {
        if (*m == '+') plus = true;
        if (*m == 'e') flags |= O_CLOEXEC;
        if (*m == 'x') flags |= O_EXCL;
    }
    if (plus) return flags | O_RDWR;
    return flags | (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
}

FILE* fopenCommon(const char* path, const char* mode, bool large) {
    Node node;
    const char* dir = nullptr;
    bool slash = false;
    if (opaque(mode) != nullptr && simulated(AT_FDCWD, path, &node, &dir, &slash)) {
        int flags = fopenFlags(mode);
        if (flags < 0) {
            errno = EINVAL;
            return nullptr;
        }
        int fd = simOpen(path, node, dir, flags, slash);
        if (fd < 0) return nullptr;
        // The stream gets the simulated descriptor; a C++ file stream reads, writes and seeks with
        // the descriptor calls above, which come back here.
        FILE* f = fdopen(fd, mode);
        if (f == nullptr) {
            int err = errno;
            Open* o = lookup(fd);
            if (o != nullptr) simForget(fd, o);
            NEXT(close, CloseFn)(fd);
            errno = err;
        }
        return f;
    }
    FILE* f = large ? NEXT(fopen64, FopenFn)(path, mode) : NEXT(fopen, FopenFn)(path, mode);
    if (f != nullptr) {
        forgetStale(fileno(f));
        watchIfNamed(fileno(f), path);
    }
    return f;
}

bool takesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE; }

}  // namespace
}  // namespace flashsim

using namespace flashsim;

// The mode argument of an open call, passed only with O_CREAT or O_TMPFILE.
#define FLASHSIM_MODE_ARG(flags)                     \
    mode_t mode = 0;                                 \
    if (takesMode(flags)) {                          \
        va_list ap;                                  \
        va_start(ap, flags);                         \
        mode = static_cast<mode_t>(va_arg(ap, int)); \
        va_end(ap);                                  \
    }

// ---------------------------------------------------------------------------------------------------
// The interposed functions.

FLASHSIM_EXPORT int open(const char* path, int flags, ...) {
    FLASHSIM_MODE_ARG(flags);
    return openCommon(OpenKind::Open, AT_FDCWD, path, flags, mode);
}

FLASHSIM_EXPORT int open64(const char* path, int flags, ...) {
    FLASHSIM_MODE_ARG(flags);
    return openCommon(OpenKind::Open64, AT_FDCWD, path, flags, mode);
}

FLASHSIM_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    FLASHSIM_MODE_ARG(flags);
    return openCommon(OpenKind::Openat, dirfd, path, flags, mode);
}

FLASHSIM_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    FLASHSIM_MODE_ARG(flags);
    return openCommon(OpenKind::Openat64, dirfd, path, flags, mode);
}

// The fortified entry points of open (built with _FORTIFY_SOURCE).
FLASHSIM_EXPORT int __open_2(const char* path, int flags) {
    return openCommon(OpenKind::Open, AT_FDCWD, path, flags, 0);
}
FLASHSIM_EXPORT int __open64_2(const char* path, int flags) {
    return openCommon(OpenKind::Open64, AT_FDCWD, path, flags, 0);
}
FLASHSIM_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    return openCommon(OpenKind::Openat, dirfd, path, flags, 0);
}
FLASHSIM_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
    return openCommon(OpenKind::Openat64, dirfd, path, flags, 0);
}

FLASHSIM_EXPORT int close(int fd) {
    if (Open* o = lookup(fd)) simForget(fd, o);
    unwatch(fd);
    return NEXT(close, CloseFn)(fd);
}

// dup2/dup3 onto a simulated descriptor close it in the kernel, out of sight of close() above.
FLASHSIM_EXPORT int dup2(int oldFd, int newFd) __THROW {
    int r = NEXT(dup2, Dup2Fn)(oldFd, newFd);
    if (r >= 0 && oldFd != newFd) {
        if (Open* o = lookup(newFd)) simForget(newFd, o);
        unwatch(newFd);
    }
    return r;
}

FLASHSIM_EXPORT int dup3(int oldFd, int newFd, int flags) __THROW {
    int r = NEXT(dup3, Dup3Fn)(oldFd, newFd, flags);
    if (r >= 0) {
        if (Open* o = lookup(newFd)) simForget(newFd, o);
        unwatch(newFd);
    }
    return r;
}

// flock on a node locks the node's own lock file through this open's descriptor on it: blocking,
// EINTR, LOCK_NB and the release at the last close are the kernel's own. The mutex is not held, a
// blocked lock must not stop the process's other threads.
FLASHSIM_EXPORT int flock(int fd, int operation) __THROW {
    if (Open* o = lookup(fd)) return NEXT(flock, FlockFn)(o->lockFile, operation);
    return NEXT(flock, FlockFn)(fd, operation);
}

// fstat on a node's descriptor tells the node apart as the kernel's device nodes do: two opens of one
// node report the same device and inode, two nodes differ (/dev/env and /dev/spi_m25p40 included).
// They are those of the node's flock file; the rest (a character device) is the stand-in's.
template <typename Stat, typename Fn>
int nodeStat(Fn next, int fd, Stat* st) {
    const int r = next(fd, st);
    if (r == 0) {
        if (Open* o = lookup(fd)) {
            Stat lockFile;
            if (next(o->lockFile, &lockFile) == 0) {
                st->st_dev = lockFile.st_dev;
                st->st_ino = lockFile.st_ino;
            }
        }
    }
    return r;
}

FLASHSIM_EXPORT int fstat(int fd, struct stat* st) __THROW { return nodeStat(NEXT(fstat, FstatFn), fd, st); }

FLASHSIM_EXPORT int fstat64(int fd, struct stat64* st) __THROW {
    return nodeStat(NEXT(fstat64, Fstat64Fn), fd, st);
}

FLASHSIM_EXPORT ssize_t read(int fd, void* buf, size_t n) {
    if (Open* o = lookup(fd)) return simRead(o, buf, n, o->pos, true);
    if (WatchedFile* w = watchedFile(fd)) return fileRead(w, fd, buf, n, -1);
    return NEXT(read, ReadFn)(fd, buf, n);
}

FLASHSIM_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
    if (Open* o = lookup(fd)) return simWrite(o, buf, n, o->pos, true);
    return NEXT(write, WriteFn)(fd, buf, n);
}

FLASHSIM_EXPORT ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    if (Open* o = lookup(fd)) return positionedRead(o, buf, n, off);
    if (WatchedFile* w = watchedFile(fd)) return positionedFileRead(w, fd, buf, n, off);
    return NEXT(pread, PreadFn)(fd, buf, n, off);
}

FLASHSIM_EXPORT ssize_t pread64(int fd, void* buf, size_t n, off64_t off) {
    if (Open* o = lookup(fd)) return positionedRead(o, buf, n, off);
    if (WatchedFile* w = watchedFile(fd)) return positionedFileRead(w, fd, buf, n, off);
    return NEXT(pread64, Pread64Fn)(fd, buf, n, off);
}

FLASHSIM_EXPORT ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    if (Open* o = lookup(fd)) return positionedWrite(o, buf, n, off);
    return NEXT(pwrite, PwriteFn)(fd, buf, n, off);
}

FLASHSIM_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
    if (Open* o = lookup(fd)) return positionedWrite(o, buf, n, off);
    return NEXT(pwrite64, Pwrite64Fn)(fd, buf, n, off);
}

// The fortified entry points of read and pread.
FLASHSIM_EXPORT ssize_t __read_chk(int fd, void* buf, size_t n, size_t bufLen) {
    if (n > bufLen) __chk_fail();
    if (Open* o = lookup(fd)) return simRead(o, buf, n, o->pos, true);
    if (WatchedFile* w = watchedFile(fd)) return fileRead(w, fd, buf, n, -1);
    return NEXT(__read_chk, ReadChkFn)(fd, buf, n, bufLen);
}

FLASHSIM_EXPORT ssize_t __pread_chk(int fd, void* buf, size_t n, off_t off, size_t bufLen) {
    if (n > bufLen) __chk_fail();
    if (Open* o = lookup(fd)) return positionedRead(o, buf, n, off);
    if (WatchedFile* w = watchedFile(fd)) return positionedFileRead(w, fd, buf, n, off);
    return NEXT(__pread_chk, PreadChkFn)(fd, buf, n, off, bufLen);
}

FLASHSIM_EXPORT ssize_t __pread64_chk(int fd, void* buf, size_t n, off64_t off, size_t bufLen) {
    if (n > bufLen) __chk_fail();
    if (Open* o = lookup(fd)) return positionedRead(o, buf, n, off);
    if (WatchedFile* w = watchedFile(fd)) return positionedFileRead(w, fd, buf, n, off);
    return NEXT(__pread64_chk, Pread64ChkFn)(fd, buf, n, off, bufLen);
}

FLASHSIM_EXPORT ssize_t readv(int fd, const struct iovec* iov, int count) {
    if (Open* o = lookup(fd)) return vectored(o, iov, count, false);
    if (WatchedFile* w = watchedFile(fd)) return vectoredFileRead(w, fd, iov, count);
    return NEXT(readv, ReadvFn)(fd, iov, count);
}

FLASHSIM_EXPORT ssize_t writev(int fd, const struct iovec* iov, int count) {
    if (Open* o = lookup(fd)) return vectored(o, iov, count, true);
    return NEXT(writev, ReadvFn)(fd, iov, count);
}

FLASHSIM_EXPORT off_t lseek(int fd, off_t off, int whence) __THROW {
    if (Open* o = lookup(fd)) {
        long long r = simSeek(o, off, whence);
        if (r != static_cast<off_t>(r)) {
            errno = EOVERFLOW;
            return -1;
        }
        return static_cast<off_t>(r);
    }
    return NEXT(lseek, LseekFn)(fd, off, whence);
}

FLASHSIM_EXPORT off64_t lseek64(int fd, off64_t off, int whence) __THROW {
    if (Open* o = lookup(fd)) return static_cast<off64_t>(simSeek(o, off, whence));
    return NEXT(lseek64, Lseek64Fn)(fd, off, whence);
}

FLASHSIM_EXPORT int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    if (Open* o = lookup(fd)) return simIoctl(o, request, arg);
    const int result = NEXT(ioctl, IoctlFn)(fd, request, arg);
    // Under user-mode emulation (qemu-user, the ARM test runs) the emulator answers the MTD
    // requests, which it does not translate, with ENOSYS. The board's kernel answers them with
    // ENOTTY on anything that is not an MTD device, and an emulated process reaches no MTD device
    // but the simulated ones.
    if (result < 0 && errno == ENOSYS && _IOC_TYPE(request) == 'M') errno = ENOTTY;
    return result;
}

FLASHSIM_EXPORT FILE* fopen(const char* path, const char* mode) { return fopenCommon(path, mode, false); }

FLASHSIM_EXPORT FILE* fopen64(const char* path, const char* mode) { return fopenCommon(path, mode, true); }

// The C library closes a stream's descriptor internally, past close() above, so the stream's entry
// is dropped here first.
FLASHSIM_EXPORT int fclose(FILE* stream) {
    if (opaque(stream) != nullptr) {
        int fd = fileno(stream);
        if (Open* o = lookup(fd)) simForget(fd, o);
        unwatch(fd);
    }
    return NEXT(fclose, FcloseFn)(stream);
}
