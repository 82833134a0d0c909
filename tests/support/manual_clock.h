// A steady clock the test moves by hand. Copies share one time, so a copy
// handed to the code under test follows every advance.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quorin::test {

class ManualClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    time_point now() const { return *at_; }
    time_point operator()() const { return *at_; }
    std::function<time_point()> function() const { return *this; }
    void advance(std::chrono::steady_clock::duration by) const { *at_ += by; }

private:
    std::shared_ptr<time_point> at_ =
        std::make_shared<time_point>(time_point{} + std::chrono::hours(1));
};

}  // namespace quorin::test
