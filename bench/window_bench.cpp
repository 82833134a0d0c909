// The main window: how long the real program takes from its start to the
// first painted frame under Xvfb, what it costs while idle, and what one run
// of the frame step costs without GL (signed out, and signed in with an
// empty chat).
#include "design/theme.h"
#include "platform/owned_fd.h"
#include "platform/window_properties.h"
#include "platform/window.h"
#include "ui/apply_events.h"
#include "ui/client_app.h"

#include "app_fixture.h"
#include "headless_session.h"
#include "served_textures.h"
#include "xvfb_display.h"

#include <benchmark/benchmark.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace quorin;
using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

const std::string kProgram = std::string(QUORIN_BINARY_DIR) + "/client/quorin";

// One display for the whole run; made on first use.
test::XvfbDisplay& display() {
    static test::XvfbDisplay instance;
    return instance;
}

// A started program, timed from its start to its first painted frame;
// stopped when dropped. The settings and cache folders are set for that
// program alone (Mesa keeps its shader cache, fontconfig its own, under the
// cache folder), so what one start leaves never reaches the next program.
// The program started with a counter of the CPU time of all its threads,
// those gone included, in nanoseconds (the kernel's task clock, counting
// from the exec); no counter where the kernel refuses one.
pid_t spawn_counted(const std::string& program, const std::vector<std::string>& env, quorin::OwnedFd& counter) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
    for (const std::string& change : env) {
        const std::string name = change.substr(0, change.find('=') + 1);
        std::erase_if(entries, [&](const std::string& e) { return e.starts_with(name); });
        entries.push_back(change);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str()), nullptr}, envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Waits until the counter is attached, so that it sees every thread.
        ::close(go[1]);
        char byte;
        while (::read(go[0], &byte, 1) < 0 && errno == EINTR) {
        }
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(go[0]);
    if (pid > 0) {
        perf_event_attr attr{};
        attr.size = sizeof attr;
        attr.type = PERF_TYPE_SOFTWARE;
        attr.config = PERF_COUNT_SW_TASK_CLOCK;
        attr.disabled = 1;
        attr.inherit = 1;
        attr.enable_on_exec = 1;
        counter.reset(static_cast<int>(::syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC)));
    }
    ::close(go[1]);
    return pid;
}

