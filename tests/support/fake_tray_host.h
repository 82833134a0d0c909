// A notification area in memory: records what the window asked of it and
// hands back the events a test queues.
#pragma once

#include "tray/tray_host.h"

#include <string>
#include <vector>

namespace quorin::test {

class FakeTrayHost final : public TrayHost {
public:
    bool present = true;        // a notification area is there
    bool shown = false;         // the icon exists
    int adds = 0, tooltip_sends = 0, removes = 0;
    std::string tooltip;
    std::size_t picture_count = 0;
    std::optional<bool> offers_open;
    std::vector<TrayEvent> queued;

    bool add_icon(const std::vector<TrayPixmap>& pictures, const std::string& text) override {
        ++adds;
        if (!present) return false;
        shown = true;
        picture_count = pictures.size();
        tooltip = text;
        return true;
    }
    bool set_tooltip(const std::string& text) override {
        ++tooltip_sends;
        if (!present || !shown) return false;
        tooltip = text;
        return true;
    }
    void remove_icon() override {
        ++removes;
        shown = false;
    }
    void set_menu_offers_open(bool open) override { offers_open = open; }
    std::vector<TrayEvent> take_events() override { return std::exchange(queued, {}); }
};

}  // namespace quorin::test
