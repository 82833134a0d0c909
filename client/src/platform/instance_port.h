// What the window, its hooks and the client need of the single-instance
// owner. It reaches them through the creation context, so nothing below main
// looks the owner up by itself, and tests can hand in their own.
#pragma once

#include <quorin/result.h>

#include <functional>
#include <memory>
#include <string>

namespace quorin {

class InstanceOwner;

class InstancePort {
public:
    virtual ~InstancePort() = default;
    // The window property another start looks for.
    virtual const std::string& name() const = 0;
    // True once per wake from another start.
    virtual bool consume_wake() = 0;
    // Called on the listener's thread after each wake; an empty one clears it.
    // Once this returns, the old callback is not running and never runs again.
    virtual void set_wake_callback(std::function<void()> callback) = 0;
    // Begins taking wakes, once the window is open; one sent before waits.
    virtual Status start_listening() { return {}; }
};

// The port over the process's owner; the owner must outlive it.
std::unique_ptr<InstancePort> instance_port(InstanceOwner& owner);

}  // namespace quorin
