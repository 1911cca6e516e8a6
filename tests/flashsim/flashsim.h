// Internal header of libflashsim.so, the board's MTD flash devices for an ordinary Linux machine.
//
// Preloaded into a process (LD_PRELOAD), the library answers open/read/write/lseek/ioctl/flock/fopen/
// fclose on the board's device nodes the way the kernel's MTD character driver and the chips behind
// it would, with the flash contents kept in image files in the folder named by FLASHSIM_DIR.
// README.md beside this file is the contract. The parts:
// - interpose.cpp: the interposed C library functions, which hand simulated descriptors to the rest;
// - nodes.cpp: the device nodes and their geometry, and the table of simulated descriptors;
// - model.cpp: the flash itself (programming, erasing) and the driver's read, write, erase, info
//   and seek requests;
// - locks.cpp: the chip's sector locking, per sector or by block protection;
// - faults.cpp: FLASHSIM_FAULTS, the injected faults, delays and power cuts;
// - log.cpp: the operation log and the board folder's small files.
//
// Ground rules:
// - Everything else goes to the next definition of each function (the C library, or a sanitizer
//   runtime), resolved with dlsym(RTLD_NEXT).
// - The simulator's own file work (images, lock files, the log) uses those next definitions only, so
//   it never comes back into itself, and uses no stdio streams.
// - Each programmed or erased byte is written to its image file before the call returns, so a
//   process killed at any point leaves exactly what it had programmed.
// - No C++ runtime: no new, no exceptions, no static constructors. The library can be preloaded into
//   any dynamically linked program, C or C++.
#pragma once

// The interposed names must be the plain ones (open, pread, lseek ...) and their explicit 64-bit
// twins (open64, pread64, lseek64 ...). With _FILE_OFFSET_BITS=64 the headers would redirect the
// plain names to the 64-bit ones on 32-bit targets, so the simulator is built without it; the fortified
// inline wrappers would collide with the interposed definitions, so it is built without them too.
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

