#pragma once

// A bench in memory for the engine's tests: a port whose module speaks the
// line protocol (GET and SET), and modules that are plugged in one after
// another. Removal is played when the engine starts waiting for it: the
// module goes silent for a few polls, then the next one answers.

#include "serial/port.h"
#include "userdata/userdata.h"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct FakeModule {
    std::optional<std::string> data; // none: empty (#UD,NOTSET)
    bool failSet = false;            // the write of the SET line fails
    bool ignoreSet = false;          // takes the SET line but keeps its data
    std::vector<std::string> sets;   // every SET line's data it took
};

class FakeBench {
public:
    explicit FakeBench(std::vector<FakeModule> modules) : m_waiting(modules.begin(), modules.end()) { plugNext(); }

    // Called when the engine waits for the current module's removal.
    void remove()
    {
        std::lock_guard lock(m_mutex);
        if (m_present)
            m_done.push_back(*m_present);
        m_present.reset();
        m_gap = 2;
    }
    bool present() const
    {
        std::lock_guard lock(m_mutex);
        return m_present.has_value();
    }
    // Every module that has been on the bench and left it, then the one there.
    std::vector<FakeModule> seen() const
    {
        std::lock_guard lock(m_mutex);
        std::vector<FakeModule> all = m_done;
        if (m_present)
            all.push_back(*m_present);
        return all;
    }
    bool exhausted() const
    {
        std::lock_guard lock(m_mutex);
        return !m_present && m_waiting.empty();
    }
    int gets = 0, setLines = 0;
    std::function<void()> onEmpty; // all modules have gone

    // The protocol, for FakeBenchPort.
    std::string answer(const std::string& line, bool& writeFails)
    {
        std::lock_guard lock(m_mutex);
        writeFails = false;
        if (line == userdata::kGetLine) {
            ++gets;
            if (!m_present) {
                if (m_gap > 0 && --m_gap == 0)
                    plugNextLocked();
                return {};
            }
            return m_present->data ? "#UD," + *m_present->data + "\r\n" : std::string("#UD,NOTSET\r\n");
        }
        if (line.starts_with(userdata::kSetPrefix) && m_present) {
            ++setLines;
            if (m_present->failSet) {
                writeFails = true;
                return {};
            }
            std::string data = line.substr(userdata::kSetPrefix.size());
            data.resize(data.size() - 2);
            m_present->sets.push_back(data);
            if (!m_present->ignoreSet)
                m_present->data = data;
        }
        return {};
    }

private:
    void plugNext()
    {
        std::lock_guard lock(m_mutex);
        plugNextLocked();
    }
    void plugNextLocked()
    {
        if (m_waiting.empty()) {
            if (onEmpty)
                onEmpty();
            return;
        }
        m_present = m_waiting.front();
        m_waiting.pop_front();
    }

    mutable std::mutex m_mutex;
    std::deque<FakeModule> m_waiting;
    std::optional<FakeModule> m_present;
    std::vector<FakeModule> m_done;
    int m_gap = 0;
};

class FakeBenchPort : public serial::Port {
public:
    explicit FakeBenchPort(FakeBench& bench, std::string device = "/dev/fake") : m_bench(bench), m_device(std::move(device)) {}
    serial::Status purge() override
    {
        m_pending.clear();
        return {};
    }
    serial::IoResult write(std::span<const char> bytes) override
    {
        bool fails = false;
        m_pending += m_bench.answer(std::string(bytes.data(), bytes.size()), fails);
        if (fails)
            return {serial::Status::failure(serial::ErrorKind::TimedOut, "write: timed out"), 0};
        return {{}, bytes.size()};
    }
    serial::IoResult read(std::span<char> buffer) override
    {
        const std::size_t n = std::min(buffer.size(), m_pending.size());
        std::copy_n(m_pending.begin(), n, buffer.begin());
        m_pending.erase(0, n);
        return {{}, n};
    }
    serial::IoResult readUntil(std::span<char> buffer, std::string_view) override { return read(buffer); }
    std::string device() const override { return m_device; }

private:
    FakeBench& m_bench;
    std::string m_device;
    std::string m_pending;
};
