#include "core/StopSignal.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace stopsignal {
namespace {

volatile sig_atomic_t g_received = 0;
volatile sig_atomic_t g_wakeFd = -1;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onStopSignal(int signal)
{
    // Only async-signal-safe calls here; the program's flow does the rest.
    const int savedErrno = errno;
    g_received = signal;
    if (g_wakeFd >= 0) {
        const char byte = static_cast<char>(signal);
        // A full pipe already holds a wake-up; nothing else can be done here.
        [[maybe_unused]] const ssize_t n = ::write(g_wakeFd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

bool install(int wakeFd, bool restart)
{
    g_wakeFd = wakeFd;
    bool ok = true;
    for (const int signal : kSignals) {
        struct sigaction before {};
        if (::sigaction(signal, nullptr, &before) != 0) {
            ok = false;
            continue;
        }
        // nohup, or a shell starting us in the background, ignores some of
        // them on purpose: those stay ignored.
        if (before.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        action.sa_flags = restart ? SA_RESTART : 0;
        if (::sigemptyset(&action.sa_mask) != 0 || ::sigaction(signal, &action, nullptr) != 0)
            ok = false;
    }
    return ok;
}

int received()
{
    return g_received;
}

void endAs(int signal)
{
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigset_t only;
    if (::sigemptyset(&byDefault.sa_mask) == 0 && ::sigaction(signal, &byDefault, nullptr) == 0
        && ::sigemptyset(&only) == 0 && ::sigaddset(&only, signal) == 0
        && ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr) == 0) {
        ::raise(signal);
    }
    // Not ended by the signal after all: the status a shell gives it.
    ::_exit(128 + signal);
}

ExitAsSignalled::ExitAsSignalled()
{
    if (!install())
        std::perror("sigaction");
}

ExitAsSignalled::~ExitAsSignalled()
{
    if (const int signal = received(); signal != 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        endAs(signal);
    }
}

} // namespace stopsignal
