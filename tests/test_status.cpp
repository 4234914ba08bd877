/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What an administrator of many instances reads: answers counted by the
 * class of the status each answer gives (the library's own pages too), the
 * high-water marks and the times the thread limit was reached, slow
 * callbacks counted once and named in one warning, the listen queue as the
 * kernel holds it, one snapshot whose gauges add up while clients hammer
 * the service, the OpenMetrics page as a real parser reads it, and a
 * status path that a doubled slash does not reach.  All of it over the
 * real socket, with real records. */
#include "service_fixture.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using fcgitest::cgi;
using fcgitest::Connection;
using fcgitest::Options;
using fcgitest::Response;

constexpr gsize kCounters = DOVRIK_COUNTER_CONNECTIONS_OPEN + 1;

std::vector<guint64>
snapshot (DovrikCtx *ctx)
{
  std::vector<guint64> values (kCounters, G_MAXUINT64);
  EXPECT_EQ (dovrik_get_counters (ctx, values.data (), values.size ()), kCounters);
  return values;
}

gboolean
write_text (DovrikRequest *r, const std::string &text)
{
  return dovrik_write_response (r, text.data (), static_cast<gint> (text.size ()), nullptr) ==
         static_cast<gssize> (text.size ());
}

// Answers a deferred request from the main loop, once the callback that
// deferred it has returned.  The source is made and attached here rather
// than with g_idle_add, which attaches inside GLib, out of sight of the
// TSan run's annotations: attaching is what orders the request's making
// before the dispatch.
void
finish_from_loop (DovrikRequest *request, const char *answer)
{
  struct Later {
    DovrikRequest *request;
    const char *answer;
  };
  GSource *source = g_idle_source_new ();
  g_source_set_callback (source, [] (gpointer data) -> gboolean {
      auto *later = static_cast<Later *> (data);
      write_text (later->request, later->answer);
      dovrik_request_finish (later->request);
      delete later;
      return G_SOURCE_REMOVE;
    }, new Later {request, answer}, nullptr);
  g_source_attach (source, nullptr);
  g_source_unref (source);
}

// Polls until `pred` holds, from a client thread while the test's own
// thread pumps the main loop.
bool
eventually (const std::function<bool ()> &pred, int timeout_ms = 10000)
{
  return fcgitest::wait_until (pred, timeout_ms, 2);
}

// ---- dovrik_get_counters --------------------------------------------------------

using CountersCallTest = fcgitest::ServiceTest;

// It fills what the caller has room for and says how many; past the
// counters this build has it writes nothing; it agrees with the
// one-by-one reads when nothing moves.
TEST_F (CountersCallTest, FillsWhatFitsAndAgreesWithOneByOne)
{
  svc ().handle ("/ok", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "ok"); });
  EXPECT_EQ (svc ().request (cgi ("GET", "/ok")).status (), 200);
  ASSERT_TRUE (fcgitest::pump_until ([this] {
      return dovrik_get_counter (svc ().ctx (), DOVRIK_COUNTER_CONNECTIONS_OPEN) == 0;
    }));

  std::vector<guint64> all = snapshot (svc ().ctx ());
  for (gsize i = 0; i < kCounters; i++)
    EXPECT_EQ (all[i], dovrik_get_counter (svc ().ctx (), static_cast<DovrikCounter> (i))) << i;
  EXPECT_EQ (all[DOVRIK_COUNTER_REFUSED_PEERS], 0u);
  EXPECT_EQ (all[DOVRIK_COUNTER_CONNECTIONS_ACCEPTED], 1u);

  guint64 few[3] = {7, 7, 7};
  EXPECT_EQ (dovrik_get_counters (svc ().ctx (), few, 2), 2u);
  EXPECT_EQ (few[0], 1u);
  EXPECT_EQ (few[2], 7u) << "written past n_values";

  std::vector<guint64> more (kCounters + 5, 99);
  EXPECT_EQ (dovrik_get_counters (svc ().ctx (), more.data (), more.size ()), kCounters);
  EXPECT_EQ (more[kCounters], 99u) << "written past the counters this build has";
  EXPECT_EQ (dovrik_get_counters (svc ().ctx (), nullptr, 0), 0u);
}

TEST_F (CountersCallTest, BadArgumentsAreCriticalWarnings)
{
  guint64 v[2];
  EXPECT_EQ (dovrik_get_counters (nullptr, v, 2), 0u);
  EXPECT_EQ (dovrik_get_counters (svc ().ctx (), nullptr, 2), 0u);
  EXPECT_EQ (logs ().texts (),
             (std::vector<std::string> {
                 fcgitest::assertion ("dovrik_get_counters", "ctx"),
                 fcgitest::assertion ("dovrik_get_counters", "values != nullptr || n_values == 0"),
             }));
  logs ().clear ();
}

// ---- Answers by status class --------------------------------------------------------

struct ClassCase {
  const char *name;
  const char *path;         // registered by the fixture, or not at all
  fcgitest::Params params;  // the request
  std::string body;
  int http_status;          // what the web server reads from the answer
  int counter;              // the class that moves by one, or -1 for none
};

