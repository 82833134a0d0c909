// sd-bus's functions the tray host calls, forwarded to libsystemd opened on
// first use. Linked, it and the six libraries it brings sit in the search
// path of every symbol the GL driver binds while the window opens.
#include "platform/lazy_libraries.h"
#include "platform/lazy_library.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdarg>

namespace quorin {
namespace {

constexpr char kSystemd[] = "libsystemd.so.0";
using Systemd = LazyLoader<kSystemd>;

// The variadic calls go to the library's va_list forms.
template <class Function>
Function* va_list_form(const char* name) {
    // Resolved by name in the same library the Systemd loader opens, so the variadic wrappers
    // share its single open and its failure; the result is nullptr while the library is missing.
    return find_function<Function>(Systemd::library(), name);
}

}  // namespace

// Lets a caller open libsystemd ahead of the tray's first bus call and learn why it failed,
// sharing the outcome with every forwarder below.
Status open_systemd() { return Systemd::open(); }

// The symbol is a data object, not a function, so it is read through symbol() instead of a
// forwarder; because the static is set on the first call, a nullptr found then stays for the life
// of the process.
const unsigned* sd_bus_vtable_format() {
    // Looked up once: the tables naming it are made after the bus opens.
    static const auto* const format =
        static_cast<const unsigned*>(Systemd::library().symbol("sd_bus_object_vtable_format"));
    return format;
}

}  // namespace quorin

using quorin::Systemd;

extern "C" {

// Without the library no bus opens, so no call on a bus or a message of
// one is made; each gives the library's kind of failure all the same.

int sd_bus_open_user(sd_bus** ret) {
    // -ENOSYS keeps sd-bus's negative-errno convention, so a caller's r < 0 check treats the
    // missing library like any other failure.
    return QUORIN_LAZY_CALL(Systemd, sd_bus_open_user, -ENOSYS, ret);
}

int sd_bus_new(sd_bus** ret) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_new, -ENOSYS, ret);
}

int sd_bus_set_address(sd_bus* bus, const char* address) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_set_address, -ENOSYS, bus, address);
}

int sd_bus_set_bus_client(sd_bus* bus, int b) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_set_bus_client, -ENOSYS, bus, b);
}

int sd_bus_start(sd_bus* bus) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_start, -ENOSYS, bus);
}

sd_bus* sd_bus_flush_close_unref(sd_bus* bus) {
    // sd_bus_flush_close_unref returns nullptr after dropping the bus, so a caller that assigns
    // its result back ends with a null bus either way.
    return QUORIN_LAZY_CALL(Systemd, sd_bus_flush_close_unref, nullptr, bus);
}

int sd_bus_process(sd_bus* bus, sd_bus_message** r) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_process, -ENOSYS, bus, r);
}

int sd_bus_get_fd(sd_bus* bus) {
    // A negative value, so a caller never adds a descriptor to its poll set.
    return QUORIN_LAZY_CALL(Systemd, sd_bus_get_fd, -ENOSYS, bus);
}

int sd_bus_get_events(sd_bus* bus) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_get_events, -ENOSYS, bus);
}

int sd_bus_get_timeout(sd_bus* bus, uint64_t* timeout_usec) {
    // timeout_usec is left unwritten along with the failure.
    return QUORIN_LAZY_CALL(Systemd, sd_bus_get_timeout, -ENOSYS, bus, timeout_usec);
}

int sd_bus_add_object_vtable(sd_bus* bus, sd_bus_slot** slot, const char* path, const char* interface,
                             const sd_bus_vtable* vtable, void* userdata) {
    // The vtable's first element names sd_bus_vtable_format(), which is nullptr without the
    // library; this call returns before the table is read.
    return QUORIN_LAZY_CALL(Systemd, sd_bus_add_object_vtable, -ENOSYS, bus, slot, path, interface, vtable, userdata);
}

int sd_bus_add_match(sd_bus* bus, sd_bus_slot** slot, const char* match, sd_bus_message_handler_t callback,
                     void* userdata) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_add_match, -ENOSYS, bus, slot, match, callback, userdata);
}

int sd_bus_release_name_async(sd_bus* bus, sd_bus_slot** ret_slot, const char* name, sd_bus_message_handler_t callback,
                              void* userdata) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_release_name_async, -ENOSYS, bus, ret_slot, name, callback, userdata);
}

int sd_bus_request_name_async(sd_bus* bus, sd_bus_slot** ret_slot, const char* name, uint64_t flags,
                              sd_bus_message_handler_t callback, void* userdata) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_request_name_async, -ENOSYS, bus, ret_slot, name, flags, callback,
                            userdata);
}

int sd_bus_send(sd_bus* bus, sd_bus_message* m, uint64_t* cookie) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_send, -ENOSYS, bus, m, cookie);
}

int sd_bus_error_set(sd_bus_error* e, const char* name, const char* message) {
    // e is left untouched, so a handler that returns this result reports ENOSYS with no error name
    // attached.
    return QUORIN_LAZY_CALL(Systemd, sd_bus_error_set, -ENOSYS, e, name, message);
}

