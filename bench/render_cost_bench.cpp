// What a shown window costs: the client and its floors in turn on one Xvfb
// (1280x800) with openbox and Mesa llvmpipe, rounds alternating who goes
// first. Rows:
// (a) signed in, channel 1 open with 600 lines, 1,000 members, maximised,
//     no input; floor: the bare GLFW + OpenGL 3.3 + ImGui program
//     (bare_window);
// (b) the sign-in screen, no input; floors: bare_window and the same bare
//     window animating the large fox GIF at its own rate (bare_fox);
// (c) 50 messages a second arriving in that channel for 30 s: CPU share,
//     whole frames and fox ticks a second, the share of the window's pixels
//     each whole frame drew, and for every message the time from its post
//     to the first frame that showed it in sight (from the client's frame
//     trace); each round on a line of its own with the rasterising threads
//     llvmpipe ran, and one more round after the window was minimised and
//     brought back.
// Prints CPU share of a core (all threads), whole frames and fox ticks a
// second, medians and ranges, and the cores this process may use (pin it
// with taskset: llvmpipe starts a rasterising thread for each); not part of
// the test run.
//
// QUORIN_BENCH_CLIENT=<program> measures another build of the client (an
// older one for before/after figures; one that marks no message in its
// trace is matched to the first whole frame after the message's arrival);
// QUORIN_RENDER_ROUNDS rounds (5 unless set); QUORIN_RENDER_TRACES=<folder>
// keeps each busy round's frame trace there. Frames are counted from the
// client's QUORIN_FRAME_TRACE lines, or from its buffer swaps where it
// writes none.
#include "net/send_command.h"
#include "platform/files.h"
#include "platform/window_properties.h"
#include "ui/apply_events.h"
#include "ui/client_app.h"
#include "ui/login.h"
#include "ui/saved_login.h"
#include "ui/server_address.h"

#include "app_fixture.h"
#include "devserver_process.h"
#include "headless_session.h"
#include "nginx_fixture.h"
#include "temp_dir.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <linux/magic.h>
#include <sched.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace quorin;
using namespace std::chrono_literals;
using test::eventually;
using test::HeadlessSession;
namespace fs = std::filesystem;
namespace json = boost::json;

const std::string kBareProgram = std::string(QUORIN_BINARY_DIR) + "/bench/bare_window";
const std::string kBareFox = std::string(QUORIN_BINARY_DIR) + "/bench/bare_fox";
const std::string kLargeFox = std::string(QUORIN_SOURCE_DIR) + "/client/assets/fox-large.gif";
const std::string kSwapCounter = std::string(QUORIN_BINARY_DIR) + "/bench/libswap_counter.so";
constexpr auto kSettle = 2s;
// The card shown after signing in asks for frames for 3 s.
constexpr auto kSettleSignedIn = 5s;
constexpr auto kIdle = 10s;
constexpr auto kBusy = 30s;
constexpr auto kMessageEvery = 20ms;
constexpr int kLines = 600;
constexpr int kAccounts = 1000;

int rounds() {
    const char* text = std::getenv("QUORIN_RENDER_ROUNDS");
    return std::clamp(text ? std::atoi(text) : 5, 1, 50);
}

std::string client_program() {
    const char* other = std::getenv("QUORIN_BENCH_CLIENT");
    return other ? other : std::string(QUORIN_BINARY_DIR) + "/client/quorin";
}

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A line of the client's frame trace: F (a whole frame that showed
// something), E (one that showed nothing) and A (fox tick): shown, request
// served, began, pixels drawn, the window's pixels, the client's mark (the
// newest message in sight), why it was drawn whole (see FrameTrace), the
// toolkit frame's length, the window thread's and the process's CPU time
// during it; R (repaint request): made, asked for, 0, made by the window
// thread. A client before these fields writes the first four.
struct TraceLine {
    char kind = 0;
    long long a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0, i = 0, j = 0;
};

std::vector<TraceLine> read_trace(const fs::path& file) {
    std::ifstream in(file);
    std::vector<TraceLine> lines;
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream fields(text);
        TraceLine line;
        if (!(fields >> line.kind >> line.a >> line.b >> line.c)) continue;
        fields >> line.d >> line.e >> line.f >> line.g >> line.h >> line.i >> line.j;
        lines.push_back(line);
    }
    return lines;
}

