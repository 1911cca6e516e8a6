/*
 * kthelper: the small static helper of the kernel-driver test guest.
 *
 *   kthelper exit CODE                      set qemu's exit status (isa-debug-exit at port 0xf4)
 *   kthelper addpart MASTER NAME START LEN  add a partition to an MTD master (BLKPG on its char device)
 *   kthelper info DEV...                    print the MEMGETINFO record of each device
 *   kthelper erase DEV START LEN            one MEMERASE request
 *   kthelper image TARGET OFFSET SIZE RED [fill=0xHH] RECORD...
 *                                           lay out an environment image of SIZE bytes (CRC-32,
 *                                           header byte RED, the records, the empty record, the
 *                                           fill) and write it at OFFSET; on a device the
 *                                           erase blocks it touches are erased first, a
 *                                           regular file is just written
 *   kthelper probe DEV                      exercise the driver's edges on a scratch device and
 *                                           print what each request returned
 *   kthelper probe-open PATH                open read-write, then read-only, and MEMGETINFO
 *   kthelper sums DEV[:OFFSET:LENGTH]...    a checksum line per device or region
 *   kthelper lock|unlock|islocked DEV START LEN
 *                                           one MEMLOCK, MEMUNLOCK or MEMISLOCKED request, and
 *                                           its result
 *   kthelper locks DEV                      MEMISLOCKED of each erase block: "locked: 6 7"
 *   kthelper probe-locks DEV                from each lock state, the lock requests of the
 *                                           board's ranges and the lock state each leaves
 *   kthelper bad DEV                        MEMGETBADBLOCK of each erase block: "bad blocks: 6"
 *   kthelper readloop DEV OFFSET LENGTH N [MAX]
 *                                           read the region N times; tell whether every read
 *                                           returned its length and the same bytes, and whether
 *                                           the driver's ECC counters (ECCGETSTATS) moved; with
 *                                           MAX, go on reading until a corrected bit flip is
 *                                           counted, MAX reads in all at most
 *   kthelper eccstats DEV OFFSET LENGTH N   read the region N times and count the corrected bit
 *                                           flips of each read: the figures behind the bound of
 *                                           readloop's MAX (tests/kernel/flip-rate.sh)
 *
 * Numbers may be given in decimal or as 0x... . It is written from the kernel's
 * user-space headers only, independently of the library under test, so that an
 * image it writes is a second opinion on the format.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(__i386__) || defined(__x86_64__)
#include <sys/io.h>
#endif
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

static const char* errName(int e) {
    // clang-format off
    switch (e) {
        case EPERM: return "EPERM";
        case ENOENT: return "ENOENT";
        case EIO: return "EIO";
        case EBADF: return "EBADF";
        case EACCES: return "EACCES";
        case EFAULT: return "EFAULT";
        case EBUSY: return "EBUSY";
        case EINVAL: return "EINVAL";
        case ENOTTY: return "ENOTTY";
        case ENOSPC: return "ENOSPC";
        case ESPIPE: return "ESPIPE";
        case EROFS: return "EROFS";
        case EOPNOTSUPP: return "EOPNOTSUPP";
        case EUCLEAN: return "EUCLEAN";
        case EBADMSG: return "EBADMSG";
        case 524: return "ENOTSUPP(kernel-internal)";
        default: return "errno";
    }
    // clang-format on
}

/* "= 0", "= N" or "= -1 ENAME (n)" for a call's result. */
static void printResult(const char* what, long result, int err) {
    if (result < 0) {
        printf("%s = -1 %s (%d)\n", what, errName(err), err);
    } else {
        printf("%s = %ld\n", what, result);
    }
}

static unsigned long num(const char* s) {
    char* end = NULL;
    errno = 0;
    unsigned long v = strtoul(s, &end, 0);
    if (errno != 0 || end == s || *end != '\0') {
        fprintf(stderr, "kthelper: not a number: %s\n", s);
        exit(2);
    }
    return v;
}

