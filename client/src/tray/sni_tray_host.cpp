/*
 * Shows the application's tray icon through the StatusNotifierItem and dbusmenu D-Bus interfaces,
 * served from a thread of its own. The window thread's calls only change state guarded by mutex_
 * and poke an eventfd. The tray thread's loop then drains the bus and lets sync() register the
 * item, emit NewToolTip or LayoutUpdated, or release the name, before sleeping in poll() on the
 * bus and the eventfd. Bus callbacks run on the tray thread and pass clicks and watcher changes
 * back through report(). report() queues a TrayEvent and calls wake_, so the window thread
 * collects it with take_events().
 */
#include "tray/sni_tray_host.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/lazy_libraries.h"
#include "platform/owned_fd.h"

// The first element of an object table names this variable of libsystemd,
// which is opened on first use: the tables are made once a bus is open.
#define sd_bus_object_vtable_format (*quorin::sd_bus_vtable_format())

namespace quorin {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
// Id of the separator row; 0 is taken by the menu's root in find_item() and
// on_get_group_properties().
constexpr int kSeparatorId = 1;

class SniTrayHost final : public TrayHost, public std::enable_shared_from_this<SniTrayHost> {
public:
    SniTrayHost(std::function<void()> wake, std::optional<std::string> address)
        : wake_(std::move(wake)), address_(std::move(address)) {
        // Nonblocking, so run()'s read never stalls and poke()'s write never blocks; writes add to
        // one counter, so many pokes before the thread wakes cost one wakeup. A failed eventfd
        // leaves wakeup_ empty and start() refuses.
        wakeup_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    }
    ~SniTrayHost() override {
        // stop_ is set before the poke so the loop sees it as soon as poll() returns; the join
        // keeps this object alive for as long as the thread's raw this is in use.
        stop_ = true;
        poke();
        if (thread_.joinable()) thread_.join();
    }

    bool start() {
        if (!wakeup_) return false;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            // std::thread throws std::system_error when no thread can be made, and that counts as
            // a failed start.
            return false;
        }
        return true;
    }

    // ---- window thread ----
    bool add_icon(const std::vector<TrayPixmap>& pictures, const std::string& tooltip) override {
        {
            std::lock_guard lock(mutex_);
            // The pictures and tooltip are kept even without a watcher, so sync() can register the
            // item once one appears; the result only says whether a watcher is known right now,
            // and a HostRestarted event follows if one comes later.
            wanted_ = true;
            pictures_ = pictures;
            tooltip_ = tooltip;
            tooltip_dirty_ = true;
        }
        poke();
        return watcher_present_.load();
    }
    bool set_tooltip(const std::string& tooltip) override {
        // Without a watcher or a wanted icon there is no item to update, and the caller is told
        // so.
        if (!watcher_present_.load()) return false;
        {
            std::lock_guard lock(mutex_);
            if (!wanted_) return false;
            if (tooltip_ == tooltip) return true;  // nothing to tell the panel
            tooltip_ = tooltip;
            tooltip_dirty_ = true;
        }
        poke();
        return true;
    }
    void remove_icon() override {
        {
            std::lock_guard lock(mutex_);
            wanted_ = false;
        }
        poke();
    }
    void set_menu_offers_open(bool open) override {
        {
            std::lock_guard lock(mutex_);
            if (offers_open_ == open) return;
            offers_open_ = open;
            // A new revision_ gives the LayoutUpdated that sync() sends a number panels have not
            // fetched yet, so they call GetLayout again.
            ++revision_;
            layout_dirty_ = true;
        }
        poke();
    }
    std::vector<TrayEvent> take_events() override {
        // The acquire load pairs with report()'s release store, so an empty queue is seen without
        // taking the lock; the flag is cleared under the lock before the swap, so an event
        // reported afterwards sets it again and is not lost.
        if (!has_events_.load(std::memory_order_acquire)) return {};
        std::lock_guard lock(mutex_);
        has_events_.store(false, std::memory_order_relaxed);
        return std::exchange(events_, {});
    }

private:
    void poke() {
        if (!wakeup_) return;
        std::uint64_t one = 1;
        // The result is ignored: the write only fails when the counter cannot grow, and then a
        // wakeup is already pending.
        [[maybe_unused]] auto written = ::write(wakeup_.get(), &one, sizeof one);
    }