std::uint64_t read_swaps(const fs::path& file) {
    std::uint64_t count = 0;
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(&count), sizeof count);
    return count;
}

// CPU seconds of the process's first thread (the window's) and of all.
struct Cpu {
    double all = 0, main = 0;
};

Cpu cpu_of(pid_t pid) {
    Cpu cpu;
    cpu.all = test::process_cpu_time(pid).value_or(std::chrono::duration<double>{}).count();
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return cpu;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stoull(field);
    cpu.main = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return cpu;
}

// A program under measurement with its frame trace and swap count.
struct Measured {
    pid_t pid = -1;
    unsigned long window = 0;
    fs::path trace, swaps;
};

Measured start(const std::vector<std::string>& args, const fs::path& folder, const std::string& tag) {
    Measured m;
    m.trace = folder / (tag + ".trace");
    m.swaps = folder / (tag + ".swaps");
    fs::remove(m.trace);
    fs::remove(m.swaps);
    ::setenv("QUORIN_FRAME_TRACE", m.trace.c_str(), 1);
    ::setenv("QUORIN_SWAP_COUNT_FILE", m.swaps.c_str(), 1);
    ::setenv("LD_PRELOAD", kSwapCounter.c_str(), 1);
    m.pid = test::spawn_quiet(args);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("QUORIN_FRAME_TRACE");
    ::unsetenv("QUORIN_SWAP_COUNT_FILE");
    return m;
}

struct Figures {
    double cpu_share = 0, main_share = 0, whole_fps = 0, tick_fps = 0;
    long long from = 0, to = 0;  // steady clock, ns
};

// Measures `m` while `during` runs (it may post messages).
template <class During>
Figures measure(const Measured& m, During during) {
    const Cpu cpu0 = cpu_of(m.pid);
    const std::uint64_t swaps0 = read_swaps(m.swaps);
    const long long t0 = steady_ns();
    during();
    const long long t1 = steady_ns();
    const Cpu cpu1 = cpu_of(m.pid);
    const std::uint64_t swaps1 = read_swaps(m.swaps);
    const double seconds = static_cast<double>(t1 - t0) / 1e9;
    Figures f;
    const auto trace = read_trace(m.trace);
    std::size_t whole = 0, ticks = 0;
    for (const TraceLine& line : trace)
        if (line.a >= t0 && line.a < t1) {
            whole += line.kind == 'F';
            ticks += line.kind == 'A';
        }
    if (trace.empty()) whole = static_cast<std::size_t>(swaps1 - swaps0);
    f.cpu_share = (cpu1.all - cpu0.all) / seconds;
    f.main_share = (cpu1.main - cpu0.main) / seconds;
    f.whole_fps = static_cast<double>(whole) / seconds;
    f.tick_fps = static_cast<double>(ticks) / seconds;
    f.from = t0;
    f.to = t1;
    return f;
}

Figures measure_idle(const Measured& m) {
    return measure(m, [] { std::this_thread::sleep_for(kIdle); });
}

struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

std::string text(const Spread& s, const char* format = "%.2f (%.2f-%.2f)") {
    char out[96];
    std::snprintf(out, sizeof out, format, s.median, s.low, s.high);
    return out;
}

template <class Field>
Spread spread_of(const std::vector<Figures>& rounds, Field field) {
    std::vector<double> v;
    for (const Figures& f : rounds) v.push_back(field(f));
    return spread(v);
}

void print_row(const char* what, const std::vector<Figures>& rounds) {
    std::printf("%-34s CPU %% of a core %-22s (window thread %s)  whole frames/s %-20s fox ticks/s %s\n", what,
                text(spread_of(rounds, [](const Figures& f) { return f.cpu_share * 100; })).c_str(),
                text(spread_of(rounds, [](const Figures& f) { return f.main_share * 100; })).c_str(),
                text(spread_of(rounds, [](const Figures& f) { return f.whole_fps; })).c_str(),
                text(spread_of(rounds, [](const Figures& f) { return f.tick_fps; })).c_str());
}

// The client's share over the floor's, round by round.
void print_ratio(const char* what, const std::vector<Figures>& client, const std::vector<Figures>& floor) {
    std::vector<double> ratio;
    for (std::size_t i = 0; i < client.size() && i < floor.size(); ++i)
        if (floor[i].cpu_share > 0) ratio.push_back(client[i].cpu_share / floor[i].cpu_share);
    if (ratio.empty()) return (void)std::printf("  %s: the floor used no CPU\n", what);
    std::printf("  %s: %s x\n", what, text(spread(ratio)).c_str());
}

