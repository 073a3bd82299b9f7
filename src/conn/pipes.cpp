#include "conn/pipes.hpp"

#include "conn/task.hpp"
#include "util/signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <vector>

namespace bridge::conn {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kCopyBufferSize = 32 * 1024;
constexpr std::string_view kJoinFailure = "Error in JoinInClient %v; stack: %v";

// Copies until the source ends or fails, or a write fails; returns the bytes written.
asio::awaitable<std::int64_t> copyBuffer(Reader& from, Writer& to, std::vector<std::uint8_t>& buf) {
  std::int64_t written = 0;
  for (;;) {
    auto got = co_await from.Read(asio::buffer(buf));
    if (!got || *got == 0)
      co_return written;  // a reader never returns 0 bytes without an error; do not spin if one does
    auto put = co_await to.Write(asio::buffer(buf.data(), *got));
    if (put) written += static_cast<std::int64_t>(*put);
    if (!put || *put != *got) co_return written;
  }
}

// Shared by the join and its two tasks, so that none of them outlives what it uses.
struct Join {
  Join(const asio::any_io_executor& ex, std::shared_ptr<ResponseWriter> w, std::shared_ptr<RequestBody> b,
       std::shared_ptr<Conn> c)
      : w(std::move(w)), b(std::move(b)), c(std::move(c)), stop(ex), done(ex), closed(ex) {}

  std::shared_ptr<ResponseWriter> w;
  std::shared_ptr<RequestBody> b;
  std::shared_ptr<Conn> c;
  util::Signal stop, done, closed;
  std::int64_t responseCount = 0;
};

// A fired signal cannot be missed; a wait cut short by cancellation is simply repeated, as
// nothing else may end these waits.
asio::awaitable<void> waitFired(util::Signal& s) {
  while (!s.Fired()) co_await s.Wait();
}

asio::awaitable<void> closeOnStop(std::shared_ptr<Join> j) {
  co_await waitFired(j->stop);
  j->b->Close();
  j->c->Close();  // ends a read the response direction may be blocked in
}

asio::awaitable<void> copyToResponse(std::shared_ptr<Join> j) {
  auto from = j->c->GetReaderToPipe();
  FlushWriter to(j->w);
  std::vector<std::uint8_t> buf(kCopyBufferSize);
  j->responseCount = co_await copyBuffer(*from, to, buf);
}

}  // namespace

asio::awaitable<util::Result<std::size_t>> FlushWriter::Write(asio::const_buffer buf) {
  auto written = co_await W->Write(buf);
  if (auto* f = dynamic_cast<Flusher*>(W.get())) co_await f->Flush();
  co_return written;
}

asio::awaitable<std::pair<std::int64_t, std::int64_t>> JoinInClient(std::shared_ptr<ResponseWriter> w,
                                                                    std::shared_ptr<RequestBody> b,
                                                                    std::shared_ptr<Conn> c) {
  const auto ex = co_await asio::this_coro::executor;
  auto j = std::make_shared<Join>(ex, std::move(w), std::move(b), std::move(c));
  // The failures go to the global logger: the join's connection may be the one failing.
  asio::co_spawn(ex, closeOnStop(j),
                 OnTaskEnd({std::string(kJoinFailure), "JoinInClient closer", nullptr},
                           [j](const std::exception_ptr&) { j->closed.Fire(); }));
  asio::co_spawn(ex, copyToResponse(j),
                 OnTaskEnd({std::string(kJoinFailure), "JoinInClient response copy", nullptr},
                           [j](const std::exception_ptr&) { j->done.Fire(); }));

  std::int64_t bodyCount = 0;
  std::exception_ptr failure;
  try {
    auto to = j->c->GetWriterToPipe();
    std::vector<std::uint8_t> buf(kCopyBufferSize);
    bodyCount = co_await copyBuffer(*j->b, *to, buf);
  } catch (...) {
    failure = std::current_exception();  // the tasks still need stopping before it goes on
  }

  j->stop.Fire();
  co_await waitFired(j->done);
  // Waiting for the closer too keeps the closing order fixed: body, connection, connection.
  co_await waitFired(j->closed);
  j->c->Close();
  if (failure) std::rethrow_exception(failure);
  co_return std::pair{j->responseCount, bodyCount};
}

}  // namespace bridge::conn