static int openOrDie(const char* path, int flags) {
    int fd = open(path, flags, 0644);
    if (fd < 0) {
        fprintf(stderr, "kthelper: cannot open %s: %s\n", path, strerror(errno));
        exit(2);
    }
    return fd;
}

/* Reflected CRC-32 (IEEE 802.3), bit by bit: slow and obviously right. */
static uint32_t crc32Bitwise(const unsigned char* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) {
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
    }
    return ~c;
}

static int cmdExit(int argc, char** argv) {
    int code = argc > 2 ? (int)num(argv[2]) : 1;
    sync();
#if defined(__i386__) || defined(__x86_64__)
    /* isa-debug-exit: qemu exits with status (value << 1) | 1. */
    if (ioperm(0xf4, 4, 1) == 0) {
        outb((unsigned char)code, 0xf4);
    }
    /* Not under qemu (or the device is missing): power off; the host sees no verdict. */
    reboot(RB_POWER_OFF);
    return 1;
#else
    /* No exit port: the caller stops the machine, and the host reads the verdict it printed. */
    (void)code;
    return 0;
#endif
}

static int cmdAddpart(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: kthelper addpart MASTER NAME START LEN\n");
        return 2;
    }
    int fd = openOrDie(argv[2], O_RDWR);
    struct blkpg_partition part;
    memset(&part, 0, sizeof part);
    part.start = (long long)num(argv[4]);
    part.length = (long long)num(argv[5]);
    snprintf(part.devname, sizeof part.devname, "%s", argv[3]);
    struct blkpg_ioctl_arg arg;
    memset(&arg, 0, sizeof arg);
    arg.op = BLKPG_ADD_PARTITION;
    arg.datalen = sizeof part;
    arg.data = &part;
    if (ioctl(fd, BLKPG, &arg) < 0) {
        fprintf(stderr, "kthelper: BLKPG_ADD_PARTITION %s on %s: %s\n", argv[3], argv[2], strerror(errno));
        return 1;
    }
    close(fd);
    return 0;
}

static int cmdInfo(int argc, char** argv) {
    for (int i = 2; i < argc; ++i) {
        int fd = openOrDie(argv[i], O_RDONLY);
        struct mtd_info_user info;
        memset(&info, 0, sizeof info);
        if (ioctl(fd, MEMGETINFO, &info) < 0) {
            printf("%s: MEMGETINFO = -1 %s\n", argv[i], errName(errno));
        } else {
            printf("%s: type %u flags 0x%x size 0x%x erasesize 0x%x writesize %u oobsize %u\n", argv[i],
                   (unsigned)info.type, info.flags, info.size, info.erasesize, info.writesize, info.oobsize);
        }
        close(fd);
    }
    return 0;
}

static int eraseRange(int fd, unsigned long start, unsigned long len) {
    struct erase_info_user e;
    e.start = (uint32_t)start;
    e.length = (uint32_t)len;
    return ioctl(fd, MEMERASE, &e);
}