void
PrintTo (const ClassCase &c, std::ostream *os)
{
  *os << c.name;
}

class AnswerClassTest : public fcgitest::ServiceTest,
                        public ::testing::WithParamInterface<ClassCase> {
 protected:
  void SetUp () override
  {
    ServiceTest::SetUp ();
    ASSERT_TRUE (svc ().ok ());
    DovrikCtx *ctx = svc ().ctx ();
    ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_MAX_BODY, 100, nullptr));
    ASSERT_TRUE (dovrik_add_status_path (ctx, "/status", nullptr));
    const std::map<std::string, std::string> answers = {
      {"/404", "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nnone"},
      {"/plain", "Content-Type: text/plain\r\n\r\nno status line"},
      {"/302", "Status: 302\r\nLocation: /elsewhere\r\n\r\n"},
      {"/503", "Status: 503 Service Unavailable\r\n\r\nlater"},
      {"/later-line", "Content-Type: text/plain\r\nStatus: 201 Created\r\n\r\nmade"},
      {"/lower-case", "status: 410 Gone\r\n\r\n"},
      {"/lf-only", "Content-Type: text/plain\nStatus: 307 Temporary Redirect\n\nmoved"},
      {"/not-digits", "Status: abc\r\n\r\n"},
      {"/body-says-status", "Content-Type: text/plain\r\n\r\nStatus: 500 in the body"},
    };
    for (const auto &[path, text] : answers)
      svc ().handle (path, [text = text] (DovrikRequest *r) { return write_text (r, text); });
    // Written in pieces: the status is read from the record they make.
    svc ().handle ("/pieces", [] (DovrikRequest *r) -> gboolean {
        for (const char *piece : {"Sta", "tus: 4", "04 No", "t Found\r\n", "\r\n", "x"})
          if (!write_text (r, piece))
            return FALSE;
        return TRUE;
      });
    // Its head flushed on its own before the body.
    svc ().handle ("/flushed", [] (DovrikRequest *r) -> gboolean {
        return write_text (r, "Status: 301 Moved Permanently\r\n\r\n") &&
               dovrik_request_flush (r, nullptr) && write_text (r, "moved");
      });
    svc ().handle ("/false", [] (DovrikRequest *) { return FALSE; });
    // Deferred, and answered from the main loop a little later.
    svc ().handle ("/deferred", [] (DovrikRequest *r) {
        EXPECT_TRUE (dovrik_request_defer (r));
        finish_from_loop (r, "Status: 502 Bad Gateway\r\n\r\nupstream");
        return TRUE;
      });
  }
};

TEST_P (AnswerClassTest, CountsTheClassTheAnswerGives)
{
  const ClassCase &c = GetParam ();
  DovrikCtx *ctx = svc ().ctx ();
  const std::vector<guint64> before = snapshot (ctx);
  Response r = svc ().request (c.params, c.body);
  EXPECT_EQ (r.status (), c.http_status) << r.out;
  EXPECT_TRUE (r.got_end_request);
  ASSERT_TRUE (fcgitest::pump_until ([ctx] {
      return dovrik_get_counter (ctx, DOVRIK_COUNTER_CONNECTIONS_OPEN) == 0;
    }));
  const std::vector<guint64> after = snapshot (ctx);
  for (int k = DOVRIK_COUNTER_ANSWERS_2XX; k <= DOVRIK_COUNTER_ANSWERS_5XX; k++)
    EXPECT_EQ (after[k] - before[k], k == c.counter ? 1u : 0u) << "class " << (k - 25) << "xx";
  logs ().clear ();
}

constexpr int k2xx = DOVRIK_COUNTER_ANSWERS_2XX;
constexpr int k3xx = DOVRIK_COUNTER_ANSWERS_3XX;
constexpr int k4xx = DOVRIK_COUNTER_ANSWERS_4XX;
constexpr int k5xx = DOVRIK_COUNTER_ANSWERS_5XX;

const ClassCase kClasses[] = {
  {"status_404", "/404", cgi ("GET", "/404"), "", 404, k4xx},
  {"no_status_line_is_200", "/plain", cgi ("GET", "/plain"), "", 0, k2xx},
  {"status_302_without_reason", "/302", cgi ("GET", "/302"), "", 302, k3xx},
  {"status_503", "/503", cgi ("GET", "/503"), "", 503, k5xx},
  {"status_on_a_later_header_line", "/later-line", cgi ("GET", "/later-line"), "", 201, k2xx},
  {"header_name_in_lower_case", "/lower-case", cgi ("GET", "/lower-case"), "", 0, k4xx},
  {"lines_ended_by_lf_alone", "/lf-only", cgi ("GET", "/lf-only"), "", 0, k3xx},
  {"status_not_three_digits", "/not-digits", cgi ("GET", "/not-digits"), "", 0, -1},
  {"status_in_the_body_is_not_read", "/body-says-status", cgi ("GET", "/body-says-status"), "", 0,
   k2xx},
  {"written_in_pieces", "/pieces", cgi ("GET", "/pieces"), "", 404, k4xx},
  {"head_flushed_first", "/flushed", cgi ("GET", "/flushed"), "", 301, k3xx},
  {"deferred_answer", "/deferred", cgi ("GET", "/deferred"), "", 502, k5xx},
  {"callback_returned_false_gets_400", "/false", cgi ("GET", "/false"), "", 400, k4xx},
  {"unknown_path_gets_400", nullptr, cgi ("GET", "/nowhere"), "", 400, k4xx},
  {"bad_request_gets_400", nullptr, {{"REQUEST_URI", "/404"}}, "", 400, k4xx},
  {"body_over_max_body_gets_413", "/404",
   cgi ("POST", "/404", {{"CONTENT_LENGTH", "101"}}), std::string (101, 'x'), 413, k4xx},
  {"status_page", "/status", cgi ("GET", "/status"), "", 200, k2xx},
};

