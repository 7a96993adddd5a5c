// Starts a program on the X display in $DISPLAY and measures its start-up
// without touching the program:
//
//   map_ms    from just before fork/exec to the MapNotify of its top-level
//             window (the window whose _NET_WM_PID is the child's pid)
//   paint_ms  from the same start to the first DamageNotify on that window
//             after it was mapped: the first pixels the program drew into it
//   cpu_ms    CPU time the program had used by then, all its threads
//             (/proc/<pid>/task/*/schedstat), less sensitive to load
//   hwm_kb    VmHWM (peak resident set) from /proc/<pid>/status, read after
//             `--settle` ms more, just before the program is ended
//   maxrss_kb ru_maxrss from wait4() once it ended, a cross-check of hwm_kb
//
// Both times come from X events, not from polling: the probe listens for
// SubstructureNotify on the root window and puts a DAMAGE object on every new
// top-level window as soon as its CreateNotify arrives, before the program
// can map or draw it. The program is ended by its pid (SIGTERM, then SIGKILL
// after 2 s) and dies with the probe if the probe dies first.
//
// Usage: startup_probe [--settle MS] [--timeout MS] [--maps FILE] -- PROGRAM [ARGS...]
// Prints one line of key=value pairs; exits 1 if the window never painted.

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

double nowMs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long statusKb(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

// CPU time used so far by every thread of the process, in ms.
double cpuMs(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(base.c_str());
    if (!dir)
        return -1;
    double ns = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(base + "/" + entry->d_name + "/schedstat");
        double runtime = 0;
        if (in >> runtime)
            ns += runtime;
    }
    ::closedir(dir);
    return ns / 1e6;
}

// The shared objects mapped into the process, one path a line, sorted.
void writeMaps(pid_t pid, const std::string& file)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> objects;
    std::string line;
    while (std::getline(in, line)) {
        const auto slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        if (path.find(".so") != std::string::npos)
            objects.insert(path);
    }
    std::ofstream out(file);
    for (const auto& o : objects)
        out << o << '\n';
}

std::uint32_t atom(xcb_connection_t* c, const char* name)
{
    const auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const std::uint32_t a = reply->atom;
    std::free(reply);
    return a;
}

long windowPid(xcb_connection_t* c, xcb_window_t w, xcb_atom_t pidAtom)
{
    const auto cookie = xcb_get_property(c, 0, w, pidAtom, XCB_ATOM_CARDINAL, 0, 1);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
    long pid = -1;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        pid = static_cast<long>(*static_cast<std::uint32_t*>(xcb_get_property_value(reply)));
    std::free(reply);
    return pid;
}

// Ends the child by its pid and returns its peak RSS from wait4(), in kB.
long endChild(pid_t pid)
{
    ::kill(pid, SIGTERM);
    rusage usage{};
    int status = 0;
    const double deadline = nowMs() + 2000;
    for (;;) {
        const pid_t r = ::wait4(pid, &status, WNOHANG, &usage);
        if (r == pid)
            return usage.ru_maxrss;
        if (r < 0 && errno != EINTR)
            return -1;
        if (nowMs() > deadline) {
            ::kill(pid, SIGKILL);
            if (::wait4(pid, &status, 0, &usage) == pid)
                return usage.ru_maxrss;
            return -1;
        }
        ::usleep(5000);
    }
}

