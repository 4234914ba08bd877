/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The order ready requests are served in, with two workers and callbacks
 * that hold their worker for a second: a kept connection's next request
 * takes its place among new ones (never ahead of what came before it,
 * never behind what came after), requests that come together while a
 * thread is free run together, release serves what was queued and keeps
 * nothing, and the queue rule spares kept connections.
 *
 * Every case drives the library into the state it names before the
 * request that matters is sent: the gauges say what is queued, running or
 * idle, and /proc says whether a worker is parked (asleep in epoll_wait
 * on the idle kept connections' set).  Callbacks record when they start;
 * the order is asserted, and a time only where it is the point, with
 * margins of half a second or more. */
#include "service_fixture.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using fcgitest::cgi;
using fcgitest::Connection;
using fcgitest::Latch;
using fcgitest::Options;
using fcgitest::Response;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 2;
// How long a busy callback holds its worker.
constexpr int kHoldMs = 1000;
// The second busy callback of the order cases holds half a second longer,
// so that the two workers never free up at the same moment and the order
// in which callbacks start is the queue's, not the scheduler's.
constexpr int kStaggeredHoldMs = 1500;
// Longer than any wait a case expects, shorter than the client's socket
// timeout (10 s): what runs past it waited on a peer, or on nothing.
constexpr int kPromptMs = 8000;

Options
kept ()
{
  Options o;
  o.keep_conn = true;
  return o;
}

// "/hold?id=ID&ms=MS&wait=LATCH": the callback records that ID started,
// waits for the named latch (if any), then holds its worker MS ms (cut
// short once the test opens `cut`), and answers ID.
std::string
hold (const std::string &id, int ms = 0, const std::string &wait = "")
{
  std::string uri = "/hold?id=" + id + "&ms=" + std::to_string (ms);
  if (!wait.empty ())
    uri += "&wait=" + wait;
  return uri;
}

// A GET for @uri, with its query in QUERY_STRING as a web server passes it.
fcgitest::Params
get (const std::string &uri)
{
  const std::size_t q = uri.find ('?');
  if (q == std::string::npos)
    return cgi ("GET", uri);
  return cgi ("GET", uri, {{"QUERY_STRING", uri.substr (q + 1)}});
}

// Workers parked on the idle kept connections' set: threads of this
// process asleep in epoll_wait.  Nothing else here waits in it (GLib's
// main context polls with poll, a lingering worker with ppoll, an idle
// pool thread on a futex).
int
parked_workers ()
{
  int parked = 0;
  DIR *tasks = opendir ("/proc/self/task");
  if (tasks == nullptr)
    return -1;
  while (struct dirent *e = readdir (tasks)) {
    if (e->d_name[0] == '.')
      continue;
    std::string wchan =
        fcgitest::read_file (std::string ("/proc/self/task/") + e->d_name + "/wchan");
    if (wchan.find ("epoll_wait") != std::string::npos || wchan == "ep_poll")
      parked++;
  }
  closedir (tasks);
  return parked;
}

bool
parked_reaches (int n)
{
  return fcgitest::wait_until ([n] { return parked_workers () == n; }, 5000, 1);
}

// Polls a counter from a client thread while the test's thread pumps the
// main loop.
bool
counter_reaches (DovrikCtx *ctx, DovrikCounter counter, guint64 value, int timeout_ms = 5000)
{
  return fcgitest::wait_until ([&] { return dovrik_get_counter (ctx, counter) == value; },
                               timeout_ms, 1);
}

// Which callbacks started, in order, and which have returned.
class Journal {
 public:
  void enter (const std::string &id)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    entered_.push_back (id);
    cond_.notify_all ();
  }
  void leave (const std::string &id)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    left_.push_back (id);
  }
  std::vector<std::string> entered () const
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return entered_;
  }
  // Callbacks whose id starts with @prefix that have returned.
  std::size_t left (char prefix) const
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return std::count_if (left_.begin (), left_.end (),
                          [prefix] (const std::string &id) { return id[0] == prefix; });
  }
  bool wait_entered (std::size_t n, int timeout_ms = 5000) const
  {
    std::unique_lock<std::mutex> lock (mutex_);
    return cond_.wait_for (lock, std::chrono::milliseconds (timeout_ms),
                           [&] { return entered_.size () >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::vector<std::string> entered_;
  std::vector<std::string> left_;
};

std::string
joined (const std::vector<std::string> &ids)
{
  std::string s;
  for (const auto &id : ids)
    s += (s.empty () ? "" : " ") + id;
  return s;
}

class RunQueue : public fcgitest::ServiceTest {
 protected:
  fcgitest::ServiceConfig config () const override { return fcgitest::with_threads (kThreads); }

  void SetUp () override
  {
    ServiceTest::SetUp ();
    ASSERT_TRUE (svc ().handle ("/hold", [this] (DovrikRequest *r) { return on_hold (r); }));
    ASSERT_TRUE (svc ().handle ("/fast", [] (DovrikRequest *r) {
        return fcgitest::reply_ok (r, "fast");
      }));
  }

  void TearDown () override
  {
    // A case that failed half-way must not leave callbacks waiting out
    // their latches inside release.
    setup_.open ();
    go_.open ();
    cut_.open ();
    ServiceTest::TearDown ();
  }

  DovrikCtx *ctx () { return svc ().ctx (); }

  // A new connection with its request sent.
  Connection send (const std::string &uri, const Options &o = {})
  {
    Connection c (sock ());
    EXPECT_TRUE (c.send_request (get (uri), {}, o)) << uri;
    return c;
  }

  // A kept connection, served once: from here on it idles in the
  // workers' set, and the worker that served it parks on the set.
  Connection kept_once ()
  {
    Connection k (sock ());
    k.send_request (get ("/fast"), {}, kept ());
    Response r = k.read_response ();
    EXPECT_EQ (r.body (), "fast") << r.out;
    EXPECT_TRUE (counter_reaches (ctx (), DOVRIK_COUNTER_IDLE_KEPT, 1));
    EXPECT_TRUE (parked_reaches (1)) << "the worker did not park";
    return k;
  }

  // A new connection served at once by the second thread, which then
  // parks beside the first, busy one.
  void park_second_worker ()
  {
    Connection x = send ("/fast");
    EXPECT_EQ (x.read_response ().body (), "fast");
    EXPECT_TRUE (parked_reaches (1)) << "the second worker did not park";
  }

  Journal journal_;
  Latch setup_;  // the test has put every request in place
  Latch go_;     // callbacks that wait for it may answer
  Latch cut_;    // holds end early: the case has seen what it looks at

 private:
  gboolean on_hold (DovrikRequest *r)
  {
    std::string id = "?", wait;
    int ms = 0;
    GHashTable *q = nullptr;
    if (dovrik_read_request_query_parameters (r, &q)) {
      auto get = [q] (const char *name) {
        auto *v = static_cast<const gchar *> (g_hash_table_lookup (q, name));
        return std::string (v ? v : "");
      };
      id = get ("id");
      wait = get ("wait");
      ms = atoi (get ("ms").c_str ());
      g_hash_table_unref (q);
    }
    journal_.enter (id);
    if (wait == "setup") {
      EXPECT_TRUE (setup_.wait (20000)) << id;
    } else if (wait == "go") {
      EXPECT_TRUE (go_.wait (20000)) << id;
    }
    if (ms > 0)
      cut_.wait (ms);
    gboolean ok = fcgitest::reply_ok (r, id);
    journal_.leave (id);
    return ok;
  }
};

void
expect_answer (const Response &r, const std::string &id)
{
  EXPECT_EQ (r.status (), 200) << id << ": " << r.out;
  EXPECT_EQ (r.body (), id);
  EXPECT_TRUE (r.got_end_request) << id;
}

// ---- A kept connection's request among later arrivals ----------------------

// How K's next request reaches the library while both workers are busy.
enum class KSends {
  // Whole, while K idles in the workers' set and the main loop watches
  // the set (no worker is parked: both are busy).
  kWhole,
  // Its first bytes reach the set while the second worker is parked
  // there, and the rest comes once both workers are busy and Q1 and Q2
  // wait: its place is where its head became whole.
  kHeadBegunAtParkedWorker,
};

struct OrderCase {
  const char *name;
  KSends sends;
};

std::ostream &
operator<< (std::ostream &os, const OrderCase &c)
{
  return os << c.name;
}

class ArrivalOrder : public RunQueue, public ::testing::WithParamInterface<OrderCase> {};

// Both workers busy (B1, B2), two new requests queued (Q1, Q2), then K's
// next request, then ten new ones (L1..L10).  K's callback must start
// after Q1's and Q2's and before every L's, and its answer (immediate, once
// it runs) comes when Q1 ends, about 2 s after the busy callbacks began:
// not at 1 s (ahead of Q1 and Q2), and not after any L (behind them).
TEST_P (ArrivalOrder, KeptRequestIsServedAtItsPlace)
{
  const OrderCase &c = GetParam ();
  ASSERT_TRUE (dovrik_set_limit (ctx (), DOVRIK_LIMIT_QUEUED_REQUESTS, 16, nullptr));
  const std::string k_uri = hold ("K");

  auto [k_answer, k_after_ms, ls_done_before_k, others] = fcgitest::run_client ([&] {
      std::vector<std::pair<std::string, Connection>> conns;
      Connection k = kept_once ();
      conns.emplace_back ("B1", send (hold ("B1", kHoldMs, "setup")));
      EXPECT_TRUE (journal_.wait_entered (1));
      if (c.sends == KSends::kHeadBegunAtParkedWorker) {
        park_second_worker ();
        k.send_begin (1, true);
        k.send_params (get (k_uri));
        EXPECT_TRUE (counter_reaches (ctx (), DOVRIK_COUNTER_WAITING_FOR_HEAD, 1));
      }
      conns.emplace_back ("B2", send (hold ("B2", kStaggeredHoldMs, "setup")));
      EXPECT_TRUE (journal_.wait_entered (2));
      EXPECT_TRUE (counter_reaches (ctx (), DOVRIK_COUNTER_CALLBACKS_RUNNING, 2));
      EXPECT_TRUE (parked_reaches (0));
      for (const char *id : {"Q1", "Q2"}) {
        conns.emplace_back (id, send (hold (id, kHoldMs)));
        EXPECT_TRUE (counter_reaches (ctx (), DOVRIK_COUNTER_QUEUED, conns.size () - 2));
      }
      if (c.sends == KSends::kWhole) {
        k.send_request (get (k_uri), {}, kept ());
      } else {
        k.send_params_end ();
        k.send_stdin_end ();
      }
      EXPECT_TRUE (counter_reaches (ctx (), DOVRIK_COUNTER_QUEUED, 3))
          << "K's request did not join the queue";
      for (int i = 1; i <= 10; i++) {
        const std::string id = "L" + std::to_string (i);
        conns.emplace_back (id, send (hold (id, kHoldMs)));
        EXPECT_TRUE (counter_reaches (ctx (), DOVRIK_COUNTER_QUEUED, 3 + i));
      }

      const auto began = Clock::now ();
      setup_.open ();
      Response kr = k.read_response ();
      const auto after = std::chrono::duration_cast<std::chrono::milliseconds> (
          Clock::now () - began).count ();
      const std::size_t ls_done = journal_.left ('L');
      cut_.open ();
      std::vector<std::pair<std::string, Response>> rest;
      for (auto &[id, conn] : conns)
        rest.emplace_back (id, conn.read_response ());
      return std::make_tuple (kr, after, ls_done, rest);
    });

  expect_answer (k_answer, "K");
  EXPECT_FALSE (k_answer.eof || k_answer.reset) << "K was not kept";
  for (const auto &[id, r] : others)
    expect_answer (r, id);

  // Q1 runs from 1 s to 2 s; K starts when it ends.  The upper bound is
  // only a bound: what says K was not behind the Ls is that none of them
  // had returned when K's answer came.
  EXPECT_GE (k_after_ms, 2 * kHoldMs - 100) << "K was served ahead of Q1 and Q2";
  EXPECT_LT (k_after_ms, 2 * kHoldMs + 3000);
  EXPECT_EQ (ls_done_before_k, 0u) << "K was answered after an L";

  const std::vector<std::string> order = journal_.entered ();
  ASSERT_EQ (order.size (), 15u) << joined (order);
  EXPECT_EQ (std::vector<std::string> (order.begin (), order.begin () + 5),
             (std::vector<std::string>{"B1", "B2", "Q1", "Q2", "K"}))
      << joined (order);
  for (std::size_t i = 5; i < order.size (); i++)
    EXPECT_EQ (order[i][0], 'L') << joined (order);
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

const OrderCase kOrderCases[] = {
  {"whole_while_the_loop_watches", KSends::kWhole},
  {"head_begun_at_a_parked_worker", KSends::kHeadBegunAtParkedWorker},
};

INSTANTIATE_TEST_SUITE_P (KSends, ArrivalOrder, ::testing::ValuesIn (kOrderCases),
                          fcgitest::CaseName ());

// ---- Requests that come together run together -------------------------------

// Who is free when the requests come.  K has been served once and idles in
// the workers' set.
enum class Workers {
  // The worker that served K is parked; the second thread is not started.
  kOneParked,
  // The worker that served K is busy (B1) and nobody is parked: the main
  // loop watches the set.  The second thread is not started.
  kOneBusy,
  // One worker busy (B1), the other parked.
  kOneBusyOneParked,
};

// What comes together.
enum class Sent {
  kTwoNew,      // two new connections' requests
  kKeptAndNew,  // K's next request and a new connection's
  kKept,        // K's next request alone (B1 runs)
};

struct TogetherCase {
  const char *name;
  Workers workers;
  Sent sent;
};

std::ostream &
operator<< (std::ostream &os, const TogetherCase &c)
{
  return os << c.name;
}

class StartTogether : public RunQueue, public ::testing::WithParamInterface<TogetherCase> {};

// Whatever comes while a thread is free starts at once: every callback
// that should run enters before any is let go.  A request left waiting
// for a busy worker (a wake-up meant for it spent elsewhere, a second
// thread not started) would only enter once they are let go.
TEST_P (StartTogether, EveryRequestWithAFreeThreadStartsAtOnce)
{
  const TogetherCase &c = GetParam ();

  auto [entered_in_time, order, answers] = fcgitest::run_client ([&] {
      std::vector<std::pair<std::string, Connection>> conns;
      Connection k = kept_once ();
      if (c.workers != Workers::kOneParked) {
        conns.emplace_back ("B1", send (hold ("B1", 0, "go")));
        EXPECT_TRUE (journal_.wait_entered (1));
        if (c.workers == Workers::kOneBusyOneParked) {
          park_second_worker ();
        } else {
          EXPECT_TRUE (parked_reaches (0));
        }
      }
      switch (c.sent) {
        case Sent::kTwoNew: {
          // Both connected first, then both requests written back to back.
          Connection r1 (sock ()), r2 (sock ());
          r1.send_request (get (hold ("R1", 0, "go")));
          r2.send_request (get (hold ("R2", 0, "go")));
          conns.emplace_back ("R1", std::move (r1));
          conns.emplace_back ("R2", std::move (r2));
          break;
        }
        case Sent::kKeptAndNew: {
          Connection n (sock ());
          k.send_request (get (hold ("K", 0, "go")), {}, kept ());
          n.send_request (get (hold ("N", 0, "go")));
          conns.emplace_back ("N", std::move (n));
          break;
        }
        case Sent::kKept:
          k.send_request (get (hold ("K", 0, "go")), {}, kept ());
          break;
      }
      const bool all_in = journal_.wait_entered (2, 5000);
      go_.open ();
      std::vector<std::pair<std::string, Response>> got;
      if (c.sent != Sent::kTwoNew)
        got.emplace_back ("K", k.read_response ());
      for (auto &[id, conn] : conns)
        got.emplace_back (id, conn.read_response ());
      return std::make_tuple (all_in, journal_.entered (), got);
    });

  EXPECT_TRUE (entered_in_time) << "only " << joined (order)
                                << " started before they were let go";
  for (const auto &[id, r] : answers)
    expect_answer (r, id);
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

const TogetherCase kTogetherCases[] = {
  {"two_new_with_a_worker_parked", Workers::kOneParked, Sent::kTwoNew},
  {"kept_and_new_with_a_worker_parked", Workers::kOneParked, Sent::kKeptAndNew},
  {"kept_while_the_only_worker_is_busy", Workers::kOneBusy, Sent::kKept},
  {"kept_with_a_worker_parked_beside_a_busy_one", Workers::kOneBusyOneParked, Sent::kKept},
};

INSTANTIATE_TEST_SUITE_P (Free, StartTogether, ::testing::ValuesIn (kTogetherCases),
                          fcgitest::CaseName ());

// ---- Release at each step ----------------------------------------------------

enum class Stage {
  // Both workers busy, Q1 and Q2 queued, K's next request queued behind
  // them.
  kKeptQueued,
  // Both workers busy, K idles and the main loop watches the set.
  kKeptIdleWatchedByLoop,
  // One worker busy, the other parked on the set where K idles.
  kWorkerParked,
};

struct ReleaseCase {
  const char *name;
  Stage stage;
  std::vector<std::string> answered;  // in the order their callbacks start
  bool k_answered;
};

std::ostream &
operator<< (std::ostream &os, const ReleaseCase &c)
{
  return os << c.name;
}

class ReleaseAt : public RunQueue, public ::testing::WithParamInterface<ReleaseCase> {};

// Release serves what it finds whole (running and queued alike, K's queued
// request included), closes every kept connection once it has its answer
// (an idle one at once), wakes a parked worker, and returns as soon as the
// callbacks it waits for are done: never after a peer's timeout.  Nothing
// is logged and nothing of the context stays open.
TEST_P (ReleaseAt, ServesWhatIsQueuedAndKeepsNothing)
{
  const ReleaseCase &c = GetParam ();
  std::vector<std::pair<std::string, Connection>> conns;
  std::optional<Connection> k;

  fcgitest::run_client ([&] {
      k.emplace (kept_once ());
      // The busy callbacks' connections are kept too: release must close
      // them after their answers.
      conns.emplace_back ("B1", send (hold ("B1", kHoldMs, "setup"), kept ()));
      EXPECT_TRUE (journal_.wait_entered (1));
      if (c.stage == Stage::kWorkerParked) {
        park_second_worker ();
        return;
      }
      conns.emplace_back ("B2", send (hold ("B2", kStaggeredHoldMs, "setup"), kept ()));
      EXPECT_TRUE (journal_.wait_entered (2));
      EXPECT_TRUE (parked_reaches (0));
      if (c.stage == Stage::kKeptQueued) {
        for (const char *id : {"Q1", "Q2"}) {
          conns.emplace_back (id, send (hold (id, kHoldMs), kept ()));
          EXPECT_TRUE (counter_reaches (ctx (), DOVRIK_COUNTER_QUEUED, conns.size () - 2));
        }
        k->send_request (get (hold ("K")), {}, kept ());
        EXPECT_TRUE (counter_reaches (ctx (), DOVRIK_COUNTER_QUEUED, 3));
      }
    });
  ASSERT_FALSE (HasFailure ());
  fcgitest::pump_until_idle ();

  // Each client reads its answer, if one is due, then waits for the end.
  struct Seen {
    Response answer;
    bool ended = false;
    std::string after;
  };
  std::vector<Seen> seen (conns.size () + 1);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < conns.size (); i++)
    readers.emplace_back ([&, i] {
        seen[i].answer = conns[i].second.read_response ();
        seen[i].after = conns[i].second.read_until_close (&seen[i].ended);
      });
  readers.emplace_back ([&] {
      Seen &s = seen.back ();
      if (c.k_answered)
        s.answer = k->read_response ();
      s.after = k->read_until_close (&s.ended);
    });

  setup_.open ();
  const auto began = Clock::now ();
  svc ().release ();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds> (
      Clock::now () - began).count ();
  for (auto &t : readers)
    t.join ();

  EXPECT_LT (took, kPromptMs) << "release waited on something besides the callbacks";
  for (std::size_t i = 0; i < conns.size (); i++) {
    expect_answer (seen[i].answer, conns[i].first);
    EXPECT_TRUE (seen[i].ended) << conns[i].first << " was kept after release";
    EXPECT_EQ (seen[i].after, "") << conns[i].first;
  }
  if (c.k_answered)
    expect_answer (seen.back ().answer, "K");
  EXPECT_TRUE (seen.back ().ended) << "K was kept after release";
  EXPECT_EQ (seen.back ().after, "");
  EXPECT_EQ (journal_.entered (), c.answered) << joined (journal_.entered ());
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());

  for (auto &[id, conn] : conns)
    conn.close ();
  k.reset ();
  EXPECT_EQ (fcgitest::open_fd_count (), svc ().fds_before_create ());
}

const ReleaseCase kReleaseCases[] = {
  {"kept_queued_behind_new", Stage::kKeptQueued, {"B1", "B2", "Q1", "Q2", "K"}, true},
  {"kept_idle_watched_by_the_loop", Stage::kKeptIdleWatchedByLoop, {"B1", "B2"}, false},
  {"worker_parked", Stage::kWorkerParked, {"B1"}, false},
};

INSTANTIATE_TEST_SUITE_P (Stage, ReleaseAt, ::testing::ValuesIn (kReleaseCases),
                          fcgitest::CaseName ());

// ---- The queue rule spares kept connections -----------------------------------

// With queued-requests 0 the rule counts new connections only.  A new
// connection behind one already waiting is dropped, while K's next request,
// behind the same full queue, waits its turn and is answered; and K's
// request waiting does not make the first new connection behind it one too
// many.
struct QueueRuleCase {
  const char *name;
  bool k_first;  // K's request is queued before N1, else after
  std::vector<std::string> order;
};

std::ostream &
operator<< (std::ostream &os, const QueueRuleCase &c)
{
  return os << c.name;
}

class QueueRule : public RunQueue, public ::testing::WithParamInterface<QueueRuleCase> {};

TEST_P (QueueRule, DropsNewConnectionsButNeverAKeptRequest)
{
  const QueueRuleCase &c = GetParam ();
  ASSERT_TRUE (dovrik_set_limit (ctx (), DOVRIK_LIMIT_QUEUED_REQUESTS, 0, nullptr));

  auto [answers, k_answer, dropped] = fcgitest::run_client ([&] {
      std::vector<std::pair<std::string, Connection>> conns;
      Connection k = kept_once ();
      conns.emplace_back ("B1", send (hold ("B1", kHoldMs, "setup")));
      EXPECT_TRUE (journal_.wait_entered (1));
      conns.emplace_back ("B2", send (hold ("B2", kStaggeredHoldMs, "setup")));
      EXPECT_TRUE (journal_.wait_entered (2));
      auto queue_k = [&] {
          k.send_request (get (hold ("K")), {}, kept ());
        };
      if (c.k_first) {
        queue_k ();
        EXPECT_TRUE (counter_reaches (ctx (), DOVRIK_COUNTER_QUEUED, 1))
            << "K's request was not queued";
        conns.emplace_back ("N1", send (hold ("N1")));
        EXPECT_TRUE (counter_reaches (ctx (), DOVRIK_COUNTER_QUEUED, 2))
            << "N1 was not queued behind K";
      } else {
        conns.emplace_back ("N1", send (hold ("N1")));
        EXPECT_TRUE (counter_reaches (ctx (), DOVRIK_COUNTER_QUEUED, 1));
        queue_k ();
        EXPECT_TRUE (counter_reaches (ctx (), DOVRIK_COUNTER_QUEUED, 2))
            << "K's request was not queued";
      }
      Connection n2 = send (hold ("N2"));
      EXPECT_TRUE (counter_reaches (ctx (), DOVRIK_COUNTER_DROPPED_QUEUE_FULL, 1));
      setup_.open ();
      std::vector<std::pair<std::string, Response>> got;
      for (auto &[id, conn] : conns)
        got.emplace_back (id, conn.read_response ());
      return std::make_tuple (got, k.read_response (), n2.read_response ());
    });

  for (const auto &[id, r] : answers)
    expect_answer (r, id);
  expect_answer (k_answer, "K");
  EXPECT_TRUE (dropped.closed_silently ()) << dropped.out;
  EXPECT_EQ (dovrik_get_counter (ctx (), DOVRIK_COUNTER_DROPPED_QUEUE_FULL), 1u);
  EXPECT_EQ (journal_.entered (), c.order);
  EXPECT_EQ (logs ().texts (), (std::vector<std::string>{
                                   "Too many unprocessed HTTP requests, dropping request"}));
}

const QueueRuleCase kQueueRuleCases[] = {
  {"kept_behind_a_full_queue", false, {"B1", "B2", "N1", "K"}},
  {"kept_waiting_does_not_count", true, {"B1", "B2", "K", "N1"}},
};

INSTANTIATE_TEST_SUITE_P (Rule, QueueRule, ::testing::ValuesIn (kQueueRuleCases),
                          fcgitest::CaseName ());

}  // namespace