// One message: posted by the writer, its repaint request in the client, the
// frame that showed it.
struct Shown {
    long long posted = 0, arrived = 0, began = 0, shown = 0;
    long long applied = 0;  // the first whole frame that began after it arrived
    int frames_between = 0;  // whole frames from that one to the one that showed it
    int ticks_between = 0;   // fox ticks from arrival to its frame
    // The frame that showed it: why it was drawn whole (0: not), how long
    // it took, how late it began after the slot the spacing gave it, and
    // whether a frame or tick was being drawn when the message arrived.
    int why = 0;
    long long cost = 0, after_slot = 0;
    bool during_frame = false;
    // Of that frame: the toolkit part, the window thread's and the
    // process's CPU time (0 from a client that does not trace them).
    long long toolkit = 0, thread_cpu = 0, process_cpu = 0;
};

// Each message goes with the first immediate repaint request made at or
// after its post by another thread than the window's and not taken by the
// message before (the session's, for the line it put in the queue; a
// client whose trace does not say which thread asked: by any), and is shown by the first whole frame whose mark
// (the newest message in sight) reaches its id; by a client that marks
// nothing, by the first whole frame that began after that request.
std::vector<Shown> match_messages(const std::vector<long long>& posted, const std::vector<std::int64_t>& ids,
                                  const std::vector<TraceLine>& trace, std::size_t& unmatched) {
    std::vector<long long> requests;
    std::vector<const TraceLine*> frames, ticks;
    bool marked = false;
    for (const TraceLine& line : trace) {
        if (line.kind == 'R' && line.b <= line.a + 1'000'000 && line.d == 0) requests.push_back(line.a);
        if (line.kind == 'F' || line.kind == 'E') frames.push_back(&line);
        if (line.kind == 'A') ticks.push_back(&line);
        marked = marked || (line.kind == 'F' && line.f != 0);
    }
    std::sort(requests.begin(), requests.end());
    std::vector<Shown> out;
    unmatched = 0;
    std::size_t r = 0;
    for (std::size_t i = 0; i < posted.size(); ++i) {
        const long long post = posted[i];
        while (r < requests.size() && requests[r] < post) ++r;
        if (r == requests.size()) {
            ++unmatched;
            continue;
        }
        Shown s;
        s.posted = post;
        // The session asks before and after it queues a line: the next
        // message's arrival is neither of this one's.
        s.arrived = requests[r];
        r += 2;
        auto applied = std::find_if(frames.begin(), frames.end(), [&](const TraceLine* f) { return f->c >= s.arrived; });
        auto frame = marked ? std::find_if(frames.begin(), frames.end(),
                                           [&](const TraceLine* f) {
                                               return f->kind == 'F' && ids[i] != 0 && f->f >= ids[i] && f->a >= post;
                                           })
                            : std::find_if(applied, frames.end(), [](const TraceLine* f) { return f->kind == 'F'; });
        if (frame == frames.end() || applied == frames.end()) {
            ++unmatched;
            continue;
        }
        s.applied = (*applied)->c;
        s.began = (*frame)->c;
        s.shown = (*frame)->a;
        s.frames_between = static_cast<int>(std::max<std::ptrdiff_t>(frame - applied, 0));
        for (const TraceLine* t : ticks) s.ticks_between += t->c >= s.arrived && t->c < s.began;
        s.why = static_cast<int>((*frame)->g);
        s.cost = (*frame)->a - (*frame)->c;
        s.toolkit = (*frame)->h;
        s.thread_cpu = (*frame)->i;
        s.process_cpu = (*frame)->j;
        // The slot as the loop plans it: the spacing after the last whole
        // frame, but early enough for the request's 50 ms at that frame's cost.
        if (frame != frames.begin() && (*frame)->b != 0) {
            const TraceLine& before = **(frame - 1);
            const long long due = (*frame)->b;
            const long long latest = due + std::max(50'000'000LL - (before.a - before.c), 0LL);
            s.after_slot = s.began - std::max(due, std::min(before.c + 33'333'333LL, latest));
        }
        for (const TraceLine* f : frames) s.during_frame = s.during_frame || (f->c <= s.arrived && s.arrived < f->a);
        for (const TraceLine* t : ticks) s.during_frame = s.during_frame || (t->c <= s.arrived && s.arrived < t->a);
        out.push_back(s);
    }
    return out;
}

