#include "conn/pipes.hpp"

#include "conn/data_plane.hpp"
#include "task/task.hpp"
#include "util/signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bridge::conn {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kJoinFailure = "Error in JoinInClient %v; stack: %v";

enum class CopyEnd { SourceEnded, SourceFailed, SinkFailed };

struct Copied {
  std::int64_t Written = 0;
  CopyEnd End = CopyEnd::SourceEnded;
};

using Clock = std::chrono::steady_clock;

// Copies until the source ends or fails, or a write fails; tells which and how much was written.
// lastByte, when given, is set whenever bytes arrive.
asio::awaitable<Copied> copyBuffer(Reader& from, Writer& to, std::vector<std::uint8_t>& buf,
                                   Clock::time_point* lastByte = nullptr) {
  std::int64_t written = 0;
  for (;;) {
    auto got = co_await from.Read(asio::buffer(buf));
    if (!got) {
      const CopyEnd end = util::IsEof(got.error()) ? CopyEnd::SourceEnded : CopyEnd::SourceFailed;
      co_return Copied{written, end};
    }
    // A reader never returns 0 bytes without an error; do not spin if one does.
    if (*got == 0) co_return Copied{written, CopyEnd::SourceFailed};
    if (lastByte != nullptr) *lastByte = Clock::now();
    auto put = co_await to.Write(asio::buffer(buf.data(), *got));
    if (put) written += static_cast<std::int64_t>(*put);
    if (!put || *put != *got) co_return Copied{written, CopyEnd::SinkFailed};
  }
}

// Like copyBuffer, from the body's own buffer: a chunk counts as taken once the write of it
// completed, so a sink that does not take the bytes holds the sender back by its window.
asio::awaitable<Copied> copyInPlace(PeekableBody& from, Writer& to) {
  std::int64_t written = 0;
  for (;;) {
    auto view = co_await from.Peek();
    if (!view) {
      const CopyEnd end = util::IsEof(view.error()) ? CopyEnd::SourceEnded : CopyEnd::SourceFailed;
      co_return Copied{written, end};
    }
    if (view->size() == 0) co_return Copied{written, CopyEnd::SourceFailed};
    auto put = co_await to.Write(*view);
    const std::size_t took = put ? std::min(*put, view->size()) : 0;
    from.Consume(took);
    written += static_cast<std::int64_t>(took);
    if (!put || took != view->size()) co_return Copied{written, CopyEnd::SinkFailed};
  }
}

// Like copyBuffer, reading c's bytes straight into the response's own buffer. After a read
// that left c empty, the room is claimed only once c has bytes again.
asio::awaitable<Copied> copyIntoResponse(Reader& from, FillableResponse& to, Clock::time_point& lastByte) {
  std::int64_t written = 0;
  bool drained = true;
  for (;;) {
    if (drained) co_await from.WaitReadable();
    auto room = co_await to.Room();
    if (!room) co_return Copied{written, CopyEnd::SinkFailed};
    auto got = co_await from.Read(*room);
    if (!got || *got == 0) {
      to.Commit(0);
      const bool ended = !got && util::IsEof(got.error());
      co_return Copied{written, ended ? CopyEnd::SourceEnded : CopyEnd::SourceFailed};
    }
    lastByte = Clock::now();
    drained = *got < room->size();
    if (to.Commit(*got)) co_return Copied{written, CopyEnd::SinkFailed};
    written += static_cast<std::int64_t>(*got);
  }
}

// Shared by the join and its tasks, so that none of them outlives what it uses.
struct Join : std::enable_shared_from_this<Join> {
  Join(const asio::any_io_executor& ex, std::shared_ptr<ResponseWriter> w, std::shared_ptr<RequestBody> b,
       std::shared_ptr<Conn> c, JoinedLeg leg)
      : ex(ex),
        w(std::move(w)),
        b(std::move(b)),
        c(std::move(c)),
        leg(leg),
        done(ex),
        closed(ex),
        changed(ex) {}

  // Ends the tunnel: the closer closes the body and the local leg. An answer still running is
  // cut, so the cloud side must not take it for complete.
  void Stop();

  // Closes the local leg; with a TCP reset when the tunnel was aborted, so the application
  // does not take the cut for an orderly end either.
  void CloseLocal() {
    if (abortLocal && leg == JoinedLeg::Local) {
      if (auto* s = c->GetRawTCPConnection(); s != nullptr && s->is_open()) {
        boost::system::error_code ignored;
        s->set_option(asio::socket_base::linger(true, 0), ignored);
      }
    }
    c->Close();
  }

  asio::any_io_executor ex;
  std::shared_ptr<ResponseWriter> w;
  std::shared_ptr<RequestBody> b;
  std::shared_ptr<Conn> c;
  JoinedLeg leg;
  bool stopped = false;
  util::Signal done, closed;
  util::Signal changed;                // any of the flags below moved
  Clock::time_point lastResponseByte;  // when the application last sent something
  std::int64_t responseCount = 0;
  bool responseOver = false;  // the response direction ended, whichever way
  bool abortLocal = false;
};

// A fired signal cannot be missed; a wait cut short by cancellation is simply repeated, as
// nothing else may end these waits.
asio::awaitable<void> waitFired(util::Signal& s) {
  while (!s.Fired()) co_await s.Wait();
}

asio::awaitable<void> closeAfterStop(std::shared_ptr<Join> j) {
  j->b->Close();
  j->CloseLocal();  // ends a read the response direction may be blocked in
  co_return;
}