namespace flashsim {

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

#define NEXT(name, type)                 \
    ([]() {                              \
        static type slot = nullptr;      \
        return resolveNext(slot, #name); \
    }())

using OpenFn = int (*)(const char*, int, ...);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
using OpenatFn = int (*)(int, const char*, int, ...);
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
using FstatFn = int (*)(int, struct stat*);
using Fstat64Fn = int (*)(int, struct stat64*);

// Raw helpers for the simulator's own files (log.cpp); they always take the next definitions. The
// simulator's own descriptors are never 0, 1 or 2: a process started with a standard descriptor
// closed must find that number free for its own next open, as it would on the board.
int rawOpen(const char* path, int flags, mode_t mode = 0);
int rawClose(int fd);
ssize_t rawPread(int fd, void* buf, size_t n, uint64_t off);
ssize_t rawPwrite(int fd, const void* buf, size_t n, uint64_t off);
ssize_t rawWrite(int fd, const void* buf, size_t n);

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
    uint32_t base;         // node offset 0 is this chip offset
    uint32_t size;         // bytes of the node
    bool readOnly;         // a read-only node (the kernel's mtdNro): opens for writing fail with EACCES
    char canon[PATH_MAX];  // the node's path as the kernel resolves it
};

// ---------------------------------------------------------------------------------------------------
// Open descriptors (nodes.cpp).

struct Open {
    char path[PATH_MAX];  // as opened, for the log and the faults
    char dir[PATH_MAX];   // the board folder at open time
    Node node;
    int image;     // descriptor of the backing image
    int lockFile;  // descriptor of the node's flock file, one per open file description
    int accmode;   // O_RDONLY, O_WRONLY or O_RDWR
    bool append;
    uint64_t pos;  // file position, relative to the node
};

constexpr int kMaxFds = 4096;
extern Open* g_fds[kMaxFds];
extern pthread_mutex_t g_mutex;

struct Guard {
    Guard() { pthread_mutex_lock(&g_mutex); }
    ~Guard() { pthread_mutex_unlock(&g_mutex); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

Open* lookup(int fd);
void forgetStale(int fd);
// Decides whether an open of this path is the simulator's. Fills the node and the board folder.
bool simulated(int dirfd, const char* path, Node* node, const char** dir, bool* trailingSlash);
// The simulated open of a path known to be a device node: the descriptor, or -1 with errno set.
int simOpen(const char* path, const Node& node, const char* dir, int flags, bool trailingSlash);
// Drops the descriptor's entry and logs the close; the caller closes the descriptor itself.
void simForget(int fd, Open* o);

// ---------------------------------------------------------------------------------------------------
// The log and the board folder's files (log.cpp).

// The kernel's internal "operation not supported" code, which the MTD core passes to user space
// for lock requests on flash that has no locking.
constexpr int kKernelEnotsupp = 524;

bool fits(int printed, size_t size);
// " = N" or " = -1 ENAME"
void formatResult(char* buf, size_t size, long long r, int err);
__attribute__((format(printf, 2, 3))) void logLine(const char* dir, const char* fmt, ...);
// Path of one of the chip's files in the board folder; false when it does not fit.
bool chipFile(char* out, size_t size, const char* dir, const Chip& chip, const char* suffix);
// Adds one to the erase count of each block in [first, first + count).
void countErases(const Open* o, unsigned first, unsigned count);
// Ends the process with exit status 125 and "flashsim: MESSAGE" on standard error: a test set up
// wrongly must not pass silently.
[[noreturn]] __attribute__((format(printf, 1, 2))) void badSetup(const char* fmt, ...);

// ---------------------------------------------------------------------------------------------------
// Faults (faults.cpp).

enum class FaultKind {
    Open,
    Info,
    ShortRead,
    ReadFail,
    EraseFail,
    WriteShort,
    WriteFail,
    UnlockFail,
    CutBytes,
    CutErase,
    Delay,
    TermErase,
    Signal,
    BreakPipe,
    // Faults of a named regular file.
    FileReadFail,
    ResizeAtErase,
    ResizeAtRead
};

struct Fault {
    FaultKind kind;
    char path[PATH_MAX];      // "*" for any simulated device; the file's path for the file faults
    unsigned long long k;     // #K, 0 for every operation; N or K of the power cuts, MS of a delay
    unsigned long long seen;  // matching operations so far
    unsigned long long arg;   // the signal of signal, the descriptor of breakpipe; N of filereadfail,
                              // SIZE of the resizes
};

extern unsigned long long g_programmed;     // bytes programmed since FLASHSIM_FAULTS was taken up
extern unsigned long long g_eraseRequests;  // accepted erase requests since then

// Takes up the current FLASHSIM_FAULTS; a changed value starts every counter afresh.
void refreshFaults();
// Counts one operation of the given kinds on the path, and returns the kind of the first fault
// entry that fires on it in *fired; false when none does.
bool faultFires(const char* path, FaultKind a, FaultKind b, FaultKind* fired);
bool faultFires(const char* path, FaultKind a, FaultKind* fired);
// The first entry of the kind (the power cuts and the delay), or null.
const Fault* findEntry(FaultKind kind);
// Before every erase, write, lock and unlock request on path: the delay of a slow chip, then the
// signals and broken pipes counted on such requests.
void beforeRequest(const char* path);
[[noreturn]] void powerCut();
// Counts one read of the named file for the entries of the kind on its path, and returns the first
// entry that fires on it, or null.
const Fault* fileFaultFires(const char* path, FaultKind kind);
// The first entry of the kind on the named file, or null.
const Fault* findFileEntry(const char* path, FaultKind kind);
// Cuts the file to SIZE bytes or grows it to SIZE with kGrownByte, and logs it in the board folder.
void resizeFile(const char* dir, const char* path, unsigned long long size);
// The resizes due at the erase request just accepted (the g_eraseRequests-th).
void resizeAtErase(const char* dir);
// Set by an accepted erase request that termerase names; the request's caller sends SIGTERM once
// the request has returned, outside the simulator's mutex.
extern bool g_termPending;

// ---------------------------------------------------------------------------------------------------
// Regular files named by a file fault (nodes.cpp, model.cpp). Opened by the next definitions like any
// other file; only their reads pass through the simulator.

constexpr uint8_t kGrownByte = 0x5A;  // the bytes a resize appends

struct WatchedFile {
    char path[PATH_MAX];  // as opened, as the fault entries name it
    char dir[PATH_MAX];   // the board folder at open time, for the log
};

WatchedFile* watchedFile(int fd);
// After a real open of path on fd: watches fd when a file fault names the path (the simulator
// active), else forgets what fd stood for before.
void watchIfNamed(int fd, const char* path);
void unwatch(int fd);
// A read of a watched file: at off, or at the file position when off is negative (and then
// advancing it), with its faults applied and logged.
ssize_t fileRead(WatchedFile* w, int fd, void* buf, size_t n, long long off);

// ---------------------------------------------------------------------------------------------------
// The flash and the driver's requests (model.cpp, locks.cpp). Offsets of the image work are chip
// offsets, those of the requests node offsets.

bool fillImage(const Open* o, uint8_t value, size_t n, uint64_t off);
bool sectorLocked(const Open* o, uint8_t mask, uint64_t chipOff);
// Range checks shared by erase, lock and unlock: inside the device, then erase-block aligned.
// Returns 0, or the errno; *empty is set for a zero-length range, which changes nothing.
int checkRange(const Open* o, uint64_t start, uint64_t len, bool* empty);
// The chip's lock mask as the chip sees it (bit n = sector n), and its update.
uint8_t readLockMask(const Open* o);
ssize_t simRead(Open* o, void* buf, size_t n, uint64_t pos, bool advance);
ssize_t simWrite(Open* o, const void* data, size_t n, uint64_t pos, bool advance);
int simErase(Open* o, uint64_t start, uint64_t len);
int simLock(Open* o, uint64_t start, uint64_t len, bool lock);
int simIsLocked(Open* o, uint64_t start, uint64_t len);
int simIoctl(Open* o, unsigned long request, void* arg);
long long simSeek(Open* o, long long off, int whence);

}  // namespace flashsim
