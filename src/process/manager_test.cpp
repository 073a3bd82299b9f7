/*
 * Drives the clients manager through a real event queue, registry and API client, while a fake API
 * server and a scripted control loop replace the network side. A test queues connect events; the
 * manager sets each one up against the fake API and starts a client task, which calls the scripted
 * loop and records its arguments and reconnect waits. Everything shares one io_context that
 * advances only while a test pumps it, so state can be checked between pumps without locks. Tests
 * that start several managers in turn replace the queue each round, because an earlier manager may
 * still be suspended on the old one. Results are read from the recorded runs, the registry counts,
 * the captured log and standard output.
 */
#include "process/manager.hpp"

#include "msg/frame.hpp"
#include "process/launch.hpp"
#include "support/client_fixture.hpp"
#include "support/conn_doubles.hpp"
#include "support/fake_api.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace bridge::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::ApiFault;
using testsupport::ApiRoute;
using testsupport::CapturedLog;
using testsupport::FakeApi;

// Stands in for the control loop: records every run and ends it as the test says (an empty
// outcome: the run goes on until the test ends). Also records the reconnect waits.
struct FakeLoop : std::enable_shared_from_this<FakeLoop> {
  // The arguments of one run, in the order of ControlLoop's parameters, so that a test can check
  // what the manager handed over from the event.
  struct Call {
    std::shared_ptr<Model> model;
    std::optional<TimePoint> retryUntil;
    std::optional<util::Duration> retryWait;
    std::shared_ptr<ControlConnCell> old;
    std::string newInstanceUrl;
  };
  std::vector<Call> calls;
  // Receives the run number counted from 1, since the run is recorded before this is called. An
  // empty util::Error means the run ended without an error, which still leads to a retry.
  std::function<util::Error(std::size_t run, Model& model)> outcome;
  std::vector<util::Duration> waits;
  // Called before the wait is recorded, so waits is still empty during the first call.
  std::function<void()> onWait;

  // Static, with the owner passed by value: the coroutine frame then holds its own reference and
  // keeps the fake alive while the run is suspended, even after a test has replaced its loop.
  static asio::awaitable<util::Error> run(std::shared_ptr<FakeLoop> self, Call call) {
    // Copied, not moved, because call.model is still needed for the outcome below.
    self->calls.push_back(call);
    if (!self->outcome) {
      // Far longer than the 20 seconds a test waits for a condition, so this run counts as a
      // client that stays connected.
      asio::steady_timer never(co_await asio::this_coro::executor, 24h);
      auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      co_return util::Error("stopped");
    }
    // There is no suspension between recording the call and this line, so the size is this run's
    // own number even when several clients share the fake.
    co_return self->outcome(self->calls.size(), *call.model);
  }
  // Completes without letting real time pass, so a back-off adding up to several minutes is tested
  // at once and judged by the recorded durations.
  static asio::awaitable<void> sleep(std::shared_ptr<FakeLoop> self, util::Duration d) {
    if (self->onWait) self->onWait();
    self->waits.push_back(d);
    co_return;
  }

  ControlLoop Loop() {
    // shared_from_this needs the fake to be owned by a shared_ptr already. The lambda is a plain
    // function that hands everything to run's frame, so the ControlLoop object itself need not
    // outlive the call.
    return [self = shared_from_this()](std::shared_ptr<Model> m, std::optional<TimePoint> retryUntil,
                                       std::optional<util::Duration> retryWait,
                                       std::shared_ptr<ControlConnCell> old, std::string url) {
      return run(self, Call{std::move(m), retryUntil, retryWait, std::move(old), std::move(url)});
    };
  }
  RetrySleep Sleep() {
    return [self = shared_from_this()](util::Duration d) { return sleep(self, d); };
  }
};