// The closer is a task of its own (a stop may come from inside the HTTP/2 session's
// callbacks, where the body must not be closed), started only once the tunnel stops: an idle
// tunnel holds no task, frame or timer for it.
void Join::Stop() {
  if (stopped) return;
  stopped = true;
  if (!responseOver) w->Abort();
  changed.Wake();
  auto self = shared_from_this();
  asio::co_spawn(ex, closeAfterStop(self),
                 task::OnTaskEnd({std::string(kJoinFailure), "JoinInClient closer", nullptr},
                                 [self](const std::exception_ptr&) { self->closed.Fire(); }));
}

asio::awaitable<void> copyToResponse(std::shared_ptr<Join> j) {
  auto from = j->c->GetReaderToPipe();
  Copied copied;
  if (auto* fillable = j->w->Fillable(); fillable != nullptr) {
    copied = co_await copyIntoResponse(*from, *fillable, j->lastResponseByte);
  } else {
    FlushWriter to(j->w);
    std::vector<std::uint8_t> buf(data_plane::kJoinCopyBuffer);
    copied = co_await copyBuffer(*from, to, buf, &j->lastResponseByte);
  }
  j->responseCount = copied.Written;
  if (j->stopped) co_return;  // our own close ended it
  if (copied.End == CopyEnd::SourceEnded) {
    // The application closed: the tunnel's answer ends too, while the body may go on.
    j->w->Finish();
    j->responseOver = true;
  } else if (copied.End == CopyEnd::SourceFailed) {
    // The local leg broke (reset by the application): the tunnel is over both ways. A relay
    // would only have closed its own connection to us, which reads as an orderly end.
    j->responseOver = true;
    if (j->leg == JoinedLeg::Relayed) {
      j->w->Finish();
    } else {
      j->w->Abort();
    }
    j->Stop();
  }
}

// Undoes a join that did not reach its end (a throw or the coroutine destroyed): the tasks and
// the closer still finish the job without it.
struct JoinGuard {
  std::shared_ptr<Join> j;
  bool finished = false;
  ~JoinGuard() {
    j->b->SetOnBreak(nullptr);
    if (!finished) j->Stop();
  }
};

}  // namespace

asio::awaitable<util::Result<std::size_t>> FlushWriter::Write(asio::const_buffer buf) {
  auto written = co_await W->Write(buf);
  co_await W->Flush();
  co_return written;
}

asio::awaitable<std::pair<std::int64_t, std::int64_t>> JoinInClient(std::shared_ptr<ResponseWriter> w,
                                                                    std::shared_ptr<RequestBody> b,
                                                                    std::shared_ptr<Conn> c,
                                                                    Clock::duration idleAfterBody,
                                                                    JoinedLeg leg) {
  const auto ex = co_await asio::this_coro::executor;
  auto j = std::make_shared<Join>(ex, std::move(w), std::move(b), std::move(c), leg);
  JoinGuard guard{j};
  // The failures go to the global logger: the join's connection may be the one failing.
  asio::co_spawn(ex, copyToResponse(j),
                 task::OnTaskEnd({std::string(kJoinFailure), "JoinInClient response copy", nullptr},
                                 [j](const std::exception_ptr&) {
                                   j->responseOver = true;
                                   j->done.Fire();
                                   j->changed.Wake();
                                 }));
  // A tunnel that dies under the body ends the join at once, even while the body direction
  // is blocked writing to an application that does not read.
  std::weak_ptr<Join> weak = j;
  j->b->SetOnBreak([weak](bool reset) {
    auto joined = weak.lock();
    if (!joined) return;
    if (reset) joined->abortLocal = true;
    joined->Stop();
  });

  std::int64_t bodyCount = 0;
  std::exception_ptr failure;
  try {
    auto to = j->c->GetWriterToPipe();
    Copied copied;
    if (auto* peekable = j->b->Peekable(); peekable != nullptr) {
      copied = co_await copyInPlace(*peekable, *to);
    } else {
      std::vector<std::uint8_t> buf(data_plane::kJoinCopyBuffer);
      copied = co_await copyBuffer(*j->b, *to, buf);
    }
    bodyCount = copied.Written;
    if (copied.End == CopyEnd::SourceEnded && !j->stopped && !j->c->CloseWrite()) {
      // The cloud side finished its half: the application reads its end of stream and may
      // still answer, as long as it likes while bytes keep coming; only silence ends it.
      const auto bodyEnded = Clock::now();
      while (!j->responseOver && !j->stopped) {
        const auto until = std::max(bodyEnded, j->lastResponseByte) + idleAfterBody;
        const auto now = Clock::now();
        if (now >= until) {
          j->c->GetLogger()->Debugf("Local leg silent for %v after the request body ended; closing it",
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(idleAfterBody));
          break;
        }
        const bool cancelled = co_await j->changed.WaitFor(until - now);
        if (cancelled) break;
      }
    } else if (copied.End == CopyEnd::SinkFailed && !j->stopped) {
      j->abortLocal = true;  // the local leg broke under our write
      if (leg == JoinedLeg::Relayed && !j->responseOver) {
        // A relay whose write to the application failed closes both of its connections: the
        // answer ends in order.
        j->responseOver = true;
        j->w->Finish();
      }
    }
  } catch (...) {
    failure = std::current_exception();  // the tasks still need stopping before it goes on
  }

  j->Stop();
  co_await waitFired(j->done);
  // Waiting for the closer too keeps the closing order fixed: body, connection, connection.
  co_await waitFired(j->closed);
  j->c->Close();
  guard.finished = true;
  if (failure) std::rethrow_exception(failure);
  co_return std::pair{j->responseCount, bodyCount};
}

}  // namespace bridge::conn
