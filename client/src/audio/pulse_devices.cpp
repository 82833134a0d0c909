/*
 * Lists the sound server's sinks or sources, and its default one, over a private libpulse
 * connection driven only by run_until on the caller's thread. list first settles any connection or
 * query left over from an earlier call that ran out of time (catch_up), then makes or reuses a
 * connection (connect), then sends a Query holding the server-info request and one device-list
 * request. A Query that outlives its deadline is parked in pending_ with late_ set, because its
 * callbacks still hold its address. drop_connection resets all of this so that the next call
 * starts afresh.
 */
#include "audio/pulse_devices.h"

#include <quorin/text.h>

#include <pulse/context.h>
#include <pulse/def.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <algorithm>

#include "platform/lazy_libraries.h"

namespace quorin {

namespace {

using Steady = std::chrono::steady_clock;

// Error text returned when the main loop or context cannot be made, the connect request fails, or
// the context ends in a state other than ready.
constexpr std::string_view kUnavailableText = "звуковая система недоступна: нет связи со звуковым сервером";
// Error text returned when a query finished but not every operation answered, or one answered with
// an error.
constexpr std::string_view kListFailedText = "не удалось получить список устройств: звуковой сервер отказал";

// What cubeb makes of a device's own format: PulseAudio converts anything
// but the other byte order.
SampleFormat sample_format(pa_sample_format_t format) {
    // For example, PA_SAMPLE_S32NE reaches the default and is reported as F32, while
    // PA_SAMPLE_S16RE is reported as Other.
    switch (format) {
        case PA_SAMPLE_S16NE: return SampleFormat::I16;
        case PA_SAMPLE_S16RE:
        case PA_SAMPLE_FLOAT32RE: return SampleFormat::Other;
        default: return SampleFormat::F32;
    }
}

// Serves both pa_sink_info and pa_source_info, which share the name, description, index and
// sample_spec fields read here; the caller has already checked that name is not null.
template <class Info>
PulseDevice device_of(const Info& info) {
    PulseDevice device;
    device.name = info.name;
    // A name that is not UTF-8 cannot be shown, saved or matched.
    if (info.description && is_valid_utf8(info.description)) device.description = info.description;
    device.index = info.index;
    device.format = sample_format(info.sample_spec.format);
    device.channels = info.sample_spec.channels;
    device.rate = info.sample_spec.rate;
    return device;
}

}  // namespace

// Linear search by name that returns the first match, or null when none matches; the pointer is
// valid only while `devices` is not changed or destroyed.
const PulseDevice* PulseListing::find(std::string_view name) const {
    auto found = std::find_if(devices.begin(), devices.end(), [&](const PulseDevice& d) { return d.name == name; });
    return found == devices.end() ? nullptr : &*found;
}

// One listing in flight. Its callbacks run inside run_until, on the caller's
// thread; a reply libpulse gave up on comes as none (or eol < 0).
struct PulseDevices::Query {
    // Chooses between the default sink and the default source in on_server, and tells list which
    // device list to ask for.
    Direction direction = Direction::Output;
    // Each pointer is a reference owned by this Query and released in the destructor.
    std::vector<pa_operation*> operations;
    std::size_t answered = 0;  // operations that reached their end through a callback
    // Set when a request could not be sent, the server info came back as none, or a list ended
    // with eol < 0.
    bool failed = false;
    PulseListing listing;

    explicit Query(Direction d) : direction(d) {}
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    // Because cancelling first stops the callbacks, a Query that is destroyed while its operations
    // still run leaves libpulse with no pointer to freed memory.
    ~Query() {
        // A cancelled operation calls nothing back into this object.
        for (pa_operation* operation : operations) {
            if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
            pa_operation_unref(operation);
        }
    }

    // A null operation means libpulse could not send the request; no callback will come for it, so
    // the query is marked failed rather than waited on.
    void add(pa_operation* operation) {
        if (operation)
            operations.push_back(operation);
        else
            failed = true;
    }
    // True once no operation is running, whether it finished or was cancelled; with no operations
    // at all it is true at once.
    bool done() const {
        return std::none_of(operations.begin(), operations.end(), [](pa_operation* operation) {
            return pa_operation_get_state(operation) == PA_OPERATION_RUNNING;
        });
    }
    // Done, and every operation answered: a cancelled one (the connection
    // failed) calls nothing back.
    bool complete() const { return done() && !failed && answered == operations.size(); }

    // Called once per request: a reply or none counts as an answer, so with a sink list also sent,
    // complete() needs `answered` to reach 2.
    static void on_server(pa_context*, const pa_server_info* info, void* user) {
        auto* self = static_cast<Query*>(user);
        ++self->answered;
        if (!info) {
            self->failed = true;
            return;
        }
        const char* name = self->direction == Direction::Output ? info->default_sink_name : info->default_source_name;
        // A server that names no default leaves `default_name` empty, not null.
        self->listing.default_name = name ? name : "";
    }
    static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
        auto* self = static_cast<Query*>(user);
        if (self->add_entry(info, eol)) self->listing.devices.push_back(device_of(*info));
    }
    static void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
        auto* self = static_cast<Query*>(user);
        if (!self->add_entry(info, eol)) return;
        PulseDevice device = device_of(*info);
        // A source that monitors a sink carries that sink's index; any other source carries
        // PA_INVALID_INDEX.
        device.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        self->listing.devices.push_back(std::move(device));
    }
    // True when the callback carries an entry to keep.
    template <class Info>
    bool add_entry(const Info* info, int eol) {
        // eol > 0 ends the list normally, and eol < 0 ends it with an error; either way this is
        // the list's single answer. Entries with no info or no name are skipped without failing
        // the query.
        if (eol != 0) {
            ++answered;
            if (eol < 0) failed = true;
            return false;
        }
        return info != nullptr && info->name != nullptr;
    }
};

