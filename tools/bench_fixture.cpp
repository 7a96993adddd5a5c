/*
 * Plays a succession of simulated modules on a pseudo-terminal. The running Module calls back into
 * accept() and handled(), which count Sets and GETs and decide when the module goes;
 * removeLocked() then records it. In silent mode the same Module object plays on and the first
 * line after the gap turns it into the next module, while in hang-up mode the controller thread
 * closes the pseudo-terminal and plugs a new Module into a new one. Both callbacks, the controller
 * and the public methods share their state under m_mutex, and m_wake cuts waits short when stop()
 * is called.
 */
#include "tools/bench_fixture.h"
#include "tools/escape.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace sim {

namespace {

// Matched as a prefix, with the rest of the line as the data; the GET line must match in full.
const std::string kSetPrefix = "$KE,UD,SET,";
const std::string kGetLine = "$KE,UD,GET";

// One writer at a time for all benches of the process: each line is one
// write() with O_APPEND, so other processes' lines do not tear it either.
std::mutex g_logMutex;


bool every(unsigned n, unsigned number)
{
    // 0 means never; n = 3 picks modules 3, 6, 9.
    return n != 0 && number % n == 0;
}

} // namespace

// Writes five fields in both cases: "empty" is followed by a blank one, so a module without a
// value differs from one holding an empty value. Port and value are escaped so that a tab or
// newline in them cannot split the line.
std::string benchLogLine(const BenchRecord& r)
{
    return escaped(r.port) + '\t' + std::to_string(r.number) + '\t' + (r.removed ? "removed" : "present") + '\t'
         + (r.held ? "held\t" + escaped(*r.held) : std::string("empty\t")) + '\n';
}

std::optional<BenchRecord> parseBenchLogLine(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    std::vector<std::string_view> fields;
    // Blank fields are kept, so the line of an empty module, which ends in a tab, still yields
    // five.
    for (std::size_t start = 0;;) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos)
            break;
        start = tab + 1;
    }
    if (fields.size() != 5)
        return std::nullopt;
    BenchRecord r;
    const auto port = unescaped(fields[0]);
    // Nine digits at most: 999999999 fits a 32-bit unsigned, so stoul() cannot throw and the cast
    // loses nothing.
    if (!port || fields[1].empty() || fields[1].size() > 9
        || fields[1].find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    r.port = *port;
    r.number = static_cast<unsigned>(std::stoul(std::string(fields[1])));
    if (fields[2] != "removed" && fields[2] != "present")
        return std::nullopt;
    r.removed = fields[2] == "removed";
    if (fields[3] == "held") {
        r.held = unescaped(fields[4]);
        if (!r.held)
            return std::nullopt;
    } else if (fields[3] != "empty" || !fields[4].empty()) {
        return std::nullopt;
    }
    return r;
}

Bench::Bench(BenchOptions bench, ModuleOptions module, std::string link, std::string linkFolder)
    : m_bench(std::move(bench))
    , m_module(std::move(module))
    , m_link(std::move(link))
    , m_linkFolder(std::move(linkFolder))
{
    if (m_bench.removal == BenchOptions::Removal::HangUp && m_link.empty() && m_linkFolder.empty())
        throw std::invalid_argument("a bench that hangs up needs a link: its device changes with every module");
}

Bench::~Bench()
{
    // Joins the controller, since destroying a joinable std::thread ends the program. Does nothing
    // after an explicit stop().
    stop();
}

// Opens a raw pair, without echo or line editing, so bytes pass unchanged. The caller owns both
// descriptors and must close them if a later step fails.
Bench::Pty Bench::makePty()
{
    termios raw{};
    cfmakeraw(&raw);
    if (cfsetispeed(&raw, B9600) != 0 || cfsetospeed(&raw, B9600) != 0)
        throw std::system_error(errno, std::generic_category(), "cfsetspeed");
    Pty pty;
    if (openpty(&pty.master, &pty.slave, nullptr, &raw, nullptr) != 0)
        throw std::system_error(errno, std::generic_category(), "openpty");
    // Not handed on to programs we might start.
    static_cast<void>(::fcntl(pty.master, F_SETFD, FD_CLOEXEC));
    static_cast<void>(::fcntl(pty.slave, F_SETFD, FD_CLOEXEC));
    char path[256] = {};
    // Returns the error number itself, hence `e` and not errno.
    if (const int e = ttyname_r(pty.slave, path, sizeof path); e != 0) {
        ::close(pty.master);
        ::close(pty.slave);
        throw std::system_error(e, std::generic_category(), "ttyname_r");
    }
    pty.device = path;
    return pty;
}