INSTANTIATE_TEST_SUITE_P (Table, AnswerClassTest, ::testing::ValuesIn (kClasses),
                          fcgitest::CaseName ());

// The library's own 400 page for a head over head-bytes is sent by the
// main loop, not through a callback's stream: it counts as a 4xx too.
TEST_F (CountersCallTest, OverCapPageCountsAsA4xx)
{
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_HEAD_BYTES, 2048, nullptr));
  Response r = svc ().request (cgi ("GET", "/x", {{"BIG", std::string (4096, 'b')}}));
  EXPECT_EQ (r.status (), 400) << r.out;
  ASSERT_TRUE (fcgitest::pump_until ([this] {
      return dovrik_get_counter (svc ().ctx (), DOVRIK_COUNTER_CONNECTIONS_OPEN) == 0;
    }));
  EXPECT_EQ (dovrik_get_counter (svc ().ctx (), DOVRIK_COUNTER_ANSWERS_4XX), 1u);
  EXPECT_EQ (dovrik_get_counter (svc ().ctx (), DOVRIK_COUNTER_ANSWERS_2XX), 0u);
  logs ().clear ();
}

// ---- High-water marks and the thread limit --------------------------------------------

class HighWaterTest : public fcgitest::ServiceTest {
 protected:
  fcgitest::ServiceConfig config () const override { return fcgitest::with_threads (1); }
};

// One worker, held; three more requests wait for it.  Each found the limit
// reached; the queue's mark is three and stays once the queue empties; the
// running mark is the one worker.  Deferred requests raise their own mark.
TEST_F (HighWaterTest, MarksStayAtTheMostAndEachWaitCounts)
{
  DovrikCtx *ctx = svc ().ctx ();
  fcgitest::Latch entered, go;
  svc ().handle ("/block", fcgitest::blocking_reply (entered, go, "block", 20000));
  svc ().handle ("/ok", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "ok"); });
  std::vector<DovrikRequest *> deferred;
  std::mutex deferred_lock;
  svc ().handle ("/defer", [&] (DovrikRequest *r) {
      EXPECT_TRUE (dovrik_request_defer (r));
      std::lock_guard<std::mutex> hold (deferred_lock);
      deferred.push_back (r);
      return TRUE;
    });

  fcgitest::run_client ([&] {
      Connection busy (sock ());
      busy.send_request (cgi ("GET", "/block"));
      ASSERT_TRUE (entered.wait ());
      std::vector<Connection> waiting;
      for (int i = 0; i < 3; i++) {
        waiting.emplace_back (sock ());
        waiting.back ().send_request (cgi ("GET", "/ok"));
        EXPECT_TRUE (eventually ([&] {
            return dovrik_get_counter (ctx, DOVRIK_COUNTER_QUEUED) == guint64 (i + 1);
          }));
      }
      std::vector<guint64> v = snapshot (ctx);
      EXPECT_EQ (v[DOVRIK_COUNTER_MAX_QUEUED], 3u);
      EXPECT_EQ (v[DOVRIK_COUNTER_MAX_RUNNING], 1u);
      EXPECT_EQ (v[DOVRIK_COUNTER_THREAD_LIMIT_REACHED], 3u);
      go.open ();
      EXPECT_EQ (busy.read_response ().body (), "block");
      for (auto &c : waiting)
        EXPECT_EQ (c.read_response ().body (), "ok");

      // Two deferred at once; the one worker is free for each.
      Connection d1 (sock ()), d2 (sock ());
      d1.send_request (cgi ("GET", "/defer"));
      EXPECT_TRUE (eventually ([&] { return dovrik_get_counter (ctx, DOVRIK_COUNTER_DEFERRED) == 1; }));
      d2.send_request (cgi ("GET", "/defer"));
      EXPECT_TRUE (eventually ([&] { return dovrik_get_counter (ctx, DOVRIK_COUNTER_DEFERRED) == 2; }));
      {
        std::lock_guard<std::mutex> hold (deferred_lock);
        for (DovrikRequest *r : deferred) {
          write_text (r, "Status: 200 OK\r\n\r\nlater");
          dovrik_request_finish (r);
        }
      }
      EXPECT_EQ (d1.read_response ().body (), "later");
      EXPECT_EQ (d2.read_response ().body (), "later");
      EXPECT_TRUE (eventually ([&] {
          return dovrik_get_counter (ctx, DOVRIK_COUNTER_CONNECTIONS_OPEN) == 0;
        }));
    });

  std::vector<guint64> v = snapshot (ctx);
  EXPECT_EQ (v[DOVRIK_COUNTER_QUEUED], 0u);
  EXPECT_EQ (v[DOVRIK_COUNTER_MAX_QUEUED], 3u) << "a mark never goes down";
  EXPECT_EQ (v[DOVRIK_COUNTER_MAX_RUNNING], 1u) << "max-threads 1 never runs two";
  EXPECT_EQ (v[DOVRIK_COUNTER_MAX_DEFERRED], 2u);
  // The deferred ones may each have found the worker just finishing the
  // one before, which counts as busy.
  EXPECT_GE (v[DOVRIK_COUNTER_THREAD_LIMIT_REACHED], 3u);
}