Options managerOptions(const std::string& apiUrl) {
  Options o;
  o.Token = "given-token";
  o.BridgeName = "office";
  o.TamsorinAPIEndpoint = apiUrl;
  // Event indexes 0 to 2 pick from this list; for example, index 1 connects to b.example:2.
  o.TamsorinBridgeEndpoints = {"a.example:1", "b.example:2", "c.example:3"};
  o.ProxyType = "HTTP";
  o.maxConnectionRetryTime = 5min;
  o.maxBridgeConnections = -1;
  o.maximumFailedPongCount = 4;
  // Two events of one key fit and a third is refused. Initial connects share the empty key,
  // whichever endpoint they name.
  o.maximumNumberOfConcurrentEventsPerKey = 2;
  o.maximumNumberOfHTTP2ParallelStreams = 250;
  return o;
}

class Manager : public ::testing::Test {
 protected:
  Manager() : api(io.get_executor()) {
    api.AcceptToken("given-token");
    options = managerOptions(api.BaseUrl());
  }
  ~Manager() override { io.stop(); }

  // Runs the event loop until `done` holds; false (and a failed test) after 20 seconds.
  bool runUntil(const std::function<bool()>& done) {
    // Checked between handlers, so it ends a wait for something that does not happen but cannot
    // interrupt a handler that blocks.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "timed out";
        return false;
      }
      // An io_context that has run out of work stays stopped and would return at once from each
      // later run, so it is restarted before the next slice.
      if (io.stopped()) io.restart();
      // The short slice makes the loop look at the condition and the deadline again even when no
      // handler becomes ready.
      io.run_one_for(50ms);
    }
    return true;
  }

  // The manager on its own, fed by the test; made on first use so a test can change the
  // options first.
  std::shared_ptr<ClientsManager> startManager() {
    // A new registry for each manager, so counts left by an earlier round do not use up this
    // round's limit.
    registry =
        std::make_shared<EventsRegistry>(options.maximumNumberOfConcurrentEventsPerKey, log::BridgeLogger());
    // The options are copied here. A test must change them before this call; later changes do not
    // reach the running manager.
    manager =
        std::make_shared<ClientsManager>(io.get_executor(), queue, std::make_shared<const Options>(options),
                                         registry, rest, loop->Loop(), loop->Sleep());
    // Has to be set before Run is spawned, as the manager requires.
    manager->OnNothingLeft([this](const std::string& reason) { nothingLeft.push_back(reason); });
    asio::co_spawn(io, manager->Run(), [this](std::exception_ptr e) {
      managerFailure = e;
      managerEnded = true;
    });
    return manager;
  }

  // Returns once the queue has accepted the event, which says nothing about whether the manager
  // has taken it yet. Tests therefore wait for a later effect, such as a run or a log line.
  void put(ConnectEvent e) {
    bool queued = false;
    asio::co_spawn(
        io, [this, e]() -> asio::awaitable<bool> { co_return co_await queue->Put(e); },
        [&queued](std::exception_ptr, bool ok) { queued = ok; });
    EXPECT_TRUE(runUntil([&] { return queued; }));
  }

  // Compares the whole message, including a trailing newline if there is one, and disregards level
  // and component.
  std::size_t count(const std::string& message) const {
    const auto lines = logs.Lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message == message; }));
  }

  CapturedLog logs;
  // Declared before the API, the queue and the manager, which use its executor: members are
  // constructed in this order and destroyed in reverse.
  asio::io_context io;
  FakeApi api;
  Options options;
  std::shared_ptr<tamsorin::ClientInterface> rest = std::make_shared<tamsorin::Client>();
  std::shared_ptr<EventsQueue> queue = std::make_shared<EventsQueue>(io.get_executor());
  std::shared_ptr<EventsRegistry> registry;
  std::shared_ptr<FakeLoop> loop = std::make_shared<FakeLoop>();
  std::shared_ptr<ClientsManager> manager;
  bool managerEnded = false;
  std::exception_ptr managerFailure;
  std::vector<std::string> nothingLeft;  // the reasons the manager gave, in order
};