static int cmdErase(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: kthelper erase DEV START LEN\n");
        return 2;
    }
    int fd = openOrDie(argv[2], O_RDWR);
    if (eraseRange(fd, num(argv[3]), num(argv[4])) < 0) {
        fprintf(stderr, "kthelper: MEMERASE on %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    close(fd);
    return 0;
}

static int cmdImage(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: kthelper image TARGET OFFSET SIZE RED [fill=0xHH] RECORD...\n");
        return 2;
    }
    unsigned long offset = num(argv[3]);
    size_t size = num(argv[4]);
    unsigned long red = num(argv[5]);
    int fill = 0xFF;
    int first = 6;
    if (argc > 6 && strncmp(argv[6], "fill=", 5) == 0) {
        fill = (int)num(argv[6] + 5);
        first = 7;
    }
    if (size < 6 || red > 255 || fill > 255) {
        fprintf(stderr, "kthelper: bad image size, header byte or fill\n");
        return 2;
    }
    unsigned char* img = malloc(size);
    if (img == NULL) {
        return 2;
    }
    memset(img, fill, size);
    size_t at = 5;
    for (int i = first; i < argc; ++i) {
        size_t n = strlen(argv[i]);
        if (at + n + 2 > size) {
            fprintf(stderr, "kthelper: records do not fit\n");
            return 2;
        }
        memcpy(img + at, argv[i], n + 1);
        at += n + 1;
    }
    img[at] = 0;
    uint32_t crc = crc32Bitwise(img + 5, size - 5);
    img[0] = (unsigned char)crc;
    img[1] = (unsigned char)(crc >> 8);
    img[2] = (unsigned char)(crc >> 16);
    img[3] = (unsigned char)(crc >> 24);
    img[4] = (unsigned char)red;

    int fd = openOrDie(argv[2], O_RDWR | O_CREAT);
    struct stat st;
    struct mtd_info_user info;
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
        /* Erase the whole erase blocks that the image touches. */
        if (ioctl(fd, MEMGETINFO, &info) < 0 || info.erasesize == 0) {
            fprintf(stderr, "kthelper: MEMGETINFO on %s: %s\n", argv[2], strerror(errno));
            return 1;
        }
        unsigned long from = offset - offset % info.erasesize;
        unsigned long to = (offset + size + info.erasesize - 1) / info.erasesize * info.erasesize;
        if (eraseRange(fd, from, to - from) < 0) {
            fprintf(stderr, "kthelper: MEMERASE on %s: %s\n", argv[2], strerror(errno));
            return 1;
        }
    }
    if (pwrite(fd, img, size, (off_t)offset) != (ssize_t)size) {
        fprintf(stderr, "kthelper: write to %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    close(fd);
    free(img);
    return 0;
}

static void probeErase(int fd, const char* what, unsigned long start, unsigned long len) {
    int r = eraseRange(fd, start, len);
    printResult(what, r, errno);
}

static void probeLock(int fd, unsigned long req, const char* what, unsigned long start, unsigned long len) {
    struct erase_info_user e;
    e.start = (uint32_t)start;
    e.length = (uint32_t)len;
    int r = ioctl(fd, req, &e);
    printResult(what, r, errno);
}

static void probeRead(int fd, const char* what, size_t len, off_t at) {
    unsigned char buf[8192];
    ssize_t r = pread(fd, buf, len, at);
    printResult(what, r, errno);
}

static void probeWrite(int fd, const char* what, size_t len, off_t at, unsigned char value) {
    unsigned char buf[8192];
    memset(buf, value, sizeof buf);
    ssize_t r = pwrite(fd, buf, len, at);
    printResult(what, r, errno);
}

static void probeByte(int fd, const char* what, off_t at) {
    unsigned char b = 0;
    if (pread(fd, &b, 1, at) != 1) {
        printf("%s: read failed\n", what);
    } else {
        printf("%s = 0x%02x\n", what, b);
    }
}

/*
 * Edges of the MTD character device on a scratch device: erase and lock ranges,
 * reads and writes at and across the end, programming over data. Everything is
 * relative to the device's own geometry, so one list serves NOR and NAND.
 */
static int cmdProbe(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: kthelper probe DEV\n");
        return 2;
    }
    int fd = openOrDie(argv[2], O_RDWR);
    struct mtd_info_user info;
    if (ioctl(fd, MEMGETINFO, &info) < 0) {
        printf("MEMGETINFO = -1 %s\n", errName(errno));
        return 1;
    }
    const unsigned long size = info.size, eb = info.erasesize, ws = info.writesize;
    printf("%s: size 0x%lx erasesize 0x%lx writesize %lu\n", argv[2], size, eb, ws);

    probeErase(fd, "erase whole block at 0", 0, eb);
    probeErase(fd, "erase zero length at 0", 0, 0);
    probeErase(fd, "erase zero length at half a block", eb / 2, 0);
    probeErase(fd, "erase zero length at the end", size, 0);
    probeErase(fd, "erase half block at 0", 0, eb / 2);
    probeErase(fd, "erase one block from half a block", eb / 2, eb);
    probeErase(fd, "erase last block", size - eb, eb);
    probeErase(fd, "erase across the end", size - eb, 2 * eb);
    probeErase(fd, "erase at the end", size, eb);

    probeLock(fd, MEMUNLOCK, "unlock first block", 0, eb);
    probeLock(fd, MEMLOCK, "lock first block", 0, eb);
    probeLock(fd, MEMUNLOCK, "unlock first block again", 0, eb);
    probeLock(fd, MEMUNLOCK, "unlock zero length", 0, 0);
    probeLock(fd, MEMUNLOCK, "unlock past the end", size, eb);

    probeRead(fd, "read 16 at the end", 16, (off_t)size);
    probeRead(fd, "read 4096 across the end (2048 inside)", 4096, (off_t)(size - 2048));
    probeRead(fd, "read 16 past the end", 16, (off_t)(size + eb));

    probeErase(fd, "erase first two blocks", 0, 2 * eb);
    probeByte(fd, "erased byte", 0);
    probeWrite(fd, "write one page 0xf0 at 0", ws, 0, 0xf0);
    probeWrite(fd, "write the same page 0x0f again", ws, 0, 0x0f);
    probeByte(fd, "byte after 0xf0 then 0x0f", 0);
    probeWrite(fd, "write 1 byte at 1", 1, 1, 0x00);
    if (ws > 1) {
        probeWrite(fd, "write half a page at a page start", ws / 2, (off_t)ws, 0x00);
        probeWrite(fd, "write a quarter page at a page start", ws / 4, (off_t)(2 * ws), 0x00);
        probeWrite(fd, "write an eighth page at a page start", ws / 8, (off_t)(3 * ws), 0x00);
        probeWrite(fd, "write one page from half a page", ws, (off_t)(ws / 2), 0x00);
    }
    probeWrite(fd, "write 16 at the end", 16, (off_t)size, 0x00);
    probeWrite(fd, "write 4096 across the end (2048 inside)", 4096, (off_t)(size - 2048), 0x00);
    probeWrite(fd, "write 16 past the end", 16, (off_t)(size + eb), 0x00);

    probeErase(fd, "erase all", 0, size);
    close(fd);
    return 0;
}