int usage()
{
    std::fputs("Usage: startup_probe [--settle MS] [--timeout MS] [--maps FILE] -- PROGRAM [ARGS...]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int settleMs = 300;
    int timeoutMs = 20000;
    std::string mapsFile;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc)
            return usage();
        if (a == "--settle")
            settleMs = std::atoi(argv[++i]);
        else if (a == "--timeout")
            timeoutMs = std::atoi(argv[++i]);
        else if (a == "--maps")
            mapsFile = argv[++i];
        else
            return usage();
    }
    if (i >= argc)
        return usage();
    char** program = argv + i;

    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "startup_probe: cannot connect to display %s\n", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(unset)");
        return 1;
    }
    const xcb_query_extension_reply_t* damageExt = xcb_get_extension_data(c, &xcb_damage_id);
    if (!damageExt || !damageExt->present) {
        std::fputs("startup_probe: the X server has no DAMAGE extension\n", stderr);
        return 1;
    }
    std::free(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    const std::uint8_t damageNotify = static_cast<std::uint8_t>(damageExt->first_event + XCB_DAMAGE_NOTIFY);

    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int s = 0; s < screenNumber && it.rem; ++s)
        xcb_screen_next(&it);
    const xcb_window_t root = it.data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t pidAtom = atom(c, "_NET_WM_PID"); // also a round trip: the mask is in effect
    const int xfd = xcb_get_file_descriptor(c);
    ::fcntl(xfd, F_SETFD, FD_CLOEXEC);

    const pid_t parent = ::getpid();
    const double start = nowMs();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("startup_probe: fork");
        return 1;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::execvp(program[0], program);
        std::fprintf(stderr, "startup_probe: cannot run %s: %s\n", program[0], std::strerror(errno));
        ::_exit(127);
    }

    std::map<xcb_window_t, xcb_damage_damage_t> damages;
    xcb_window_t target = XCB_WINDOW_NONE;
    double mapMs = -1;
    double paintMs = -1;
    double paintCpuMs = -1;
    int paintW = 0;
    int paintH = 0;
    bool exited = false;
    const double deadline = start + timeoutMs;
    while (paintMs < 0 && !exited) {
        xcb_flush(c);
        pollfd p{xfd, POLLIN, 0};
        const double left = deadline - nowMs();
        if (left <= 0)
            break;
        const int r = ::poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
        if (r < 0 && errno != EINTR)
            break;
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            const double t = nowMs();
            const std::uint8_t type = e->response_type & 0x7f;
            if (type == XCB_CREATE_NOTIFY) {
                const auto* ev = reinterpret_cast<xcb_create_notify_event_t*>(e);
                if (ev->parent == root && !damages.count(ev->window)) {
                    const xcb_damage_damage_t d = xcb_generate_id(c);
                    xcb_damage_create(c, d, ev->window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                    xcb_flush(c);
                    damages[ev->window] = d;
                }
            } else if (type == XCB_MAP_NOTIFY) {
                const auto* ev = reinterpret_cast<xcb_map_notify_event_t*>(e);
                if (target == XCB_WINDOW_NONE && damages.count(ev->window)
                    && windowPid(c, ev->window, pidAtom) == pid) {
                    target = ev->window;
                    mapMs = t - start;
                }
            } else if (type == damageNotify) {
                const auto* ev = reinterpret_cast<xcb_damage_notify_event_t*>(e);
                if (target != XCB_WINDOW_NONE && ev->drawable == target && paintMs < 0) {
                    paintMs = t - start;
                    paintCpuMs = cpuMs(pid);
                    paintW = ev->area.width;
                    paintH = ev->area.height;
                }
            }
            // Errors (a window gone before its DAMAGE was made) are ignored.
            std::free(e);
        }
        if (xcb_connection_has_error(c))
            break;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
    }
    if (exited) {
        std::fprintf(stderr, "startup_probe: %s ended before its window was painted\n", program[0]);
        return 1;
    }

    if (paintMs >= 0 && settleMs > 0)
        ::usleep(static_cast<useconds_t>(settleMs) * 1000);
    const long hwm = statusKb(pid, "VmHWM");
    const long rss = statusKb(pid, "VmRSS");
    if (!mapsFile.empty())
        writeMaps(pid, mapsFile);
    const long maxrss = endChild(pid);
    xcb_disconnect(c);

    if (paintMs < 0) {
        std::fprintf(stderr, "startup_probe: %s: no painted window within %d ms (mapped: %s)\n", program[0],
                     timeoutMs, mapMs >= 0 ? "yes" : "no");
        return 1;
    }
    std::printf("map_ms=%.2f paint_ms=%.2f cpu_ms=%.2f hwm_kb=%ld rss_kb=%ld maxrss_kb=%ld first_damage=%dx%d\n", mapMs, paintMs,
                paintCpuMs, hwm, rss, maxrss, paintW, paintH);
    return 0;
}
