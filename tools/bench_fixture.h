#pragma once

#include "tools/simmodule.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sim {

// A production bench played on one pseudo-terminal: one module after
// another. A module is plugged in (empty, or holding the module options'
// initialData), and once its value has been read back (a GET answered after a
// SET) it is removed for `absent`, then the next one is plugged in.
struct BenchOptions {
    enum class Removal {
        Silent, // the line stays, nothing answers
        HangUp, // the pseudo-terminal is hung up and its link removed, as a
                // CDC-ACM module unplugged; the next one gets a new device
    };
    Removal removal = Removal::Silent;
    std::chrono::milliseconds absent{300};
    // A module that is never written (the run leaves it alone) goes after
    // answering this many GETs.
    unsigned leaveAfter = 3;
    // Every Nth module (0: none) ...
    unsigned failSetEvery = 0;    // ... stores nothing on its Set
    unsigned garbageSetEvery = 0; // ... stores a garbled value on its Set
    unsigned slowEvery = 0;       // ... waits `slow` before handling each line
    unsigned repeatEvery = 0;     // ... comes back holding what the one before it ended with
    std::chrono::milliseconds slow{500};
    // File to which one line per module is appended (see benchLogLine);
    // empty: none.
    std::string logPath;
};

// What one module ended up holding.
struct BenchRecord {
    std::string port;   // the link it was played on, else the device
    unsigned number = 0; // 1, 2, ... on that port
    bool removed = false; // false: still plugged in when the bench stopped
    std::optional<std::string> held;
    bool operator==(const BenchRecord&) const = default;
};

// "PORT TAB NUMBER TAB removed|present TAB held|empty TAB VALUE", the value with
// \\ \t \r \n and bytes outside printable ASCII escaped (\xHH).
std::string benchLogLine(const BenchRecord& record);
std::optional<BenchRecord> parseBenchLogLine(std::string_view line);

class Bench {
public:
    // `link`: the path to link the device at (must not exist); else, with
    // `linkFolder`, the first free simmodule<n> in it; else no link (not with
    // HangUp, whose device changes with every module).
    Bench(BenchOptions bench, ModuleOptions module, std::string link, std::string linkFolder = {});
    ~Bench();
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    void start(); // throws std::system_error or std::runtime_error
    void stop();  // logs the module present, removes the link; idempotent

    std::string port() const;   // what a program opens: the link, else the device
    std::string device() const; // the present pseudo-terminal ("" while unplugged)
    std::vector<BenchRecord> records() const;

private:
    struct Pty {
        int master = -1;
        int slave = -1;
        std::string device;
    };
    Pty makePty();
    void plugIn(Pty pty); // under no lock
    bool accept(const std::string& line);
    void handled(const std::string& line);
    void removeLocked(std::unique_lock<std::mutex>& lock);
    void record(BenchRecord record);
    std::optional<std::string> initialFor(unsigned number) const;
    void unplug(); // HangUp: module and pty gone
    void controller();
    std::string portLocked() const;
    void makeLink(const std::string& device);
    void removeLink();
    bool waitStopping(std::chrono::milliseconds duration, std::unique_lock<std::mutex>& lock);

    BenchOptions m_bench;
    ModuleOptions m_module;
    std::string m_link;
    std::string m_linkFolder;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_started = false;
    std::unique_ptr<Module> m_present;
    int m_slave = -1;
    std::string m_device;
    unsigned m_number = 1;
    bool m_wroteSet = false;
    unsigned m_gets = 0;
    bool m_away = false; // removed, next not yet plugged in
    std::chrono::steady_clock::time_point m_backAt{};
    bool m_hangUpWanted = false;
    std::optional<std::string> m_lastHeld;
    std::vector<BenchRecord> m_records;
    std::thread m_controller;
};

} // namespace sim
