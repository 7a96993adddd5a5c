// The per-user link folder on POSIX: a private folder in the user's runtime
// folder, or in /tmp guarded the way tmux and ssh-agent guard theirs.
#include "serial/discovery/linkfolder.h"

#include "serial/comport.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace serial {

std::string linkFolderFor(const char* runtimeDir, unsigned long uid)
{
    if (runtimeDir != nullptr && runtimeDir[0] == '/')
        return std::string(runtimeDir) + "/project1";
    // /tmp is shared: the name carries the user id, and the folder is only
    // used when it is ours and private (isPrivateFolder).
    return "/tmp/project1-" + std::to_string(uid);
}

std::string userLinkFolder()
{
    return linkFolderFor(std::getenv("XDG_RUNTIME_DIR"), static_cast<unsigned long>(::geteuid()));
}

bool isPrivateFolder(const std::string& path)
{
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string linkLockPath(const std::string& link)
{
    return link + ".lock";
}

LinkLock linkLockOf(const std::string& link)
{
    const int fd = ::open(linkLockPath(link).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? LinkLock::None : LinkLock::Held; // cannot tell: not called stale
    // A shared lock taken for a moment: only a living module's exclusive
    // one keeps it out.
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    if (free)
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return free ? LinkLock::Free : LinkLock::Held;
}

std::string makePrivateFolder(const std::string& path)
{
    if (path.empty())
        return "no folder given";
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot create " + path + ": " + std::strerror(errno);
    if (!isPrivateFolder(path))
        return path + " is not a folder of this user's that only this user may write to";
    return {};
}

} // namespace serial
