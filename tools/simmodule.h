#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace sim {

// How the simulated module behaves. The default is a healthy module:
// "$KE,UD,SET,<data>" CR LF stores <data>; "$KE,UD,GET" CR LF is answered with
// "#UD," <data> CR LF, or "#UD,NOTSET" CR LF while nothing is stored.
struct ModuleOptions {
    enum class Mode {
        Normal,     // as above
        Silent,     // reads and records every byte, never answers
        FixedReply, // answers every GET with fixedReply, whatever is stored
        HangUp,     // closes its side of the line when a GET line arrives
    };
    Mode mode = Mode::Normal;
    std::string fixedReply;                 // for FixedReply, sent byte for byte
    std::optional<std::string> initialData; // stored data at start; none: not set
    std::optional<std::string> setAnswer;   // sent after each SET line, if given
    std::chrono::milliseconds replyDelay{0};  // wait before answering a GET
    std::chrono::milliseconds byteInterval{0}; // pause between reply bytes (0: one write)
    // Told about traffic, from the module's thread: direction "<-" with each
    // complete line received (CR LF included), "->" with each answer, and
    // "--" with a note when something about the line went wrong.
    std::function<void(const std::string& direction, const std::string& bytes)> log;
    // For a fixture that plays one module after another (tools/bench_fixture.h):
    // asked about each complete line (without CR LF) before it is handled;
    // false leaves the line unanswered and unstored (the module is away).
    std::function<bool(const std::string& line)> accept;
    // Told after a line has been handled and its answer, if any, sent.
    std::function<void(const std::string& line)> handled;
};

// The module's side of a serial line, served on a thread of its own from the
// master side of a pseudo-terminal (or any descriptor that reads and writes).
// Takes ownership of the descriptor and closes it when stopped.
class Module {
public:
    Module(int fd, ModuleOptions options = {});
    ~Module(); // stops
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    void start();
    void stop(); // ends the thread and closes the descriptor; idempotent

    // Stops reading the line for `duration` from now, like a module that is
    // busy: what the other side sends waits in the line's buffers meanwhile.
    // A later call replaces the end of the stall.
    void stallFor(std::chrono::milliseconds duration);
    // Until when the module does not read (a time in the past: it reads).
    std::chrono::steady_clock::time_point stallEnd() const;

    // Every byte received so far, as it came.
    std::string received() const;
    // Waits until `done` holds for the bytes received so far, or `timeout`
    // passes; returns the bytes received by then.
    std::string waitReceived(const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds timeout) const;
    std::optional<std::string> storedData() const;
    // Replaces what the module holds (a fixture plugging in the next module).
    void setStoredData(std::optional<std::string> data);
    // Number of complete command lines seen (recognised or not).
    std::size_t linesSeen() const;

private:
    void run();
    // Handles one complete line (without its CR LF); returns false to stop.
    bool handleLine(const std::string& line);
    bool handleAcceptedLine(const std::string& line);
    bool sendAll(const std::string& bytes);
    // Waits up to `duration` unless stop() is called; false if it was.
    bool pause(std::chrono::milliseconds duration);
    // Waits while a stall lasts; false if stop() was called.
    bool sitOutStall();
    void note(const std::string& text) const;
    void closeFd();

    int m_fd;
    int m_wake[2] = {-1, -1}; // pipe that wakes the thread for stop()
    int m_fdFlags = -1;       // status flags to give back to the descriptor on close
    std::atomic<bool> m_stopping{false};
    bool m_stopped = false;
    ModuleOptions m_options;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_receivedMore;
    std::chrono::steady_clock::time_point m_stallEnd{};
    std::string m_received;
    std::optional<std::string> m_stored;
    std::size_t m_lines = 0;
    std::thread m_thread;
};

} // namespace sim