// Raising max-threads is what the count says would have helped: with
// threads to spare nothing waits for one.
TEST (ThreadLimitTest, NotReachedWithThreadsToSpare)
{
  fcgitest::Service svc (fcgitest::with_threads (8));
  ASSERT_TRUE (svc.ok ());
  fcgitest::Latch entered, go;
  std::atomic<int> in {0};
  svc.handle ("/hold", [&] (DovrikRequest *r) {
      if (++in == 3)
        entered.open ();
      EXPECT_TRUE (go.wait (20000));
      return fcgitest::reply_ok (r, "held");
    });
  fcgitest::run_client ([&] {
      std::vector<Connection> held;
      for (int i = 0; i < 3; i++) {
        held.emplace_back (svc.socket_path ());
        held.back ().send_request (cgi ("GET", "/hold"));
      }
      EXPECT_TRUE (entered.wait ());
      go.open ();
      for (auto &c : held)
        EXPECT_EQ (c.read_response ().body (), "held");
    });
  EXPECT_EQ (dovrik_get_counter (svc.ctx (), DOVRIK_COUNTER_THREAD_LIMIT_REACHED), 0u);
  EXPECT_EQ (dovrik_get_counter (svc.ctx (), DOVRIK_COUNTER_MAX_RUNNING), 3u);
}

// ---- Slow callbacks ---------------------------------------------------------------

class SlowCallbackTest : public fcgitest::ServiceTest {
 protected:
  void SetUp () override
  {
    ServiceTest::SetUp ();
    ASSERT_TRUE (svc ().ok ());
    svc ().handle ("/fast", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "fast"); });
    svc ().handle ("/slow", fcgitest::blocking_reply (entered, go, "slow", 20000));
    svc ().handle ("/nap", [this] (DovrikRequest *r) {
        entered.open ();
        std::this_thread::sleep_for (std::chrono::milliseconds (nap_ms));
        return fcgitest::reply_ok (r, "nap");
      });
  }
  std::vector<std::string> slow_warnings ()
  {
    std::vector<std::string> found;
    for (const auto &t : logs ().texts (G_LOG_LEVEL_WARNING))
      if (t.find ("slow-callback-ms") != std::string::npos)
        found.push_back (t);
    return found;
  }
  fcgitest::Latch entered, go;
  int nap_ms = 0;
};

// A callback that hangs is counted and named while it hangs, from the main
// loop, and not again when it returns.
TEST_F (SlowCallbackTest, AHungCallbackIsNamedWhileItHangs)
{
  DovrikCtx *ctx = svc ().ctx ();
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_SLOW_CALLBACK_MS, 100, nullptr));
  EXPECT_EQ (svc ().request (cgi ("GET", "/fast")).body (), "fast");
  fcgitest::run_client ([&] {
      Connection c (sock ());
      c.send_request (cgi ("GET", "/slow?x=1"));
      ASSERT_TRUE (entered.wait ());
      EXPECT_TRUE (eventually ([&] {
          return dovrik_get_counter (ctx, DOVRIK_COUNTER_SLOW_CALLBACKS) == 1;
        }));
      EXPECT_EQ (dovrik_get_counter (ctx, DOVRIK_COUNTER_CALLBACKS_RUNNING), 1u)
          << "counted before it returned";
      go.open ();
      EXPECT_EQ (c.read_response ().body (), "slow");
    });
  fcgitest::pump_until_idle ();
  EXPECT_EQ (dovrik_get_counter (ctx, DOVRIK_COUNTER_SLOW_CALLBACKS), 1u) << "counted once";
  std::vector<std::string> said = slow_warnings ();
  ASSERT_EQ (said.size (), 1u);
  EXPECT_NE (said[0].find ("/slow has been running for"), std::string::npos) << said[0];
  EXPECT_EQ (said[0].find ("x=1"), std::string::npos) << "the path, not the query";
  EXPECT_NE (said[0].find ("(100)"), std::string::npos) << said[0];
  EXPECT_NE (said[0].find ("on connection 2"), std::string::npos) << said[0];
  logs ().clear ();
}

