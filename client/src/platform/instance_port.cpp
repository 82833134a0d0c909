/*
 * Adapts the process's InstanceOwner to the InstancePort interface by forwarding each call
 * unchanged, so code below main gets only the port.
 */
#include "platform/instance_port.h"

#include "platform/single_instance.h"

namespace quorin {
namespace {

class OwnerPort final : public InstancePort {
public:
    explicit OwnerPort(InstanceOwner& owner) : owner_(owner) {}
    const std::string& name() const override { return owner_.name(); }
    bool consume_wake() override { return owner_.consume_wake(); }
    void set_wake_callback(std::function<void()> callback) override {
        owner_.set_wake_callback(std::move(callback));
    }
    Status start_listening() override { return owner_.start_listening(); }

private:
    // Held by reference, so the owner must outlive the port.
    InstanceOwner& owner_;
};

}  // namespace

std::unique_ptr<InstancePort> instance_port(InstanceOwner& owner) { return std::make_unique<OwnerPort>(owner); }

}  // namespace quorin