void Bench::makeLink(const std::string& device)
{
    if (!m_link.empty()) {
        if (::symlink(device.c_str(), m_link.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "cannot create link " + m_link);
        return;
    }
    if (m_linkFolder.empty())
        return;
    // symlink() is both the test and the claim, so two benches can't take the same name. With
    // simmodule0 and simmodule1 taken, the link becomes simmodule2.
    for (int n = 0; n < 100; ++n) {
        const std::string link = m_linkFolder + "/simmodule" + std::to_string(n);
        if (::symlink(device.c_str(), link.c_str()) == 0) {
            m_link = link; // kept for the next module and for removal
            return;
        }
        if (errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "cannot create link " + link);
    }
    throw std::runtime_error("no link made: simmodule0 to simmodule99 in " + m_linkFolder + " are all taken");
}

void Bench::removeLink()
{
    if (m_link.empty())
        return;
    // Only our own: something else may have been put in its place meanwhile.
    char target[4096] = {};
    // readlink() adds no terminating null, so the returned length is what counts. m_device must
    // still name the old device here.
    const ssize_t length = ::readlink(m_link.c_str(), target, sizeof target - 1);
    if (length >= 0 && std::string(target, static_cast<std::size_t>(length)) == m_device)
        static_cast<void>(::unlink(m_link.c_str()));
}

// Called with m_mutex held. With repeatEvery 2, modules 2, 4, 6 start with the value their
// predecessor ended with.
std::optional<std::string> Bench::initialFor(unsigned number) const
{
    if (every(m_bench.repeatEvery, number) && m_lastHeld)
        return m_lastHeld;
    return m_module.initialData;
}

void Bench::plugIn(Pty pty)
{
    ModuleOptions options = m_module;
    {
        std::lock_guard lock(m_mutex);
        options.initialData = initialFor(m_number);
        m_device = pty.device;
        // The bench keeps its own slave descriptor open: on Linux, reading the master fails once
        // the last slave is closed, so without it a program could not close the port and open it
        // again.
        m_slave = pty.slave;
    }
    options.accept = [this](const std::string& line) { return accept(line); };
    options.handled = [this](const std::string& line) { handled(line); };
    auto module = std::make_unique<Module>(pty.master, std::move(options));
    Module* raw = module.get();
    {
        // Stored before start(), because accept() and handled() use m_present as soon as lines
        // arrive. start() itself runs without the lock, which those callbacks take.
        std::lock_guard lock(m_mutex);
        m_present = std::move(module);
    }
    raw->start();
}

void Bench::start()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_started)
            return;
        m_started = true;
    }
    Pty pty = makePty();
    try {
        makeLink(pty.device);
    } catch (...) {
        ::close(pty.master);
        ::close(pty.slave);
        throw;
    }
    plugIn(std::move(pty));
    // Silent mode keeps one pseudo-terminal and needs no thread. A hang-up stops the Module, which
    // is done from this thread and not from within the Module's own callback.
    if (m_bench.removal == BenchOptions::Removal::HangUp)
        m_controller = std::thread(&Bench::controller, this);
}

// Releases the mutex while waiting and returns true only when the bench is stopping, so a long
// --slow or --absent doesn't delay stop().
bool Bench::waitStopping(std::chrono::milliseconds duration, std::unique_lock<std::mutex>& lock)
{
    return m_wake.wait_for(lock, duration, [this] { return m_stopping; });
}

bool Bench::accept(const std::string& line)
{
    std::unique_lock lock(m_mutex);
    if (m_stopping || m_hangUpWanted)
        return false;
    if (m_away) {
        if (std::chrono::steady_clock::now() < m_backAt)
            return false;
        // The next module is plugged in; this line is its first.
        m_away = false;
        ++m_number;
        m_wroteSet = false;
        m_gets = 0;
        m_present->setStoredData(initialFor(m_number));
    }
    // Waits before the line is looked at, so GETs are slowed as well as Sets.
    if (every(m_bench.slowEvery, m_number) && waitStopping(m_bench.slow, lock))
        return false;
    if (line.compare(0, kSetPrefix.size(), kSetPrefix) != 0)
        return true;
    // Set ahead of the failure cases, so a module whose Set fails also leaves after its next GET.
    m_wroteSet = true;
    if (every(m_bench.failSetEvery, m_number)) {
        if (m_module.log)
            m_module.log("--", "module " + std::to_string(m_number) + " on " + portLocked() + " fails its Set: stores nothing");
        return false;
    }
    // Reached only if failSetEvery did not pick this module, so failing wins where both apply.
    // "AB1" is stored as "AB?" and "AB?" as "AB!", which always differs from what was sent.
    if (every(m_bench.garbageSetEvery, m_number)) {
        std::string garbled = line.substr(kSetPrefix.size());
        if (garbled.empty())
            garbled = "?";
        else
            garbled.back() = garbled.back() == '?' ? '!' : '?';
        if (m_module.log)
            m_module.log("--", "module " + std::to_string(m_number) + " on " + portLocked() + " fails its Set: stores " + garbled);
        m_present->setStoredData(garbled);
        return false;
    }
    return true;
}

void Bench::handled(const std::string& line)
{
    if (line != kGetLine)
        return;
    std::unique_lock lock(m_mutex);
    // After a Set the first GET is the last. Otherwise, with leaveAfter 3, the third GET removes
    // the module.
    if (m_wroteSet || ++m_gets >= m_bench.leaveAfter)
        removeLocked(lock);
}

