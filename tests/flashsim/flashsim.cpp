// libflashsim.so: the board's MTD flash devices for an ordinary Linux machine.
//
// Preloaded into a process (LD_PRELOAD), it answers open/read/write/lseek/ioctl/fopen/fclose on the
// board's device nodes the way the kernel's MTD character driver and the chips behind it would, with
// the flash contents kept in image files in the folder named by FLASHSIM_DIR. README.md beside this
// file is the contract.
//
// Ground rules of this file:
// - Everything else goes to the next definition of each function (the C library, or a sanitizer
//   runtime), resolved with dlsym(RTLD_NEXT).
// - The simulator's own file work (images, lock files, the log) uses those next definitions only, so
//   it never comes back into itself, and uses no stdio streams.
// - Each programmed or erased byte is written to its image file before the call returns, so a
//   process killed at any point leaves exactly what it had programmed.
// - No C++ runtime: no new, no exceptions, no static constructors. The library can be preloaded into
//   any dynamically linked program, C or C++.

// The interposed names must be the plain ones (open, pread, lseek ...) and their explicit 64-bit
// twins (open64, pread64, lseek64 ...). With _FILE_OFFSET_BITS=64 the headers would redirect the
// plain names to the 64-bit ones on 32-bit targets, so this file is built without it; the fortified
// inline wrappers would collide with the definitions below, so it is built without them too.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#ifndef _LARGEFILE64_SOURCE
#define _LARGEFILE64_SOURCE 1
#endif

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mtd/mtd-user.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#define FLASHSIM_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" void __chk_fail(void) __attribute__((noreturn));