PulseDevices::PulseDevices() = default;

// The context goes before the loop, because the context was made on this loop's API.
PulseDevices::~PulseDevices() {
    drop_connection();
    if (loop_) pa_mainloop_free(loop_);
}

// pending_ is reset first, so its operations are cancelled and released while their context still
// exists. loop_ is kept for the next connection.
void PulseDevices::drop_connection() {
    pending_.reset();
    late_ = false;
    if (!context_) return;
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

// Returns whether `done` holds, checking it before each round and after any loop error. Example: a
// deadline 2.5 s away blocks in slices of at most 100 ms; once it has passed, `wait` is 0, so each
// round only polls, and the first round that dispatches nothing ends the wait.
bool PulseDevices::run_until(const std::function<bool()>& done, Deadline deadline) {
    for (;;) {
        if (done()) return true;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Steady::now()).count();
        // In slices, so that a far deadline fits the loop's int.
        const int wait = static_cast<int>(std::clamp<long long>(left, 0, 100000));
        if (pa_mainloop_prepare(loop_, wait) < 0 || pa_mainloop_poll(loop_) < 0) return done();
        const int dispatched = pa_mainloop_dispatch(loop_);
        if (dispatched < 0) return done();
        // Past the deadline only what is already there is taken in.
        if (left <= 0 && dispatched == 0) return done();
    }
}

// Runs only when an earlier call left late_ set. It takes in what the server has already sent
// without waiting; if a connection is still connecting or pending_ still runs, list fails at once
// with kNoAnswerText.
Status PulseDevices::catch_up() {
    if (!late_) return {};
    auto settled = [this] {
        // A context that is neither ready nor in a good state has failed; that counts as settled,
        // and connect then drops it.
        const bool connecting = context_ && pa_context_get_state(context_) != PA_CONTEXT_READY &&
                                PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
        return !connecting && (!pending_ || pending_->done());
    };
    if (!run_until(settled, Steady::now())) return Error{std::string(kNoAnswerText)};
    pending_.reset();
    late_ = false;
    return {};
}

Status PulseDevices::connect(Deadline deadline) {
    // A failed or terminated context is dropped here, so every call after a connection loss makes
    // a new one.
    if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) drop_connection();
    if (!context_) {
        // The library load's own error text is appended after the prefix.
        if (Status opened = open_pulse(); !opened) return Error{"звуковая система недоступна: " + opened.error().text};
        if (!loop_) loop_ = pa_mainloop_new();
        if (!loop_) return Error{std::string(kUnavailableText)};
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "Quorin");
        if (!context_) return Error{std::string(kUnavailableText)};
        // A null server means libpulse's default server; on failure the fresh context is dropped
        // again so that none is left half made.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
            drop_connection();
            return Error{std::string(kUnavailableText)};
        }
    }
    auto settled = [this] {
        const pa_context_state_t state = pa_context_get_state(context_);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    // On timeout the connecting context is kept and late_ is set, so the next list can pick it up
    // in catch_up instead of starting over.
    if (!run_until(settled, deadline)) {
        late_ = true;
        return Error{std::string(kNoAnswerText)};
    }
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
        drop_connection();
        return Error{std::string(kUnavailableText)};
    }
    return {};
}

// Order matters: catch_up must run before connect, because a still-connecting context left by a
// late call would otherwise be waited on again under the new deadline.
Result<PulseListing> PulseDevices::list(Direction direction, Deadline deadline) {
    if (Status caught = catch_up(); !caught) return caught.error();
    if (Status connected = connect(deadline); !connected) return connected.error();
    // Kept on the heap so that the address given to the callbacks stays fixed and can outlive this
    // call in pending_.
    auto query = std::make_unique<Query>(direction);
    query->add(pa_context_get_server_info(context_, Query::on_server, query.get()));
    if (direction == Direction::Output)
        query->add(pa_context_get_sink_info_list(context_, Query::on_sink, query.get()));
    else
        query->add(pa_context_get_source_info_list(context_, Query::on_source, query.get()));
    // The deadline covers connecting and listing together, since connect received the same
    // deadline.
    if (!run_until([&] { return query->done(); }, deadline)) {
        // Its callbacks may still come: it stays until it is done.
        pending_ = std::move(query);
        late_ = true;
        return Error{std::string(kNoAnswerText)};
    }
    // Done but not complete covers a request that could not be sent, a missing server reply, a
    // list ended with an error, and operations cancelled when the context failed.
    if (!query->complete()) {
        // The connection may have failed; the next call makes a new one.
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) drop_connection();
        return Error{std::string(kListFailedText)};
    }
    return std::move(query->listing);
}

}  // namespace quorin