struct Delays {
    double median = 0, p99 = 0, max = 0;
    std::size_t over = 0, count = 0;
    // Of the messages shown later than 50 ms after their arrival: how many,
    // and of them those that arrived while a frame was drawn, were not shown
    // by the first frame after their arrival, were shown by a whole frame,
    // by a frame longer than 17 ms, by one that began over 5 ms after its
    // slot, by one whose process ran less than half its length; the median
    // wait from arrival to that frame and its cost.
    std::size_t late = 0, during = 0, missed = 0, whole = 0, long_frame = 0, woke_late = 0, starved = 0;
    double late_wait = 0, late_cost = 0;
};

Delays delays_of(const std::vector<Shown>& all) {
    std::vector<double> v;
    for (const Shown& s : all) v.push_back(static_cast<double>(s.shown - s.posted) / 1e6);
    Delays d;
    if (v.empty()) return d;
    std::sort(v.begin(), v.end());
    d.median = v[v.size() / 2];
    d.p99 = v[v.size() * 99 / 100];
    d.max = v.back();
    d.over = static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double x) { return x > 50.0; }));
    d.count = v.size();
    std::vector<double> waits, costs;
    for (const Shown& s : all) {
        if (s.shown - s.arrived <= 50'000'000) continue;
        ++d.late;
        d.during += s.during_frame;
        d.missed += s.frames_between > 0;
        d.whole += s.why != 0;
        d.long_frame += s.cost > 17'000'000;
        d.woke_late += s.after_slot > 5'000'000;
        d.starved += s.process_cpu > 0 && s.process_cpu * 2 < s.cost;
        waits.push_back(static_cast<double>(s.began - s.arrived) / 1e6);
        costs.push_back(static_cast<double>(s.cost) / 1e6);
    }
    d.late_wait = spread(waits).median;
    d.late_cost = spread(costs).median;
    return d;
}

void print_delays(const std::vector<Shown>& all, std::size_t unmatched) {
    if (all.empty()) return (void)std::printf("  no message delays traced\n");
    std::vector<double> post, arrival;
    std::size_t same_frame = 0;
    for (const Shown& s : all) {
        post.push_back(static_cast<double>(s.shown - s.posted) / 1e6);
        arrival.push_back(static_cast<double>(s.shown - s.arrived) / 1e6);
        same_frame += s.frames_between == 0;
    }
    auto line = [](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const auto over = std::count_if(v.begin(), v.end(), [](double d) { return d > 50.0; });
        std::printf("  %s: median %.1f ms, 99th percentile %.1f ms, max %.1f ms; %ld of %zu over 50 ms (%.2f %%)\n",
                    what, v[v.size() / 2], v[v.size() * 99 / 100], v.back(), static_cast<long>(over), v.size(),
                    100.0 * static_cast<double>(over) / static_cast<double>(v.size()));
    };
    line("post to paint", post);
    line("arrival to paint", arrival);
    std::printf("  shown by the first whole frame after its arrival: %.1f %% of the messages\n",
                100.0 * static_cast<double>(same_frame) / static_cast<double>(all.size()));
    if (unmatched) std::printf("  (%zu messages not matched to a request and a frame)\n", unmatched);
    const Delays d = delays_of(all);
    std::printf("  %zu over 50 ms from arrival: arrived during a frame %zu, not in the first frame after it %zu, whole "
                "frame %zu, frame over 17 ms %zu (of which the process ran under half of it %zu), frame began over "
                "5 ms after its slot %zu\n",
                d.late, d.during, d.missed, d.whole, d.long_frame, d.starved, d.woke_late);
    // The latest ones, taken apart.
    std::vector<Shown> worst = all;
    std::sort(worst.begin(), worst.end(),
              [](const Shown& x, const Shown& y) { return x.shown - x.posted > y.shown - y.posted; });
    auto worst_lines = [&](const char* order) {
        for (std::size_t i = 0; i < worst.size() && i < 3; ++i) {
            const Shown& s = worst[i];
            auto ms = [](long long ns) { return static_cast<double>(ns) / 1e6; };
            std::printf("  late (%s): %.1f ms = post to arrival %.1f + arrival to the start of the frame that showed "
                        "it %.1f + that frame %.1f; the first frame after arrival began %.1f ms after it, %d frames "
                        "before the one that showed it; %d fox ticks between; arrived during a frame: %s; drawn "
                        "whole for reason %d; began %.1f ms after its slot; toolkit %.1f ms, CPU window thread %.1f ms, "
                        "process %.1f ms\n",
                        order, ms(s.shown - s.posted), ms(s.arrived - s.posted), ms(s.began - s.arrived),
                        ms(s.shown - s.began), ms(s.applied - s.arrived), s.frames_between, s.ticks_between,
                        s.during_frame ? "yes" : "no", s.why, ms(s.after_slot), ms(s.toolkit), ms(s.thread_cpu),
                        ms(s.process_cpu));
        }
    };
    worst_lines("by post");
    std::sort(worst.begin(), worst.end(),
              [](const Shown& x, const Shown& y) { return x.shown - x.arrived > y.shown - y.arrived; });
    worst_lines("by arrival");
}

