#pragma once

#include <string>
#include <string_view>

// Writes all of `bytes` to `fd`, retrying after interruptions and short
// writes; false on failure.
bool writeAll(int fd, std::string_view bytes);

// Whether an independent open of the device can take its flock, as another
// program (picocom) would; false when it cannot open it at all.
bool otherCanLock(const std::string& path);

// A pseudo-terminal pair for tests: the code under test opens slavePath(),
// the test plays the module on master(). Both sides start raw, so that bytes
// written before the program sets its own modes are neither echoed nor
// translated. Closes what it still holds when it dies.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    int master() const { return m_master; }
    int slave() const { return m_slave; }
    const std::string& slavePath() const { return m_slavePath; }

    // Writes all of `bytes` to the master side; false on failure.
    bool send(const std::string& bytes);
    // Collects from the master side until `count` bytes came or `timeoutMs`
    // passed; returns what arrived.
    std::string receive(std::size_t count, int timeoutMs);
    // Closes the master side: the program's side sees a hang-up.
    void hangUp();
    // Closes the test's own descriptor of the slave side.
    void closeSlave();

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

// A temporary folder that is removed with everything in it when it dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    // Makes <path>/<name> a symbolic link to `target`.
    void link(const std::string& name, const std::string& target) const;

private:
    std::string m_path;
};