namespace {

// ---------------------------------------------------------------------------------------------------
// The next definitions of the interposed functions.

template <typename Fn>
Fn resolveNext(Fn& slot, const char* name) {
    if (slot == nullptr) {
        void* sym = dlsym(RTLD_NEXT, name);
        if (sym == nullptr) abort();  // no next definition: nothing sensible is left to do
        memcpy(&slot, &sym, sizeof slot);
    }
    return slot;
}

#define NEXT(name, type)                                                                            \
    ([]() {                                                                                         \
        static type slot = nullptr;                                                                 \
        return resolveNext(slot, #name);                                                            \
    }())

using OpenFn = int (*)(const char*, int, ...);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using Openat2Fn = int (*)(int, const char*, int);
using CloseFn = int (*)(int);
using FlockFn = int (*)(int, int);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using ReadvFn = ssize_t (*)(int, const struct iovec*, int);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using Pread64Fn = ssize_t (*)(int, void*, size_t, off64_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Fn = ssize_t (*)(int, const void*, size_t, off64_t);
using LseekFn = off_t (*)(int, off_t, int);
using Lseek64Fn = off64_t (*)(int, off64_t, int);
using IoctlFn = int (*)(int, unsigned long, ...);
using FopenFn = FILE* (*)(const char*, const char*);
using FcloseFn = int (*)(FILE*);
using ReadChkFn = ssize_t (*)(int, void*, size_t, size_t);
using PreadChkFn = ssize_t (*)(int, void*, size_t, off_t, size_t);
using Pread64ChkFn = ssize_t (*)(int, void*, size_t, off64_t, size_t);

// Raw helpers for the simulator's own files; they always take the next definitions. The
// simulator's own descriptors are never 0, 1 or 2: a process started with a standard descriptor
// closed must find that number free for its own next open, as it would on the board.
int rawOpen(const char* path, int flags, mode_t mode = 0) {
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

// Hides a pointer from the optimiser, so a null test on a parameter that the C library headers
// declare non-null is kept (the caller may still pass null, and the real call fails with EFAULT).
template <typename T>
T* opaque(T* p) {
    __asm__ volatile("" : "+r"(p));
    return p;
}

// ---------------------------------------------------------------------------------------------------
// Geometry.

constexpr uint32_t kNandSize = 1u << 20;
constexpr uint32_t kNandBlock = 128u << 10;
constexpr uint32_t kNandPage = 2048;
constexpr uint32_t kNandOob = 64;
constexpr uint32_t kNorSize = 512u << 10;
constexpr uint32_t kNorSector = 64u << 10;
constexpr uint8_t kErased = 0xFF;

struct Chip {
    char name[PATH_MAX];  // backing file without ".img"
    bool nand;
    uint32_t size;
    uint32_t eraseSize;
    bool lockable;        // NOR: sectors can be locked
    uint8_t lockDefault;  // lock mask when the lock file is missing
};

struct Node {
    Chip chip;
    uint32_t base;  // node offset 0 is this chip offset
    uint32_t size;  // bytes of the node
    bool readOnly;  // a read-only node (the kernel's mtdNro): opens for writing fail with EACCES
    char canon[PATH_MAX];  // the node's path as the kernel resolves it
};

struct BuiltinNode {
    const char* path;
    const char* chip;
    bool nand;
    uint32_t base;
    uint32_t size;
};

const BuiltinNode kBuiltinNodes[] = {
    {"/dev/environment", "nand-environment", true, 0, kNandSize},
    {"/dev/mtd1", "nand-mtd1", true, 0, kNandSize},
    {"/dev/mtd7", "nand-mtd7", true, 0, kNandSize},
    {"/dev/spi_m25p40", "spi", false, 0, kNorSize},
    {"/dev/env", "spi", false, 6 * kNorSector, 2 * kNorSector},
};

void makeChip(Chip& c, const char* name, bool nand, bool builtin) {
    snprintf(c.name, sizeof c.name, "%s", name);
    c.nand = nand;
    c.size = nand ? kNandSize : kNorSize;
    c.eraseSize = nand ? kNandBlock : kNorSector;
    c.lockable = !nand;
    // The board's SPI flash comes up with every sector locked; an extra NOR chip comes up unlocked.
    c.lockDefault = (!nand && builtin) ? 0xFF : 0x00;
}

bool fits(int printed, size_t size) { return printed >= 0 && static_cast<size_t>(printed) < size; }

// Lexical clean-up of an absolute path: repeated slashes, "." and ".." segments. A trailing slash is
// reported separately (a device node followed by "/" is not a directory).
bool normalisePath(const char* in, char* out, size_t outSize, bool* trailingSlash) {
    if (in[0] != '/') return false;
    size_t len = 0;
    const char* p = in;
    *trailingSlash = false;
    while (*p != '\0') {
        while (*p == '/') ++p;
        if (*p == '\0') {
            *trailingSlash = len > 0;
            break;
        }
        const char* seg = p;
        while (*p != '\0' && *p != '/') ++p;
        size_t segLen = static_cast<size_t>(p - seg);
        if (segLen == 1 && seg[0] == '.') continue;
        if (segLen == 2 && seg[0] == '.' && seg[1] == '.') {
            while (len > 0 && out[len - 1] != '/') --len;
            if (len > 0) --len;
            continue;
        }
        if (len + 1 + segLen + 1 > outSize) return false;
        out[len++] = '/';
        memcpy(out + len, seg, segLen);
        len += segLen;
    }
    if (len == 0) out[len++] = '/';
    out[len] = '\0';
    return true;
}

// Looks the path up among the board's nodes and the FLASHSIM_EXTRA devices, without allocating.
// Returns false for a path that is not simulated.
bool findNode(const char* clean, Node* node) {
    snprintf(node->canon, sizeof node->canon, "%s", clean);
    for (const BuiltinNode& b : kBuiltinNodes) {
        if (strcmp(clean, b.path) == 0) {
            makeChip(node->chip, b.chip, b.nand, true);
            node->base = b.base;
            node->size = b.size;
            node->readOnly = false;
            return true;
        }
    }
    const char* extra = getenv("FLASHSIM_EXTRA");
    if (extra == nullptr) return false;
    // "PATH=KIND[;PATH=KIND...]"
    const char* p = extra;
    while (*p != '\0') {
        const char* end = strchr(p, ';');
        if (end == nullptr) end = p + strlen(p);
        const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
        if (eq != nullptr && eq > p) {
            char raw[PATH_MAX];
            char cleanExtra[PATH_MAX];
            size_t n = static_cast<size_t>(eq - p);
            bool slash = false;
            if (n < sizeof raw) {
                memcpy(raw, p, n);
                raw[n] = '\0';
                if (normalisePath(raw, cleanExtra, sizeof cleanExtra, &slash) && !slash &&
                    strcmp(cleanExtra, clean) == 0) {
                    size_t kindLen = static_cast<size_t>(end - eq - 1);
                    // KIND-ro: the same device behind a read-only node.
                    bool readOnly = kindLen > 3 && memcmp(eq + 1 + kindLen - 3, "-ro", 3) == 0;
                    if (readOnly) kindLen -= 3;
                    bool nand = kindLen == 4 && memcmp(eq + 1, "nand", 4) == 0;
                    bool nor = kindLen == 3 && memcmp(eq + 1, "nor", 3) == 0;
                    if (nand || nor) {
                        char name[PATH_MAX];
                        if (!fits(snprintf(name, sizeof name, "extra%s", cleanExtra), sizeof name)) return false;
                        for (char* c = name; *c != '\0'; ++c) {
                            if (*c == '/') *c = '_';
                        }
                        makeChip(node->chip, name, nand, false);
                        node->base = 0;
                        node->size = node->chip.size;
                        node->readOnly = readOnly;
                        return true;
                    }
                }
            }
        }
        p = *end == ';' ? end + 1 : end;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------
// Open descriptors.

struct Open {
    char path[PATH_MAX];  // as opened, for the log and the faults
    char dir[PATH_MAX];   // the board folder at open time
    Node node;
    int image;            // descriptor of the backing image
    int lockFile;         // descriptor of the node's flock file, one per open file description
    int accmode;          // O_RDONLY, O_WRONLY or O_RDWR
    bool append;
    uint64_t pos;         // file position, relative to the node
};

constexpr int kMaxFds = 4096;
Open* g_fds[kMaxFds];
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

struct Guard {
    Guard() { pthread_mutex_lock(&g_mutex); }
    ~Guard() { pthread_mutex_unlock(&g_mutex); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

Open* lookup(int fd) { return (fd >= 0 && fd < kMaxFds) ? g_fds[fd] : nullptr; }

void freeOpen(Open* o) {
    rawClose(o->image);
    rawClose(o->lockFile);
    free(o);
}

// A descriptor number that the system hands out again was closed behind the simulator's back (for
// example by the C library itself); its old entry is stale.
void forgetStale(int fd) {
    if (fd >= 0 && fd < kMaxFds && g_fds[fd] != nullptr) {
        Guard g;
        Open* o = g_fds[fd];
        g_fds[fd] = nullptr;
        if (o != nullptr) freeOpen(o);
    }
}

// ---------------------------------------------------------------------------------------------------
// The operation log and the board folder's small files.

// The kernel's internal "operation not supported" code, which the MTD core passes to user space
// for lock requests on flash that has no locking.
constexpr int kKernelEnotsupp = 524;

const char* errName(int e) {
    switch (e) {
        case EIO: return "EIO";
        case EINVAL: return "EINVAL";
        case ENOSPC: return "ENOSPC";
        case EOPNOTSUPP: return "EOPNOTSUPP";
        case EPERM: return "EPERM";
        case EBADF: return "EBADF";
        case EFAULT: return "EFAULT";
        case ENOTTY: return "ENOTTY";
        case ENOENT: return "ENOENT";
        case ENOTDIR: return "ENOTDIR";
        case EEXIST: return "EEXIST";
        case EMFILE: return "EMFILE";
        case ENFILE: return "ENFILE";
        case ENOMEM: return "ENOMEM";
        case EACCES: return "EACCES";
        case EROFS: return "EROFS";
        case kKernelEnotsupp: return "ENOTSUPP";
        default: return nullptr;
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

// How the chip's sectors are protected, from CHIP.lockmode in the board folder: "per-sector" (also a
// missing file) or "block-protect", optionally followed by "lock-eio".
struct LockMode {
    bool blockProtect;  // the M25P40's status register: only a region ending at the last sector
    bool lockEio;       // a request that changes the protection answers EIO although it took effect
};

[[noreturn]] void badLockMode(const char* file, const char* word) {
    char msg[PATH_MAX + 128];
    int n = snprintf(msg, sizeof msg, "flashsim: cannot parse %s: unknown word \"%s\"\n", file, word);
    if (n > 0)
        (void)!rawWrite(2, msg,
                        static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1);
    _exit(125);
}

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
            badLockMode(path, word);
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

// ---------------------------------------------------------------------------------------------------
// Faults.

enum class FaultKind {
    Open,
    Info,
    ShortRead,
    ReadFail,
    EraseFail,
    WriteShort,
    WriteFail,
    CutBytes,
    CutErase,
    Delay
};

struct FaultKindName {
    const char* name;
    FaultKind kind;
};

const FaultKindName kFaultKinds[] = {
    {"open", FaultKind::Open},           {"info", FaultKind::Info},
    {"shortread", FaultKind::ShortRead}, {"readfail", FaultKind::ReadFail},
    {"erasefail", FaultKind::EraseFail}, {"writeshort", FaultKind::WriteShort},
    {"writefail", FaultKind::WriteFail}, {"cutbytes", FaultKind::CutBytes},
    {"cuterase", FaultKind::CutErase},   {"delay", FaultKind::Delay},
};

struct Fault {
    FaultKind kind;
    char path[PATH_MAX];     // "*" for any simulated device
    unsigned long long k;    // #K, 0 for every operation; N or K of the power cuts
    unsigned long long seen; // matching operations so far
};

constexpr int kMaxFaults = 32;
Fault g_faults[kMaxFaults];
int g_faultCount = 0;
char* g_faultText = nullptr;            // the FLASHSIM_FAULTS value the counters belong to
unsigned long long g_programmed = 0;    // bytes programmed since then
unsigned long long g_eraseRequests = 0; // accepted erase requests since then

[[noreturn]] void badFaults(const char* text) {
    char msg[512];
    int n = snprintf(msg, sizeof msg, "flashsim: cannot parse FLASHSIM_FAULTS entry \"%s\"\n", text);
    if (n > 0) (void)!rawWrite(2, msg, static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1);
    _exit(125);
}

bool parseNumber(const char* s, unsigned long long* out) {
    if (*s < '0' || *s > '9') return false;
    char* end = nullptr;
    errno = 0;
    *out = strtoull(s, &end, 10);
    return errno == 0 && *end == '\0';
}

void parseFault(const char* entry) {
    const char* colon = strchr(entry, ':');
    if (colon == nullptr || g_faultCount == kMaxFaults) badFaults(entry);
    size_t nameLen = static_cast<size_t>(colon - entry);
    const FaultKindName* kind = nullptr;
    for (const FaultKindName& k : kFaultKinds) {
        if (strlen(k.name) == nameLen && memcmp(k.name, entry, nameLen) == 0) kind = &k;
    }
    if (kind == nullptr) badFaults(entry);
    Fault& f = g_faults[g_faultCount];
    f.kind = kind->kind;
    f.seen = 0;
    f.k = 0;
    const char* arg = colon + 1;
    if (f.kind == FaultKind::CutBytes || f.kind == FaultKind::CutErase || f.kind == FaultKind::Delay) {
        f.path[0] = '\0';
        if (!parseNumber(arg, &f.k) || (f.kind == FaultKind::CutErase && f.k == 0)) badFaults(entry);
    } else {
        const char* hash = strrchr(arg, '#');
        size_t pathLen = hash != nullptr ? static_cast<size_t>(hash - arg) : strlen(arg);
        if (pathLen == 0 || pathLen >= sizeof f.path) badFaults(entry);
        memcpy(f.path, arg, pathLen);
        f.path[pathLen] = '\0';
        if (hash != nullptr && (!parseNumber(hash + 1, &f.k) || f.k == 0)) badFaults(entry);
    }
    ++g_faultCount;
}

// Takes up the current FLASHSIM_FAULTS; a changed value starts every counter afresh.
void refreshFaults() {
    const char* text = getenv("FLASHSIM_FAULTS");
    if (text == nullptr) text = "";
    if (g_faultText != nullptr && strcmp(text, g_faultText) == 0) return;
    free(g_faultText);
    g_faultText = strdup(text);
    g_faultCount = 0;
    g_programmed = 0;
    g_eraseRequests = 0;
    char entry[PATH_MAX + 64];
    const char* p = text;
    while (*p != '\0') {
        const char* end = strchr(p, ';');
        if (end == nullptr) end = p + strlen(p);
        size_t n = static_cast<size_t>(end - p);
        if (n >= sizeof entry) badFaults(p);
        memcpy(entry, p, n);
        entry[n] = '\0';
        if (n > 0) parseFault(entry);
        p = *end == ';' ? end + 1 : end;
    }
}

// Counts one operation of the given kinds on the path, and returns the kind of the first fault
// entry that fires on it in *fired; false when none does.
bool faultFires(const char* path, FaultKind a, FaultKind b, FaultKind* fired) {
    bool any = false;
    for (int i = 0; i < g_faultCount; ++i) {
        Fault& f = g_faults[i];
        if (f.kind != a && f.kind != b) continue;
        if (strcmp(f.path, "*") != 0 && strcmp(f.path, path) != 0) continue;
        ++f.seen;
        if (!any && (f.k == 0 || f.seen == f.k)) {
            any = true;
            *fired = f.kind;
        }
    }
    return any;
}

bool faultFires(const char* path, FaultKind a, FaultKind* fired) { return faultFires(path, a, a, fired); }

const Fault* findEntry(FaultKind kind) {
    for (int i = 0; i < g_faultCount; ++i) {
        if (g_faults[i].kind == kind) return &g_faults[i];
    }
    return nullptr;
}

// A slow chip: every erase, write, lock and unlock request waits before it is carried out. A signal
// handled meanwhile does not shorten the wait.
void delayRequest() {
    const Fault* delay = findEntry(FaultKind::Delay);
    if (delay == nullptr) return;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(delay->k / 1000);
    left.tv_nsec = static_cast<long>(delay->k % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void powerCut() {
    kill(getpid(), SIGKILL);
    _exit(137);
}

// ---------------------------------------------------------------------------------------------------
// Flash work on the backing image. Offsets here are chip offsets.

constexpr size_t kChunk = 16384;

// Reads old bytes; a backing file that is too short reads erased behind its end.
bool readImage(const Open* o, uint8_t* buf, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = rawPread(o->image, buf + done, n - done, off + done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) {
            memset(buf + done, kErased, n - done);
            break;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

bool writeImage(const Open* o, const uint8_t* buf, size_t n, uint64_t off) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = rawPwrite(o->image, buf + done, n - done, off + done);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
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

// Makes sure the backing image exists at full size; missing bytes are erased flash.
int openImage(const char* dir, const Chip& chip) {
    char path[PATH_MAX];
    if (!chipFile(path, sizeof path, dir, chip, ".img")) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = rawOpen(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        rawClose(fd);
        return -1;
    }
    if (st.st_size < static_cast<off_t>(chip.size)) {
        Open tmp;
        tmp.image = fd;
        uint64_t from = static_cast<uint64_t>(st.st_size);
        if (!fillImage(&tmp, kErased, chip.size - from, from)) {
            rawClose(fd);
            return -1;
        }
    }
    return fd;
}

bool isDirectory(const char* dir) {
    struct stat st;
    return stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// The node's flock file, NODE.flock with '/' as '_' (each node its own, as each MTD character
// device is an inode of its own). Each simulated open gets its own descriptor on it, so flock(2) on
// the node works per open file description, as on the kernel's device node.
int openLockFile(const char* dir, const Node& node) {
    char path[PATH_MAX];
    if (!fits(snprintf(path, sizeof path, "%s/%s.flock", dir, node.canon), sizeof path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (char* c = path + strlen(dir) + 1; *c != '\0'; ++c) {
        if (*c == '/') *c = '_';
    }
    return rawOpen(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
}

// The simulated open of a path already known to be a device node. Returns the descriptor, or -1
// with errno set.
int simOpen(const char* path, const Node& node, const char* dir, int flags, bool trailingSlash) {
    Guard g;
    refreshFaults();
    FaultKind fired;
    int err = 0;
    if (faultFires(path, FaultKind::Open, &fired)) {
        err = EIO;
    } else if (trailingSlash || (flags & O_DIRECTORY) != 0) {
        err = ENOTDIR;
    } else if ((flags & O_CREAT) != 0 && (flags & O_EXCL) != 0) {
        err = EEXIST;
    } else if (node.readOnly && (flags & O_ACCMODE) != O_RDONLY) {
        err = EACCES;
    }
    int image = -1;
    int lockFile = -1;
    int fd = -1;
    Open* o = nullptr;
    if (err == 0) {
        image = openImage(dir, node.chip);
        if (image < 0) err = errno != 0 ? errno : EIO;
    }
    if (err == 0) {
        lockFile = openLockFile(dir, node);
        if (lockFile < 0) err = errno != 0 ? errno : EIO;
    }
    if (err == 0) {
        // The caller's descriptor is a real one, so its number is unique, and it is the caller's
        // lowest free number, as the kernel would give. All requests on it are answered here and
        // never reach the file behind it.
        fd = NEXT(open64, OpenFn)("/dev/null",
                                  (flags & O_ACCMODE) | (flags & O_CLOEXEC) | (flags & O_NONBLOCK));
        if (fd < 0 || fd >= kMaxFds) err = fd < 0 ? errno : EMFILE;
    }
    if (err == 0) {
        o = static_cast<Open*>(calloc(1, sizeof(Open)));
        if (o == nullptr) err = ENOMEM;
    }
    if (err != 0) {
        if (fd >= 0) NEXT(close, CloseFn)(fd);
        if (image >= 0) rawClose(image);
        if (lockFile >= 0) rawClose(lockFile);
        char res[64];
        formatResult(res, sizeof res, -1, err);
        logLine(dir, "open %s%s", path, res);
        errno = err;
        return -1;
    }
    int accmode = flags & O_ACCMODE;
    snprintf(o->path, sizeof o->path, "%s", path);
    snprintf(o->dir, sizeof o->dir, "%s", dir);
    o->node = node;
    o->image = image;
    o->lockFile = lockFile;
    o->accmode = accmode;
    o->append = (flags & O_APPEND) != 0;
    o->pos = 0;
    if (g_fds[fd] != nullptr) freeOpen(g_fds[fd]);
    g_fds[fd] = o;
    logLine(dir, "open %s", path);
    return fd;
}

// Decides whether an open of this path is the simulator's. Fills the node and the board folder.
bool simulated(int dirfd, const char* path, Node* node, const char** dir, bool* trailingSlash) {
    if (opaque(path) == nullptr) return false;
    if (path[0] != '/') {
        (void)dirfd;  // relative paths never name the board's device nodes here
        return false;
    }
    const char* d = getenv("FLASHSIM_DIR");
    if (d == nullptr || d[0] == '\0' || strlen(d) > PATH_MAX - 256) return false;
    char clean[PATH_MAX];
    if (!normalisePath(path, clean, sizeof clean, trailingSlash)) return false;
    if (!findNode(clean, node)) return false;
    if (!isDirectory(d)) return false;
    *dir = d;
    return true;
}

int openCommon(int dirfd, const char* path, int flags, mode_t mode, bool at, bool large) {
    Node node;
    const char* dir = nullptr;
    bool slash = false;
    if (simulated(dirfd, path, &node, &dir, &slash)) return simOpen(path, node, dir, flags, slash);
    int fd;
    if (at) {
        fd = large ? NEXT(openat64, OpenatFn)(dirfd, path, flags, mode) : NEXT(openat, OpenatFn)(dirfd, path, flags, mode);
    } else {
        fd = large ? NEXT(open64, OpenFn)(path, flags, mode) : NEXT(open, OpenFn)(path, flags, mode);
    }
    if (fd >= 0) forgetStale(fd);
    return fd;
}

// Drops the descriptor's entry and logs the close; the caller closes the descriptor itself.
void simForget(int fd, Open* o) {
    Guard g;
    logLine(o->dir, "close %s", o->path);
    g_fds[fd] = nullptr;
    freeOpen(o);
}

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
        size_t k = pos >= o->node.size ? 0 : (n < o->node.size - pos ? n : static_cast<size_t>(o->node.size - pos));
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
    delayRequest();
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
        logLine(o->dir, "write %s 0x%llx+0x%zx = cut after %zu", o->path, static_cast<unsigned long long>(pos), n,
                part);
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
    delayRequest();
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

int simLock(Open* o, uint64_t start, uint64_t len, bool lock) {
    Guard g;
    refreshFaults();
    delayRequest();
    const char* what = lock ? "lock" : "unlock";
    int err = 0;
    bool empty = false;
    if (o->accmode == O_RDONLY) {
        err = EPERM;
    } else if (!o->node.chip.lockable) {
        // As the kernel's MTD core answers for NAND: the range is checked against the device, an
        // empty one is accepted, and anything else is refused with the kernel's internal ENOTSUPP
        // (524), which reaches user space as it is.
        err = coreRange(o, start, len, &empty);
        if (err == 0 && !empty) err = kKernelEnotsupp;
        empty = true;
    } else if (readLockMode(o).blockProtect) {
        err = coreRange(o, start, len, &empty);
    } else {
        err = checkRange(o, start, len, &empty);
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
    } else if (readLockMode(o).blockProtect) {
        err = coreRange(o, start, len, &empty);
    } else {
        err = checkRange(o, start, len, &empty);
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
        if (request == MEMERASE) return simErase(o, e.start, e.length);
        if (request == MEMISLOCKED) return simIsLocked(o, e.start, e.length);
        return simLock(o, e.start, e.length, request == MEMLOCK);
    }
    errno = ENOTTY;
    return -1;
}

long long simSeek(Open* o, long long off, int whence) {
    Guard g;
    long long base;
    switch (whence) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = static_cast<long long>(o->pos); break;
        case SEEK_END: base = o->node.size; break;
        default: errno = EINVAL; return -1;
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

// Gathers an I/O vector's total length; false when it overflows.
bool iovTotal(const struct iovec* iov, int count, size_t* total) {
    if (count < 0) return false;
    size_t t = 0;
    for (int i = 0; i < count; ++i) {
        if (iov[i].iov_len > SIZE_MAX / 2 - t) return false;
        t += iov[i].iov_len;
    }
    *total = t;
    return true;
}

// fopen mode letters to open flags.
int fopenFlags(const char* mode) {
    int flags;
    switch (mode[0]) {
        case 'r': flags = 0; break;
        case 'w': flags = O_CREAT | O_TRUNC; break;
        case 'a': flags = O_CREAT | O_APPEND; break;
        default: return -1;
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
    if (f != nullptr) forgetStale(fileno(f));
    return f;
}

mode_t modeArg(int flags, va_list ap) {
    if ((flags & O_CREAT) != 0 || (flags & __O_TMPFILE) == __O_TMPFILE) return static_cast<mode_t>(va_arg(ap, int));
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The interposed functions.

FLASHSIM_EXPORT int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return openCommon(AT_FDCWD, path, flags, mode, false, false);
}

FLASHSIM_EXPORT int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return openCommon(AT_FDCWD, path, flags, mode, false, true);
}

FLASHSIM_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return openCommon(dirfd, path, flags, mode, true, false);
}

FLASHSIM_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = modeArg(flags, ap);
    va_end(ap);
    return openCommon(dirfd, path, flags, mode, true, true);
}

// The fortified entry points of open (built with _FORTIFY_SOURCE).
FLASHSIM_EXPORT int __open_2(const char* path, int flags) { return openCommon(AT_FDCWD, path, flags, 0, false, false); }
FLASHSIM_EXPORT int __open64_2(const char* path, int flags) { return openCommon(AT_FDCWD, path, flags, 0, false, true); }
FLASHSIM_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
    return openCommon(dirfd, path, flags, 0, true, false);
}
FLASHSIM_EXPORT int __openat64_2(int dirfd, const char* path, int flags) {
    return openCommon(dirfd, path, flags, 0, true, true);
}

FLASHSIM_EXPORT int close(int fd) {
    if (Open* o = lookup(fd)) simForget(fd, o);
    return NEXT(close, CloseFn)(fd);
}

// dup2/dup3 onto a simulated descriptor close it in the kernel, out of sight of close() above.
FLASHSIM_EXPORT int dup2(int oldFd, int newFd) __THROW {
    int r = NEXT(dup2, Dup2Fn)(oldFd, newFd);
    if (r >= 0 && oldFd != newFd) {
        if (Open* o = lookup(newFd)) simForget(newFd, o);
    }
    return r;
}

FLASHSIM_EXPORT int dup3(int oldFd, int newFd, int flags) __THROW {
    int r = NEXT(dup3, Dup3Fn)(oldFd, newFd, flags);
    if (r >= 0) {
        if (Open* o = lookup(newFd)) simForget(newFd, o);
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

FLASHSIM_EXPORT ssize_t read(int fd, void* buf, size_t n) {
    if (Open* o = lookup(fd)) return simRead(o, buf, n, o->pos, true);
    return NEXT(read, ReadFn)(fd, buf, n);
}

FLASHSIM_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
    if (Open* o = lookup(fd)) return simWrite(o, buf, n, o->pos, true);
    return NEXT(write, WriteFn)(fd, buf, n);
}

FLASHSIM_EXPORT ssize_t pread(int fd, void* buf, size_t n, off_t off) {
    if (Open* o = lookup(fd)) {
        if (off < 0) {
            errno = EINVAL;
            return -1;
        }
        return simRead(o, buf, n, static_cast<uint64_t>(off), false);
    }
    return NEXT(pread, PreadFn)(fd, buf, n, off);
}

FLASHSIM_EXPORT ssize_t pread64(int fd, void* buf, size_t n, off64_t off) {
    if (Open* o = lookup(fd)) {
        if (off < 0) {
            errno = EINVAL;
            return -1;
        }
        return simRead(o, buf, n, static_cast<uint64_t>(off), false);
    }
    return NEXT(pread64, Pread64Fn)(fd, buf, n, off);
}

FLASHSIM_EXPORT ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    if (Open* o = lookup(fd)) {
        if (off < 0) {
            errno = EINVAL;
            return -1;
        }
        return simWrite(o, buf, n, static_cast<uint64_t>(off), false);
    }
    return NEXT(pwrite, PwriteFn)(fd, buf, n, off);
}

FLASHSIM_EXPORT ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
    if (Open* o = lookup(fd)) {
        if (off < 0) {
            errno = EINVAL;
            return -1;
        }
        return simWrite(o, buf, n, static_cast<uint64_t>(off), false);
    }
    return NEXT(pwrite64, Pwrite64Fn)(fd, buf, n, off);
}

// The fortified entry points of read and pread.
FLASHSIM_EXPORT ssize_t __read_chk(int fd, void* buf, size_t n, size_t bufLen) {
    if (n > bufLen) __chk_fail();
    if (Open* o = lookup(fd)) return simRead(o, buf, n, o->pos, true);
    return NEXT(__read_chk, ReadChkFn)(fd, buf, n, bufLen);
}

FLASHSIM_EXPORT ssize_t __pread_chk(int fd, void* buf, size_t n, off_t off, size_t bufLen) {
    if (n > bufLen) __chk_fail();
    if (lookup(fd) != nullptr) return pread(fd, buf, n, off);
    return NEXT(__pread_chk, PreadChkFn)(fd, buf, n, off, bufLen);
}

FLASHSIM_EXPORT ssize_t __pread64_chk(int fd, void* buf, size_t n, off64_t off, size_t bufLen) {
    if (n > bufLen) __chk_fail();
    if (lookup(fd) != nullptr) return pread64(fd, buf, n, off);
    return NEXT(__pread64_chk, Pread64ChkFn)(fd, buf, n, off, bufLen);
}

FLASHSIM_EXPORT ssize_t readv(int fd, const struct iovec* iov, int count) {
    Open* o = lookup(fd);
    if (o == nullptr) return NEXT(readv, ReadvFn)(fd, iov, count);
    size_t total = 0;
    if (!iovTotal(iov, count, &total)) {
        errno = EINVAL;
        return -1;
    }
    uint8_t* buf = static_cast<uint8_t*>(malloc(total > 0 ? total : 1));
    if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    ssize_t r = simRead(o, buf, total, o->pos, true);
    size_t left = r > 0 ? static_cast<size_t>(r) : 0;
    const uint8_t* p = buf;
    for (int i = 0; i < count && left > 0; ++i) {
        size_t n = iov[i].iov_len < left ? iov[i].iov_len : left;
        memcpy(iov[i].iov_base, p, n);
        p += n;
        left -= n;
    }
    int err = errno;
    free(buf);
    errno = err;
    return r;
}

FLASHSIM_EXPORT ssize_t writev(int fd, const struct iovec* iov, int count) {
    Open* o = lookup(fd);
    if (o == nullptr) return NEXT(writev, ReadvFn)(fd, iov, count);
    size_t total = 0;
    if (!iovTotal(iov, count, &total)) {
        errno = EINVAL;
        return -1;
    }
    // One request, as the driver sees a vectored write.
    uint8_t* buf = static_cast<uint8_t*>(malloc(total > 0 ? total : 1));
    if (buf == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    uint8_t* p = buf;
    for (int i = 0; i < count; ++i) {
        memcpy(p, iov[i].iov_base, iov[i].iov_len);
        p += iov[i].iov_len;
    }
    ssize_t r = simWrite(o, buf, total, o->pos, true);
    int err = errno;
    free(buf);
    errno = err;
    return r;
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
    }
    return NEXT(fclose, FcloseFn)(stream);
}
