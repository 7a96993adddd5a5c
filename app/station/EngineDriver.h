#pragma once

#include "app/station/RunDriver.h"
#include "serial/comport.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace production {
class Engine;
}

namespace station {

// The window's driver over the production engine (production/Engine.h), run
// on a thread of its own: the engine's events become tiles and records.
class EngineDriver final : public Driver {
public:
    // `folders` lets tests point COM numbers and the like at their own.
    explicit EngineDriver(serial::Folders folders = {});
    ~EngineDriver() override;

    QString start(const Config& config, Sink sink) override;
    void stop() override;
    void wait() override;
    void scanned(const QString& value) override;
    QList<Record> lastRecords(const Config& config, int count) override;

    // The store a set-up leads to (its own, or the default SQLite file).
    static std::string storeOf(const Config& config);

private:
    class Bridge;
    std::optional<std::string> nextScan();

    serial::Folders m_folders;
    std::unique_ptr<Bridge> m_bridge;
    std::unique_ptr<production::Engine> m_engine;
    std::thread m_thread;
    std::string m_store;
    std::mutex m_mutex;
    std::condition_variable m_scanArrived;
    std::deque<std::string> m_scans;
    bool m_stopping = false;
};

} // namespace station