/*
 * One checksum line per device or region (DEV or DEV:OFFSET:LENGTH), read in
 * raw mode where the device has one (NAND: no ECC work, the bytes as stored),
 * so that guarding every device between two scenarios stays cheap.
 */
static int cmdSums(int argc, char** argv) {
    static uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int b = 0; b < 8; ++b) {
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        table[i] = c;
    }
    static unsigned char buf[1 << 17];
    for (int i = 2; i < argc; ++i) {
        char path[256];
        unsigned long off = 0, len = ~0ul;
        snprintf(path, sizeof path, "%s", argv[i]);
        char* colon = strchr(path, ':');
        if (colon != NULL) {
            *colon = '\0';
            char* second = strchr(colon + 1, ':');
            if (second == NULL) {
                fprintf(stderr, "kthelper: bad region %s\n", argv[i]);
                return 2;
            }
            *second = '\0';
            off = num(colon + 1);
            len = num(second + 1);
        }
        int fd = openOrDie(path, O_RDONLY);
        (void)ioctl(fd, MTDFILEMODE, MTD_FILE_MODE_RAW); /* refused where there is no OOB */
        uint32_t c = 0xFFFFFFFFu;
        unsigned long done = 0;
        while (done < len) {
            size_t want = sizeof buf;
            if (len - done < want) want = len - done;
            ssize_t got = pread(fd, buf, want, (off_t)(off + done));
            if (got < 0) {
                fprintf(stderr, "kthelper: read %s: %s\n", path, strerror(errno));
                return 1;
            }
            if (got == 0) break;
            for (ssize_t k = 0; k < got; ++k) c = table[(c ^ buf[k]) & 0xFFu] ^ (c >> 8);
            done += (unsigned long)got;
        }
        printf("%s %08x %lu\n", argv[i], ~c, done);
        close(fd);
    }
    return 0;
}