// The launch queues one event per endpoint, in order; with the default limit of 2 the third
// initial event (same empty key) is refused and not queued again.
TEST_F(Manager, LaunchWithThreeEndpointsAndLimitTwo) {
  // Descriptor 1 is standard output, where the ready line and the set-up failures are printed
  // apart from the log.
  log::testing::CapturedFd out(1);
  // The launch receives neither the fixture's queue nor its registry, so the refusal is observed
  // through the log instead of a count.
  asio::co_spawn(
      io, LaunchClientsManager(std::make_shared<const Options>(options), rest, loop->Loop(), loop->Sleep()),
      [this](std::exception_ptr e) {
        managerFailure = e;
        managerEnded = true;
      });
  // Waits for both effects, because the client tasks run on their own and may start before or
  // after the third event is refused.
  ASSERT_TRUE(
      runUntil([&] { return loop->calls.size() == 2 && count("Too many active events for key: ") == 1; }));
  const std::string printed = out.Take();

  ASSERT_EQ(loop->calls.size(), 2u);
  EXPECT_EQ(loop->calls[0].model->ServerAddr(), "a.example:1");
  EXPECT_EQ(loop->calls[0].model->ServerEndpointIndex(), 0);
  EXPECT_EQ(loop->calls[1].model->ServerAddr(), "b.example:2");
  EXPECT_EQ(loop->calls[1].model->ServerEndpointIndex(), 1);
  // An initial connect has no deadline, wait, old connection or new address, and the loop must see
  // them as empty.
  for (const auto& c : loop->calls) {
    EXPECT_FALSE(c.retryUntil);
    EXPECT_FALSE(c.retryWait);
    EXPECT_FALSE(c.old);
    EXPECT_EQ(c.newInstanceUrl, "");
  }
  EXPECT_EQ(printed, "Bridge \"office\" ready to connect!\nBridge \"office\" ready to connect!\n");
  EXPECT_FALSE(managerEnded);

  EXPECT_EQ(
      logs.Messages(log::Level::Info, ""),
      (std::vector<std::string>{"Starting clients manager", "Starting bridge client for server a.example:1",
                                "Starting bridge client for server b.example:2"}));
  EXPECT_EQ(count("Processing connect event {0  <nil> <nil> <nil>}\n"), 1u);
  // The refused third event is logged as processed too; the leading 2 is its endpoint index,
  // counted from 0.
  EXPECT_EQ(count("Processing connect event {2  <nil> <nil> <nil>}\n"), 1u);
  // The launch's registry logs as the "registry" component.
  EXPECT_EQ(logs.Messages(log::Level::Debug, "registry"),
            (std::vector<std::string>{"Increasing event with key ", "Increasing event with key ",
                                      "Increasing event with key "}));
}

TEST_F(Manager, ALimitOfZeroOrLessRefusesEveryEvent) {
  // A negative limit does not mean unlimited; it refuses just as zero does.
  for (const std::int64_t limit : {0, -1}) {
    SCOPED_TRACE(limit);
    logs.Clear();
    options.maximumNumberOfConcurrentEventsPerKey = limit;
    startManager();
    put(ConnectEvent{});
    ConnectEvent move;
    // A move is counted under its endpoint index as text, here "1", while the initial connect
    // above uses the empty key. Hence the two different refusal messages.
    move.ServerEndpointIndex = 1;
    move.NewInstanceUrl = "new.example:443";
    move.RetryUntil = std::chrono::system_clock::now() + 1h;
    put(move);
    ASSERT_TRUE(runUntil([&] {
      return count("Too many active events for key: ") == 1 &&
             count("Too many active events for key: 1") == 1;
    }));
    EXPECT_TRUE(loop->calls.empty());
    // No request at all shows that the limit is applied before the set-up talks to the API.
    EXPECT_TRUE(api.Requests().empty());
    EXPECT_FALSE(registry->Count(""));
    io.stop();  // ends this round's manager before the next one takes events
    io.restart();
    // Restarting the context does not destroy the previous manager, which can still be suspended
    // on its queue. A new queue keeps it from taking the next round's events.
    queue = std::make_shared<EventsQueue>(io.get_executor());
  }
}