int sd_bus_message_append_array(sd_bus_message* m, char type, const void* ptr, size_t size) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_message_append_array, -ENOSYS, m, type, ptr, size);
}

int sd_bus_message_append_basic(sd_bus_message* m, char type, const void* p) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_message_append_basic, -ENOSYS, m, type, p);
}

int sd_bus_message_open_container(sd_bus_message* m, char type, const char* contents) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_message_open_container, -ENOSYS, m, type, contents);
}

int sd_bus_message_close_container(sd_bus_message* m) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_message_close_container, -ENOSYS, m);
}

int sd_bus_message_enter_container(sd_bus_message* m, char type, const char* contents) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_message_enter_container, -ENOSYS, m, type, contents);
}

int sd_bus_message_exit_container(sd_bus_message* m) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_message_exit_container, -ENOSYS, m);
}

int sd_bus_message_is_method_error(sd_bus_message* m, const char* name) {
    // -ENOSYS is nonzero, so a plain truth test reads it as a match; only a check for r < 0 tells
    // the two apart.
    return QUORIN_LAZY_CALL(Systemd, sd_bus_message_is_method_error, -ENOSYS, m, name);
}

int sd_bus_message_new_method_return(sd_bus_message* call, sd_bus_message** m) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_message_new_method_return, -ENOSYS, call, m);
}

int sd_bus_message_read_array(sd_bus_message* m, char type, const void** ptr, size_t* size) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_message_read_array, -ENOSYS, m, type, ptr, size);
}

int sd_bus_message_skip(sd_bus_message* m, const char* types) {
    return QUORIN_LAZY_CALL(Systemd, sd_bus_message_skip, -ENOSYS, m, types);
}

sd_bus_message* sd_bus_message_unref(sd_bus_message* m) {
    // nullptr is also what the library's unref returns, so a caller that assigns the result back
    // gets the same value either way.
    return QUORIN_LAZY_CALL(Systemd, sd_bus_message_unref, nullptr, m);
}

int sd_bus_message_append(sd_bus_message* m, const char* types, ...) {
    // The va_list form is cached in this wrapper's own static, so the name is looked up once;
    // sd_bus_message_appendv reads the arguments from the va_list according to types, as the
    // variadic form would.
    static auto* const real = quorin::va_list_form<decltype(sd_bus_message_appendv)>("sd_bus_message_appendv");
    // Checked before va_start, so no va_list is opened on the missing path.
    if (!real) return -ENOSYS;
    std::va_list args;
    va_start(args, types);
    // The result is kept so that va_end runs before the return, since each va_start needs a
    // matching va_end.
    const int r = real(m, types, args);
    va_end(args);
    return r;
}

int sd_bus_message_read(sd_bus_message* m, const char* types, ...) {
    static auto* const real = quorin::va_list_form<decltype(sd_bus_message_readv)>("sd_bus_message_readv");
    // Without the library nothing is written through the pointers in the variadic arguments, so
    // the caller's outputs keep their prior values.
    if (!real) return -ENOSYS;
    std::va_list args;
    va_start(args, types);
    const int r = real(m, types, args);
    va_end(args);
    return r;
}

int sd_bus_reply_method_return(sd_bus_message* call, const char* types, ...) {
    static auto* const real =
        quorin::va_list_form<decltype(sd_bus_reply_method_returnv)>("sd_bus_reply_method_returnv");
    // The reply is built from call and sent in one step; without the library no reply goes out,
    // and the caller gets -ENOSYS.
    if (!real) return -ENOSYS;
    std::va_list args;
    va_start(args, types);
    const int r = real(call, types, args);
    va_end(args);
    return r;
}

int sd_bus_emit_signal(sd_bus* bus, const char* path, const char* interface, const char* member, const char* types,
                       ...) {
    static auto* const real = quorin::va_list_form<decltype(sd_bus_emit_signalv)>("sd_bus_emit_signalv");
    if (!real) return -ENOSYS;
    std::va_list args;
    va_start(args, types);
    // path, interface and member go as fixed parameters ahead of the va_list; only the arguments
    // after types form the signal's body.
    const int r = real(bus, path, interface, member, types, args);
    va_end(args);
    return r;
}

int sd_bus_call_method_async(sd_bus* bus, sd_bus_slot** slot, const char* destination, const char* path,
                             const char* interface, const char* member, sd_bus_message_handler_t callback,
                             void* userdata, const char* types, ...) {
    static auto* const real = quorin::va_list_form<decltype(sd_bus_call_method_asyncv)>("sd_bus_call_method_asyncv");
    if (!real) return -ENOSYS;
    std::va_list args;
    va_start(args, types);
    // callback and userdata are fixed parameters placed before types, so only the arguments after
    // types reach the va_list as the call's contents.
    const int r = real(bus, slot, destination, path, interface, member, callback, userdata, types, args);
    va_end(args);
    return r;
}

}  // extern "C"
