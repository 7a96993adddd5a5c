#include "core/StopSignal.h"

#include <windows.h>

#include <csignal>
#include <cstdio>

namespace stopsignal {
namespace {

constexpr int kHangUp = 1; // the console closed, or the session ends
volatile LONG g_received = 0;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        ::InterlockedExchange(&g_received, SIGINT);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        ::InterlockedExchange(&g_received, kHangUp);
        // The system ends the process as soon as this returns (at the latest
        // after about 5 s): wait here while the main flow lets go of the port
        // and ends the process itself.
        ::Sleep(10000);
        return TRUE;
    default: return FALSE;
    }
}

} // namespace

bool install(int, bool)
{
    return ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

int received()
{
    return static_cast<int>(::InterlockedCompareExchange(&g_received, 0, 0));
}

void endAs(int)
{
    // What a console program ended by Ctrl+C reports (0xC000013A).
    ::ExitProcess(static_cast<UINT>(0xC000013AUL));
}

ExitAsSignalled::ExitAsSignalled()
{
    if (!install())
        std::fprintf(stderr, "SetConsoleCtrlHandler failed (%lu)\n", ::GetLastError());
}

ExitAsSignalled::~ExitAsSignalled()
{
    if (received() != 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        endAs(received());
    }
}

} // namespace stopsignal
