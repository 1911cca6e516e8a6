// FLASHSIM_FAULTS: the faults, delays and power cuts a test injects.
#include "flashsim.h"

namespace flashsim {

struct FaultKindName {
    const char* name;
    FaultKind kind;
};

const FaultKindName kFaultKinds[] = {
    {"open", FaultKind::Open},
    {"info", FaultKind::Info},
    {"shortread", FaultKind::ShortRead},
    {"readfail", FaultKind::ReadFail},
    {"erasefail", FaultKind::EraseFail},
    {"writeshort", FaultKind::WriteShort},
    {"writefail", FaultKind::WriteFail},
    {"unlockfail", FaultKind::UnlockFail},
    {"cutbytes", FaultKind::CutBytes},
    {"cuterase", FaultKind::CutErase},
    {"delay", FaultKind::Delay},
    {"termerase", FaultKind::TermErase},
    {"filereadfail", FaultKind::FileReadFail},
    {"resizeaterase", FaultKind::ResizeAtErase},
    {"resizeatread", FaultKind::ResizeAtRead},
    {"signal", FaultKind::Signal},
    {"breakpipe", FaultKind::BreakPipe},
};

// The signals a signal fault may name, as kill -l names them.
struct SignalName {
    const char* name;
    int number;
};
const SignalName kSignals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT},   {"TERM", SIGTERM}, {"ALRM", SIGALRM},
    {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"PWR", SIGPWR},     {"PIPE", SIGPIPE}, {"XFSZ", SIGXFSZ},
    {"TSTP", SIGTSTP}, {"CHLD", SIGCHLD}, {"WINCH", SIGWINCH},
};

constexpr int kMaxFaults = 32;
Fault g_faults[kMaxFaults];
int g_faultCount = 0;
char* g_faultText = nullptr;  // the FLASHSIM_FAULTS value the counters belong to
unsigned long long g_programmed = 0;
unsigned long long g_eraseRequests = 0;
bool g_termPending = false;

