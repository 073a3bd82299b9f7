#pragma once
// Connect events: requests to connect an endpoint or to move its bridge to a new server
// instance, the text under which they are counted, and the queue that carries them to the
// clients manager.

#include "conn/conn.hpp"
#include "util/gofmt.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace bridge::client {

// The variable holding a control loop run's current control connection: the raw one first,
// the HTTP/2-carried one after the upgrade. A move event keeps a reference to it so that the
// new bridge client can answer the old instance on whatever that run uses at that moment.
// Safe to use from any thread.
class ControlConnCell {
 public:
  ControlConnCell() = default;
  explicit ControlConnCell(std::shared_ptr<conn::Conn> c) : conn_(std::move(c)) {}

  std::shared_ptr<conn::Conn> Get() const {
    std::lock_guard lock(mutex_);
    return conn_;
  }
  void Set(std::shared_ptr<conn::Conn> c) {
    std::lock_guard lock(mutex_);
    conn_ = std::move(c);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<conn::Conn> conn_;
};

using TimePoint = std::chrono::system_clock::time_point;

// Copied by value into and out of the queue; only the cell is shared.
struct ConnectEvent {
  std::int64_t ServerEndpointIndex = 0;
  std::string NewInstanceUrl;                              // empty for an initial connect
  std::shared_ptr<ControlConnCell> OldInstanceConnection;  // null for an initial connect
  std::optional<TimePoint> RetryUntil;                     // set for a move
  std::optional<util::Duration> RetryWait;                 // set from a move's first retry on
};

// The key an event is counted under: the endpoint index in decimal for a move, the empty text
// for an initial connect (so all initial connects share one key).
std::string EventKey(const ConnectEvent& e);

// "{0 host:port <nil> <nil> <nil>}": a present cell shows the id of the connection it holds,
// the deadline and wait their printed forms.
std::string GoValue(const ConnectEvent& e);

// First in, first out, with room for a fixed number of events. Any number of producers and
// one consumer, on any threads and executors.
class EventsQueue {
 public:
  static constexpr std::size_t kCapacity = 10000;

  explicit EventsQueue(boost::asio::any_io_executor ex, std::size_t capacity = kCapacity);
  ~EventsQueue();
  EventsQueue(const EventsQueue&) = delete;
  EventsQueue& operator=(const EventsQueue&) = delete;

  // Waits while the queue is full. False when the event was not queued: the queue is closed,
  // or the waiting producer was cancelled.
  boost::asio::awaitable<bool> Put(ConnectEvent e);
  // Waits while the queue is empty. Empty once the queue is closed and every event queued
  // before Close has been taken (and from then on), or when the wait was cancelled.
  boost::asio::awaitable<std::optional<ConnectEvent>> Take();
  // Events put (or being put) and not yet taken.
  std::int64_t Pending() const;
  // Ends the queue in-band: events already queued are still delivered, then Take reports the
  // end. Later Puts fail. Waits while the queue is full, like a Put.
  boost::asio::awaitable<void> Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace bridge::client
