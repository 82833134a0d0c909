/*
 * Starts a private dbus-daemon and waits until it answers, plays the StatusNotifierWatcher on a
 * connection of its own, and gives a panel-side connection that makes blocking calls and parses
 * their replies. The watcher's thread dispatches incoming calls, so on_register writes services_
 * and last_sender_ on that thread while the test reads them under the same mutex. Every reply is
 * read field by field in signature order; a failed step leaves the caller's result empty.
 */
#include "dbus_fixture.h"

#include "xvfb_display.h"

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace quorin::test {

using namespace std::chrono_literals;

namespace {

// Marking the bus as a client makes sd_bus_start perform the daemon handshake; any failing step
// releases the half-built bus and gives null.
sd_bus* connect(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// The daemon answers a client: its socket file exists a moment before it
// listens on it, and a busy bus may not finish the handshake at once.
bool answers(const std::string& address) {
    sd_bus* bus = connect(address);
    if (!bus) return false;
    const char* unique = nullptr;
    // The unique name exists only once the daemon has answered the handshake, so success here
    // means the daemon really serves clients.
    const bool named = sd_bus_get_unique_name(bus, &unique) >= 0;
    sd_bus_flush_close_unref(bus);
    return named;
}

}  // namespace

PrivateBus::PrivateBus() {
    auto socket = folder_.path() / "bus";
    address_ = "unix:path=" + socket.string();
    daemon_ = spawn_quiet({"dbus-daemon", "--session", "--nofork", "--nosyslog", "--address=" + address_});
    // Up to 1000 tries 10 ms apart, about 10 s; a non-positive pid ends the loop at once.
    for (int i = 0; i < 1000 && daemon_ > 0; ++i) {
        if (std::filesystem::exists(socket) && answers(address_)) return;
        std::this_thread::sleep_for(10ms);
    }
    // On timeout the daemon is stopped and daemon_ reset, so ok() reports false.
    if (daemon_ > 0) stop_process(daemon_);
    daemon_ = -1;
}

PrivateBus::~PrivateBus() {
    if (daemon_ > 0) stop_process(daemon_);
}

namespace {

// A template with no handler: the constructor copies it and fills in on_register, since the
// handler is not a constant expression here.
const sd_bus_vtable kWatcherTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", nullptr, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

// Runs on the watcher's thread for each RegisterStatusNotifierItem call; a negative result goes
// back to sd-bus instead of an empty reply.
int TestWatcher::on_register(sd_bus_message* call, void* data, sd_bus_error*) {
    auto* self = static_cast<TestWatcher*>(data);
    const char* service = nullptr;
    int r = sd_bus_message_read(call, "s", &service);
    if (r < 0) return r;
    {
        std::lock_guard lock(self->mutex_);
        self->services_.push_back(service);
        // The sender can be absent, in which case an empty string is stored.
        self->last_sender_ = sd_bus_message_get_sender(call) ? sd_bus_message_get_sender(call) : "";
    }
    return sd_bus_reply_method_return(call, nullptr);
}

TestWatcher::TestWatcher(const std::string& address) {
    bus_ = connect(address);
    // Every early return leaves owns_name_ false and starts no thread, so ok() is false.
    if (!bus_) return;
    // Static because sd-bus keeps the pointer for as long as the object stays registered; every
    // watcher shares it.
    static sd_bus_vtable table[3];
    table[0] = kWatcherTable[0];
    table[1] = kWatcherTable[1];
    table[1].x.method.handler = on_register;
    table[2] = kWatcherTable[2];
    if (sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", table,
                                 this) < 0)
        return;
    owns_name_ = sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) >= 0;
    // The thread starts even when the name request failed.
    thread_ = std::thread([this] {
        while (!stop_) {
            // Drains every queued message, then waits at most 20 ms, so stop_ is checked at least
            // that often.
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
            sd_bus_wait(bus_, 20000);  // 20 ms
        }
    });
}

TestWatcher::~TestWatcher() {
    // stop_ is set before the join, and the bus is freed only after it, because the thread uses
    // bus_ until it ends.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_) sd_bus_flush_close_unref(bus_);
}

std::vector<std::string> TestWatcher::registered() {
    std::lock_guard lock(mutex_);
    return services_;
}

std::string TestWatcher::last_sender() {
    std::lock_guard lock(mutex_);
    return last_sender_;
}

bool TestWatcher::wait_registered(std::size_t count, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (registered().size() >= count) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last check after the deadline, so a zero limit still tests once.
    return registered().size() >= count;
}

TestPanel::TestPanel(const std::string& address) : bus_(connect(address)) {}
TestPanel::~TestPanel() {
    if (bus_) sd_bus_flush_close_unref(bus_);
}

// Builds a method call, appends the variadic arguments described by `types` (none for null or
// empty), waits up to 2 s (2'000'000 µs) and drops the reply.
bool TestPanel::call(const std::string& service, const char* path, const char* interface, const char* method,
                     const char* types, ...) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus_, &m, service.c_str(), path, interface, method) < 0) return false;
    va_list args;
    va_start(args, types);
    int r = types && *types ? sd_bus_message_appendv(m, types, args) : 0;
    va_end(args);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (r >= 0) r = sd_bus_call(bus_, m, 2'000'000, &error, &reply);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    // False when building, appending or the call fails, an error reply included.
    return r >= 0;
}