// Of the whole frames shown between t0 and t1: the mean share of the
// window's pixels each drew, and the share of them drawn whole.
struct PixelShare {
    double drawn = 0, whole = 0, empty_fps = 0;
    std::array<int, 6> why{};  // whole frames by their reason
};

PixelShare pixel_share(const std::vector<TraceLine>& trace, long long t0, long long t1) {
    double drawn = 0;
    std::size_t frames = 0, whole = 0, empty = 0;
    for (const TraceLine& line : trace) {
        if (line.a < t0 || line.a >= t1) continue;
        empty += line.kind == 'E';
        if (line.kind != 'F' || line.e <= 0) continue;
        ++frames;
        drawn += static_cast<double>(line.d) / static_cast<double>(line.e);
        whole += line.d == line.e;
    }
    PixelShare share;
    if (frames) {
        share.drawn = drawn / static_cast<double>(frames);
        share.whole = static_cast<double>(whole) / static_cast<double>(frames);
    }
    for (const TraceLine& line : trace)
        if (line.a >= t0 && line.a < t1 && line.kind == 'F' && line.g > 0 && line.g < 6) ++share.why[static_cast<std::size_t>(line.g)];
    share.empty_fps = static_cast<double>(empty) / (static_cast<double>(t1 - t0) / 1e9);
    return share;
}

// The rasterising threads llvmpipe started in a process.
int rasteriser_threads(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        count += name.starts_with("llvmpipe");
    }
    return count;
}

// The processors this process may run on (the client inherits them).
int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

double load_average() {
    double one = 0;
    std::ifstream in("/proc/loadavg");
    in >> one;
    return one;
}

// A bare program alone on the display, measured idle once it has painted.
Figures floor_round(const std::vector<std::string>& args, const fs::path& folder) {
    Measured bare = start(args, folder, "floor");
    Figures f;
    if (test::wait_for_window(kPaintedProperty, bare.pid, 30000ms, 10ms)) {
        std::this_thread::sleep_for(kSettle);
        f = measure_idle(bare);
    }
    test::stop_process(bare.pid);
    return f;
}

void print_load() {
    double one = 0, five = 0;
    std::ifstream in("/proc/loadavg");
    in >> one >> five;
    std::printf("  load average now %.1f (5 min %.1f)\n", one, five);
}