static int lockRequest(int fd, unsigned long req, unsigned long start, unsigned long len) {
    struct erase_info_user e;
    e.start = (uint32_t)start;
    e.length = (uint32_t)len;
    return ioctl(fd, req, &e);
}

static unsigned long eraseSize(int fd, const char* path, unsigned long* size) {
    struct mtd_info_user info;
    if (ioctl(fd, MEMGETINFO, &info) < 0 || info.erasesize == 0) {
        fprintf(stderr, "kthelper: MEMGETINFO on %s: %s\n", path, strerror(errno));
        exit(2);
    }
    *size = info.size;
    return info.erasesize;
}

/* "locked: 6 7" (or "locked: none"): MEMISLOCKED of each erase block on its own. */
static void printLocks(int fd, unsigned long size, unsigned long eb) {
    char line[256] = "locked:";
    size_t at = strlen(line);
    int any = 0;
    for (unsigned long s = 0; s * eb < size && at + 16 < sizeof line; ++s) {
        int r = lockRequest(fd, MEMISLOCKED, s * eb, eb);
        if (r < 0) {
            at += (size_t)snprintf(line + at, sizeof line - at, " %lu:%s", s, errName(errno));
            any = 1;
        } else if (r > 0) {
            at += (size_t)snprintf(line + at, sizeof line - at, " %lu", s);
            any = 1;
        }
    }
    printf("%s%s\n", line, any ? "" : " none");
}

static int cmdLocks(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: kthelper locks DEV\n");
        return 2;
    }
    int fd = openOrDie(argv[2], O_RDONLY);
    unsigned long size;
    unsigned long eb = eraseSize(fd, argv[2], &size);
    printLocks(fd, size, eb);
    close(fd);
    return 0;
}

static int cmdLockOne(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: kthelper lock|unlock|islocked DEV START LEN\n");
        return 2;
    }
    unsigned long req = strcmp(argv[1], "lock") == 0     ? MEMLOCK
                        : strcmp(argv[1], "unlock") == 0 ? MEMUNLOCK
                                                         : MEMISLOCKED;
    int fd = openOrDie(argv[2], req == MEMISLOCKED ? O_RDONLY : O_RDWR);
    int r = lockRequest(fd, req, num(argv[3]), num(argv[4]));
    char what[64];
    snprintf(what, sizeof what, "%s %s %s", argv[1], argv[3], argv[4]);
    printResult(what, r, errno);
    close(fd);
    return r < 0 ? 1 : 0;
}

/*
 * Puts the chip into the lock state "from" (sectors from..last locked, or none when from is
 * past the end) by unlocking everything and locking from..last. Returns 0 when MEMISLOCKED
 * agrees that exactly that is locked.
 */
static int setLockState(int fd, unsigned long size, unsigned long eb, unsigned long from) {
    (void)lockRequest(fd, MEMUNLOCK, 0, size);
    if (from * eb < size) {
        (void)lockRequest(fd, MEMLOCK, from * eb, size - from * eb);
    }
    for (unsigned long s = 0; s * eb < size; ++s) {
        int want = s >= from;
        if (lockRequest(fd, MEMISLOCKED, s * eb, eb) != want) {
            return -1;
        }
    }
    return 0;
}

/*
 * The lock semantics of the driver, request by request: from each lock state (all unlocked,
 * the last sector, the last two, the last four, all locked) every range a board uses or that
 * tells the rule (one sector, a range ending at the last sector, a range starting at 0),
 * locked and unlocked, with its result and the lock state it leaves. Lock requests that fail
 * are reported with their errno: a driver may answer an error to a request that took effect.
 */
