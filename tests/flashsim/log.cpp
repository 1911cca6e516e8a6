// The operation log, the board folder's small files, and the raw file calls the simulator uses for
// them.
#include "flashsim.h"

namespace flashsim {

// Raw helpers for the simulator's own files; they always take the next definitions. The
// simulator's own descriptors are never 0, 1 or 2: a process started with a standard descriptor
// closed must find that number free for its own next open, as it would on the board.
int rawOpen(const char* path, int flags, mode_t mode) {
    int fd = NEXT(open64, OpenFn)(path, flags, mode);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        int err = errno;
        int high = fcntl(fd, (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, STDERR_FILENO + 1);
        if (high < 0) err = errno;
        NEXT(close, CloseFn)(fd);
        fd = high;
        errno = err;
    }
    return fd;
}
int rawClose(int fd) { return NEXT(close, CloseFn)(fd); }
ssize_t rawPread(int fd, void* buf, size_t n, uint64_t off) {
    return NEXT(pread64, Pread64Fn)(fd, buf, n, static_cast<off64_t>(off));
}
ssize_t rawPwrite(int fd, const void* buf, size_t n, uint64_t off) {
    return NEXT(pwrite64, Pwrite64Fn)(fd, buf, n, static_cast<off64_t>(off));
}
ssize_t rawWrite(int fd, const void* buf, size_t n) { return NEXT(write, WriteFn)(fd, buf, n); }

const char* errName(int e) {
    switch (e) {
        case EIO:
            return "EIO";
        case EINVAL:
            return "EINVAL";
        case ENOSPC:
            return "ENOSPC";
        case EOPNOTSUPP:
            return "EOPNOTSUPP";
        case EPERM:
            return "EPERM";
        case EBADF:
            return "EBADF";
        case EFAULT:
            return "EFAULT";
        case ENOTTY:
            return "ENOTTY";
        case ENOENT:
            return "ENOENT";
        case ENOTDIR:
            return "ENOTDIR";
        case EEXIST:
            return "EEXIST";
        case EMFILE:
            return "EMFILE";
        case ENFILE:
            return "ENFILE";
        case ENOMEM:
            return "ENOMEM";
        case EACCES:
            return "EACCES";
        case EROFS:
            return "EROFS";
        case kKernelEnotsupp:
            return "ENOTSUPP";
        default:
            return nullptr;
    }
}

// " = N" or " = -1 ENAME"
void formatResult(char* buf, size_t size, long long r, int err) {
    if (r >= 0) {
        snprintf(buf, size, " = %lld", r);
    } else if (const char* name = errName(err)) {
        snprintf(buf, size, " = -1 %s", name);
    } else {
        snprintf(buf, size, " = -1 E%d", err);
    }
}

__attribute__((format(printf, 2, 3))) void logLine(const char* dir, const char* fmt, ...) {
    int savedErrno = errno;
    char line[PATH_MAX + 256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) > sizeof line - 2) n = static_cast<int>(sizeof line - 2);
    line[n++] = '\n';
    char path[PATH_MAX];
    if (!fits(snprintf(path, sizeof path, "%s/ops.log", dir), sizeof path)) {
        errno = savedErrno;
        return;
    }
    int fd = rawOpen(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!rawWrite(fd, line, static_cast<size_t>(n));
        rawClose(fd);
    }
    errno = savedErrno;
}

// Path of one of the chip's files in the board folder; false when it does not fit.
bool chipFile(char* out, size_t size, const char* dir, const Chip& chip, const char* suffix) {
    return fits(snprintf(out, size, "%s/%s%s", dir, chip.name, suffix), size);
}

constexpr unsigned kMaxBlocks = 64;

// Adds one to the erase count of each block in [first, first + count).
void countErases(const Open* o, unsigned first, unsigned count) {
    if (count == 0) return;
    unsigned blocks = o->node.chip.size / o->node.chip.eraseSize;
    if (blocks > kMaxBlocks) blocks = kMaxBlocks;
    unsigned long counts[kMaxBlocks] = {};
    char path[PATH_MAX];
    if (!chipFile(path, sizeof path, o->dir, o->node.chip, ".erases")) return;
    int fd = rawOpen(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[kMaxBlocks * 24];
        ssize_t n = rawPread(fd, text, sizeof text - 1, 0);
        rawClose(fd);
        if (n > 0) {
            text[n] = '\0';
            char* p = text;
            for (unsigned i = 0; i < blocks && *p != '\0'; ++i) {
                counts[i] = strtoul(p, &p, 10);
                while (*p == '\n') ++p;
            }
        }
    }
    for (unsigned i = first; i < first + count && i < blocks; ++i) ++counts[i];
    char text[kMaxBlocks * 24];
    size_t len = 0;
    for (unsigned i = 0; i < blocks; ++i) {
        len += static_cast<size_t>(snprintf(text + len, sizeof text - len, "%lu\n", counts[i]));
    }
    fd = rawOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!rawWrite(fd, text, len);
        rawClose(fd);
    }
}
[[noreturn]] void badSetup(const char* fmt, ...) {
    char msg[PATH_MAX + 512];
    int n = snprintf(msg, sizeof msg, "flashsim: ");
    va_list ap;
    va_start(ap, fmt);
    n += vsnprintf(msg + n, sizeof msg - static_cast<size_t>(n) - 1, fmt, ap);
    va_end(ap);
    if (static_cast<size_t>(n) > sizeof msg - 2) n = static_cast<int>(sizeof msg - 2);
    msg[n++] = '\n';
    (void)!rawWrite(STDERR_FILENO, msg, static_cast<size_t>(n));
    _exit(125);
}

}  // namespace flashsim
