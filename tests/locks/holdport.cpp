// Our side of the real-programs lock test: the serial layer, as the window
// uses it, with the system's lock folder.
//   holdport PATH        opens PATH and holds it until SIGTERM, SIGINT or SIGHUP
//   holdport --try PATH  opens PATH and closes it again
// Prints "held <pid>", "opened", or "refused <holder pid> <why>". Exit code 0;
// 3 when the port is busy; 1 on any other failure; 2 on a wrong call.
#include "serial/comport.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

int main(int argc, char** argv)
{
    const bool once = argc == 3 && std::strcmp(argv[1], "--try") == 0;
    if (argc != 2 + (once ? 1 : 0) || argv[argc - 1][0] != '/') {
        std::fprintf(stderr, "usage: holdport [--try] /path/of/port\n");
        return 2;
    }
    // Blocked before the port is open, so a stop signal always ends in close().
    sigset_t stop;
    if (sigemptyset(&stop) != 0 || sigaddset(&stop, SIGTERM) != 0 || sigaddset(&stop, SIGINT) != 0
        || sigaddset(&stop, SIGHUP) != 0 || sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        std::perror("holdport: signals");
        return 1;
    }

    serial::ComPort port;
    const serial::Status st = port.open(argv[argc - 1]);
    if (!st.ok()) {
        std::printf("refused %ld %s\n", st.holderPid, st.what.c_str());
        return st.kind == serial::ErrorKind::Busy ? 3 : 1;
    }
    if (once) {
        std::printf("opened\n");
        return 0;
    }
    std::printf("held %ld\n", static_cast<long>(::getpid()));
    std::fflush(stdout);
    int signal = 0;
    if (sigwait(&stop, &signal) != 0) {
        std::fprintf(stderr, "holdport: sigwait failed\n");
        return 1;
    }
    port.close();
    std::printf("closed\n");
    return 0;
}
