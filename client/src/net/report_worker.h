// Update reports over short connections of their own: one background worker
// per process takes jobs in order, connects (with the pin check), writes the
// one command without any auth, waits briefly for anything and drops the
// connection. Best effort: nothing is reported back, retried or shown.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include <quorin/protocol.h>

#include "net/bounded_queue.h"
#include "net/name_lookup.h"
#include "net/session_limits.h"
#include "net/server_settings.h"

namespace quorin {

struct ReportJob {
    ServerSettings settings;
    Command command;
};

// Queues the job, waiting while 32 wait; starts the worker on first use.
// A job is dropped at once when the worker could not run.
void queue_report(ServerSettings settings, Command command);

// Creates a queue of 32 jobs and its detached worker; gives the sending end.
// An empty lookup is the system's resolver.
QueueSender<ReportJob> start_report_worker(SessionLimits limits = {}, NameLookup lookup = {});

// The worker thread's body: one runtime, built once, for all jobs.
void report_worker(QueueReceiver<ReportJob> jobs, SessionLimits limits, NameLookup lookup = {});

// One job's exchange on the caller's runtime; failures are swallowed.
boost::asio::awaitable<void> one_shot_exchange(std::string url, std::string pin, Command command,
                                               SessionLimits limits, NameLookup lookup = {});

}  // namespace quorin