// A failed set-up of an initial event releases its count, so a later event of the same key
// is accepted even with a limit of 1.
TEST_F(Manager, AFailedSetUpReleasesTheCount) {
  options.maximumNumberOfConcurrentEventsPerKey = 1;
  // Without a token the set-up logs in with the email address and password, which is where the
  // fault below applies.
  options.Token.clear();
  options.UserEmail = "user@example.com";
  options.Password = "s3cret";
  ApiFault locked =
      ApiFault::WithStatus(401, R"({"Success":false,"Error":{"Code":"E1","Message":"Locked"}})");
  // The refusal is used up by the first event, so the second event's log-in succeeds.
  locked.Times = 1;
  api.SetFault(ApiRoute::Login, locked);
  log::testing::CapturedFd out(1);
  startManager();
  put(ConnectEvent{});
  ConnectEvent second;
  second.ServerEndpointIndex = 1;
  put(second);
  ASSERT_TRUE(runUntil([&] { return loop->calls.size() == 1; }));
  // The failure text ends without a newline, so the ready line of the second event follows it
  // directly. The printed text carries the error code; the logged one does not.
  EXPECT_EQ(out.Take(), "Unable to login : (E1) LockedBridge \"office\" ready to connect!\n");
  EXPECT_EQ(logs.Messages(log::Level::Error, ""),
            std::vector<std::string>{"unable to create client: Locked"});
  EXPECT_EQ(loop->calls[0].model->ServerEndpointIndex(), 1);
  // This one belongs to the second client, which is still running. Had the first event kept its
  // count, the limit of 1 would have refused the second.
  EXPECT_EQ(registry->Count(""), 1);
}

// A move whose set-up fails before its deadline is dropped with its count still taken: the
// move's own retries own that count.
TEST_F(Manager, AMoveFailingBeforeItsDeadlineKeepsItsCount) {
  // With room for one event, a second identical move shows whether the first still holds its
  // count.
  options.maximumNumberOfConcurrentEventsPerKey = 1;
  api.SetFault(
      ApiRoute::User,
      ApiFault::WithStatus(500, R"({"Success":false,"Error":{"Code":"E9","Message":"No such user"}})"));
  log::testing::CapturedFd out(1);
  startManager();
  ConnectEvent move;
  move.ServerEndpointIndex = 0;
  move.NewInstanceUrl = "new.example:443";
  move.RetryUntil = std::chrono::system_clock::now() + 1h;
  put(move);
  put(move);
  ASSERT_TRUE(runUntil([&] { return count("Too many active events for key: 0") == 1; }));
  EXPECT_EQ(out.Take(), "Unable to get user info : (E9) No such user");
  EXPECT_EQ(count("Connect event will retry: No such user"), 1u);
  EXPECT_TRUE(logs.Messages(log::Level::Error, "").empty());
  EXPECT_EQ(registry->Count("0"), 1);
  // One request for two events: the second was refused before its set-up began.
  EXPECT_EQ(api.RequestsTo(ApiRoute::User).size(), 1u);

  // Past its deadline the same failure is an error and releases the count.
  ConnectEvent late = move;
  late.RetryUntil = std::chrono::system_clock::now() - 1s;
  // Makes room under the limit of 1; otherwise the late event would be refused before reaching the
  // failure under test.
  ASSERT_EQ(registry->Remove("0"), util::Error());  // as the move's own retry would
  log::testing::CapturedFd lateOut(1);
  put(late);
  ASSERT_TRUE(runUntil([&] { return count("unable to create client: No such user") == 1; }));
  EXPECT_EQ(lateOut.Take(), "Unable to get user info : (E9) No such user");
  EXPECT_EQ(registry->Count("0"), 0);
}

TEST_F(Manager, BridgeAlreadyExistsEndsTheTaskAtOnce) {
  loop->outcome = [](std::size_t, Model&) {
    return util::Error(util::ErrorKind::HandedOver, std::string(kBridgeAlreadyExists));
  };
  log::testing::CapturedFd out(1);
  startManager();
  put(ConnectEvent{});
  // The group is also at zero before the event is taken, so the condition asks for a recorded run
  // as well.
  ASSERT_TRUE(
      runUntil([&] { return loop->calls.size() == 1 && manager->BridgeClientGroup()->Count() == 0; }));
  EXPECT_EQ(loop->calls.size(), 1u);
  EXPECT_TRUE(loop->waits.empty());
  EXPECT_FALSE(logs.Contains("Waiting"));
  // The control loop released the count itself; the task does not release it again.
  EXPECT_EQ(registry->Count(""), 1);
}

