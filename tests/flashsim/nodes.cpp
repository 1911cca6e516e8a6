// The board's device nodes, their geometry and backing files, and the table of simulated descriptors.
#include "flashsim.h"

namespace flashsim {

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
                        if (!fits(snprintf(name, sizeof name, "extra%s", cleanExtra), sizeof name))
                            return false;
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

Open* g_fds[kMaxFds];
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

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
    unwatch(fd);
}

// ---------------------------------------------------------------------------------------------------
// Regular files named by a file fault.

WatchedFile* g_files[kMaxFds];

WatchedFile* watchedFile(int fd) { return (fd >= 0 && fd < kMaxFds) ? g_files[fd] : nullptr; }

void unwatch(int fd) {
    if (watchedFile(fd) == nullptr) return;
    Guard g;
    free(g_files[fd]);
    g_files[fd] = nullptr;
}

void watchIfNamed(int fd, const char* path) {
    unwatch(fd);
    const char* dir = getenv("FLASHSIM_DIR");
    if (fd < 0 || fd >= kMaxFds || opaque(path) == nullptr || dir == nullptr || dir[0] == '\0') return;
    Guard g;
    refreshFaults();
    if (findFileEntry(path, FaultKind::FileReadFail) == nullptr &&
        findFileEntry(path, FaultKind::ResizeAtRead) == nullptr) {
        return;  // a resize at an erase needs no descriptor
    }
    WatchedFile* w = static_cast<WatchedFile*>(malloc(sizeof(WatchedFile)));
    if (w == nullptr) return;
    snprintf(w->path, sizeof w->path, "%s", path);
    snprintf(w->dir, sizeof w->dir, "%s", dir);
    g_files[fd] = w;
}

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
        o = static_cast<Open*>(malloc(sizeof(Open)));  // every field is set below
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
        fd = large ? NEXT(openat64, OpenatFn)(dirfd, path, flags, mode)
                   : NEXT(openat, OpenatFn)(dirfd, path, flags, mode);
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
}  // namespace flashsim
