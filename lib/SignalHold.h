// Holds signals back while a change of flash runs, so that nothing but a kill ends it between an
// unlock of SPI flash sectors and their relock, or between a new environment copy and the mark that
// makes the old one obsolete.
//
// While a SignalHold lives, the calling thread blocks every signal that can be blocked except the
// faults of the process's own code (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS): SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGPWR, SIGTSTP, the real-time signals and the others.
// SIGPIPE and SIGXFSZ are held too, so a message written to a pipe whose reader has gone, or to a file
// past its size limit, fails with EPIPE or EFBIG instead of ending the process: the save goes on and
// the message is lost. SIGKILL and SIGSTOP cannot be held by any process.
//
// When it ends, the thread's mask is put back as it was. A signal that arrived meanwhile is then
// delivered and takes effect with its usual action: a termination ends the process after the change
// has ended, a handler runs then. Holds nest: an inner one ends by restoring the outer one's mask.
//
// Threads: a signal mask belongs to the thread. A signal sent to the process (kill, a terminal's
// Ctrl-C, a broken pipe of another thread) is delivered to any thread that does not block it, and its
// default action ends the whole process, the thread in the middle of a save included. A program
// with several threads that uses the library must therefore block the termination signals (and
// SIGPIPE) in every thread, best in main before it starts any, and take them in one thread of its
// own with sigwait(); the hold then only protects against signals sent to the saving thread itself.
// A single-threaded program needs nothing of its own.
//
// Live it only as a local object of the scope it protects.
#ifndef BOOTENV_SIGNALHOLD_H
#define BOOTENV_SIGNALHOLD_H

#include <signal.h>

class SignalHold {
public:
    SignalHold();
    ~SignalHold();

    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

private:
    sigset_t m_previous;  // the thread's mask before the hold
};

#endif  // BOOTENV_SIGNALHOLD_H