static int cmdProbeLocks(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: kthelper probe-locks DEV\n");
        return 2;
    }
    int fd = openOrDie(argv[2], O_RDWR);
    unsigned long size;
    unsigned long eb = eraseSize(fd, argv[2], &size);
    unsigned long n = size / eb;
    struct {
        unsigned long first, last;
    } ranges[] = {{6, 6}, {7, 7}, {6, 7}, {5, 7}, {4, 7}, {0, 7}, {0, 6}, {0, 5}, {0, 0}, {2, 3}};
    unsigned long states[] = {n, n - 1, n - 2, n - 4, 0};
    for (size_t s = 0; s < sizeof states / sizeof states[0]; ++s) {
        for (int unlock = 0; unlock < 2; ++unlock) {
            for (size_t r = 0; r < sizeof ranges / sizeof ranges[0]; ++r) {
                if (ranges[r].last >= n) {
                    continue;
                }
                if (setLockState(fd, size, eb, states[s]) < 0) {
                    printf("cannot set the lock state from sector %lu\n", states[s]);
                    return 1;
                }
                unsigned long start = ranges[r].first * eb, len = (ranges[r].last - ranges[r].first + 1) * eb;
                int res = lockRequest(fd, unlock ? MEMUNLOCK : MEMLOCK, start, len);
                int err = errno;
                int is = lockRequest(fd, MEMISLOCKED, start, len);
                char what[96];
                if (states[s] >= n) {
                    snprintf(what, sizeof what, "none locked: %s %lu-%lu", unlock ? "unlock" : "lock",
                             ranges[r].first, ranges[r].last);
                } else {
                    snprintf(what, sizeof what, "%lu-%lu locked: %s %lu-%lu", states[s], n - 1,
                             unlock ? "unlock" : "lock", ranges[r].first, ranges[r].last);
                }
                if (res < 0) {
                    printf("%s = -1 %s, islocked %d, ", what, errName(err), is);
                } else {
                    printf("%s = %d, islocked %d, ", what, res, is);
                }
                printLocks(fd, size, eb);
            }
        }
    }
    /*
     * Programs and erases of a locked sector, and a lock request right after a program of an
     * unlocked one (an emulated chip may leave the write-enable bit set after a program, and
     * the driver's read-back of the status register then fails).
     */
    unsigned long last = (n - 1) * eb, before = (n - 2) * eb;
    (void)setLockState(fd, size, eb, n);
    probeErase(fd, "unlocked: erase the last two sectors", before, 2 * eb);
    probeLock(fd, MEMLOCK, "lock the last sector", last, eb);
    printLocks(fd, size, eb);
    probeWrite(fd, "locked: write 16 bytes 0x00 at the last sector", 16, (off_t)last, 0x00);
    probeByte(fd, "locked: its first byte", (off_t)last);
    probeWrite(fd, "write 16 bytes 0x00 at the unlocked sector before it", 16, (off_t)before, 0x00);
    probeByte(fd, "its first byte", (off_t)before);
    probeLock(fd, MEMLOCK, "right after that program: lock the last two sectors", before, 2 * eb);
    printLocks(fd, size, eb);
    /* (Erases of locked sectors are left out: a real chip ignores them, the emulated one does not.) */
    (void)setLockState(fd, size, eb, n);
    probeErase(fd, "unlocked: erase the last two sectors", before, 2 * eb);
    close(fd);
    return 0;
}