    void report(TrayEvent event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            // Set inside the lock, so take_events() cannot clear the flag for this event without
            // also taking the event.
            has_events_.store(true, std::memory_order_release);
        }
        // Called on the tray thread outside the lock, so a wake_ that calls back into this host
        // does not deadlock on the non-recursive mutex_.
        if (wake_) wake_();
    }

    // ---- tray thread ----
    void run() {
        // When the bus cannot be opened or the objects cannot be exported, the thread ends at
        // once; watcher_present_ stays false, so add_icon() and set_tooltip() keep returning
        // false.
        if (!open_bus()) {
            if (bus_) sd_bus_flush_close_unref(bus_);
            bus_ = nullptr;
            return;
        }
        while (!stop_) {
            // sd_bus_process() does one piece of work per call and returns a positive value while
            // there was work, so this drains everything queued before sync() and the sleep.
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            sync();
            pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                             {wakeup_.get(), POLLIN, 0}};
            // sd_bus_get_timeout() gives an absolute CLOCK_MONOTONIC deadline in microseconds, or
            // UINT64_MAX for none, which leaves poll() waiting until the bus or the eventfd stirs.
            std::uint64_t usec = UINT64_MAX;
            sd_bus_get_timeout(bus_, &usec);
            int timeout = -1;
            if (usec != UINT64_MAX) {
                std::uint64_t now = 0;
                sd_bus_get_timeout(bus_, &usec);
                timespec ts{};
                clock_gettime(CLOCK_MONOTONIC, &ts);
                now = static_cast<std::uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
                // Microseconds become milliseconds, rounded up so poll() does not wake just short
                // of the deadline and spin, and capped at one second: a deadline 2,500 µs away
                // gives (2500 + 999) / 1000 = 3 ms, and one already passed gives 0.
                timeout = usec > now ? static_cast<int>(std::min<std::uint64_t>((usec - now + 999) / 1000, 1000)) : 0;
            }
            // An interrupted poll() just goes round again; any other failure ends the loop and
            // closes the bus.
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                std::uint64_t value = 0;
                // Reading zeroes the eventfd's counter, so the next poll() can sleep again; the
                // poke needs no other handling because sync() runs at the top of every pass.
                [[maybe_unused]] auto got = ::read(wakeup_.get(), &value, sizeof value);
            }
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                // The bus went away: no notification area any more.
                if (watcher_present_.exchange(false)) report(tray_event::HostLost{});
                break;
            }
        }
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }

    bool open_bus() {
        int r = 0;
        if (address_) {
            if (sd_bus_new(&bus_) < 0) return false;
            if (sd_bus_set_address(bus_, address_->c_str()) < 0) return false;
            // With an explicit address the bus is built by hand, and marking it a bus client makes
            // it talk to a message bus, as the user bus opened below does, rather than to a direct
            // peer.
            sd_bus_set_bus_client(bus_, 1);
            r = sd_bus_start(bus_);
        } else {
            r = sd_bus_open_user(&bus_);
        }
        // The vtables refer to sd_bus_object_vtable_format through the macro at the top, so the
        // lazily loaded library must supply it before any table is built.
        if (r < 0 || !sd_bus_vtable_format()) return false;
        // The process id in the well-known name keeps two running instances from claiming the same
        // name.
        service_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        if (sd_bus_add_object_vtable(bus_, nullptr, kItemPath, kItemInterface, item_vtable(), this) < 0) return false;
        if (sd_bus_add_object_vtable(bus_, nullptr, kMenuPath, kMenuInterface, menu_vtable(), this) < 0) return false;
        // arg0 limits the NameOwnerChanged signals to the watcher's name, so on_owner_changed()
        // never sees other services.
        std::string match = std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                        "member='NameOwnerChanged',arg0='") +
                            kWatcherName + "'";
        if (sd_bus_add_match(bus_, nullptr, match.c_str(), on_owner_changed, this) < 0) return false;
        // Whether a watcher is there already; the answer comes later.
        sd_bus_call_method_async(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "NameHasOwner", on_has_owner, this, "s", kWatcherName);
        return true;
    }

    // Carries out what the window thread asked for.
    void sync() {
        // The flags are read and cleared under the lock but acted on after it is released, so no
        // bus call runs while the window thread may be waiting on mutex_. A tooltip change made
        // before registration is dropped here, and get_tooltip() still reads tooltip_ whenever
        // asked.
        bool wanted = false, tooltip = false, layout = false;
        {
            std::lock_guard lock(mutex_);
            wanted = wanted_;
            tooltip = std::exchange(tooltip_dirty_, false);
            layout = std::exchange(layout_dirty_, false);
        }
        // Hiding gives up the well-known name and forgets the registration, so a later add_icon()
        // requests the name and registers anew.
        if (!wanted && owns_name_) {
            sd_bus_release_name_async(bus_, nullptr, service_.c_str(), nullptr, nullptr);
            owns_name_ = false;
            registered_ = registering_ = false;
        }
        // registering_ keeps a second RegisterStatusNotifierItem from going out while the first
        // reply is pending.
        if (wanted && watcher_present_ && !registered_ && !registering_) register_item();
        if (registered_ && tooltip)
            sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", nullptr);
        // LayoutUpdated carries the revision and parent 0, the root, so the whole menu is read
        // again; it is sent whether or not the item is registered.
        if (layout) {
            std::uint32_t revision = 0;
            {
                std::lock_guard lock(mutex_);
                revision = revision_;
            }
            sd_bus_emit_signal(bus_, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", revision, 0);
        }
    }

    void register_item() {
        registering_ = true;
        if (!owns_name_) {
            // Asynchronous; the registration below queues behind it.
            sd_bus_request_name_async(bus_, nullptr, service_.c_str(), 0, nullptr, nullptr);
            owns_name_ = true;
        }
        int r = sd_bus_call_method_async(bus_, nullptr, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                                         "RegisterStatusNotifierItem", on_registered, this, "s", service_.c_str());
        // If the call cannot even be queued, registering_ is cleared so the next pass of sync()
        // tries again.
        if (r < 0) registering_ = false;
    }

    static int on_registered(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* self = static_cast<SniTrayHost*>(data);
        self->registering_ = false;
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            // The next tooltip update or hide asks again.
            self->report(tray_event::HostLost{});
            return 0;
        }
        self->registered_ = true;
        return 0;
    }

    static int on_has_owner(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* self = static_cast<SniTrayHost*>(data);
        int has = 0;
        // A failed call or an unreadable reply is ignored; the NameOwnerChanged match still
        // catches a watcher that appears later.
        if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "b", &has) < 0) return 0;
        if (has) self->watcher_appeared();
        return 0;
    }

    static int on_owner_changed(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<SniTrayHost*>(data);
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0) return 0;
        // A non-empty old owner means the watcher left and the registration is void. A handover
        // with both owners set reports HostLost and then HostRestarted.
        if (old_owner && *old_owner) {
            self->registered_ = self->registering_ = false;
            if (self->watcher_present_.exchange(false)) self->report(tray_event::HostLost{});
        }
        if (new_owner && *new_owner) self->watcher_appeared();
        return 0;
    }

    void watcher_appeared() {
        // The exchange lets this run once per appearance, though the NameHasOwner reply and a
        // NameOwnerChanged signal may both announce the same watcher.
        if (watcher_present_.exchange(true)) return;
        registered_ = registering_ = false;
        // The window adds its icon again, as after "TaskbarCreated".
        report(tray_event::HostRestarted{});
    }

    // ---- the item ----
    static int get_string(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* data,
                          sd_bus_error*) {
        (void)data;
        std::string_view name(property);
        // Properties not named below, such as the icon and theme names, read as an empty string;
        // the icon itself comes only from IconPixmap.
        const char* value = "";
        if (name == "Category") value = "ApplicationStatus";
        else if (name == "Id") value = "quorin";
        else if (name == "Title") value = "Кворин";
        else if (name == "Status") value = "Active";
        return sd_bus_message_append(reply, "s", value);
    }
    static int get_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "o", kMenuPath);
    }
    static int get_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        return sd_bus_message_append(reply, "b", 0);
    }
    static int get_window_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                             sd_bus_error*) {
        return sd_bus_message_append(reply, "i", 0);
    }
    static int append_pixmaps(sd_bus_message* m, const std::vector<TrayPixmap>& pictures) {
        int r = sd_bus_message_open_container(m, 'a', "(iiay)");
        for (const TrayPixmap& p : pictures) {
            // Checked at the top of each pass so a failure inside one picture stops before the
            // next is opened; the outer array is closed only if every picture succeeded.
            if (r < 0) return r;
            r = sd_bus_message_open_container(m, 'r', "iiay");
            // Width and height are both p.size, so each picture goes out as a square with its argb
            // bytes as they are.
            if (r >= 0) r = sd_bus_message_append(m, "ii", p.size, p.size);
            if (r >= 0) r = sd_bus_message_append_array(m, 'y', p.argb.data(), p.argb.size());
            if (r >= 0) r = sd_bus_message_close_container(m);
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
    }
    static int get_pixmaps(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* data,
                           sd_bus_error*) {
        auto* self = static_cast<SniTrayHost*>(data);
        // Overlay and attention pixmaps share this getter and always come back empty; only
        // IconPixmap reads pictures_, under the lock because add_icon() replaces it from the
        // window thread.
        if (std::string_view(property) != "IconPixmap") return append_pixmaps(reply, {});
        std::lock_guard lock(self->mutex_);
        return append_pixmaps(reply, self->pictures_);
    }
    static int get_tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                           sd_bus_error*) {
        auto* self = static_cast<SniTrayHost*>(data);
        std::lock_guard lock(self->mutex_);
        // The struct holds icon name, icon pixmaps, title and description; only the title carries
        // text, taken from tooltip_ under the lock.
        int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
        if (r >= 0) r = sd_bus_message_append(reply, "s", "");
        if (r >= 0) r = append_pixmaps(reply, {});
        if (r >= 0) r = sd_bus_message_append(reply, "ss", self->tooltip_.c_str(), "");
        if (r >= 0) r = sd_bus_message_close_container(reply);
        return r;
    }
    static int on_activate(sd_bus_message* call, void* data, sd_bus_error*) {
        // Activate's coordinates are not read; the click becomes an event for the window thread,
        // and the call is answered at once.
        static_cast<SniTrayHost*>(data)->report(tray_event::Activate{});
        return sd_bus_reply_method_return(call, nullptr);
    }
    // The panel shows the exported menu itself; nothing else to open.
    static int on_ignored(sd_bus_message* call, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(call, nullptr);
    }

    static const sd_bus_vtable* item_vtable() {
        // Built on the first call, after open_bus() has checked the format variable the first
        // element refers to. IconPixmap and ToolTip are marked as emitting invalidation, the rest
        // as constant.
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Category", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Id", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Title", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Status", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("WindowId", "i", get_window_id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("IconThemePath", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("IconName", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("OverlayIconName", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("AttentionIconName", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("AttentionMovieName", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("IconPixmap", "a(iiay)", get_pixmaps, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
            SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", get_pixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", get_pixmaps, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", get_tooltip, 0, SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
            SD_BUS_PROPERTY("ItemIsMenu", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Menu", "o", get_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_METHOD("Activate", "ii", "", on_activate, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("SecondaryActivate", "ii", "", on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("ContextMenu", "ii", "", on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Scroll", "is", "", on_ignored, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("NewTitle", "", 0),
            SD_BUS_SIGNAL("NewIcon", "", 0),
            SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
            SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
            SD_BUS_SIGNAL("NewToolTip", "", 0),
            SD_BUS_SIGNAL("NewStatus", "s", 0),
            SD_BUS_VTABLE_END};
        return table;
    }

    // ---- the menu ----
    struct MenuItem {
        int id;
        const char* label;  // null for the separator
    };
    std::vector<MenuItem> menu_items() {
        std::lock_guard lock(mutex_);
        // The first entry is kTrayOpen when offers_open_ is set and kTrayHide otherwise, so its id
        // changes with the state; the order here is the menu's order.
        return {{offers_open_ ? kTrayOpen : kTrayHide, offers_open_ ? kTrayOpenText : kTrayHideText},
                {kSeparatorId, nullptr},
                {kTrayQuit, kTrayQuitText}};
    }

    // Appends one dict entry whose variant holds a single basic value; value points at the data as
    // sd_bus_message_append_basic expects it, so the string itself for 's' and an int for 'b'.
    static int append_property(sd_bus_message* m, const char* name, char type, const void* value) {
        int r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", name);
        const char contents[2] = {type, 0};
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', contents);
        if (r >= 0) r = sd_bus_message_append_basic(m, type, value);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
    }
    static int append_item_properties(sd_bus_message* m, const MenuItem& item) {
        int r = sd_bus_message_open_container(m, 'a', "{sv}");
        if (r < 0) return r;
        // Id 0 is the root, which only declares that it has a submenu; a null label marks the
        // separator; every other item is an enabled, labelled entry.
        if (item.id == 0) {
            r = append_property(m, "children-display", 's', "submenu");
        } else if (!item.label) {
            r = append_property(m, "type", 's', "separator");
        } else {
            r = append_property(m, "label", 's', item.label);
            int enabled = 1;
            if (r >= 0) r = append_property(m, "enabled", 'b', &enabled);
        }
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
    }
    static int append_node(sd_bus_message* m, const MenuItem& item, const std::vector<MenuItem>* children) {
        int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
        if (r >= 0) r = sd_bus_message_append(m, "i", item.id);
        if (r >= 0) r = append_item_properties(m, item);
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
        // Each child is wrapped in a variant, as the av signature needs, and appended without
        // children of its own, so a layout is at most one level deep.
        if (children)
            for (const MenuItem& child : *children) {
                if (r >= 0) r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
                if (r >= 0) r = append_node(m, child, nullptr);
                if (r >= 0) r = sd_bus_message_close_container(m);
            }
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
    }
    std::optional<MenuItem> find_item(int id) {
        // The root is made here rather than listed by menu_items(); its empty label is not null,
        // so it is never taken for the separator.
        if (id == 0) return MenuItem{0, ""};
        for (const MenuItem& item : menu_items())
            if (item.id == id) return item;
        return std::nullopt;
    }

    static int on_get_layout(sd_bus_message* call, void* data, sd_bus_error* error) {
        auto* self = static_cast<SniTrayHost*>(data);
        int parent = 0, depth = 0;
        // Only parent and depth are read; the list of wanted property names that follows is
        // ignored, and every property is sent.
        int r = sd_bus_message_read(call, "ii", &parent, &depth);
        if (r < 0) return r;
        auto item = self->find_item(parent);
        if (!item) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(call, &reply);
        std::uint32_t revision = 0;
        {
            std::lock_guard lock(self->mutex_);
            revision = self->revision_;
        }
        std::vector<MenuItem> children = self->menu_items();
        if (r >= 0) r = sd_bus_message_append(reply, "u", revision);
        // Children go out only for the root with a non-zero depth: GetLayout(0, -1) yields the
        // root and three items, GetLayout(0, 0) the root alone, and any other parent just that
        // item.
        if (r >= 0) r = append_node(reply, *item, parent == 0 && depth != 0 ? &children : nullptr);
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }
    static int on_get_group_properties(sd_bus_message* call, void* data, sd_bus_error*) {
        auto* self = static_cast<SniTrayHost*>(data);
        const void* ids = nullptr;
        size_t size = 0;
        int r = sd_bus_message_read_array(call, 'i', &ids, &size);
        if (r < 0) return r;
        // size is in bytes, so a request for ids 2 and 3 arrives as 8 bytes and gives two ints.
        std::vector<int> wanted(static_cast<const int*>(ids), static_cast<const int*>(ids) + size / sizeof(int));
        sd_bus_message* reply = nullptr;
        r = sd_bus_message_new_method_return(call, &reply);
        if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
        std::vector<MenuItem> items = self->menu_items();
        items.insert(items.begin(), MenuItem{0, ""});
        for (const MenuItem& item : items) {
            // An empty id list asks for every item, root included; otherwise only listed ids are
            // answered, in menu order, and unknown ids are left out.
            if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), item.id) == wanted.end()) continue;
            if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
            if (r >= 0) r = sd_bus_message_append(reply, "i", item.id);
            if (r >= 0) r = append_item_properties(reply, item);
            if (r >= 0) r = sd_bus_message_close_container(reply);
        }
        if (r >= 0) r = sd_bus_message_close_container(reply);
        if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }
    static int on_get_property(sd_bus_message* call, void* data, sd_bus_error* error) {
        auto* self = static_cast<SniTrayHost*>(data);
        int id = 0;
        const char* name = nullptr;
        int r = sd_bus_message_read(call, "is", &id, &name);
        if (r < 0) return r;
        auto item = self->find_item(id);
        // Only the label can be asked for, and only of items that have one; the separator and any
        // other property answer InvalidArgs, and the root's label is the empty string.
        if (!item || !item->label || std::string_view(name) != "label")
            return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such property");
        return sd_bus_reply_method_return(call, "v", "s", item->label);
    }
    void menu_event(int id, const char* event_id) {
        // Only clicks count, and only on the three command items; other events, and clicks on the
        // root or the separator, are dropped.
        if (std::string_view(event_id) != "clicked") return;
        if (id == kTrayOpen || id == kTrayHide || id == kTrayQuit) report(tray_event::MenuCommand{id});
    }
    static int on_event(sd_bus_message* call, void* data, sd_bus_error*) {
        int id = 0;
        const char* event_id = nullptr;
        int r = sd_bus_message_read(call, "is", &id, &event_id);
        if (r < 0) return r;
        static_cast<SniTrayHost*>(data)->menu_event(id, event_id);
        return sd_bus_reply_method_return(call, nullptr);
    }
    static int on_event_group(sd_bus_message* call, void* data, sd_bus_error*) {
        // Each entry is entered, its id and event read, its data and timestamp skipped, and the
        // entry left, so the cursor ends at the next one; entering returns 0 when none remain,
        // which ends the loop.
        int r = sd_bus_message_enter_container(call, 'a', "(isvu)");
        while (r > 0) {
            r = sd_bus_message_enter_container(call, 'r', "isvu");
            if (r <= 0) break;
            int id = 0;
            const char* event_id = nullptr;
            r = sd_bus_message_read(call, "is", &id, &event_id);
            std::string copy = event_id ? event_id : "";
            if (r >= 0) r = sd_bus_message_skip(call, "vu");
            if (r >= 0) r = sd_bus_message_exit_container(call);
            if (r < 0) return r;
            static_cast<SniTrayHost*>(data)->menu_event(id, copy.c_str());
            r = 1;
        }
        if (r < 0) return r;
        // The reply is an empty list of ids that caused errors.
        return sd_bus_reply_method_return(call, "ai", 0);
    }
    static int on_about_to_show(sd_bus_message* call, void*, sd_bus_error*) {
        // The layout is always current: LayoutUpdated follows every change.
        return sd_bus_reply_method_return(call, "b", 0);
    }
    static int on_about_to_show_group(sd_bus_message* call, void*, sd_bus_error*) {
        // Two empty arrays: no items need an update and no ids were unknown.
        return sd_bus_reply_method_return(call, "aiai", 0, 0);
    }
    static int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
        return sd_bus_message_append(reply, "u", 3u);
    }
    static int get_menu_string(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                               sd_bus_error*) {
        // One getter answers both string properties: left-to-right for TextDirection, normal for
        // Status.
        return sd_bus_message_append(reply, "s", std::string_view(property) == "TextDirection" ? "ltr" : "normal");
    }
    static int get_theme_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                              sd_bus_error*) {
        return sd_bus_message_append(reply, "as", 0);
    }

    static const sd_bus_vtable* menu_vtable() {
        static const sd_bus_vtable table[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("Version", "u", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("TextDirection", "s", get_menu_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("Status", "s", get_menu_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_PROPERTY("IconThemePath", "as", get_theme_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", on_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", on_get_group_properties,
                          SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("GetProperty", "is", "v", on_get_property, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("Event", "isvu", "", on_event, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", on_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("AboutToShow", "i", "b", on_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", on_about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
            SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
            SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
            SD_BUS_VTABLE_END};
        return table;
    }

    // Called on the tray thread each time an event is queued; it may be empty.
    std::function<void()> wake_;
    // When set, the bus at this address is used instead of the user's session bus.
    std::optional<std::string> address_;
    OwnedFd wakeup_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Written only on the tray thread; read by the window thread to answer add_icon() and
    // set_tooltip().
    std::atomic<bool> watcher_present_{false};
    std::atomic<bool> has_events_{false};

    // Shared with the window thread.
    std::mutex mutex_;
    bool wanted_ = false;
    std::vector<TrayPixmap> pictures_;
    std::string tooltip_;
    bool tooltip_dirty_ = false;
    bool offers_open_ = false;
    // Starts at 1 and grows by one with every change of offers_open_.
    std::uint32_t revision_ = 1;
    bool layout_dirty_ = false;
    std::vector<TrayEvent> events_;

    // The tray thread's own.
    sd_bus* bus_ = nullptr;
    std::string service_;
    // owns_name_ is set when the name request is sent, not when it is granted; registered_ once
    // the watcher accepted the item; registering_ while that answer is pending.
    bool owns_name_ = false;
    bool registered_ = false;
    bool registering_ = false;
};

}  // namespace

std::shared_ptr<TrayHost> start_sni_tray_host(std::function<void()> wake, std::optional<std::string> bus_address) {
    auto host = std::make_shared<SniTrayHost>(std::move(wake), std::move(bus_address));
    // A null host means no eventfd or no thread; a bus that fails to open shows only later, on the
    // tray thread, as add_icon() returning false.
    if (!host->start()) return nullptr;
    return host;
}

}  // namespace quorin