// With the main loop not running, the worker counts a callback that
// returned past the limit itself, once.
TEST_F (SlowCallbackTest, OneThatReturnsFirstIsCountedByItsWorker)
{
  DovrikCtx *ctx = svc ().ctx ();
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_SLOW_CALLBACK_MS, 200, nullptr));
  nap_ms = 600;
  std::atomic<bool> done {false};
  std::thread client ([&] {
      Connection c (sock ());
      c.send_request (cgi ("GET", "/nap"));
      EXPECT_EQ (c.read_response ().body (), "nap");
      done = true;
    });
  // Pump only until the callback runs; then the main loop stands still
  // until the answer is out, so only the worker can count it.
  EXPECT_TRUE (fcgitest::pump_until ([&] { return entered.is_open (); }));
  while (!done)
    std::this_thread::sleep_for (std::chrono::milliseconds (5));
  client.join ();
  EXPECT_EQ (dovrik_get_counter (ctx, DOVRIK_COUNTER_SLOW_CALLBACKS), 1u);
  fcgitest::pump_until_idle ();
  EXPECT_EQ (dovrik_get_counter (ctx, DOVRIK_COUNTER_SLOW_CALLBACKS), 1u) << "counted once";
  std::vector<std::string> said = slow_warnings ();
  ASSERT_EQ (said.size (), 1u);
  EXPECT_NE (said[0].find ("/nap ran for"), std::string::npos) << said[0];
  logs ().clear ();
}

// Callbacks within the limit, and any callback while the limit is 0, are
// never counted.
TEST_F (SlowCallbackTest, WithinTheLimitOrOffNothingCounts)
{
  DovrikCtx *ctx = svc ().ctx ();
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_SLOW_CALLBACK_MS, 0, nullptr));
  nap_ms = 150;
  EXPECT_EQ (svc ().request (cgi ("GET", "/nap")).body (), "nap");
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_SLOW_CALLBACK_MS, 5000, nullptr));
  for (int i = 0; i < 5; i++)
    EXPECT_EQ (svc ().request (cgi ("GET", "/fast")).body (), "fast");
  fcgitest::pump_until_idle ();
  EXPECT_EQ (dovrik_get_counter (ctx, DOVRIK_COUNTER_SLOW_CALLBACKS), 0u);
  EXPECT_TRUE (slow_warnings ().empty ());
}

// ---- The listen queue ---------------------------------------------------------------

using ListenQueueTest = fcgitest::ServiceTest;

// Connections the main loop has not taken yet wait in the kernel's queue:
// the gauge shows them when the counters are read, the mark keeps the most.
TEST_F (ListenQueueTest, ShowsWhatTheKernelHoldsAndKeepsTheMost)
{
  DovrikCtx *ctx = svc ().ctx ();
  EXPECT_EQ (snapshot (ctx)[DOVRIK_COUNTER_LISTEN_QUEUE], 0u);
  std::vector<Connection> waiting;
  for (int i = 0; i < 4; i++) {
    waiting.emplace_back (sock ());  // nothing pumps yet: they stay queued
    ASSERT_TRUE (waiting.back ().connected ());
  }
  std::vector<guint64> v = snapshot (ctx);
  EXPECT_EQ (v[DOVRIK_COUNTER_LISTEN_QUEUE], 4u);
  EXPECT_EQ (v[DOVRIK_COUNTER_MAX_LISTEN_QUEUE], 4u);
  EXPECT_EQ (dovrik_get_counter (ctx, DOVRIK_COUNTER_LISTEN_QUEUE), 4u) << "read when asked";

  ASSERT_TRUE (fcgitest::pump_until ([ctx] {
      return dovrik_get_counter (ctx, DOVRIK_COUNTER_CONNECTIONS_ACCEPTED) == 4;
    }));
  v = snapshot (ctx);
  EXPECT_EQ (v[DOVRIK_COUNTER_LISTEN_QUEUE], 0u);
  EXPECT_EQ (v[DOVRIK_COUNTER_MAX_LISTEN_QUEUE], 4u) << "a mark never goes down";
}

// ---- One snapshot under load ------------------------------------------------------

class SnapshotTest : public fcgitest::ServiceTest {
 protected:
  fcgitest::ServiceConfig config () const override { return fcgitest::with_threads (4); }
};