static int cmdBad(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: kthelper bad DEV\n");
        return 2;
    }
    int fd = openOrDie(argv[2], O_RDONLY);
    unsigned long size;
    unsigned long eb = eraseSize(fd, argv[2], &size);
    printf("bad blocks:");
    int any = 0;
    for (unsigned long b = 0; b * eb < size; ++b) {
        loff_t at = (loff_t)(b * eb);
        int r = ioctl(fd, MEMGETBADBLOCK, &at);
        if (r < 0) {
            printf(" %lu:%s", b, errName(errno));
            any = 1;
        } else if (r > 0) {
            printf(" %lu", b);
            any = 1;
        }
    }
    printf("%s\n", any ? "" : " none");
    close(fd);
    return 0;
}

/* The driver's ECC counters of an open device; 0 when it has none (no ECC, not NAND). */
static int eccStats(int fd, struct mtd_ecc_stats* stats) {
    memset(stats, 0, sizeof *stats);
    return ioctl(fd, ECCGETSTATS, stats) == 0;
}

/*
 * Reads the region N times, or with MAX given at least N times and then on until the ECC
 * counters show a corrected bit flip, MAX reads in all at most. The output names no count of
 * reads in that mode, since how many it takes is chance; only reaching MAX without a
 * correction shows.
 */
static int cmdReadloop(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: kthelper readloop DEV OFFSET LENGTH N [MAX]\n");
        return 2;
    }
    int fd = openOrDie(argv[2], O_RDONLY);
    unsigned long off = num(argv[3]), len = num(argv[4]), n = num(argv[5]);
    const int untilCorrected = argc == 7;
    unsigned long max = untilCorrected ? num(argv[6]) : n;
    unsigned char* first = malloc(len);
    unsigned char* buf = malloc(len);
    if (first == NULL || buf == NULL || n == 0 || max < n) {
        return 2;
    }
    struct mtd_ecc_stats before, now;
    int stats = eccStats(fd, &before);
    unsigned long shortReads = 0, differing = 0, errors = 0, done = 0;
    int lastErr = 0;
    while (done < max) {
        ssize_t got = pread(fd, done == 0 ? first : buf, len, (off_t)off);
        if (got < 0) {
            ++errors;
            lastErr = errno;
        } else if ((unsigned long)got != len) {
            ++shortReads;
        } else if (done > 0 && memcmp(first, buf, len) != 0) {
            ++differing;
        }
        ++done;
        if (untilCorrected && done >= n && stats && eccStats(fd, &now) && now.corrected > before.corrected) {
            break;
        }
    }
    if (untilCorrected) {
        printf("reads of %lu bytes: %lu failed%s%s, %lu short, %lu differ from the first\n", len, errors,
               errors ? " with " : "", errors ? errName(lastErr) : "", shortReads, differing);
    } else {
        printf("%lu reads of %lu bytes: %lu failed%s%s, %lu short, %lu differ from the first\n", n, len,
               errors, errors ? " with " : "", errors ? errName(lastErr) : "", shortReads, differing);
    }
    if (stats && eccStats(fd, &now)) {
        if (now.corrected > before.corrected) {
            printf("ECC corrected bit flips: counted\n");
        } else if (untilCorrected) {
            printf("ECC corrected bit flips: none in %lu reads\n", done);
        } else {
            printf("ECC corrected bit flips: none\n");
        }
        printf("ECC uncorrectable pages: %s\n", now.failed > before.failed ? "counted" : "none");
    } else {
        printf("ECC counters: %s\n", errName(errno));
    }
    free(first);
    free(buf);
    close(fd);
    return 0;
}

/*
 * Reads the region N times and prints what the ECC counters say of each read: the page reads
 * in all, the corrected bit flips counted, the reads that counted none and the most one read
 * counted. The figures a bound on repeated reads is computed from; a measurement, not a check.
 */