// The caller holds the lock and gets it back held, though it is released in between for a hang-up.
void Bench::removeLocked(std::unique_lock<std::mutex>& lock)
{
    const std::optional<std::string> held = m_present->storedData();
    m_lastHeld = held;
    record({portLocked(), m_number, true, held});
    if (m_module.log)
        m_module.log("--", "module " + std::to_string(m_number) + " on " + portLocked() + " removed");
    if (m_bench.removal == BenchOptions::Removal::Silent) {
        m_away = true;
        m_backAt = std::chrono::steady_clock::now() + m_bench.absent;
        return;
    }
    // Only asks for the hang-up. accept() refuses lines from now until the controller clears the
    // flag.
    m_hangUpWanted = true;
    lock.unlock();
    m_wake.notify_all();
    lock.lock();
}

// Called with m_mutex held; g_logMutex is taken second, and that order must stay. A log that
// cannot be written is reported but does not stop the bench.
void Bench::record(BenchRecord r)
{
    m_records.push_back(r);
    if (m_bench.logPath.empty())
        return;
    const std::string line = benchLogLine(r);
    std::lock_guard logLock(g_logMutex);
    const int fd = ::open(m_bench.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    if (ok) {
        ssize_t n;
        do {
            n = ::write(fd, line.data(), line.size());
        } while (n < 0 && errno == EINTR);
        // A short write counts as a failure and is not continued, as another process's line could
        // land between the two parts.
        ok = n == static_cast<ssize_t>(line.size());
        ok = ::close(fd) == 0 && ok;
    }
    if (!ok && m_module.log)
        m_module.log("--", "cannot write the bench log " + m_bench.logPath + ": " + std::strerror(errno));
}

void Bench::unplug()
{
    std::unique_ptr<Module> module;
    int slave;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock but stopped without it, so a callback waiting for m_mutex can
        // finish.
        module = std::move(m_present);
        slave = m_slave;
        m_slave = -1;
    }
    // Let the program take the last answer off the line first: a hang-up
    // throws away what it has not read. The answer reaches the slave's queue
    // a moment after the write, so it is waited for (0.1 s), then for the
    // queue to be empty (1 s at most).
    bool seen = false;
    for (int i = 0; i < 110; ++i) {
        int waiting = 0;
        if (slave < 0 || ::ioctl(slave, FIONREAD, &waiting) != 0)
            break;
        seen = seen || waiting > 0;
        // Leaves once data was seen and has been read, or after ten rounds of 10 ms without any.
        // Counts of 0, 0, 5, 0 end it in the fourth round.
        if (waiting == 0 && (seen || i >= 10))
            break;
        std::unique_lock lock(m_mutex);
        if (waitStopping(std::chrono::milliseconds(10), lock))
            break;
    }
    if (module)
        module->stop(); // closes the master: the program's side is hung up
    if (slave >= 0)
        ::close(slave);
    std::lock_guard lock(m_mutex);
    // Before m_device is cleared, which removeLink() compares with the link's target.
    removeLink();
    m_device.clear();
}

void Bench::controller()
{
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // The condition is checked before sleeping, so a request made while this thread was
            // busy isn't lost.
            m_wake.wait(lock, [this] { return m_stopping || m_hangUpWanted; });
            if (m_stopping)
                return;
        }
        unplug();
        {
            std::unique_lock lock(m_mutex);
            if (waitStopping(m_bench.absent, lock))
                return;
            // Raised before plugIn(), which picks the initial data by this number.
            ++m_number;
            m_wroteSet = false;
            m_gets = 0;
            m_hangUpWanted = false;
        }
        try {
            Pty pty = makePty();
            makeLink(pty.device);
            plugIn(std::move(pty));
        } catch (const std::exception& e) {
            if (m_module.log)
                m_module.log("--", std::string("next module not plugged in: ") + e.what());
            // Ends the thread, so no further module comes; an exception leaving it would end the
            // program.
            return;
        }
    }
}

void Bench::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || !m_started)
            return;
        m_stopping = true;
    }
    m_wake.notify_all();
    // Joined before m_present is taken, so the controller can't plug in another module afterwards.
    // The lock must be free here, since the controller needs it to finish.
    if (m_controller.joinable())
        m_controller.join();
    std::unique_ptr<Module> module;
    {
        std::lock_guard lock(m_mutex);
        module = std::move(m_present);
    }
    if (module) {
        module->stop();
        std::lock_guard lock(m_mutex);
        // A removed module whose successor was not plugged in yet is logged.
        if (!m_away)
            record({portLocked(), m_number, false, module->storedData()});
    }
    std::lock_guard lock(m_mutex);
    if (m_slave >= 0)
        ::close(m_slave);
    m_slave = -1;
    removeLink();
}

std::string Bench::port() const
{
    std::lock_guard lock(m_mutex);
    return portLocked();
}

std::string Bench::portLocked() const
{
    // For callers that already hold m_mutex, where port() would lock it twice. A link's name stays
    // the same while the device changes with each hang-up.
    return m_link.empty() ? m_device : m_link;
}

std::string Bench::device() const
{
    std::lock_guard lock(m_mutex);
    // Empty between a hang-up and the next module.
    return m_device;
}

std::vector<BenchRecord> Bench::records() const
{
    std::lock_guard lock(m_mutex);
    return m_records;
}

} // namespace sim