// Clients on kept and fresh connections, some of them deferred and
// answered from the main loop, while another thread reads snapshots as
// fast as it can: in every one the states' gauges add up to the open
// connections, no more callbacks run than connections are running, every
// mark is at least its gauge, and no total ever goes back.
TEST_F (SnapshotTest, GaugesAddUpUnderLoad)
{
  DovrikCtx *ctx = svc ().ctx ();
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_QUEUED_REQUESTS, 1000, nullptr));
  svc ().handle ("/ok", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "ok"); });
  svc ().handle ("/defer", [] (DovrikRequest *r) {
      EXPECT_TRUE (dovrik_request_defer (r));
      finish_from_loop (r, "Status: 200 OK\r\n\r\nok");
      return TRUE;
    });

  std::atomic<bool> stop {false};
  std::atomic<long> answered {0}, failed {0}, snapshots {0}, broken {0};
  std::string first_broken;
  std::mutex broken_lock;
  auto report = [&] (const std::string &why) {
    if (broken++ == 0) {
      std::lock_guard<std::mutex> hold (broken_lock);
      first_broken = why;
    }
  };

  fcgitest::run_client ([&] {
      std::thread reader ([&] {
          std::vector<guint64> last (kCounters, 0);
          std::vector<guint64> v (kCounters);
          while (!stop) {
            dovrik_get_counters (ctx, v.data (), v.size ());
            snapshots++;
            const guint64 states = v[DOVRIK_COUNTER_WAITING_FOR_HEAD] + v[DOVRIK_COUNTER_QUEUED] +
                                   v[DOVRIK_COUNTER_RUNNING] + v[DOVRIK_COUNTER_IDLE_KEPT] +
                                   v[DOVRIK_COUNTER_DRAINING] + v[DOVRIK_COUNTER_DEFERRED] +
                                   v[DOVRIK_COUNTER_SENDING];
            std::ostringstream why;
            if (states != v[DOVRIK_COUNTER_CONNECTIONS_OPEN])
              why << "states " << states << " != open " << v[DOVRIK_COUNTER_CONNECTIONS_OPEN];
            else if (v[DOVRIK_COUNTER_CALLBACKS_RUNNING] > v[DOVRIK_COUNTER_RUNNING])
              why << "callbacks " << v[DOVRIK_COUNTER_CALLBACKS_RUNNING] << " > running "
                  << v[DOVRIK_COUNTER_RUNNING];
            else if (v[DOVRIK_COUNTER_MAX_QUEUED] < v[DOVRIK_COUNTER_QUEUED] ||
                     v[DOVRIK_COUNTER_MAX_RUNNING] < v[DOVRIK_COUNTER_RUNNING] ||
                     v[DOVRIK_COUNTER_MAX_DEFERRED] < v[DOVRIK_COUNTER_DEFERRED] ||
                     v[DOVRIK_COUNTER_MAX_LISTEN_QUEUE] < v[DOVRIK_COUNTER_LISTEN_QUEUE])
              why << "a mark below its gauge";
            else if (v[DOVRIK_COUNTER_CONNECTIONS_OPEN] > v[DOVRIK_COUNTER_CONNECTIONS_ACCEPTED])
              why << "more open than accepted";
            for (int i : {DOVRIK_COUNTER_CONNECTIONS_ACCEPTED, DOVRIK_COUNTER_REQUESTS_ANSWERED,
                          DOVRIK_COUNTER_ANSWERS_2XX, DOVRIK_COUNTER_MAX_QUEUED,
                          DOVRIK_COUNTER_MAX_RUNNING, DOVRIK_COUNTER_THREAD_LIMIT_REACHED})
              if (v[i] < last[i])
                why << "counter " << i << " went back";
            if (!why.str ().empty ())
              report (why.str ());
            last = v;
          }
        });

      std::vector<std::thread> clients;
      for (int t = 0; t < 12; t++)
        clients.emplace_back ([&, t] {
            Options keep;
            keep.keep_conn = t % 3 != 0;  // every third opens a connection per request
            const char *path = t % 4 == 1 ? "/defer" : "/ok";
            auto until = std::chrono::steady_clock::now () + std::chrono::milliseconds (1500);
            std::unique_ptr<Connection> c;
            while (std::chrono::steady_clock::now () < until) {
              if (!c || !keep.keep_conn)
                c = std::make_unique<Connection> (sock ());
              c->send_request (cgi ("GET", path), "", keep);
              if (c->read_response ().body () == "ok")
                answered++;
              else
                failed++;
            }
          });
      for (auto &c : clients)
        c.join ();
      stop = true;
      reader.join ();
    });

  EXPECT_EQ (broken.load (), 0) << first_broken << " (" << snapshots.load () << " snapshots)";
  EXPECT_EQ (failed.load (), 0);
  EXPECT_GT (answered.load (), 100);
  EXPECT_GT (snapshots.load (), 100);
  ASSERT_TRUE (fcgitest::pump_until ([ctx] {
      return dovrik_get_counter (ctx, DOVRIK_COUNTER_CONNECTIONS_OPEN) == 0;
    }));
  std::vector<guint64> v = snapshot (ctx);
  EXPECT_EQ (v[DOVRIK_COUNTER_ANSWERS_2XX], v[DOVRIK_COUNTER_REQUESTS_ANSWERED]);
  EXPECT_EQ (v[DOVRIK_COUNTER_ANSWERS_2XX], guint64 (answered.load ()));
}

// ---- The status page as OpenMetrics, parsed by a real parser -----------------------

class OpenMetricsTest : public fcgitest::ServiceTest {
 protected:
  void SetUp () override
  {
    ServiceTest::SetUp ();
    ASSERT_TRUE (svc ().ok ());
    ASSERT_TRUE (dovrik_add_status_path (svc ().ctx (), "/status", nullptr));
    svc ().handle ("/404", [] (DovrikRequest *r) {
        return write_text (r, "Status: 404 Not Found\r\n\r\n");
      });
  }

