// A Qt serial program's side of the lock test: QLockFile on the name
// QSerialPort gives a port (LCK.. and the path without /dev/, "/" as "_",
// in /var/lock), without the port itself (Qt Serial Port is not needed).
//   qtlock PATH        takes the lock file and holds it until SIGTERM
//   qtlock --try PATH  takes it and lets it go again
// Prints "held <pid>", "taken" or "refused <holder pid>". Exit code 0; 3 when
// the lock is held by another live process; 1 on any other failure.
#include <QCoreApplication>
#include <QLockFile>
#include <QString>

#include <signal.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bool once = argc == 3 && std::strcmp(argv[1], "--try") == 0;
    if (argc != 2 + (once ? 1 : 0) || std::strncmp(argv[argc - 1], "/dev/", 5) != 0) {
        std::fprintf(stderr, "usage: qtlock [--try] /dev/path\n");
        return 2;
    }
    sigset_t stop;
    if (sigemptyset(&stop) != 0 || sigaddset(&stop, SIGTERM) != 0 || sigaddset(&stop, SIGINT) != 0
        || sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        std::perror("qtlock: signals");
        return 1;
    }
    QString name = QString::fromLocal8Bit(argv[argc - 1] + 5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    QLockFile lock(QStringLiteral("/var/lock/LCK..") + name);
    if (!lock.tryLock(0)) {
        qint64 pid = 0;
        QString host, program;
        lock.getLockInfo(&pid, &host, &program);
        std::printf("refused %lld\n", pid);
        return lock.error() == QLockFile::LockFailedError ? 3 : 1;
    }
    if (once) {
        std::printf("taken\n");
        return 0;
    }
    std::printf("held %lld\n", QCoreApplication::applicationPid());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    lock.unlock();
    std::printf("released\n");
    return 0;
}
