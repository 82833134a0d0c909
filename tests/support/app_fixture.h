// A window that records what the application did to it, and start-up inputs
// confined to one temporary folder.
#pragma once

#include "ui/apply_events.h"
#include "ui/client_app.h"

#include "temp_dir.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorin::test {

class RecordingWindow final : public WindowPort {
public:
    bool handle = true, visible = true, minimised = false, maximised = false;
    bool closing = false, fit_result = true;
    bool closed = false;
    int fit_calls = 0, shows = 0, focuses = 0, raises = 0;
    std::set<std::string> properties;
    std::map<std::string, std::uint64_t> values;
    std::vector<HitZone> drags;
    WindowSize inner{886, 510};
    std::optional<WindowSize> monitor;
    float scale = 1.0f;  // pixels per point
    IntRect outer{0, 0, 886, 510};
    std::optional<WindowPosition> position;
    WindowSize min_size{480, 320};
    bool resizable = false;

    bool has_handle() const override { return handle; }
    bool is_visible() const override { return visible; }
    bool is_minimised() const override { return minimised; }
    bool is_maximised() const override { return maximised; }
    bool has_property(std::string_view n) const override { return properties.count(std::string(n)); }
    void set_property(std::string_view n) override { properties.insert(std::string(n)); }
    void remove_property(std::string_view n) override {
        properties.erase(std::string(n));
        values.erase(std::string(n));
    }
    std::optional<std::uint64_t> property_value(std::string_view n) const override {
        if (!has_property(n)) return std::nullopt;
        auto found = values.find(std::string(n));
        return found == values.end() ? 1 : found->second;
    }
    void set_property_value(std::string_view n, std::uint64_t value) override {
        properties.insert(std::string(n));
        values[std::string(n)] = value;
    }
    void show(bool activate) override {
        ++shows;
        if (activate) ++focuses;
        visible = true;
        minimised = false;
    }
    void bring_to_front() override { ++raises; }
    void hide() override { visible = false; }
    void minimise() override { minimised = true; }
    void set_maximised(bool m) override { maximised = m; }
    void set_resizable(bool r) override { resizable = r; }
    void set_decorated(bool) override {}
    void set_min_inner_size(WindowSize size) override { min_size = size; }
    void set_inner_size(WindowSize size) override { inner = size; }
    void set_outer_position(WindowPosition p) override { position = p; }
    std::optional<IntRect> outer_rect() const override { return outer; }
    std::optional<WindowSize> inner_size() const override { return inner; }
    std::optional<WindowSize> monitor_size() const override { return monitor; }
    float pixels_per_point() const override { return scale; }
    void begin_drag(HitZone zone) override { drags.push_back(zone); }
    bool fit_to_monitor() override {
        ++fit_calls;
        return fit_result;
    }
    bool close_requested() const override { return closing; }
    void cancel_close() override { closing = false; }
    void close() override { closed = true; }
};

// What a start-up sent to the report worker.
struct QueuedReport {
    ServerSettings server;
    Command command;
};

// What a window's workers were handed: reports, update checks counted.
struct StartRecorder {
    std::vector<QueuedReport> reports;
    int checks_started = 0;
};
// An environment that holds exactly these variables.
EnvLookup env_of(std::map<std::string, std::string> vars);

// Start-up inputs: QUORIN_CONFIG_DIR = `config_dir`, the other variables
// from `env`, the program name followed by `args`.
AppStart test_app_start(const std::filesystem::path& config_dir, std::vector<std::string> args,
                        std::map<std::string, std::string> env);
// A window's ports: the defaults on `window`, a login key in `config_dir`,
// reports recorded in `recorder` and update checks counted there.
CorePorts test_core_ports(const std::filesystem::path& config_dir, StartRecorder& recorder, WindowPort* window);

// Registers an account through a real session with the window's own login
// step, as a user would; true once the server has welcomed it (120 s at most).
bool register_account(const ServerSettings& server, const std::string& name, const std::string& password);

}  // namespace quorin::test
