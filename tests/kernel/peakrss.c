/*
 * peakrss: the peak resident set size of one command, for the memory guest (tests/kernel/rss.sh).
 *
 *   peakrss OUT COMMAND [ARG...]
 *
 * Runs COMMAND with the standard streams it is given and writes to the file OUT one line
 *
 *   peak=KIB maxrss=KIB samples=N status=S file=KIB data=KIB stack=KIB anon=KIB
 *
 *   peak     the largest Rss of /proc/PID/smaps_rollup (the pages the program's page tables map,
 *            counted page by page) over the samples: one at every entry into and return from a
 *            system call and one when the program has called exit, its memory still mapped
 *            (ptrace's syscall and exit stops). Resident pages come only from page faults and go
 *            only in system calls (munmap, brk, madvise, ... and exit; the guest reclaims nothing),
 *            so the largest of these samples is the peak of the program COMMAND runs, and of
 *            nothing else
 *   maxrss   ru_maxrss of wait4(), the kernel's own count, for comparison. It cannot fall below the
 *            pages of the forked copy of this helper that ran up to the exec, and a kernel that
 *            counts a task's page faults in batches (Linux before 6.2 folds them into the
 *            process's count every 64 faults and at exit) can miss a peak that ends before exit
 *   samples  the number of samples
 *   status   the exit status, or 128 + the signal that ended it
 *   file, data, stack, anon
 *            where the pages of the peak lie, from /proc/PID/smaps at the first sample that reached
 *            it: mappings of files that cannot be written (the program's code and constants, the
 *            vDSO); the program's writable data, bss and heap; the stack; other anonymous mappings
 *            (large blocks the C library maps on its own)
 *
 * busybox's `time -v` is no substitute: it starts the command with vfork, so its maximum resident
 * set size is at least busybox's own, and it prints ru_maxrss (already in KiB) multiplied by the
 * page size over 1024 as though it counted pages.
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

/* The value in KiB of the line "NAME: N kB" of /proc/PID/FILE, or -1. */
static long procField(pid_t pid, const char* file, const char* name) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
    FILE* f = fopen(path, "r");
    if (f == NULL) {
        return -1;
    }
    char line[256];
    long value = -1;
    const size_t n = strlen(name);
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, name, n) == 0 && line[n] == ':') {
            value = strtol(line + n + 1, NULL, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

enum { File, Data, Stack, Anon, Kinds };

/* The Rss of /proc/PID/smaps by the kind of mapping (see above); 0, or -1 if it cannot be read. */
static int breakdown(pid_t pid, long kib[Kinds]) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps", (int)pid);
    FILE* f = fopen(path, "r");
    if (f == NULL) {
        return -1;
    }
    for (int k = 0; k < Kinds; ++k) {
        kib[k] = 0;
    }
    char line[512];
    int kind = Anon;
    while (fgets(line, sizeof line, f) != NULL) {
        unsigned long start, end, offset, inode;
        char perms[8], dev[16];
        int used = 0;
        if (sscanf(line, "%lx-%lx %7s %lx %15s %lu %n", &start, &end, perms, &offset, dev, &inode, &used) >=
            6) {
            /* A mapping's header line: address range, permissions, offset, device, inode, name. */
            const char* name = line + used;
            if (strncmp(name, "[heap]", 6) == 0) {
                kind = Data;
            } else if (strncmp(name, "[stack]", 7) == 0) {
                kind = Stack;
            } else if (inode != 0) {
                kind = strchr(perms, 'w') != NULL ? Data : File;
            } else if (name[0] == '[') {
                kind = File; /* [vdso], [vvar]: the kernel's pages */
            } else {
                kind = Anon;
            }
        } else if (strncmp(line, "Rss:", 4) == 0) {
            kib[kind] += strtol(line + 4, NULL, 10);
        }
    }
    fclose(f);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: peakrss OUT COMMAND [ARG...]\n");
        return 2;
    }
    FILE* out = fopen(argv[1], "w");
    if (out == NULL) {
        fprintf(stderr, "peakrss: cannot open %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "peakrss: fork: %s\n", strerror(errno));
        return 2;
    }
    if (pid == 0) {
        fclose(out);
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) < 0) {
            _exit(126);
        }
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    int st = 0;
    /* The first stop is the SIGTRAP right after the exec (or the child is gone: exec failed). */
    if (waitpid(pid, &st, 0) < 0 || !WIFSTOPPED(st)) {
        fprintf(stderr, "peakrss: %s did not start\n", argv[2]);
        return 2;
    }
    const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)options) < 0) {
        fprintf(stderr, "peakrss: PTRACE_SETOPTIONS: %s\n", strerror(errno));
        kill(pid, SIGKILL);
        return 2;
    }
    long peak = procField(pid, "smaps_rollup", "Rss");
    long samples = 1;
    long kib[Kinds];
    if (breakdown(pid, kib) < 0) {
        fprintf(stderr, "peakrss: cannot read /proc/%d/smaps\n", (int)pid);
        kill(pid, SIGKILL);
        return 2;
    }
    int atExit = 0;
    int deliver = 0;
    struct rusage ru;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, pid, NULL, (void*)(long)deliver) < 0) {
            fprintf(stderr, "peakrss: PTRACE_SYSCALL: %s\n", strerror(errno));
            kill(pid, SIGKILL);
            return 2;
        }
        deliver = 0;
        memset(&ru, 0, sizeof ru);
        if (wait4(pid, &st, 0, &ru) < 0) {
            fprintf(stderr, "peakrss: wait4: %s\n", strerror(errno));
            return 2;
        }
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            break;
        }
        if (!WIFSTOPPED(st)) {
            continue;
        }
        const int event = st >> 8;
        if (event == (SIGTRAP | 0x80) || event == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            const long rss = procField(pid, "smaps_rollup", "Rss");
            if (rss < 0) {
                fprintf(stderr, "peakrss: no Rss in /proc/%d/smaps_rollup\n", (int)pid);
                kill(pid, SIGKILL);
                return 2;
            }
            if (rss > peak) {
                peak = rss;
                if (breakdown(pid, kib) < 0) {
                    fprintf(stderr, "peakrss: cannot read /proc/%d/smaps\n", (int)pid);
                    kill(pid, SIGKILL);
                    return 2;
                }
            }
            ++samples;
            if (event != (SIGTRAP | 0x80)) {
                atExit = 1;
            }
        } else {
            /* A signal for the command: hand it on. */
            deliver = WSTOPSIG(st);
        }
    }
    if (!atExit || peak < 0) {
        fprintf(stderr, "peakrss: %s ended without an exit stop\n", argv[2]);
        return 2;
    }
    const int status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    fprintf(out, "peak=%ld maxrss=%ld samples=%ld status=%d file=%ld data=%ld stack=%ld anon=%ld\n", peak,
            ru.ru_maxrss, samples, status, kib[File], kib[Data], kib[Stack], kib[Anon]);
    return fclose(out) == 0 ? 0 : 2;
}