// The old server's side of a move: the cell is what the event carries, and the test reads the peer
// end to see what was written to it. The pair comes first because the cell is built from its
// connection.
struct OldInstance {
  conn::testing::LoopbackPair pair;
  std::shared_ptr<ControlConnCell> cell;

  explicit OldInstance(asio::io_context& io)
      : pair(conn::testing::MakeLoopbackPair(io, "ctl")),
        cell(std::make_shared<ControlConnCell>(pair.conn)) {}

  // The one frame the peer has been sent so far, decoded.
  util::Result<msg::Message> frame() {
    // A frame is a fixed-size length followed by that many bytes of envelope; the length does not
    // count itself. These reads block the thread that also runs the event loop, so call this after
    // the frame has been sent.
    unsigned char prefix[msg::kLengthSize];
    asio::read(pair.peer, asio::buffer(prefix));
    std::string envelope(static_cast<std::size_t>(msg::DecodeLength(prefix)), '\0');
    asio::read(pair.peer, asio::buffer(envelope));
    return msg::unpack(envelope);
  }
};

// A failed move is reported to the old instance before the client task waits to retry.
TEST_F(Manager, OtherErrorsGoToTheOldInstanceBeforeTheFirstWait) {
  // Allows waits of 5s and 10s, so each move makes three runs: 1 to 3 for the first and 4 to 6 for
  // the second.
  options.maxConnectionRetryTime = 10s;
  loop->outcome = [](std::size_t run, Model&) {
    // Runs 1 and 4 are the first of each move, so each move has one error to report; the other
    // runs end without one.
    return run == 1 || run == 4 ? util::Error("Bridge refused: no room") : util::Error();
  };
  OldInstance old(io);
  std::size_t bytesAtFirstWait = 0;
  loop->onWait = [&] {
    // Measures what has reached the peer as the first wait begins. A report sent after the wait
    // would leave this at zero.
    if (loop->waits.empty()) bytesAtFirstWait = old.pair.peer.available();
  };
  log::testing::CapturedFd out(1);
  startManager();
  ConnectEvent move;
  move.ServerEndpointIndex = 2;
  move.NewInstanceUrl = "new.example:443";
  move.OldInstanceConnection = old.cell;
  move.RetryUntil = std::chrono::system_clock::now() + 1h;
  put(move);
  ASSERT_TRUE(
      runUntil([&] { return loop->calls.size() == 3 && manager->BridgeClientGroup()->Count() == 0; }));

  EXPECT_GT(bytesAtFirstWait, 0u);
  auto m = old.frame();
  ASSERT_TRUE(m) << m.error().Text();
  const auto* resp = std::get_if<msg::ReconnectClientResp>(&*m);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->Error, "Bridge refused: no room");
  EXPECT_EQ(resp->ErrorCode, 0);
  EXPECT_EQ(old.pair.peer.available(), 0u);  // runs without an error send nothing
  // Every run gets the event's four values.
  for (const auto& c : loop->calls) {
    EXPECT_EQ(c.old, old.cell);
    EXPECT_EQ(c.newInstanceUrl, "new.example:443");
    EXPECT_EQ(c.retryUntil, move.RetryUntil);
  }
  EXPECT_EQ(registry->Count("2"), 0);

  // A write that fails is logged and changes nothing else.
  old.pair.conn->Close();
  // Drops the first move's lines, so the single error expected below comes from the second move
  // alone.
  logs.Clear();
  put(move);
  // The fake keeps counting across both moves, so the second is finished at six runs, not three.
  ASSERT_TRUE(
      runUntil([&] { return loop->calls.size() == 6 && manager->BridgeClientGroup()->Count() == 0; }));
  const auto errors = logs.Messages(log::Level::Error, "");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("unable to write acknowledgement to old instance: ")) << errors[0];
  EXPECT_EQ(registry->Count("2"), 0);
}

