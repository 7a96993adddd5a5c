#pragma once

// The per-user folder for links to the simulated module's pseudo-terminals:
// $XDG_RUNTIME_DIR/project1, or /tmp/project1-<uid> where that is unset.
// Port discovery lists the links found there, so only a folder that is ours
// and that nobody else may write to is used: no other user can put an entry
// into our list. userLinkFolder() itself is declared in serial/comport.h.

#include <string>

namespace serial {

// Where the folder is for the given environment value of XDG_RUNTIME_DIR
// (null: unset) and user id. A runtime folder that is not an absolute path
// is ignored, as the XDG rules say.
std::string linkFolderFor(const char* runtimeDir, unsigned long uid);

// A real folder (not a link to one), owned by this process's user, that no
// one else may write to.
bool isPrivateFolder(const std::string& path);

// The file beside a link that the simulated module keeps locked (flock) for
// its life: <link>.lock. A link whose lock is free leads to a module that has
// ended, and its pseudo-terminal number may since belong to someone's
// terminal: it is stale.
std::string linkLockPath(const std::string& link);

enum class LinkLock {
    None, // no lock file beside the link: not the simulated module's
    Held, // its module lives
    Free, // its module has ended: the link is stale
};
LinkLock linkLockOf(const std::string& link);

// Makes the folder with mode 0700 where it is missing (its parent must
// exist) and checks it as above. Empty when it can be used; else why not.
std::string makePrivateFolder(const std::string& path);

} // namespace serial