struct Started {
    Started(const std::string& program, const std::filesystem::path& config, const std::filesystem::path& cache) {
        const std::vector<std::string> env = {"QUORIN_CONFIG_DIR=" + config.string(),
                                               "XDG_CACHE_HOME=" + cache.string(),
                                               "QUORIN_FEED=http://127.0.0.1:9/"};  // the update check stays local
        started = BenchClock::now();
        pid = spawn_counted(program, env, cpu_counter);
    }
    ~Started() { test::stop_process(pid); }
    // CPU time of all the program's threads so far.
    std::optional<double> cpu_ms() const {
        std::uint64_t nanoseconds = 0;
        if (cpu_counter && ::read(cpu_counter.get(), &nanoseconds, sizeof nanoseconds) == sizeof nanoseconds)
            return static_cast<double>(nanoseconds) / 1e6;
        // In 10 ms ticks.
        if (auto cpu = test::process_cpu_time(pid)) return 1000.0 * cpu->count();
        return std::nullopt;
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    // Time from the start to the first painted frame; none after 20 s. The
    // program's windows are watched for the mark on one connection, so it is
    // seen within a fraction of a millisecond: what the program does right
    // after its first paint counts as little as it can.
    std::optional<BenchClock::duration> wait_painted() const {
        if (pid <= 0) return std::nullopt;
        const auto end = BenchClock::now() + 20s;
        std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
        if (!display) return std::nullopt;
        // Windows come and go while the tree is read.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        const Atom painted = XInternAtom(display.get(), std::string(kPaintedProperty).c_str(), False);
        const Atom pid_atom = XInternAtom(display.get(), "_NET_WM_PID", False);
        auto cardinal = [&](Window window, Atom name) -> std::optional<long> {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            std::optional<long> value;
            if (XGetWindowProperty(display.get(), window, name, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                                   &data) == Success &&
                data && format == 32 && count == 1)
                value = *reinterpret_cast<long*>(data);
            if (data) XFree(data);
            return value;
        };
        std::vector<Window> watched;
        auto watch_new_windows = [&](auto& self, Window window, int depth) -> void {
            if (depth > 0 && cardinal(window, pid_atom) == pid &&
                std::find(watched.begin(), watched.end(), window) == watched.end()) {
                XSelectInput(display.get(), window, PropertyChangeMask);
                watched.push_back(window);
            }
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (depth < 2 && XQueryTree(display.get(), window, &root, &parent, &children, &count))
                for (unsigned i = 0; i < count; ++i) self(self, children[i], depth + 1);
            if (children) XFree(children);
        };
        while (BenchClock::now() < end) {
            if (watched.empty()) watch_new_windows(watch_new_windows, DefaultRootWindow(display.get()), 0);
            // Marked before it was watched?
            for (Window window : watched)
                if (cardinal(window, painted)) return BenchClock::now() - started;
            while (XPending(display.get())) {
                XEvent event;
                XNextEvent(display.get(), &event);
                if (event.type == PropertyNotify && event.xproperty.atom == painted &&
                    event.xproperty.state == PropertyNewValue)
                    return BenchClock::now() - started;
            }
            pollfd connection{ConnectionNumber(display.get()), POLLIN, 0};
            ::poll(&connection, 1, 1);
        }
        return std::nullopt;
    }
    BenchClock::time_point started;
    pid_t pid = -1;
    quorin::OwnedFd cpu_counter;
};

// The folders one program starts with: fresh ones for a first start, or
// those an earlier start of the same program left behind.
struct StartFolders {
    StartFolders(const std::string& program, bool later) : later(later) {
        if (!later) return;
        Started earlier(program, config.path(), cache.path());
        warmed = earlier.wait_painted().has_value();
    }
    // The folders for the next start.
    std::pair<std::filesystem::path, std::filesystem::path> next() {
        if (later) return {config.path(), cache.path()};
        fresh_config.emplace();
        fresh_cache.emplace();
        return {fresh_config->path(), fresh_cache->path()};
    }
    bool later;
    bool warmed = true;
    test::TempDir config, cache;
    std::optional<test::TempDir> fresh_config, fresh_cache;
};

// state.range(0): 0 = first start (empty settings and cache folders), 1 = a
// later start (the folders an earlier run left behind).
void BM_StartToFirstPaint(benchmark::State& state) {
    if (!display().ok()) return state.SkipWithError("Xvfb could not be started");
    StartFolders folders(kProgram, state.range(0) != 0);
    if (!folders.warmed) return state.SkipWithError("the earlier start painted nothing");
    double client_cpu = 0;
    for (auto _ : state) {
        const auto [config, cache] = folders.next();
        Started client(kProgram, config, cache);
        const auto took = client.wait_painted();
        if (!took) return state.SkipWithError("no window carries Quorin.Painted");
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
        if (auto cpu = client.cpu_ms()) client_cpu += *cpu / 1000.0;
    }
    // The client's own CPU time up to its first paint (the CPU column is
    // this program's polling).
    state.counters["client_cpu_ms"] = 1000.0 * client_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartToFirstPaint)
    ->ArgName("later")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

const std::string kBareProgram = std::string(QUORIN_BINARY_DIR) + "/bench/bare_window";

struct StartFigures {
    double wall_ms = 0;
    std::optional<double> cpu_ms;
};

// One start of `program` to its first painted frame.
std::optional<StartFigures> time_start(const std::string& program, StartFolders& folders) {
    const auto [config, cache] = folders.next();
    Started started(program, config, cache);
    const auto took = started.wait_painted();
    if (!took) return std::nullopt;
    StartFigures figures{std::chrono::duration<double, std::milli>(*took).count(), std::nullopt};
    figures.cpu_ms = started.cpu_ms();
    return figures;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double one_minute = 0;
    in >> one_minute;
    return one_minute;
}

// Start-up to the first painted sign-in screen as a ratio to the bare
// reference program, the two started in turn (who goes first alternates) so
// that load hits both alike. Both get the same kind of folders and are
// marked painted at the same point: once their first frame has been shown.
// range(0): 0 = a first start (fresh settings and cache folders each time),
// 1 = a later start (the folders an earlier start of the same program left).
void BM_StartRatioToBareWindow(benchmark::State& state) {
    if (!display().ok()) return state.SkipWithError("Xvfb could not be started");
    const bool later = state.range(0) != 0;
    StartFolders client_folders(kProgram, later), bare_folders(kBareProgram, later);
    if (!client_folders.warmed || !bare_folders.warmed)
        return state.SkipWithError("an earlier start painted nothing");
    std::vector<double> client_ms, bare_ms, ratios, cpu_ratios, loads;
    bool client_first = false;
    for (auto _ : state) {
        std::optional<StartFigures> client, bare;
        if (client_first) client = time_start(kProgram, client_folders);
        bare = time_start(kBareProgram, bare_folders);
        if (!client_first) client = time_start(kProgram, client_folders);
        client_first = !client_first;
        if (!bare) return state.SkipWithError("the bare program painted nothing");
        if (!client) return state.SkipWithError("no window carries Quorin.Painted");
        if (bare->cpu_ms && client->cpu_ms) cpu_ratios.push_back(*client->cpu_ms / *bare->cpu_ms);
        state.SetIterationTime(client->wall_ms / 1000.0);
        client_ms.push_back(client->wall_ms);
        bare_ms.push_back(bare->wall_ms);
        ratios.push_back(client->wall_ms / bare->wall_ms);
        loads.push_back(load_average());
    }
    state.counters["client_ms"] = median(client_ms);
    state.counters["bare_ms"] = median(bare_ms);
    // Pairwise ratios: the machine's load changes between pairs less than within one.
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    // CPU time (all threads) up to the first paint: steadier than wall time
    // on a loaded machine, though blind to waiting.
    if (!cpu_ratios.empty()) {
        state.counters["cpu_ratio_median"] = median(cpu_ratios);
        state.counters["cpu_ratio_min"] = *std::min_element(cpu_ratios.begin(), cpu_ratios.end());
        state.counters["cpu_ratio_max"] = *std::max_element(cpu_ratios.begin(), cpu_ratios.end());
    }
    state.counters["load_average"] = median(loads);
}
BENCHMARK(BM_StartRatioToBareWindow)
    ->ArgName("later")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

// The sign-in screen left alone, and the chat idle or busy: bench/render_cost_bench.

// Loading the theme's fonts and the first frame of text: nothing is baked
// at start, the glyphs of the frame's text are made as it is drawn.
void BM_LoadFontsAndFirstText(benchmark::State& state) {
    int width = 0, height = 0;
    for (auto _ : state) {
        ImGuiContext* gui = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        io.DisplaySize = ImVec2(1280, 800);
        if (!load_fonts(gui)) {
            ImGui::DestroyContext(gui);
            return state.SkipWithError("the theme's font could not be loaded");
        }
        ImGui::NewFrame();
        ImGui::Begin("text");
        for (float size : {13.0f, 15.0f, 16.0f, 21.0f, 28.0f}) colored_label("Вход в Кворин: ник и пароль 0123", size, colours::kMainText);
        ImGui::End();
        ImGui::Render();
        width = io.Fonts->TexData->Width;
        height = io.Fonts->TexData->Height;
        ImGui::DestroyContext(gui);
    }
    state.counters["atlas_width"] = width;
    state.counters["atlas_height"] = height;
}
BENCHMARK(BM_LoadFontsAndFirstText)->Unit(benchmark::kMillisecond);

// Resident memory of this process, from /proc/self/status.
double resident_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// A channel of 1,000 distinct CJK characters (from the fallback face) and
// 300 colour emoji, drawn at the body, name and quote sizes; range(0)
// channels shown in turn, each for three frames, all of distinct
// characters. The atlas as the last channel is shown, its largest size on
// the way, and the growth of this process's Rss (the atlas's pixels, the
// glyph records and the per-size glyph index; a window's GL driver keeps
// one more copy of the texture).
void BM_ChannelsOfDistinctCharacters(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    int width = 0, height = 0;
    std::size_t largest = 0;
    double rss_growth = 0;
    for (auto _ : state) {
        const double rss_before = resident_mb();
        ImGuiContext* gui = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        io.DisplaySize = ImVec2(1280, 800);
        io.DeltaTime = 1.0f / 60.0f;
        if (!load_fonts(gui)) {
            ImGui::DestroyContext(gui);
            return state.SkipWithError("the theme's font could not be loaded");
        }
        ImFont* font = io.FontDefault;
        largest = 0;
        for (int channel = 0; channel < channels; ++channel) {
            std::vector<std::string> lines(1);
            auto add = [&](char32_t c) {
                char buffer[8] = {};
                ImTextCharToUtf8(buffer, static_cast<unsigned>(c));
                lines.back() += buffer;
                if (lines.back().size() >= 120) lines.emplace_back();
            };
            const char32_t first = 0x4E00 + static_cast<char32_t>(channel) * 1000;
            for (char32_t c = first; c < first + 1000; ++c) add(c);
            // 300 emoji, a different run for each channel (Noto has about 1,400 here).
            for (char32_t c = 0x1F300 + static_cast<char32_t>(channel % 4) * 300, n = 0; n < 300; ++c, ++n) add(c);
            for (int frame = 0; frame < 3; ++frame) {
                ImGui::NewFrame();
                ImGui::Begin("channel");
                for (float size : {kBodyTextSize, 13.0f, 14.0f}) {
                    ImGui::PushFont(font, size);
                    for (const std::string& line : lines) ImGui::TextUnformatted(line.c_str());
                    ImGui::PopFont();
                }
                ImGui::End();
                ImGui::Render();
                test::serve_texture_requests();
                largest = std::max(largest, static_cast<std::size_t>(io.Fonts->TexData->Width) *
                                                static_cast<std::size_t>(io.Fonts->TexData->Height));
            }
        }
        width = io.Fonts->TexData->Width;
        height = io.Fonts->TexData->Height;
        rss_growth = resident_mb() - rss_before;
        ImGui::DestroyContext(gui);
    }
    state.counters["atlas_width"] = width;
    state.counters["atlas_height"] = height;
    state.counters["atlas_mib"] = static_cast<double>(width) * height * 4 / (1 << 20);
    state.counters["largest_atlas_mib"] = static_cast<double>(largest) * 4 / (1 << 20);
    state.counters["rss_growth_mb"] = rss_growth;
}
BENCHMARK(BM_ChannelsOfDistinctCharacters)->ArgName("channels")->Arg(1)->Arg(20)->Arg(40)->Unit(benchmark::kMillisecond)->Iterations(1);

// The frame step with a headless GUI context; range(0): 0 = signed out,
// 1 = signed in with an empty chat (no channels, members or lines).
void BM_UpdateFrame(benchmark::State& state) {
    ImGuiContext* gui = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    test::TempDir dir;
    test::StartRecorder recorder;
    test::RecordingWindow window;
    Clock::time_point now = Clock::now();
    CorePorts ports = test::test_core_ports(dir.path(), recorder, &window);
    ports.now = [&now] { return now; };
    CreationContext context{gui, &window, ports.repaint};
    ClientApp app = new_client_app(context, test::test_app_start(dir.path(), {"--skip-update-once"}, {}), ports);
    WindowWidgets widgets = new_window_widgets(now);
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    if (state.range(0) != 0) {
        app.link.account_id = 1;
        app.link.connected = true;
        app.window.chat_window_applied = true;
    }
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 800);
    io.DeltaTime = 1.0f / 60.0f;
    std::size_t vertices = 0;
    for (auto _ : state) {
        ImGui::NewFrame();
        update_frame(app, widgets, ports, window);
        ImGui::Render();
        vertices = static_cast<std::size_t>(ImGui::GetDrawData()->TotalVtxCount);
        now += 16ms;
    }
    state.counters["vertices"] = static_cast<double>(vertices);
    ImGui::DestroyContext(gui);
}
BENCHMARK(BM_UpdateFrame)->ArgName("signed_in")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