// Checks the back-off by the recorded waits. Runs here end without an error, which shows that a
// clean end is retried under the same budget as a failure.
TEST_F(Manager, RetryTiming) {
  struct Case {
    std::string name;
    util::Duration budget;
    std::size_t healthyRun;  // the run that proves the connection healthy; 0: none
    std::vector<util::Duration> wantWaits;
    bool wantGiveUp;
  };
  // Waits double from 5s. A 10s budget gives 5 + 10 = 15s, so the last wait may pass the budget;
  // 5min gives 5 + 10 + 20 + 40 + 80 + 160 = 315s against 300s. A zero budget allows one run and
  // no wait. In the last case run 2 resets the interval, so the 5s already waited is forgotten and
  // 5s and 10s follow.
  const Case cases[] = {
      {"budget of 10s", 10s, 0, {5s, 10s}, false},
      {"default budget", 5min, 0, {5s, 10s, 20s, 40s, 80s, 160s}, true},
      {"no budget", 0s, 0, {}, false},
      {"a healthy run starts the budget again", 10s, 2, {5s, 5s, 10s}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    options.maxConnectionRetryTime = c.budget;
    // A new fake starts the run numbers and recorded waits from scratch, which healthyRun depends
    // on.
    loop = std::make_shared<FakeLoop>();
    const std::size_t healthyRun = c.healthyRun;
    loop->outcome = [healthyRun](std::size_t run, Model& m) {
      // Runs are numbered from 1, so a healthyRun of 0 matches none of them. The reset happens
      // before the run ends and so affects the wait that follows it.
      if (run == healthyRun) m.ResetConnectionWaitInterval();
      return util::Error();
    };
    log::testing::CapturedFd out(1);
    startManager();
    put(ConnectEvent{});
    ASSERT_TRUE(runUntil([&] { return registry->Count("") == 0; }));
    EXPECT_EQ(loop->waits, c.wantWaits);
    // One run more than there are waits: the first run starts without waiting, and each wait is
    // followed by a run.
    EXPECT_EQ(loop->calls.size(), c.wantWaits.size() + 1);

    std::vector<std::string> wantInfo{"Starting clients manager",
                                      "Starting bridge client for server a.example:1"};
    for (const auto& w : c.wantWaits) {
      wantInfo.push_back(util::Sprintf("Waiting %v before re-connecting to %v", w, "a.example:1"));
    }
    if (c.wantGiveUp) wantInfo.push_back("Unable to connect to server a.example:1 after 5m0s");
    EXPECT_EQ(logs.Messages(log::Level::Info, ""), wantInfo);
    EXPECT_EQ(manager->BridgeClientGroup()->Count(), 0);
    io.stop();
    io.restart();
    queue = std::make_shared<EventsQueue>(io.get_executor());
  }
}

// The waiter must stay suspended while the count is above zero, and must wake even when the last
// Done comes from another thread.
TEST(ClientGroup, WaitReturnsOnceEveryTaskIsDone) {
  asio::io_context io;
  auto group = std::make_shared<ClientGroup>(io.get_executor());
  EXPECT_TRUE(testsupport::RunFor(io, group->Wait(), 5s));  // zero: at once
  group->Add();
  group->Add();
  bool waited = false;
  asio::co_spawn(io, group->Wait(), [&](std::exception_ptr) { waited = true; });
  // Poll runs what is ready without blocking, enough to bring the waiter to its suspension. The
  // restart after it is needed because a context without work is left stopped and would ignore the
  // next poll.
  io.poll();
  io.restart();
  EXPECT_FALSE(waited);
  group->Done();
  io.poll();
  io.restart();
  EXPECT_FALSE(waited);
  std::thread other([&] { group->Done(); });
  // Joined before the loop runs again, so the waiter resumes on this thread and the flag is not
  // shared between threads.
  other.join();
  io.run_for(5s);
  EXPECT_TRUE(waited);
  EXPECT_EQ(group->Count(), 0);
}

}  // namespace
}  // namespace bridge::client