std::vector<std::string> TestPanel::other_connections() {
    std::vector<std::string> others;
    const char* own = nullptr;
    char** names = nullptr;
    if (sd_bus_get_unique_name(bus_, &own) < 0 || sd_bus_list_names(bus_, &names, nullptr) < 0) return others;
    for (char** name = names; *name; ++name) {
        // Unique names start with ':', which skips well-known names; every entry of the list is
        // freed whether kept or not.
        if ((*name)[0] == ':' && std::string_view(*name) != own) others.emplace_back(*name);
        std::free(*name);
    }
    std::free(names);
    return others;
}

bool TestPanel::ping(const std::string& connection) {
    // Null types send the ping with no arguments.
    return call(connection, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr);
}

// Reads the ToolTip struct: the first string is skipped, the pixmap array skipped, and the next
// string becomes the title; any failure gives nullopt.
std::optional<std::string> TestPanel::tooltip_title(const std::string& service) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::optional<std::string> title;
    if (sd_bus_get_property(bus_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip",
                            &error, &reply, "(sa(iiay)ss)") >= 0) {
        const char *icon = nullptr, *text = nullptr, *body = nullptr;
        if (sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") > 0 && sd_bus_message_read(reply, "s", &icon) > 0 &&
            sd_bus_message_skip(reply, "a(iiay)") >= 0 && sd_bus_message_read(reply, "ss", &text, &body) > 0)
            title = text;
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return title;
}

std::vector<int> TestPanel::icon_sizes(const std::string& service, std::vector<std::uint8_t>* largest) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::vector<int> sizes;
    if (sd_bus_get_property(bus_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                            "IconPixmap", &error, &reply, "a(iiay)") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(iiay)") > 0) {
        while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
            int w = 0, h = 0;
            const void* bytes = nullptr;
            size_t size = 0;
            sd_bus_message_read(reply, "ii", &w, &h);
            sd_bus_message_read_array(reply, 'y', &bytes, &size);
            // A size counts only when the byte count matches w*h*4: a 16x16 entry needs 1024
            // bytes. The product is taken in size_t.
            if (static_cast<size_t>(w) * h * 4 == size) sizes.push_back(w);
            // The buffer is replaced by each square entry whose width equals the last recorded
            // size.
            if (largest && w == h && !sizes.empty() && w == sizes.back())
                largest->assign(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + size);
            sd_bus_message_exit_container(reply);
        }
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return sizes;
}

std::vector<std::pair<int, std::string>> TestPanel::menu(const std::string& service, std::uint32_t* revision) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    std::vector<std::pair<int, std::string>> items;
    // GetLayout from parent 0, depth -1, no property names; the reply is the revision followed by
    // the root struct.
    int r = sd_bus_call_method(bus_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout", &error,
                               &reply, "iias", 0, -1, 0);
    std::uint32_t rev = 0;
    if (r >= 0) r = sd_bus_message_read(reply, "u", &rev);
    // Written even when the call failed, then as 0.
    if (revision) *revision = rev;
    // Each later step runs only when the one before succeeded.
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    int root = 0;
    if (r > 0) r = sd_bus_message_read(reply, "i", &root);
    if (r > 0) r = sd_bus_message_skip(reply, "a{sv}");
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "v");
    // Each child of the root is a variant holding its own struct; the loop ends when the array
    // runs out.
    while (r > 0 && sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
        sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
        int id = 0;
        sd_bus_message_read(reply, "i", &id);
        std::string label;
        sd_bus_message_enter_container(reply, 'a', "{sv}");
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(reply, "s", &key);
            // Only the "label" property is read; an item without one keeps "".
            if (std::string_view(key) == "label") {
                const char* value = nullptr;
                sd_bus_message_read(reply, "v", "s", &value);
                label = value;
            } else {
                sd_bus_message_skip(reply, "v");
            }
            sd_bus_message_exit_container(reply);
        }
        sd_bus_message_exit_container(reply);
        // Grandchildren are skipped, so only the root's direct children are listed.
        sd_bus_message_skip(reply, "av");
        sd_bus_message_exit_container(reply);
        sd_bus_message_exit_container(reply);
        items.emplace_back(id, label);
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return items;
}

}  // namespace quorin::test