  // Runs check-openmetrics.py on a page: whether the parser took it, with
  // what it printed and its complaint.
  static bool check (const std::string &page, std::string *out, std::string *complaint)
  {
    const char *script = g_getenv ("DOVRIK_OPENMETRICS_CHECK");
    if (script == nullptr) {
      *complaint = "DOVRIK_OPENMETRICS_CHECK is not set (meson sets it)";
      return false;
    }
    // Debian's python3-prometheus-client is installed for Debian's own
    // interpreter, which a python3 earlier in PATH (a pyenv) may not be.
    const gchar *python = g_file_test ("/usr/bin/python3", G_FILE_TEST_IS_EXECUTABLE)
                              ? "/usr/bin/python3" : "python3";
    const gchar *argv[] = {python, script, nullptr};
    GError *error = nullptr;
    GPid pid;
    gint in_fd, out_fd, err_fd;
    if (!g_spawn_async_with_pipes (nullptr, const_cast<gchar **> (argv), nullptr,
                                   (GSpawnFlags) (G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                   nullptr, &pid, &in_fd, &out_fd, &err_fd, &error)) {
      *complaint = fcgitest::error_text (error);
      g_clear_error (&error);
      return false;
    }
    std::thread feed ([&] {
        // A checker that died early leaves the pipe without a reader.
        signal (SIGPIPE, SIG_IGN);
        if (write (in_fd, page.data (), page.size ()) != (ssize_t) page.size ())
          g_printerr ("the checker took only part of the page\n");
        close (in_fd);
      });
    auto drain = [] (int fd) {
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = read (fd, buf, sizeof buf)) > 0;)
        text.append (buf, (std::size_t) n);
      close (fd);
      return text;
    };
    std::thread errs ([&] { *complaint = drain (err_fd); });
    *out = drain (out_fd);
    feed.join ();
    errs.join ();
    int status = 0;
    waitpid (pid, &status, 0);
    g_spawn_close_pid (pid);
    return WIFEXITED (status) && WEXITSTATUS (status) == 0;
  }

  // The page's samples and families as the parser read them; a failure
  // with its complaint when it refused the page.
  std::map<std::string, std::string> parse (const std::string &page)
  {
    std::map<std::string, std::string> parsed;
    std::string out, complaint;
    EXPECT_TRUE (check (page, &out, &complaint)) << complaint << "\n" << page;
    std::istringstream lines (out);
    for (std::string line; std::getline (lines, line);) {
      std::size_t space = line.rfind (' ');
      if (space != std::string::npos)
        parsed[line.substr (0, space)] = line.substr (space + 1);
    }
    return parsed;
  }
};

TEST_F (OpenMetricsTest, AParserReadsEveryFigureAndTheInstance)
{
  DovrikCtx *ctx = svc ().ctx ();
  EXPECT_EQ (svc ().request (cgi ("GET", "/404")).status (), 404);
  EXPECT_EQ (svc ().request (cgi ("GET", "/nowhere")).status (), 400);
  ASSERT_TRUE (fcgitest::pump_until ([ctx] {
      return dovrik_get_counter (ctx, DOVRIK_COUNTER_CONNECTIONS_OPEN) == 0;
    }));
  Response r = svc ().request (cgi ("GET", "/status?openmetrics", {{"QUERY_STRING", "openmetrics"}}));
  ASSERT_EQ (r.status (), 200) << r.out;
  EXPECT_NE (r.out.find ("\r\nContent-Type: application/openmetrics-text; version=1.0.0; "
                         "charset=utf-8\r\n"),
             std::string::npos)
      << r.out;
  EXPECT_NE (r.out.find ("\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"),
             std::string::npos);
  const std::string page = r.body ();
  ASSERT_GE (page.size (), 6u);
  EXPECT_EQ (page.substr (page.size () - 6), "# EOF\n");

  std::map<std::string, std::string> m = parse (page);
  ASSERT_FALSE (m.empty ());
  // Totals are counters, read with _total; gauges are gauges.
  EXPECT_EQ (m["family dovrik_connections_accepted"], "counter");
  EXPECT_EQ (m["dovrik_connections_accepted_total{}"], "3") << "its own connection too";
  EXPECT_EQ (m["family dovrik_answers"], "counter");
  EXPECT_EQ (m["dovrik_answers_total{class=\"4xx\"}"], "2");
  EXPECT_EQ (m["dovrik_answers_total{class=\"2xx\"}"], "0") << "the page's own is not out yet";
  EXPECT_EQ (m["dovrik_answers_total{class=\"5xx\"}"], "0");
  EXPECT_EQ (m["family dovrik_running"], "gauge");
  EXPECT_EQ (m["dovrik_running{}"], "1");
  EXPECT_EQ (m["dovrik_connections_open{}"], "1");
  EXPECT_EQ (m["family dovrik_max_running"], "gauge");
  EXPECT_EQ (m["dovrik_max_running{}"], "1");
  EXPECT_EQ (m["dovrik_refused_unknown_path_total{}"], "1");
  EXPECT_EQ (m["dovrik_limit{name=\"max-threads\"}"], "-1");
  EXPECT_EQ (m["dovrik_limit{name=\"slow-callback-ms\"}"], "5000");
  EXPECT_EQ (m["family dovrik_uptime_seconds"], "gauge");
  EXPECT_EQ (m["family dovrik_instance"], "info");
  const std::string version = std::to_string (DOVRIK_MAJOR_VERSION) + "." +
                              std::to_string (DOVRIK_MINOR_VERSION) + "." +
                              std::to_string (DOVRIK_MICRO_VERSION);
  bool found = false;
  for (const auto &[key, value] : m)
    if (key.rfind ("dovrik_instance_info{", 0) == 0) {
      found = true;
      EXPECT_NE (key.find ("address=\"" + sock () + "\""), std::string::npos) << key;
      EXPECT_NE (key.find ("pid=\"" + std::to_string (getpid ()) + "\""), std::string::npos) << key;
      EXPECT_NE (key.find ("version=\"" + version + "\""), std::string::npos) << key;
      EXPECT_NE (key.find ("start_time=\""), std::string::npos) << key;
      EXPECT_EQ (value, "1");
    }
  EXPECT_TRUE (found) << page;
  // Every counter this build has is a family of its own (answers share one).
  int families = 0;
  for (const auto &[key, value] : m)
    families += key.rfind ("family ", 0) == 0;
  EXPECT_EQ (families, int (kCounters) - 3 + 4) << "counters less three answer classes, plus "
                                                    "limit, uptime, start, instance";
  logs ().clear ();
}