namespace bridge::client {
namespace {

// Nothing left: every way the last client or set-up ends for good is reported once, with its
// reason; while a client runs or an event waits, nothing is.
TEST_F(Manager, NothingLeftOnceTheLastClientOrSetUpHasEndedForGood) {
  struct Case {
    std::string_view name;
    bool loginRefused;
    std::function<util::Error(std::size_t, Model&)> outcome;
    std::string want;
  };
  // The first reason adds up the waits made, 5s + 10s = 15s, against the 10s budget. The second
  // case needs no outcome, because a refused log-in ends the event before a control loop starts.
  const Case cases[] = {
      // The refusal stays set up on the fake API, so it comes last.
      {"retry budget spent", false, [](std::size_t, Model&) { return util::Error("refused"); },
       "every bridge client has given up (retried 15s, the retry budget is 10s)"},
      {"log-in refused", true, nullptr, "no bridge client could be set up: Locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nothingLeft.clear();
    options.maxConnectionRetryTime = 10s;
    if (c.loginRefused) {
      options.Token.clear();
      options.UserEmail = "user@example.com";
      options.Password = "s3cret";
      // Set without a number of times, so the refusal stays in force.
      api.SetFault(
          ApiRoute::Login,
          ApiFault::WithStatus(401, R"({"Success":false,"Error":{"Code":"E1","Message":"Locked"}})"));
    }
    loop = std::make_shared<FakeLoop>();
    loop->outcome = c.outcome;
    // Earlier managers go on waiting, each on its own queue, so this round's event can reach just
    // the new manager.
    queue = std::make_shared<EventsQueue>(io.get_executor());
    log::testing::CapturedFd out(1);
    startManager();
    put(ConnectEvent{});
    ASSERT_TRUE(runUntil([&] { return !nothingLeft.empty(); }));
    // Comparing the whole list also catches a reason that was reported twice.
    EXPECT_EQ(nothingLeft, std::vector<std::string>{c.want});
    EXPECT_FALSE(managerEnded) << "the manager itself goes on; the program ends the process";
  }
}

TEST_F(Manager, NothingLeftWaitsForTheClientsStillRunning) {
  options.maxConnectionRetryTime = 10s;
  // The first client gives up at once; the second runs until the test ends.
  loop->outcome = nullptr;
  std::size_t ended = 0;
  // A second script, so that one client can fail for good while the fixture's loop keeps the other
  // running.
  auto giveUp = std::make_shared<FakeLoop>();
  giveUp->outcome = [](std::size_t, Model&) { return util::Error("refused"); };
  ControlLoop either = [this, giveUp](std::shared_ptr<Model> m, std::optional<TimePoint> until,
                                      std::optional<util::Duration> wait,
                                      std::shared_ptr<ControlConnCell> old, std::string url) {
    // The endpoint index decides the fate of a client: 0 fails each run, and the other event,
    // index 1, goes to the loop that does not end.
    auto which = m->ServerEndpointIndex() == 0 ? giveUp : loop;
    // The temporary ControlLoop is gone after this statement, but the started run holds its own
    // reference to its fake.
    return which->Loop()(std::move(m), until, wait, std::move(old), std::move(url));
  };
  registry =
      std::make_shared<EventsRegistry>(options.maximumNumberOfConcurrentEventsPerKey, log::BridgeLogger());
  // Built by hand because startManager wires in a single fake. Waits go to the failing script,
  // since the other client never gets as far as one.
  manager =
      std::make_shared<ClientsManager>(io.get_executor(), queue, std::make_shared<const Options>(options),
                                       registry, rest, either, giveUp->Sleep());
  manager->OnNothingLeft([&](const std::string& reason) { nothingLeft.push_back(reason); });
  asio::co_spawn(io, manager->Run(), [&](std::exception_ptr) { ++ended; });
  log::testing::CapturedFd out(1);
  put(ConnectEvent{});
  ConnectEvent second;
  second.ServerEndpointIndex = 1;
  put(second);
  // Three runs are the failing client's whole budget: one at once, then one after 5s and one after
  // 10s.
  ASSERT_TRUE(runUntil([&] { return giveUp->calls.size() == 3 && loop->calls.size() == 1; }));
  // A count of 1 means the failing task has left the group while the other is still in it, which
  // is the state in which nothing may be reported.
  ASSERT_TRUE(runUntil([&] { return manager->BridgeClientGroup()->Count() == 1; }));
  // The streamed text is evaluated on failure alone, when the list is not empty, so front() has an
  // element to return.
  EXPECT_TRUE(nothingLeft.empty()) << nothingLeft.front();
}

}  // namespace
}  // namespace bridge::client