[[noreturn]] void badFaults(const char* text) { badSetup("cannot parse FLASHSIM_FAULTS entry \"%s\"", text); }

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
    f.arg = 0;
    const char* arg = colon + 1;
    if (f.kind == FaultKind::Signal || f.kind == FaultKind::BreakPipe) {
        // signal:NAME:PATH[#K], breakpipe:FD:PATH[#K]
        const char* second = strchr(arg, ':');
        if (second == nullptr || second == arg) badFaults(entry);
        char word[16];
        size_t wordLen = static_cast<size_t>(second - arg);
        if (wordLen >= sizeof word) badFaults(entry);
        memcpy(word, arg, wordLen);
        word[wordLen] = '\0';
        unsigned long long number = 0;
        if (f.kind == FaultKind::Signal) {
            for (const SignalName& n : kSignals) {
                if (strcmp(n.name, word) == 0) f.arg = n.number;
            }
            if (f.arg == 0) badFaults(entry);
        } else {
            if (!parseNumber(word, &number) || number > 1024) badFaults(entry);
            f.arg = static_cast<int>(number);
        }
        arg = second + 1;
    }
    if (f.kind == FaultKind::CutBytes || f.kind == FaultKind::CutErase || f.kind == FaultKind::Delay ||
        f.kind == FaultKind::TermErase) {
        f.path[0] = '\0';
        if (!parseNumber(arg, &f.k) ||
            ((f.kind == FaultKind::CutErase || f.kind == FaultKind::TermErase) && f.k == 0))
            badFaults(entry);
    } else if (f.kind == FaultKind::FileReadFail || f.kind == FaultKind::ResizeAtErase ||
               f.kind == FaultKind::ResizeAtRead) {
        // filereadfail:PATH@N, resizeaterase:PATH=SIZE[#K], resizeatread:PATH=SIZE[#K]
        char text[PATH_MAX + 64];
        if (!fits(snprintf(text, sizeof text, "%s", arg), sizeof text)) badFaults(entry);
        if (f.kind != FaultKind::FileReadFail) {
            char* hash = strrchr(text, '#');
            if (hash != nullptr) {
                if (!parseNumber(hash + 1, &f.k) || f.k == 0) badFaults(entry);
                *hash = '\0';
            }
        }
        char* sep = strrchr(text, f.kind == FaultKind::FileReadFail ? '@' : '=');
        if (sep == nullptr || sep == text || !parseNumber(sep + 1, &f.arg)) badFaults(entry);
        *sep = '\0';
        if (strlen(text) >= sizeof f.path) badFaults(entry);
        memcpy(f.path, text, strlen(text) + 1);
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
// handled meanwhile does not shorten the wait. Then the signal and broken-pipe faults of the path:
// the signal is sent to the process itself, as another process or the terminal would send it; a
// broken pipe replaces the descriptor with the write end of a pipe whose reader has gone, so the
// process's next write there fails with EPIPE and raises SIGPIPE, as when a reader such as
// "| head" exits. Both come before the request is carried out.
void beforeRequest(const char* path) {
    const Fault* delay = findEntry(FaultKind::Delay);
    if (delay != nullptr) {
        struct timespec left;
        left.tv_sec = static_cast<time_t>(delay->k / 1000);
        left.tv_nsec = static_cast<long>(delay->k % 1000) * 1000000L;
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }
    for (int i = 0; i < g_faultCount; ++i) {
        Fault& f = g_faults[i];
        if (f.kind != FaultKind::Signal && f.kind != FaultKind::BreakPipe) continue;
        if (strcmp(f.path, "*") != 0 && strcmp(f.path, path) != 0) continue;
        ++f.seen;
        if (f.k != 0 && f.seen != f.k) continue;
        if (f.kind == FaultKind::Signal) {
            kill(getpid(), static_cast<int>(f.arg));
        } else {
            int ends[2];
            if (pipe(ends) == 0) {
                NEXT(close, CloseFn)(ends[0]);
                if (ends[1] != static_cast<int>(f.arg)) {
                    dup2(ends[1], static_cast<int>(f.arg));
                    NEXT(close, CloseFn)(ends[1]);
                }
            }
        }
    }
}

[[noreturn]] void powerCut() {
    kill(getpid(), SIGKILL);
    _exit(137);
}

const Fault* fileFaultFires(const char* path, FaultKind kind) {
    const Fault* first = nullptr;
    for (int i = 0; i < g_faultCount; ++i) {
        Fault& f = g_faults[i];
        if (f.kind != kind || strcmp(f.path, path) != 0) continue;
        ++f.seen;
        if (first == nullptr && (f.k == 0 || f.seen == f.k)) first = &f;
    }
    return first;
}

const Fault* findFileEntry(const char* path, FaultKind kind) {
    for (int i = 0; i < g_faultCount; ++i) {
        if (g_faults[i].kind == kind && strcmp(g_faults[i].path, path) == 0) return &g_faults[i];
    }
    return nullptr;
}

// Cuts the file to SIZE bytes or grows it to SIZE with kGrownByte, as another program that
// truncates or appends to it in place would; a missing file stays missing.
void resizeFile(const char* dir, const char* path, unsigned long long size) {
    struct stat st;
    if (stat(path, &st) != 0) return;
    const unsigned long long had = static_cast<unsigned long long>(st.st_size);
    if (size < had) {
        (void)!truncate(path, static_cast<off_t>(size));
    } else if (size > had) {
        const int fd = rawOpen(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        uint8_t buf[4096];
        memset(buf, kGrownByte, sizeof buf);
        for (unsigned long long done = had; done < size;) {
            const size_t chunk = size - done < sizeof buf ? static_cast<size_t>(size - done) : sizeof buf;
            if (rawPwrite(fd, buf, chunk, done) != static_cast<ssize_t>(chunk)) break;
            done += chunk;
        }
        rawClose(fd);
    }
    logLine(dir, "resize %s %llu", path, size);
}

void resizeAtErase(const char* dir) {
    for (int i = 0; i < g_faultCount; ++i) {
        const Fault& f = g_faults[i];
        if (f.kind == FaultKind::ResizeAtErase && (f.k == 0 || f.k == g_eraseRequests)) {
            resizeFile(dir, f.path, f.arg);
        }
    }
}
}  // namespace flashsim
