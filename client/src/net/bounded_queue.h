// A bounded first-in, first-out queue between threads with counted sending
// ends and one receiving end.
//
// Senders may wait (send) or not (try_send). The receiver takes items without
// waiting (try_receive), blocking (receive), or waits on wake_fd() with its
// event loop: every queued item and the departure of the last sender make the
// eventfd readable. Dropping the receiver closes the queue for the senders
// and wakes any sender waiting for room. A sender on an event loop offers
// items instead and waits on room_fd(): readable once the receiver has taken
// an item after an offer found the queue full, or has gone.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/owned_fd.h"

namespace quorin {

enum class QueueSend { Queued, Full, Closed };
enum class QueueReceive { Item, Empty, Closed };

namespace detail {

template <class T>
class QueueCore {
public:
    QueueCore(std::size_t capacity, bool with_wake, bool with_room_wake)
        : capacity_(capacity),
          wake_fd_(with_wake ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1),
          room_fd_(with_room_wake ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1) {}
    QueueCore(const QueueCore&) = delete;
    QueueCore& operator=(const QueueCore&) = delete;

    QueueSend try_send(T&& item) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_) return QueueSend::Closed;
            if (items_.size() >= capacity_) return QueueSend::Full;
            items_.push_back(std::move(item));
        }
        item_ready_.notify_one();
        wake();
        return QueueSend::Queued;
    }

    // The item is moved only when queued. Full asks the receiver to signal
    // room_fd() when it next takes an item.
    QueueSend offer(T& item) {
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_) return QueueSend::Closed;
            if (items_.size() >= capacity_) {
                room_wanted_ = true;
                return QueueSend::Full;
            }
            items_.push_back(std::move(item));
        }
        item_ready_.notify_one();
        wake();
        return QueueSend::Queued;
    }

    bool send(T&& item) {
        {
            std::unique_lock lock(mutex_);
            room_ready_.wait(lock, [&] { return receiver_gone_ || items_.size() < capacity_; });
            if (receiver_gone_) return false;
            items_.push_back(std::move(item));
        }
        item_ready_.notify_one();
        wake();
        return true;
    }

    QueueReceive try_receive(T& out) {
        bool room_wanted = false;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) return senders_ == 0 ? QueueReceive::Closed : QueueReceive::Empty;
            out = std::move(items_.front());
            items_.pop_front();
            room_wanted = std::exchange(room_wanted_, false);
        }
        room_ready_.notify_one();
        if (room_wanted) signal(room_fd_.get());
        return QueueReceive::Item;
    }

    bool receive(T& out) {
        bool room_wanted = false;
        {
            std::unique_lock lock(mutex_);
            item_ready_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
            if (items_.empty()) return false;
            out = std::move(items_.front());
            items_.pop_front();
            room_wanted = std::exchange(room_wanted_, false);
        }
        room_ready_.notify_one();
        if (room_wanted) signal(room_fd_.get());
        return true;
    }

    void add_sender() {
        std::lock_guard lock(mutex_);
        ++senders_;
    }

    void remove_sender() {
        bool last = false;
        {
            std::lock_guard lock(mutex_);
            last = --senders_ == 0;
        }
        if (last) {
            item_ready_.notify_all();
            wake();
        }
    }

    bool has_senders() {
        std::lock_guard lock(mutex_);
        return senders_ > 0;
    }

    void close_receiver() {
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            items_.clear();
        }
        room_ready_.notify_all();
        signal(room_fd_.get());
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    int wake_fd() const { return wake_fd_.get(); }
    int room_fd() const { return room_fd_.get(); }

    void clear_wake() { drain(wake_fd_.get()); }
    void clear_room() { drain(room_fd_.get()); }

private:
    void wake() { signal(wake_fd_.get()); }

    static void signal(int fd) {
        if (fd < 0) return;
        const std::uint64_t one = 1;
        // Only fails when the counter is saturated, which still reads as woken.
        [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
    }

    static void drain(int fd) {
        if (fd < 0) return;
        std::uint64_t count = 0;
        while (::read(fd, &count, sizeof count) == sizeof count) {
        }
    }

    std::mutex mutex_;
    std::condition_variable item_ready_;
    std::condition_variable room_ready_;
    std::deque<T> items_;
    const std::size_t capacity_;
    std::size_t senders_ = 0;
    bool receiver_gone_ = false;
    bool room_wanted_ = false;
    const OwnedFd wake_fd_;
    const OwnedFd room_fd_;
};

}  // namespace detail

template <class T>
class QueueSender {
public:
    QueueSender() = default;
    explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {
        if (core_) core_->add_sender();
    }
    QueueSender(const QueueSender& other) : QueueSender(other.core_) {}
    QueueSender(QueueSender&& other) noexcept : core_(std::move(other.core_)) {}
    QueueSender& operator=(QueueSender other) noexcept {
        release();
        core_ = std::move(other.core_);
        return *this;
    }
    ~QueueSender() { release(); }

    // Never waits; a refused item is dropped.
    QueueSend try_send(T item) const {
        if (!core_) return QueueSend::Closed;
        return core_->try_send(std::move(item));
    }
    // Never waits; the item is moved only when queued. After Full,
    // room_fd() becomes readable once the receiver takes an item or goes.
    QueueSend offer(T& item) const {
        if (!core_) return QueueSend::Closed;
        return core_->offer(item);
    }
    // Waits for room; false (item dropped) when the receiver is gone.
    bool send(T item) const { return core_ && core_->send(std::move(item)); }

    // -1 without one.
    int room_fd() const { return core_ ? core_->room_fd() : -1; }
    // Resets the room wake; call before offering again.
    void clear_room_wake() const {
        if (core_) core_->clear_room();
    }

    void release() {
        if (core_) {
            core_->remove_sender();
            core_.reset();
        }
    }

private:
    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class QueueReceiver {
public:
    QueueReceiver() = default;
    explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            close();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    ~QueueReceiver() { close(); }

    QueueReceive try_receive(T& out) {
        if (!core_) return QueueReceive::Closed;
        return core_->try_receive(out);
    }
    // Blocks; false when the queue is empty and every sender is gone.
    bool receive(T& out) { return core_ && core_->receive(out); }

    // True while at least one sending end exists.
    bool has_senders() const { return core_ && core_->has_senders(); }
    std::size_t size() const { return core_ ? core_->size() : 0; }

    // Readable while a wake is pending; -1 without one.
    int wake_fd() const { return core_ ? core_->wake_fd() : -1; }
    // Resets the pending wake; call before draining with try_receive.
    void clear_wake() {
        if (core_) core_->clear_wake();
    }

    void close() {
        if (core_) {
            core_->close_receiver();
            core_.reset();
        }
    }

private:
    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
struct QueueEnds {
    QueueSender<T> sender;
    QueueReceiver<T> receiver;
};

// with_wake: give the receiver an eventfd to wait on; with_room_wake: give
// the senders one for room (each fails silently to -1 when the system
// refuses one; callers that need it check wake_fd() or room_fd()).
template <class T>
QueueEnds<T> open_bounded_queue(std::size_t capacity, bool with_wake, bool with_room_wake = false) {
    auto core = std::make_shared<detail::QueueCore<T>>(capacity, with_wake, with_room_wake);
    return QueueEnds<T>{QueueSender<T>(core), QueueReceiver<T>(core)};
}

// The same queue without a bound: try_send never answers Full. For senders
// that must never wait or lose an item while the receiver lives.
template <class T>
QueueEnds<T> open_unbounded_queue(bool with_wake) {
    return open_bounded_queue<T>(std::numeric_limits<std::size_t>::max(), with_wake);
}

}  // namespace quorin
