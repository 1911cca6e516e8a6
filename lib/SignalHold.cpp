#include "SignalHold.h"

#include <pthread.h>

#include <initializer_list>

SignalHold::SignalHold() {
    sigset_t held;
    sigfillset(&held);
    // The faults of the process's own code stay deliverable: blocked, a fault of one of them would
    // still end the process, but without its handler or its usual report.
    for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS}) {
        sigdelset(&held, fault);
    }
    // SIGKILL and SIGSTOP are in the set too; the kernel leaves them out silently.
    pthread_sigmask(SIG_BLOCK, &held, &m_previous);
}

SignalHold::~SignalHold() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