void BM_SignInScreen(benchmark::State& state) {
    test::XvfbDisplay display;
    if (!display.ok()) return state.SkipWithError("Xvfb could not be started");
    test::TempDir dir;
    const std::string feed = "http://127.0.0.1:" + std::to_string(test::pick_free_port()) + "/";
    ::setenv("QUORIN_FEED", feed.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    for (auto _ : state) {
        std::vector<Figures> client_rounds, bare_rounds, fox_rounds;
        for (int round = 0; round < rounds(); ++round) {
            auto client_round = [&]() -> bool {
                const fs::path config = dir.path() / ("signin-" + std::to_string(round));
                ::setenv("QUORIN_CONFIG_DIR", config.c_str(), 1);
                Measured client = start({client_program()}, dir.path(), "client");
                if (!test::wait_for_window(kPaintedProperty, client.pid, 60000ms, 10ms)) {
                    test::stop_process(client.pid);
                    return false;
                }
                std::this_thread::sleep_for(kSettle);
                client_rounds.push_back(measure_idle(client));
                test::stop_process(client.pid);
                return true;
            };
            if (round % 2 == 0 && !client_round()) return state.SkipWithError("the client painted nothing");
            bare_rounds.push_back(floor_round({kBareProgram}, dir.path()));
            fox_rounds.push_back(floor_round({kBareFox, kLargeFox}, dir.path()));
            if (round % 2 == 1 && !client_round()) return state.SkipWithError("the client painted nothing");
        }
        std::printf("(b) sign-in screen, no input (%s), %d rounds, %lld s each\n", client_program().c_str(), rounds(),
                    static_cast<long long>(kIdle.count()));
        print_row("  client", client_rounds);
        print_row("  bare window", bare_rounds);
        print_row("  bare window animating the fox", fox_rounds);
        print_ratio("client over the animating bare window", client_rounds, fox_rounds);
        std::printf("  client above the bare window: %s points of a core\n",
                    text(spread([&] {
                        std::vector<double> v;
                        for (std::size_t i = 0; i < client_rounds.size(); ++i)
                            v.push_back((client_rounds[i].cpu_share - bare_rounds[i].cpu_share) * 100);
                        return v;
                    }())).c_str());
        print_load();
        state.counters["client_cpu_pct"] = spread_of(client_rounds, [](const Figures& f) { return f.cpu_share * 100; }).median;
    }
}
BENCHMARK(BM_SignInScreen)->Iterations(1)->Unit(benchmark::kSecond);

int stored_lines(const fs::path& journal) {
    std::ifstream in(journal);
    std::string record;
    int lines = 0;
    while (std::getline(in, record)) lines += record.find("\"kind\":\"line\"") != std::string::npos;
    return lines;
}

// Where the server's journals go: a memory file system when there is one.
// The server syncs each line it takes before passing it on, and on a disk
// other work writes to, one sync can wait a third of a second and hold back
// every line behind it, which is the disk's time, not the client's.
fs::path journal_parent() {
    struct statfs info {};
    if (::statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC) return "/dev/shm";
    return fs::temp_directory_path();
}

// A journal with alice and bob registered, kLines lines from bob in
// channel 1 and kAccounts accounts in all. Empty with the reason in `error`.
bool seed_server(const fs::path& journal, std::string& error) {
    const std::string port = std::to_string(test::pick_free_port());
    auto server = std::make_unique<test::DevServerProcess>(
        std::vector<std::string>{"--port", port, "--state", journal.string()});
    if (server->port() == 0) return error = "the development server did not start", false;
    auto checked = validate_server_address("ws://127.0.0.1:" + port, "");
    if (!checked) return error = "bad server address", false;
    HeadlessSession reader, writer;
    if (!reader.sign_in(checked.value(), "alice", true) || !writer.sign_in(checked.value(), "bob", true))
        return error = "registering failed", false;
    for (int i = 0; i < kLines; ++i) {
        commands::Post post;
        post.room = 1;
        post.nonce = "seed-" + std::to_string(i);
        post.body = "Сообщение " + std::to_string(i) +
                    (i % 3 == 0 ? ": строка подлиннее, чтобы она перенеслась на вторую строку и показала перенос" : "");
        while (!send_command(writer.app.link, post)) writer.run_until([] { return false; }, 10ms);
        writer.run_until([] { return false; }, 2ms);
    }
    if (!eventually([&] { return stored_lines(journal) >= kLines; }, 60000ms))
        return error = "the server did not store every line", false;
    const std::uint64_t writer_id = *writer.app.link.account_id;
    server.reset();
    if (!test::seed_accounts(journal, writer_id + 1, kAccounts - 2)) return error = "seeding failed", false;
    return true;
}

// One busy round of the signed-in channel, printed on its own line.
struct BusyRound {
    Figures figures;
    Delays delays;
    PixelShare pixels;
    int rasterisers = 0;
    double load = 0;
    bool after_minimise = false;
};

void print_round(int number, const BusyRound& r) {
    std::printf("  round %d%s: CPU %.1f %% of a core (window thread %.1f %%), whole frames/s %.1f (%.1f more found "
                "nothing to show), fox ticks/s %.1f; %zu of %zu messages over 50 ms (%.2f %%), median %.1f ms, 99th "
                "percentile %.1f ms, max %.1f ms; pixels drawn per whole frame %.1f %% (%.1f %% of them whole: "
                "damaged %d, a texture not told %d, nothing kept %d, clear colour %d, changes everywhere %d); %d "
                "rasteriser threads; load average %.1f\n",
                number, r.after_minimise ? " (after a minimise and restore)" : "", r.figures.cpu_share * 100,
                r.figures.main_share * 100, r.figures.whole_fps, r.pixels.empty_fps, r.figures.tick_fps,
                r.delays.over, r.delays.count,
                r.delays.count ? 100.0 * static_cast<double>(r.delays.over) / static_cast<double>(r.delays.count) : 0.0,
                r.delays.median, r.delays.p99, r.delays.max, r.pixels.drawn * 100, r.pixels.whole * 100,
                r.pixels.why[1], r.pixels.why[2], r.pixels.why[3], r.pixels.why[4], r.pixels.why[5], r.rasterisers,
                r.load);
    const Delays& d = r.delays;
    std::printf("    %zu over 50 ms from arrival: arrived during a frame %zu, not in the first frame after it %zu, "
                "whole frame %zu, frame over 17 ms %zu (of which the process ran under half of it %zu), frame began over 5 ms after "
                "its slot %zu; median wait %.1f ms, frame %.1f ms\n",
                d.late, d.during, d.missed, d.whole, d.long_frame, d.starved, d.woke_late, d.late_wait, d.late_cost);
}

// The window minimised and brought back, as a user does before reading on.
bool minimise_and_restore(unsigned long window) {
    const std::string id = std::to_string(window);
    test::xdotool("windowminimize " + id);
    if (!eventually([&] { return test::wm_state(window) == 3; }, 20000ms)) return false;
    std::this_thread::sleep_for(2s);
    test::xdotool("windowactivate " + id);
    return eventually([&] { return test::wm_state(window) == 1 && test::window_geometry(window).viewable; }, 20000ms);
}

void BM_SignedInChannel(benchmark::State& state) {
    test::XvfbDisplay display;
    if (!display.ok()) return state.SkipWithError("Xvfb could not be started");
    test::TempDir dir;
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    const std::string feed = "http://127.0.0.1:" + std::to_string(test::pick_free_port()) + "/";
    ::setenv("QUORIN_FEED", feed.c_str(), 1);
    test::TempDir journals(journal_parent());
    const fs::path seeded = journals.path() / "seeded.json";
    std::string error;
    if (!seed_server(seeded, error)) return state.SkipWithError(error.c_str());

    for (auto _ : state) {
        std::vector<Figures> idle_rounds, busy_rounds, bare_rounds;
        std::vector<BusyRound> busy;
        std::vector<Shown> shown, shown_after_minimise;
        std::size_t unmatched = 0;
        int maximised = 0;
        // The rounds, and one more after a minimise and restore.
        for (int round = 0; round <= rounds(); ++round) {
            const bool after_minimise = round == rounds();
            if (round % 2 == 1 && !after_minimise) bare_rounds.push_back(floor_round({kBareProgram}, dir.path()));
            const fs::path folder = dir.path() / ("round-" + std::to_string(round));
            fs::create_directories(folder);
            const fs::path journal = journals.path() / ("round-" + std::to_string(round) + ".json");
            fs::copy_file(seeded, journal, fs::copy_options::overwrite_existing);
            const std::string port = std::to_string(test::pick_free_port());
            test::DevServerProcess server({"--port", port, "--state", journal.string()});
            if (server.port() == 0) return state.SkipWithError("the development server did not start");
            const ServerSettings settings = validate_server_address("ws://127.0.0.1:" + port, "").value();
            HeadlessSession writer;
            if (!writer.sign_in(settings, "bob", false)) return state.SkipWithError("the writer did not sign in");

            const fs::path config = folder / "alice";
            ::setenv("QUORIN_CONFIG_DIR", config.c_str(), 1);
            ::setenv("QUORIN_SERVER", settings.url.c_str(), 1);
            const fs::path connection = config / "connection.json";
            if (!save_connection(connection, settings, "alice") ||
                !write_remembered_login(connection, display_server_address(settings), "alice", "correct horse"))
                return state.SkipWithError("could not prepare the settings folder");
            const fs::path remembered = config / "remembered-login.bin";
            const auto before = read_file_bounded(remembered, 4096, SymbolicLinks::refuse);
            Measured client = start({client_program(), "--skip-update-once"}, folder, "client");
            auto window = test::wait_for_window(kPaintedProperty, client.pid, 60000ms, 10ms);
            const bool signed_in = window && before && eventually([&] {
                auto now = read_file_bounded(remembered, 4096, SymbolicLinks::refuse);
                return now && *now != *before;
            }, 60000ms);
            if (!signed_in) {
                test::stop_process(client.pid);
                return state.SkipWithError("the client did not sign in");
            }
            // Maximised after the sign-in card; a window manager that missed
            // the request gets the screen's size by hand.
            auto wide = [&] { return test::window_geometry(window->window).width > 1000; };
            if (!eventually(wide, 20000ms))
                test::xdotool("windowsize --sync " + std::to_string(window->window) + " 1280 800");
            maximised += test::is_maximised(window->window);
            writer.run_until([] { return false; }, kSettleSignedIn);
            if (after_minimise) {
                if (!minimise_and_restore(window->window)) {
                    test::stop_process(client.pid);
                    return state.SkipWithError("the window did not come back from being minimised");
                }
                writer.run_until([] { return false; }, kSettle);
            } else {
                idle_rounds.push_back(measure_idle(client));
            }

            // Fifty messages a second from the other account, on the beat.
            std::vector<long long> posted;
            int count = 0;
            BusyRound result;
            result.after_minimise = after_minimise;
            result.figures = measure(client, [&] {
                auto next = std::chrono::steady_clock::now();
                const auto end = next + kBusy;
                while (next < end) {
                    commands::Post post;
                    post.room = 1;
                    post.nonce = "busy-" + std::to_string(count++);
                    post.body = "Сообщение " + std::to_string(count);
                    posted.push_back(steady_ns());
                    send_command(writer.app.link, post);
                    next += kMessageEvery;
                    writer.run_until([&] { return std::chrono::steady_clock::now() >= next; }, 100ms);
                }
            });
            result.rasterisers = rasteriser_threads(client.pid);
            result.load = load_average();
            // The ids the server gave the posts, from the writer's own view of the channel.
            const std::string last_body = "Сообщение " + std::to_string(count);
            writer.run_until([&] {
                const auto& lines = writer.app.room.loaded_lines;
                return !lines.empty() && lines.back().body == last_body;
            }, 5000ms);
            std::vector<std::int64_t> ids(posted.size(), 0);
            for (const ChatLine& line : writer.app.room.loaded_lines)
                if (line.body.starts_with("Сообщение ")) {
                    const int n = std::atoi(line.body.c_str() + std::strlen("Сообщение "));
                    if (n >= 1 && static_cast<std::size_t>(n) <= ids.size()) ids[static_cast<std::size_t>(n - 1)] = line.id;
                }
            std::this_thread::sleep_for(500ms);
            std::size_t missed = 0;
            std::error_code error_code;
            const auto trace = read_trace(client.trace);
            if (const char* keep = std::getenv("QUORIN_RENDER_TRACES"))
                fs::copy_file(client.trace, fs::path(keep) / ("round-" + std::to_string(round) + ".trace"),
                              fs::copy_options::overwrite_existing, error_code);
            const std::vector<Shown> matched = match_messages(posted, ids, trace, missed);
            result.delays = delays_of(matched);
            result.pixels = pixel_share(trace, result.figures.from, result.figures.to);
            for (const Shown& s : matched) (after_minimise ? shown_after_minimise : shown).push_back(s);
            if (!after_minimise) {
                unmatched += missed;
                busy_rounds.push_back(result.figures);
            }
            busy.push_back(result);
            test::stop_process(client.pid);
            if (round % 2 == 0 && !after_minimise) bare_rounds.push_back(floor_round({kBareProgram}, dir.path()));
        }
        std::printf("(a) signed in, channel 1 open, %d lines, %d members, no input (%s); %d rounds of %lld s, "
                    "maximised in %d of %d; %d cores usable\n",
                    kLines, kAccounts, client_program().c_str(), rounds(), static_cast<long long>(kIdle.count()),
                    maximised, rounds() + 1, usable_cores());
        print_row("  client", idle_rounds);
        print_row("  bare window (beside)", bare_rounds);
        std::printf("(c) 50 messages a second arriving in the open channel, %lld s a round\n",
                    static_cast<long long>(kBusy.count()));
        for (std::size_t i = 0; i < busy.size(); ++i) print_round(static_cast<int>(i + 1), busy[i]);
        std::printf(" all rounds but the last:\n");
        print_row("  client", busy_rounds);
        print_delays(shown, unmatched);
        std::printf(" the round after a minimise and restore:\n");
        print_delays(shown_after_minimise, 0);
        print_load();
    }
}
BENCHMARK(BM_SignedInChannel)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