static int cmdEccstats(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: kthelper eccstats DEV OFFSET LENGTH N\n");
        return 2;
    }
    int fd = openOrDie(argv[2], O_RDONLY);
    unsigned long off = num(argv[3]), len = num(argv[4]), n = num(argv[5]);
    struct mtd_info_user info;
    unsigned char* buf = malloc(len);
    if (buf == NULL || n == 0 || ioctl(fd, MEMGETINFO, &info) < 0 || info.writesize == 0) {
        fprintf(stderr, "kthelper: eccstats needs a NAND device and a region\n");
        return 2;
    }
    struct mtd_ecc_stats start, before, after;
    if (!eccStats(fd, &start)) {
        fprintf(stderr, "kthelper: ECCGETSTATS on %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    before = start;
    unsigned long without = 0, most = 0, failedReads = 0;
    for (unsigned long i = 0; i < n; ++i) {
        if (pread(fd, buf, len, (off_t)off) != (ssize_t)len) {
            ++failedReads;
        }
        if (!eccStats(fd, &after)) {
            fprintf(stderr, "kthelper: ECCGETSTATS on %s: %s\n", argv[2], strerror(errno));
            return 1;
        }
        unsigned long counted = after.corrected - before.corrected;
        if (counted == 0) ++without;
        if (counted > most) most = counted;
        before = after;
    }
    unsigned long pages = (len + info.writesize - 1) / info.writesize;
    printf(
        "eccstats %s 0x%lx+0x%lx: %lu reads of %lu pages (%lu page reads): %u corrected bit flips, "
        "%u uncorrectable, %lu reads without a correction, at most %lu in one read, %lu short or failed\n",
        argv[2], off, len, n, pages, n * pages, after.corrected - start.corrected,
        after.failed - start.failed, without, most, failedReads);
    free(buf);
    close(fd);
    return 0;
}

static int cmdProbeOpen(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: kthelper probe-open PATH\n");
        return 2;
    }
    int fd = open(argv[2], O_RDWR);
    printResult("open read-write", fd, errno);
    if (fd >= 0) {
        close(fd);
    }
    fd = open(argv[2], O_RDONLY);
    printResult("open read-only", fd, errno);
    if (fd >= 0) {
        struct mtd_info_user info;
        memset(&info, 0, sizeof info);
        int r = ioctl(fd, MEMGETINFO, &info);
        printResult("MEMGETINFO", r, errno);
        probeErase(fd, "MEMERASE on the read-only descriptor", 0, r == 0 ? info.erasesize : 65536);
        close(fd);
    }
    return 0;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char* cmd = argc > 1 ? argv[1] : "";
    if (strcmp(cmd, "exit") == 0) return cmdExit(argc, argv);
    if (strcmp(cmd, "addpart") == 0) return cmdAddpart(argc, argv);
    if (strcmp(cmd, "info") == 0) return cmdInfo(argc, argv);
    if (strcmp(cmd, "erase") == 0) return cmdErase(argc, argv);
    if (strcmp(cmd, "image") == 0) return cmdImage(argc, argv);
    if (strcmp(cmd, "probe") == 0) return cmdProbe(argc, argv);
    if (strcmp(cmd, "probe-open") == 0) return cmdProbeOpen(argc, argv);
    if (strcmp(cmd, "sums") == 0) return cmdSums(argc, argv);
    if (strcmp(cmd, "locks") == 0) return cmdLocks(argc, argv);
    if (strcmp(cmd, "lock") == 0 || strcmp(cmd, "unlock") == 0 || strcmp(cmd, "islocked") == 0) {
        return cmdLockOne(argc, argv);
    }
    if (strcmp(cmd, "probe-locks") == 0) return cmdProbeLocks(argc, argv);
    if (strcmp(cmd, "bad") == 0) return cmdBad(argc, argv);
    if (strcmp(cmd, "readloop") == 0) return cmdReadloop(argc, argv);
    if (strcmp(cmd, "eccstats") == 0) return cmdEccstats(argc, argv);
    fprintf(stderr,
            "usage: kthelper exit|addpart|info|erase|image|probe|probe-open|sums|lock|unlock|islocked|locks|"
            "probe-locks|bad|readloop|eccstats ...\n");
    return 2;
}
