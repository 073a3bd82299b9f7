/*
 * Keeps one bridge connection alive from a single coroutine. One timer sleeps until the earliest
 * of three tickers: one asks for a new token near expiry, one sends pings, one checks the age of
 * the last pong. That pong time arrives through a shared atomic that other code updates. A failed
 * write or a pong that stays away too long ends the coroutine, which closes the connection.
 */
#include "control/model.hpp"

#include "health/stats.hpp"
#include "msg/frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace bridge::client {

namespace asio = boost::asio;
using Clock = std::chrono::system_clock;

namespace {

constexpr auto kTokenRefreshThreshold = std::chrono::seconds(300);

std::int64_t unixNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Clock::time_point fromUnixNanos(std::int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }

// A periodic timer as the heartbeat needs it: first due one period after its creation, then
// every period; ticks missed while the task was busy are dropped, not queued.
struct Ticker {
  // If next is 100 s, the period 10 s and now 135 s, one step gives 110 s, which is already past,
  // so next becomes 145 s.
  util::Duration period;
  std::chrono::steady_clock::time_point next;

  bool Due(std::chrono::steady_clock::time_point now) const { return now >= next; }
  void Advance(std::chrono::steady_clock::time_point now) {
    next += period;
    if (next <= now) next = now + period;
  }
};

// sinceNs > count * toleranceNs, without overflowing for a large count.
bool longerThanTolerances(std::int64_t sinceNs, std::int64_t count, std::int64_t toleranceNs) {
  // The division needs a toleranceNs above 0. With tolerance 10 and count 2, 20 gives false and 25
  // gives true through the remainder.
  if (count < 0) return true;
  const std::int64_t whole = sinceNs / toleranceNs;
  return whole > count || (whole == count && sinceNs % toleranceNs > 0);
}

// Stopping closes the connection on every way out, so the control loop's read fails.
struct CloseConnOnExit {
  std::shared_ptr<conn::Conn> c;
  ~CloseConnOnExit() { c->Close(); }
};

}  // namespace

asio::awaitable<void> Model::heartbeat(std::shared_ptr<std::atomic<std::int64_t>> lastPong,
                                       std::shared_ptr<conn::Conn> c) {
  // Keeps the model alive while the coroutine is suspended.
  auto self = shared_from_this();
  CloseConnOnExit closeConn{c};
  const HeartbeatPeriods periods = heartbeatPeriods_;
  const auto tolerance = std::chrono::duration_cast<std::chrono::nanoseconds>(periods.PongTolerance).count();

  const auto start = std::chrono::steady_clock::now();
  Ticker pingTicker{periods.Ping, start + periods.Ping};
  Ticker pongTicker{periods.PongCheck, start + periods.PongCheck};
  Ticker tokenTicker{periods.Token, start + periods.Token};
  // Lies one second before the stored pong, so that pong counts as an answer until the first ping
  // is sent.
  Clock::time_point lastPing = fromUnixNanos(lastPong->load()) - std::chrono::seconds(1);

  asio::steady_timer timer(c->GetExecutor());
  for (;;) {
    timer.expires_at(std::min({pingTicker.next, pongTicker.next, tokenTicker.next}));
    // The wait's result is dropped because the Due checks decide what runs.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto tick = std::chrono::steady_clock::now();

    if (tokenTicker.Due(tick)) {
      tokenTicker.Advance(tick);
      const JWTData jwt = getJWTData();
      // A token without an expiry has ExpiresAt 0, which is long past, so each token tick requests
      // a new one.
      const auto remaining = Clock::from_time_t(static_cast<std::time_t>(jwt.ExpiresAt)) - Clock::now();
      if (remaining <= kTokenRefreshThreshold) {
        msg::IssueNewJWTToken request{jwt.Token};
        auto err = co_await msg::WriteMsg(*c, request);
        if (err) {
          c->GetLogger()->Debugf("Got error %v when writing IssueNewJWTToken", err);
          co_return;
        }
      } else {
        log::GlobalLogger().Debugf("Remaining time in seconds: %f",
                                   std::chrono::duration<double>(remaining).count());
      }
    }

    if (pingTicker.Due(tick)) {
      pingTicker.Advance(tick);
      msg::Ping ping{getJWTData().Token};
      auto err = co_await msg::WriteMsg(*c, ping);
      if (err) {
        c->GetLogger()->Debugf("Got error %v when writing PingMsg", err);
        co_return;
      }
      lastPing = Clock::now();
      health::Process().PingSent(serverEndpointIndex_);
      ResetConnectionWaitInterval();
    }

    if (pongTicker.Due(tick)) {
      pongTicker.Advance(tick);
      // Pong times are Unix nanoseconds, so ages use the system clock, while the tickers use the
      // steady one.
      const auto now = Clock::now();
      const std::int64_t pong = lastPong->load();
      const std::int64_t sincePong = unixNanos(now) - pong;
      if (pong >= unixNanos(lastPing) || sincePong <= tolerance) {
        ResetConnectionWaitInterval();
        continue;
      }
      // Reports a stale connection at most once per tolerance. With tolerance 10 s and a maximum
      // of 2, a report at 15 s allows the next after 25 s, which exceeds 20 s and ends the
      // connection.
      if (unixNanos(now) - LastCheckForFailedPong() <= tolerance) continue;
      logger_.Infof("Connection stale, haven't gotten PongMsg in %d seconds Last ping: %v, Last pong: %v",
                    sincePong / 1'000'000'000, lastPing, fromUnixNanos(pong));
      if (longerThanTolerances(sincePong, maximumFailedPongCount_, tolerance)) {
        logger_.Info("Maximum number of failed Pong messages reached. Killing connection");
        health::Process().Reconnect(health::ReconnectCause::HeartbeatStale);
        staleKills_.fetch_add(1);
        co_return;
      }
      SetLastCheckForFailedPong(unixNanos(now));
    }
  }
}

}  // namespace bridge::client