// The parser must refuse what is not OpenMetrics, or the check above
// proves nothing.
TEST_F (OpenMetricsTest, TheCheckerRefusesBrokenPages)
{
  const char *const broken[] = {
    "# TYPE a counter\na_total 1\n",                       // no # EOF
    "# TYPE a counter\n# HELP a x\na 1\n# EOF\n",          // counter sample without _total
    "a_total 1\n# TYPE a counter\n# EOF\n",                // sample before its type
  };
  for (const char *page : broken) {
    std::string out, complaint;
    EXPECT_FALSE (check (page, &out, &complaint)) << page;
    EXPECT_NE (complaint.find ("not OpenMetrics"), std::string::npos) << complaint;
  }
  std::string out, complaint;
  EXPECT_TRUE (check ("# TYPE a counter\n# HELP a x\na_total 1\n# EOF\n", &out, &complaint))
      << complaint;
}

// ---- The status path as sent -------------------------------------------------------

struct PathCase {
  const char *name;
  const char *uri;
  bool with_default;      // a "/" prefix callback answers every other path
  const char *expect;     // "page", "default", "notes", or "400"
};

void
PrintTo (const PathCase &c, std::ostream *os)
{
  *os << c.name;
}

class StatusPathTest : public fcgitest::ServiceTest,
                       public ::testing::WithParamInterface<PathCase> {};

// The status page answers its path exactly as sent; a doubled slash, which
// callbacks' paths forgive, gets what any unregistered path gets.
TEST_P (StatusPathTest, OnlyTheExactPathIsThePage)
{
  const PathCase &c = GetParam ();
  DovrikCtx *ctx = svc ().ctx ();
  ASSERT_TRUE (dovrik_add_status_path (ctx, "/status", nullptr));
  svc ().handle ("/notes", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "notes"); });
  if (c.with_default) {
    ASSERT_TRUE (dovrik_add_prefix (ctx, "/", [] (DovrikRequest *r, gpointer) -> gboolean {
        return fcgitest::reply_ok (r, "default");
      }, nullptr, nullptr, nullptr));
  }
  Response r = svc ().request (cgi ("GET", c.uri));
  const std::string expect = c.expect;
  if (expect == "page") {
    EXPECT_EQ (r.status (), 200);
    EXPECT_EQ (r.body ().rfind ("uptime-seconds: ", 0), 0u) << r.out;
  } else if (expect == "400") {
    EXPECT_EQ (r.status (), 400) << r.out;
  } else {
    EXPECT_EQ (r.body (), expect) << r.out;
  }
  logs ().clear ();
}

const PathCase kPaths[] = {
  {"exact", "/status", false, "page"},
  {"exact_with_query", "/status?json", false, "page"},
  {"doubled_slash", "//status", false, "400"},
  {"doubled_slash_with_query", "//status?openmetrics", false, "400"},
  {"doubled_slash_goes_to_the_default", "//status", true, "default"},
  {"exact_beats_the_default", "/status", true, "page"},
  {"tripled_slash", "///status", true, "default"},
  {"callbacks_keep_the_doubled_slash_rule", "//notes", false, "notes"},
  {"callbacks_keep_it_beside_a_default", "//notes", true, "notes"},
};

INSTANTIATE_TEST_SUITE_P (Table, StatusPathTest, ::testing::ValuesIn (kPaths),
                          fcgitest::CaseName ());

}  // namespace
