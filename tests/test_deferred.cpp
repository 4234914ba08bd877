/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Deferred answers: a callback that defers its request returns at once, its
 * worker goes on to other work, and the service answers the request later,
 * from the main loop or from a thread of its own, and finishes it.  Also
 * what becomes of deferred requests whose web server left, that a context
 * release finds unfinished, or that the deferred-requests limit refuses;
 * a kept connection that goes on after a deferred request; and a finish
 * on a service thread while the context is released. */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"

using namespace fcgitest;

namespace {

constexpr char kHead[] = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";

/* The deferred requests a test holds, in the order their callbacks
 * deferred them.  Callbacks add from pool threads; the test takes them on
 * its own. */
class Held {
 public:
  void add (DovrikRequest *r)
  {
    std::lock_guard<std::mutex> hold (mutex_);
    requests_.push_back (r);
  }
  std::size_t size () const
  {
    std::lock_guard<std::mutex> hold (mutex_);
    return requests_.size ();
  }
  DovrikRequest *at (std::size_t i) const
  {
    std::lock_guard<std::mutex> hold (mutex_);
    return requests_.at (i);
  }
  /* Pumps the default main context until @n requests are held. */
  bool wait_for (std::size_t n, int timeout_ms = 10000) const
  {
    return pump_until ([&] { return size () >= n; }, timeout_ms);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DovrikRequest *> requests_;
};

/* One request on a client thread of its own, so that the test's thread is
 * free to pump the main loop, release the context or answer. */
class Client {
 public:
  Client (const std::string &sock, Params params, std::string body = {},
          Options options = {})
      : thread_ ([this, sock, params = std::move (params), body = std::move (body),
                  options] {
          response_ = fcgitest::request (sock, params, body, options);
          done_ = true;
          g_main_context_wakeup (nullptr);
        })
  {
  }
  ~Client ()
  {
    if (thread_.joinable ())
      thread_.join ();
  }
  Client (const Client &) = delete;
  Client &operator= (const Client &) = delete;

  bool done () const { return done_; }
  /* Pumps the main loop until the answer is in; the client's own socket
   * timeout bounds the wait. */
  const Response &response ()
  {
    pump_until ([this] { return done_.load (); }, 30000);
    if (thread_.joinable ())
      thread_.join ();
    return response_;
  }
  /* Waits without pumping: for when nothing else iterates the loop or
   * the context is gone. */
  const Response &join ()
  {
    if (thread_.joinable ())
      thread_.join ();
    return response_;
  }

 private:
  Response response_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

/* The parameters of a request as a web server sends them: QUERY_STRING
 * too, which the answers read their id from. */
Params
web (const std::string &method, const std::string &uri, Params extra = {})
{
  std::size_t q = uri.find ('?');
  extra.emplace_back ("QUERY_STRING", q == std::string::npos ? "" : uri.substr (q + 1));
  return cgi (method, uri, std::move (extra));
}

/* Whether two answers are the same bytes; on a difference it says where,
 * rather than printing kilobytes of them. */
::testing::AssertionResult
same_bytes (const std::string &got, const std::string &expected)
{
  if (got == expected)
    return ::testing::AssertionSuccess ();
  std::size_t at = 0;
  while (at < got.size () && at < expected.size () && got[at] == expected[at])
    at++;
  return ::testing::AssertionFailure ()
         << "got " << got.size () << " bytes, expected " << expected.size ()
         << "; they differ from byte " << at << ": got \""
         << got.substr (at > 20 ? at - 20 : 0, 60) << "\", expected \""
         << expected.substr (at > 20 ? at - 20 : 0, 60) << "\"";
}

/* Bytes of piece @i of an answer, so that pieces in the wrong order or a
 * piece written twice show. */
std::string
piece (std::size_t i, std::size_t size)
{
  return std::string (size, static_cast<char> ('a' + i % 26));
}

std::string
query_id (DovrikRequest *r)
{
  GHashTable *q = nullptr;
  std::string id = "?";
  if (dovrik_read_request_query_parameters (r, &q))
    {
      if (auto *v = static_cast<const char *> (g_hash_table_lookup (q, "id")))
        id = v;
      g_hash_table_unref (q);
    }
  return id;
}

bool
write_all (DovrikRequest *r, const std::string &bytes)
{
  GError *error = nullptr;
  gssize n = dovrik_write_response (r, bytes.data (), static_cast<gint> (bytes.size ()), &error);
  EXPECT_EQ (n, static_cast<gssize> (bytes.size ())) << (error ? error->message : "");
  g_clear_error (&error);
  return n == static_cast<gssize> (bytes.size ());
}

/* A deferred request's whole answer, "id=N\n" and then the pieces, each
 * piece its own write. */
void
answer (DovrikRequest *r, const std::vector<std::size_t> &pieces)
{
  write_all (r, kHead + ("id=" + query_id (r) + "\n"));
  for (std::size_t i = 0; i < pieces.size (); i++)
    write_all (r, piece (i, pieces[i]));
}

std::string
expected_body (const std::string &id, const std::vector<std::size_t> &pieces)
{
  std::string body = "id=" + id + "\n";
  for (std::size_t i = 0; i < pieces.size (); i++)
    body += piece (i, pieces[i]);
  return body;
}

/* Whether connecting to @sock is refused: once release has closed the
 * listener it is, while the socket file is still there. */
bool
connect_refused (const std::string &sock)
{
  int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy (addr.sun_path, sock.c_str (), sock.size () + 1);
  bool refused = connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0;
  close (fd);
  return refused;
}

/* Runs on its own thread while the test's thread is inside
 * dovrik_release: waits until release has closed the listener (so it has
 * begun, and stopped taking anything new), then opens @latch. */
std::thread
open_once_release_began (const std::string &sock, Latch &latch, std::atomic<bool> &releasing)
{
  return std::thread ([&sock, &latch, &releasing] {
    while (!releasing)
      std::this_thread::yield ();
    for (int i = 0; i < 10000 && !connect_refused (sock); i++)
      std::this_thread::sleep_for (std::chrono::milliseconds (1));
    latch.open ();
  });
}

/* What g_timeout_add and g_idle_add do, through the calls themselves:
 * GLib makes them inside itself, out of sight of the TSan run's preloaded
 * annotations, which would then miss that attaching the source orders
 * everything before it (the deferred request's making included) before
 * its dispatch. */
void
add_to_default_context (GSource *source, GSourceFunc fn, gpointer data)
{
  g_source_set_callback (source, fn, data, nullptr);
  g_source_attach (source, nullptr);
  g_source_unref (source);
}

void
add_timeout (guint ms, GSourceFunc fn, gpointer data)
{
  add_to_default_context (g_timeout_source_new (ms), fn, data);
}

void
add_idle (GSourceFunc fn, gpointer data)
{
  GSource *source = g_idle_source_new ();
  g_source_set_priority (source, G_PRIORITY_DEFAULT_IDLE);
  add_to_default_context (source, fn, data);
}

guint64
counter (DovrikCtx *ctx, DovrikCounter which)
{
  return dovrik_get_counter (ctx, which);
}

class DeferredTest : public ServiceTest {
 protected:
  ServiceConfig config () const override { return fcgitest::with_threads (2); }
  void SetUp () override
  {
    ServiceTest::SetUp ();
    ASSERT_TRUE (svc ().handle ("/plain", [] (DovrikRequest *r) { return reply_ok (r, "plain"); }));
  }
  /* "/held": every request is deferred and kept in held_ for the test. */
  void handle_held ()
  {
    ASSERT_TRUE (svc ().handle ("/held", [this] (DovrikRequest *r) {
      EXPECT_TRUE (dovrik_request_defer (r));
      held_.add (r);
      return FALSE;  /* ignored once deferred */
    }));
  }

  Held held_;
  const std::thread::id test_thread_ = std::this_thread::get_id ();
};

/* ---- Where and how the answer is written ---------------------------------- */

enum class From {
  kTimeout,        /* a timeout source on the default main context */
  kIdle,           /* an idle source there */
  kThread,         /* a thread of the service's own, after the callback returned */
  kThreadMeanwhile, /* a thread that answers and finishes while the callback still runs */
  kCallback,       /* the callback itself: it finishes before it returns */
};

struct AnswerRow {
  const char *name;
  From from;
  std::vector<std::size_t> pieces;  /* each written by its own call */
  gboolean returns;                 /* what the callback returns after deferring */
};

/* One record of STDOUT holds 8184 bytes: pieces above it go out in several
 * records, pieces below it share one, 8184 and 8185 sit on the edge. */
// Printed by name: GoogleTest would otherwise dump the bytes of the
// row, padding included.
void
PrintTo (const AnswerRow &row, std::ostream *os)
{
  *os << row.name;
}

const AnswerRow kAnswerRows[] = {
    {"from_a_main_loop_timeout", From::kTimeout, {5}, FALSE},
    {"from_a_main_loop_idle", From::kIdle, {5}, TRUE},
    {"from_another_thread", From::kThread, {5}, FALSE},
    {"in_pieces_from_another_thread", From::kThread, {100, 9000, 1, 20000, 8184, 8185, 3}, FALSE},
    {"in_pieces_from_the_main_loop", From::kTimeout, {8185, 7, 65536, 8184}, TRUE},
    {"finished_by_a_thread_while_the_callback_runs", From::kThreadMeanwhile, {10, 9000}, FALSE},
    {"finished_inside_the_callback", From::kCallback, {10, 9000}, FALSE},
};

struct Scheduled {
  DovrikRequest *request;
  const AnswerRow *row;
  std::atomic<bool> *ran_on_test_thread;
};

gboolean
answer_from_loop (gpointer data)
{
  std::unique_ptr<Scheduled> s (static_cast<Scheduled *> (data));
  *s->ran_on_test_thread = g_main_context_is_owner (nullptr);
  answer (s->request, s->row->pieces);
  dovrik_request_finish (s->request);
  return G_SOURCE_REMOVE;
}

class DeferredAnswer : public DeferredTest,
                       public ::testing::WithParamInterface<AnswerRow> {};

TEST_P (DeferredAnswer, ReachesTheWebServerWhole)
{
  const AnswerRow &row = GetParam ();
  std::mutex lock;
  std::vector<std::thread> answerers;
  std::atomic<bool> loop_answer_on_test_thread{false};
  std::atomic<bool> finished_before_return{false};
  std::thread::id worker, answered_on;

  ASSERT_TRUE (svc ().handle ("/later", [&] (DovrikRequest *r) {
    {
      std::lock_guard<std::mutex> hold (lock);
      worker = std::this_thread::get_id ();
    }
    EXPECT_TRUE (dovrik_request_defer (r));
    switch (row.from)
      {
      case From::kTimeout:
        add_timeout (20, answer_from_loop, new Scheduled{r, &row, &loop_answer_on_test_thread});
        break;
      case From::kIdle:
        add_idle (answer_from_loop, new Scheduled{r, &row, &loop_answer_on_test_thread});
        break;
      case From::kThread:
        {
          std::lock_guard<std::mutex> hold (lock);
          answerers.emplace_back ([&, r] {
            /* After the callback has returned and its worker has let go
             * of the connection: the request is the service's alone. */
            while (counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED) == 0)
              std::this_thread::yield ();
            {
              std::lock_guard<std::mutex> hold2 (lock);
              answered_on = std::this_thread::get_id ();
            }
            answer (r, row.pieces);
            dovrik_request_finish (r);
          });
        }
        break;
      case From::kThreadMeanwhile:
        {
          /* Finished from elsewhere before the callback returns: the
           * request ends only when it does. */
          std::thread t ([&, r] {
            answer (r, row.pieces);
            dovrik_request_finish (r);
          });
          t.join ();
          finished_before_return = true;
        }
        break;
      case From::kCallback:
        answer (r, row.pieces);
        dovrik_request_finish (r);
        break;
      }
    return row.returns;
  }));

  Client c (sock (), web ("GET", "/later?id=7"));
  const Response &resp = c.response ();
  EXPECT_EQ (resp.status (), 200) << resp.out.substr (0, 200);
  EXPECT_TRUE (same_bytes (resp.body (), expected_body ("7", row.pieces)));
  EXPECT_TRUE (resp.got_end_request);
  EXPECT_EQ (resp.protocol_status, 0);
  EXPECT_EQ (resp.app_status, 0u);
  EXPECT_EQ (resp.out.find ("400 Bad Request"), std::string::npos)
      << "a deferred request's return value must not add the 400 page";

  for (auto &t : answerers)
    t.join ();
  if (row.from == From::kTimeout || row.from == From::kIdle)
    {
      EXPECT_TRUE (loop_answer_on_test_thread) << "the source ran off the main loop";
    }
  if (row.from == From::kThread)
    {
      EXPECT_NE (answered_on, worker);
      EXPECT_NE (answered_on, test_thread_);
    }
  if (row.from == From::kThreadMeanwhile)
    {
      EXPECT_TRUE (finished_before_return);
    }

  EXPECT_TRUE (pump_until ([&] { return counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED) == 0; }));
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_REQUESTS_ANSWERED), 1u);
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_REFUSED_BY_CALLBACK), 0u);
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_WRITES_FAILED), 0u);
  EXPECT_TRUE (logs ().texts ().empty ());

  /* The connection of a finished request is gone with it. */
  svc ().release ();
  EXPECT_EQ (open_fd_count (), svc ().fds_before_create ());
}

INSTANTIATE_TEST_SUITE_P (Table, DeferredAnswer, ::testing::ValuesIn (kAnswerRows), CaseName ());

/* ---- A deferred request holds no worker ------------------------------------ */

class OneWorker : public DeferredTest {
 protected:
  ServiceConfig config () const override { return fcgitest::with_threads (1); }
};

TEST_F (OneWorker, DeferredRequestsLeaveTheWorkerFreeAndEachGetsItsOwnAnswer)
{
  handle_held ();
  constexpr int kHeld = 3;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kHeld; i++)
    clients.push_back (std::make_unique<Client> (sock (), web ("GET", "/held?id=" + std::to_string (i))));
  ASSERT_TRUE (held_.wait_for (kHeld));
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED), static_cast<guint64> (kHeld));
  EXPECT_TRUE (pump_until ([&] { return counter (svc ().ctx (), DOVRIK_COUNTER_CALLBACKS_RUNNING) == 0; }));

  /* The one worker serves others meanwhile. */
  EXPECT_EQ (svc ().request (web ("GET", "/plain")).body (), "plain");
  for (auto &c : clients)
    EXPECT_FALSE (c->done ()) << "a deferred request was ended before its answer";

  /* Answered from the main loop's thread, last first.  The clients
   * connected at once, so their requests were deferred in any order. */
  std::vector<DovrikRequest *> by_id (kHeld, nullptr);
  for (std::size_t h = 0; h < kHeld; h++)
    {
      const int id = std::atoi (query_id (held_.at (h)).c_str ());
      ASSERT_TRUE (id >= 0 && id < kHeld && !by_id[static_cast<std::size_t> (id)]);
      by_id[static_cast<std::size_t> (id)] = held_.at (h);
    }
  for (int i = kHeld - 1; i >= 0; i--)
    {
      DovrikRequest *r = by_id[static_cast<std::size_t> (i)];
      answer (r, {});
      dovrik_request_finish (r);
      const Response &resp = clients[static_cast<std::size_t> (i)]->response ();
      EXPECT_EQ (resp.body (), "id=" + std::to_string (i) + "\n");
      EXPECT_TRUE (resp.got_end_request);
      EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED), static_cast<guint64> (i));
    }
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_REQUESTS_ANSWERED), static_cast<guint64> (kHeld + 1));
  EXPECT_TRUE (logs ().texts ().empty ());
}

/* ---- Nothing written ------------------------------------------------------- */

TEST_F (DeferredTest, FinishedWithNothingWrittenEndsWithAnEmptyStdoutAndEndRequest)
{
  handle_held ();
  Connection conn (sock ());
  ASSERT_TRUE (conn.connected ());
  Options o;
  o.request_id = 3;
  ASSERT_TRUE (conn.send_request (web ("GET", "/held"), "", o));
  ASSERT_TRUE (held_.wait_for (1));
  dovrik_request_finish (held_.at (0));

  bool ended = false;
  std::string raw = run_client ([&] { return conn.read_until_close (&ended); });
  EXPECT_TRUE (ended);
  /* Byte for byte: the empty STDOUT record that closes the stream, then
   * END_REQUEST, application status 0, request complete; no content
   * record and no 400 page. */
  const std::string expect = encode_record (kStdout, 3, "")
                             + encode_record (kEndRequest, 3, std::string (8, '\0'));
  EXPECT_EQ (raw, expect);
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED), 0u);
  EXPECT_TRUE (logs ().texts ().empty ());
}

/* ---- The web server leaves before the answer -------------------------------- */

struct GoneRow {
  const char *name;
  std::size_t write;   /* bytes written after the web server left */
  bool write_fails;    /* more than a record: it goes out, and fails, at once */
};

// Printed by name: GoogleTest would otherwise dump the bytes of the
// row, padding included.
void
PrintTo (const GoneRow &row, std::ostream *os)
{
  *os << row.name;
}

const GoneRow kGoneRows[] = {
    {"a_write_that_sends_fails", 20000, true},
    {"a_write_that_only_buffers_then_finish", 10, false},
};

class WebServerGone : public DeferredTest,
                      public ::testing::WithParamInterface<GoneRow> {};

TEST_P (WebServerGone, WritesFailAndFinishCleansUp)
{
  const GoneRow &row = GetParam ();
  handle_held ();
  {
    Connection conn (sock ());
    ASSERT_TRUE (conn.send_request (web ("GET", "/held")));
    ASSERT_TRUE (held_.wait_for (1));
  }  /* the web server hangs up */

  DovrikRequest *r = held_.at (0);
  std::thread answerer ([&] {
    GError *error = nullptr;
    const std::string bytes (row.write, 'x');
    gssize n = dovrik_write_response (r, bytes.data (), static_cast<gint> (bytes.size ()), &error);
    if (row.write_fails)
      {
        EXPECT_LT (n, 0);
        ASSERT_NE (error, nullptr);
        EXPECT_EQ (error->domain, DOVRIK_ERROR);
        EXPECT_EQ (error->code, DOVRIK_ERROR_WRITE);
        EXPECT_EQ (std::string (error->message).rfind ("Failed to write HTTP response: ", 0), 0u)
            << error->message;
        g_clear_error (&error);
        /* The stream stays failed. */
        EXPECT_LT (dovrik_write_response (r, "more", -1, &error), 0);
        EXPECT_NE (error, nullptr);
        g_clear_error (&error);
      }
    else
      {
        EXPECT_EQ (n, static_cast<gssize> (row.write));
        EXPECT_EQ (error, nullptr);
      }
    dovrik_request_finish (r);
  });
  answerer.join ();

  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_WRITES_FAILED), 1u);
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED), 0u);
  /* The library serves on. */
  EXPECT_EQ (svc ().request (web ("GET", "/plain")).body (), "plain");
  EXPECT_TRUE (logs ().texts (G_LOG_LEVEL_CRITICAL).empty ());
  svc ().release ();
  EXPECT_EQ (open_fd_count (), svc ().fds_before_create ());
}

INSTANTIATE_TEST_SUITE_P (Table, WebServerGone, ::testing::ValuesIn (kGoneRows), CaseName ());

/* ---- Release with deferred requests outstanding ------------------------------ */

TEST_F (DeferredTest, ReleaseEndsEveryUnfinishedDeferredRequest)
{
  handle_held ();
  /* "/late": defers and writes while release is already waiting for it. */
  Latch late_entered, late_go;
  ASSERT_TRUE (svc ().handle ("/late", [&] (DovrikRequest *r) {
    EXPECT_TRUE (dovrik_request_defer (r));
    late_entered.open ();
    EXPECT_TRUE (late_go.wait ());
    write_all (r, std::string (kHead) + "late");
    held_.add (r);
    return TRUE;
  }));

  Client written (sock (), web ("GET", "/held?id=w"));
  ASSERT_TRUE (held_.wait_for (1));
  write_all (held_.at (0), std::string (kHead) + "some of it");
  Client silent (sock (), web ("GET", "/held?id=s"));
  ASSERT_TRUE (held_.wait_for (2));
  Client late (sock (), web ("GET", "/late"));
  ASSERT_TRUE (pump_until ([&] { return late_entered.is_open (); }));

  std::atomic<bool> releasing{false};
  std::thread opener = open_once_release_began (sock (), late_go, releasing);
  releasing = true;
  svc ().release ();
  opener.join ();

  /* What was written went out with the end of the request; a request with
   * nothing written had its connection closed. */
  const Response &w = written.join ();
  EXPECT_EQ (w.body (), "some of it");
  EXPECT_TRUE (w.got_end_request);
  const Response &s = silent.join ();
  EXPECT_TRUE (s.closed_silently ()) << s.out;
  const Response &l = late.join ();
  EXPECT_EQ (l.body (), "late");
  EXPECT_TRUE (l.got_end_request);

  /* Every call on them now fails cleanly; finish only frees (ASan and the
   * memcheck run see any leak or use after free). */
  ASSERT_EQ (held_.size (), 3u);
  for (std::size_t i = 0; i < held_.size (); i++)
    {
      DovrikRequest *r = held_.at (i);
      GError *error = nullptr;
      EXPECT_EQ (dovrik_write_response (r, "x", -1, &error), -1);
      ASSERT_NE (error, nullptr);
      EXPECT_EQ (error->domain, DOVRIK_ERROR);
      EXPECT_EQ (error->code, DOVRIK_ERROR_WRITE);
      EXPECT_STREQ (error->message, "Failed to write HTTP response: the context was released");
      g_clear_error (&error);
      char buf[16];
      EXPECT_EQ (dovrik_read_request_body (r, buf, sizeof buf), -1);
      EXPECT_EQ (dovrik_read_parameter (r, "REQUEST_URI"), nullptr);
      GHashTable *q = nullptr;
      EXPECT_TRUE (dovrik_read_request_query_parameters (r, &q));
      ASSERT_NE (q, nullptr);
      EXPECT_EQ (g_hash_table_size (q), 0u);
      g_hash_table_unref (q);
      /* The public record is the service's until finish. */
      EXPECT_STREQ (r->method, "GET");
      dovrik_request_finish (r);
    }
  EXPECT_TRUE (logs ().texts ().empty ());
  EXPECT_EQ (open_fd_count (), svc ().fds_before_create ());
}

TEST_F (DeferredTest, DeferIsRefusedOnceReleaseHasBegun)
{
  Latch entered, go;
  std::atomic<int> deferred{-1};
  ASSERT_TRUE (svc ().handle ("/a", [&] (DovrikRequest *r) {
    entered.open ();
    EXPECT_TRUE (go.wait ());
    deferred = dovrik_request_defer (r);
    return reply_ok (r, "answered as usual");
  }));
  Client c (sock (), web ("GET", "/a"));
  ASSERT_TRUE (pump_until ([&] { return entered.is_open (); }));

  std::atomic<bool> releasing{false};
  std::thread opener = open_once_release_began (sock (), go, releasing);
  releasing = true;
  svc ().release ();
  opener.join ();

  EXPECT_EQ (deferred, FALSE);
  const Response &resp = c.join ();
  EXPECT_EQ (resp.body (), "answered as usual");
  EXPECT_TRUE (resp.got_end_request);
  EXPECT_TRUE (logs ().texts ().empty ());
}

/* ---- The deferred-requests limit --------------------------------------------- */

TEST_F (DeferredTest, TheLimitRefusesDeferralAndTheCallbackAnswersAsUsual)
{
  EXPECT_EQ (dovrik_get_limit (svc ().ctx (), DOVRIK_LIMIT_DEFERRED_REQUESTS), 1024);
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_DEFERRED_REQUESTS, 2, nullptr));
  std::atomic<int> refused{0};
  ASSERT_TRUE (svc ().handle ("/maybe", [&] (DovrikRequest *r) {
    if (dovrik_request_defer (r))
      {
        held_.add (r);
        return FALSE;
      }
    refused++;
    return reply_ok (r, "now " + query_id (r));
  }));

  Client one (sock (), web ("GET", "/maybe?id=1"));
  Client two (sock (), web ("GET", "/maybe?id=2"));
  ASSERT_TRUE (held_.wait_for (2));
  /* The third is answered at once, while the two still wait. */
  EXPECT_EQ (svc ().request (web ("GET", "/maybe?id=3")).body (), "now 3");
  EXPECT_EQ (refused, 1);
  EXPECT_FALSE (one.done () || two.done ());
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED), 2u);

  /* A finished one makes room again. */
  DovrikRequest *first = held_.at (0);
  answer (first, {});
  dovrik_request_finish (first);
  Client four (sock (), web ("GET", "/maybe?id=4"));
  ASSERT_TRUE (held_.wait_for (3));
  EXPECT_EQ (refused, 1);
  for (std::size_t i = 1; i < 3; i++)
    {
      answer (held_.at (i), {});
      dovrik_request_finish (held_.at (i));
    }
  std::vector<std::string> bodies = {one.response ().body (), two.response ().body (),
                                     four.response ().body ()};
  std::sort (bodies.begin (), bodies.end ());
  EXPECT_EQ (bodies, (std::vector<std::string>{"id=1\n", "id=2\n", "id=4\n"}));

  /* 0: nothing is deferred. */
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_DEFERRED_REQUESTS, 0, nullptr));
  EXPECT_EQ (svc ().request (web ("GET", "/maybe?id=5")).body (), "now 5");
  EXPECT_EQ (refused, 2);
  EXPECT_TRUE (logs ().texts ().empty ());
}

/* ---- A refused deferral leaves the body to the callback ------------------------ */

/* A callback may try to defer first and, refused, serve the request as
 * usual, body included: the refusal must not have eaten the body. */
struct RefusalRow {
  const char *name;
  bool by_limit;  /* else: the body is still coming when defer is asked */
};

// Printed by name: GoogleTest would otherwise dump the bytes of the
// row, padding included.
void
PrintTo (const RefusalRow &row, std::ostream *os)
{
  *os << row.name;
}

const RefusalRow kRefusalRows[] = {
    {"refused_by_the_limit", true},
    {"refused_while_the_body_is_still_coming", false},
};

class RefusedDeferral : public DeferredTest,
                        public ::testing::WithParamInterface<RefusalRow> {};

TEST_P (RefusedDeferral, LeavesTheWholeBodyToRead)
{
  const RefusalRow &row = GetParam ();
  constexpr std::size_t kBody = 5000, kFirst = 1000;
  std::string body;
  for (std::size_t i = 0; i < kBody; i++)
    body.push_back (static_cast<char> ('A' + i % 23));
  if (row.by_limit)
    ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_DEFERRED_REQUESTS, 0, nullptr));
  else
    /* No body is read before the worker is taken: the callback runs while
     * the rest of it is still on its way. */
    ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_BODY_BUFFER, 0, nullptr));

  Latch tried;
  ASSERT_TRUE (svc ().handle ("/echo", [&] (DovrikRequest *r) {
    EXPECT_FALSE (dovrik_request_defer (r));
    tried.open ();
    std::string got;
    char buf[700];
    for (;;)
      {
        gssize n = dovrik_read_request_body (r, buf, sizeof buf);
        if (n < 0)
          return reply_ok (r, "body cut after " + std::to_string (got.size ()));
        got.append (buf, static_cast<std::size_t> (n));
        if (n < static_cast<gssize> (sizeof buf))
          break;
      }
    return reply_ok (r, got);
  }));

  Connection conn (sock ());
  auto params = web ("POST", "/echo", {{"CONTENT_LENGTH", std::to_string (kBody)}});
  std::string resp_body;
  run_client ([&] {
    conn.send_begin ();
    conn.send_params (params);
    conn.send_params_end ();
    conn.send_stdin (std::string_view (body).substr (0, row.by_limit ? kBody : kFirst));
    if (!row.by_limit)
      {
        EXPECT_TRUE (tried.wait ());
        conn.send_stdin (std::string_view (body).substr (kFirst));
      }
    conn.send_stdin_end ();
    resp_body = conn.read_response ().body ();
  });
  EXPECT_TRUE (same_bytes (resp_body, body)) << "the callback read another body than was sent";
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_BODIES_CUT), 0u);
}

INSTANTIATE_TEST_SUITE_P (Table, RefusedDeferral, ::testing::ValuesIn (kRefusalRows), CaseName ());

/* ---- A kept connection goes on after a deferred request ------------------------ */

TEST_F (DeferredTest, KeptConnectionServesItsNextRequestsAfterFinish)
{
  std::vector<std::thread> answerers;
  std::mutex lock;
  ASSERT_TRUE (svc ().handle ("/later", [&] (DovrikRequest *r) {
    EXPECT_TRUE (dovrik_request_defer (r));
    std::string how = query_id (r);
    if (how == "loop")
      add_timeout (10, [] (gpointer data) {
          auto *req = static_cast<DovrikRequest *> (data);
          answer (req, {9000});
          dovrik_request_finish (req);
          return G_SOURCE_REMOVE;
        }, r);
    else
      {
        std::lock_guard<std::mutex> hold (lock);
        answerers.emplace_back ([r] {
          /* Not before the callback has returned, mostly: either way
           * the request must end once. */
          answer (r, {3});
          dovrik_request_finish (r);
        });
      }
    return FALSE;
  }));

  Options kept;
  kept.keep_conn = true;
  kept.timeout_ms = 3000;  /* a stuck step fails soon; every answer is immediate */
  Connection conn (sock (), kept.timeout_ms);
  ASSERT_TRUE (conn.connected ());
  /* The first one's body is left unread: deferring discards it, and it
   * must not be taken for the next request. */
  const struct {
    Params params;
    std::string body;
    std::string expect;
  } steps[] = {
      {web ("POST", "/later?id=thread", {{"CONTENT_LENGTH", "300"}}), std::string (300, 'b'),
       expected_body ("thread", {3})},
      {web ("GET", "/plain"), "", "plain"},
      {web ("GET", "/later?id=loop"), "", expected_body ("loop", {9000})},
      {web ("GET", "/later?id=thread"), "", expected_body ("thread", {3})},
      {web ("GET", "/plain"), "", "plain"},
  };
  for (const auto &step : steps)
    {
      Response resp = run_client ([&] {
        conn.send_request (step.params, step.body, kept);
        return conn.read_response ();
      });
      EXPECT_TRUE (same_bytes (resp.body (), step.expect));
      EXPECT_TRUE (resp.got_end_request);
      EXPECT_FALSE (resp.eof || resp.reset) << "the kept connection was closed";
    }
  {
    std::lock_guard<std::mutex> hold (lock);
    for (auto &t : answerers)
      t.join ();
  }
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_CONNECTIONS_ACCEPTED), 1u);
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_REQUESTS_ANSWERED), 5u);
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED), 0u);
  EXPECT_TRUE (logs ().texts ().empty ());
}

/* A deferred request finished off the pool (here on the main loop's
 * thread) while another worker is busy in a long callback: the kept
 * connection's next request must be served by the free worker, not wait
 * for the busy one to come back. */
TEST_F (DeferredTest, KeptConnectionFinishedOffThePoolIsServedWhileAnotherCallbackRuns)
{
  handle_held ();
  Latch entered, go;
  ASSERT_TRUE (svc ().handle ("/block", blocking_reply (entered, go, "blocked")));
  Client blocked (sock (), web ("GET", "/block"));
  ASSERT_TRUE (pump_until ([&] { return entered.is_open (); }));

  Options kept;
  kept.keep_conn = true;
  kept.timeout_ms = 3000;
  Connection conn (sock (), kept.timeout_ms);
  ASSERT_TRUE (conn.connected ());
  ASSERT_TRUE (conn.send_request (web ("GET", "/held?id=k"), "", kept));
  ASSERT_TRUE (held_.wait_for (1));
  ASSERT_TRUE (pump_until ([&] { return counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED) == 1; }));
  answer (held_.at (0), {});
  dovrik_request_finish (held_.at (0));

  Response first = run_client ([&] { return conn.read_response (); });
  EXPECT_EQ (first.body (), "id=k\n");
  Response second = run_client ([&] {
    conn.send_request (web ("GET", "/plain"), "", kept);
    return conn.read_response ();
  });
  const bool served_meanwhile = second.body () == "plain";
  go.open ();
  EXPECT_TRUE (served_meanwhile)
      << "the next request on the kept connection waited for an unrelated callback"
      << (second.timed_out ? " (timed out)" : "") << ": " << second.out;
  EXPECT_EQ (blocked.response ().body (), "blocked");
  EXPECT_TRUE (logs ().texts ().empty ());
}

/* ---- Misuse -------------------------------------------------------------------- */

TEST_F (DeferredTest, PreconditionsAreChecked)
{
  EXPECT_FALSE (dovrik_request_defer (nullptr));
  dovrik_request_finish (nullptr);
  /* A record a caller built is none of the library's. */
  DovrikRequestCtx fake_ctx{nullptr};
  DovrikRequest fake{};
  fake.ctx = &fake_ctx;
  EXPECT_FALSE (dovrik_request_defer (&fake));
  dovrik_request_finish (&fake);
  EXPECT_EQ (logs ().texts (), (std::vector<std::string>{
                                   assertion ("dovrik_request_defer", "request"),
                                   assertion ("dovrik_request_finish", "request"),
                                   assertion ("dovrik_request_defer", "priv"),
                                   assertion ("dovrik_request_finish", "priv"),
                               }));
  logs ().clear ();

  /* Finishing a request that was never deferred is refused, and the
   * callback's answer goes out as usual. */
  ASSERT_TRUE (svc ().handle ("/a", [] (DovrikRequest *r) {
    dovrik_request_finish (r);
    return reply_ok (r, "usual");
  }));
  EXPECT_EQ (svc ().request (web ("GET", "/a")).body (), "usual");
  EXPECT_EQ (logs ().texts (), (std::vector<std::string>{
                                   assertion ("dovrik_request_finish", "priv->deferred")}));
}

/* ---- Finish racing release ------------------------------------------------------- */

/* What a slow web server received: the STDOUT content bytes of request 1,
 * and whether the last record was its END_REQUEST. */
struct Received {
  std::size_t stdout_bytes = 0;
  bool ended = false;
};

Received
parse_records (const std::string &raw)
{
  Received r;
  std::size_t at = 0;
  while (at + 8 <= raw.size ())
    {
      const auto *h = reinterpret_cast<const unsigned char *> (raw.data () + at);
      const std::size_t length = (std::size_t (h[4]) << 8) | h[5];
      if (at + 8 + length + h[6] > raw.size ())
        break;
      r.ended = h[1] == kEndRequest;
      if (h[1] == kStdout)
        r.stdout_bytes += length;
      at += 8 + length + h[6];
    }
  return r;
}

bool write_unless_full (DovrikRequest *r, const std::string &bytes);

/* The STDOUT content of request 1 in @raw and whether its END_REQUEST
 * came. */
Response
parse_all (const std::string &raw)
{
  Response r;
  std::size_t at = 0;
  while (at + 8 <= raw.size ())
    {
      const auto *h = reinterpret_cast<const unsigned char *> (raw.data () + at);
      const std::size_t length = (std::size_t (h[4]) << 8) | h[5];
      if (at + 8 + length + h[6] > raw.size ())
        break;
      if (h[1] == kEndRequest)
        r.got_end_request = true;
      if (h[1] == kStdout)
        r.out.append (raw, at + 8, length);
      at += 8 + length + h[6];
    }
  return r;
}

/* ---- Answers that never wait on the web server ----------------------------- */

/* Who writes the deferred answer: a source on the main loop (which must
 * never wait on the peer), or a thread of the service's own with a main
 * context of its own for the writable source. */
enum class Writer { kMainLoop, kThread };

struct StreamRow {
  const char *name;
  Writer writer;
  gint64 queue_limit;  /* output-queue, 0: the default */
};

// Printed by name: GoogleTest would otherwise dump the bytes of the
// row, padding included.
void
PrintTo (const StreamRow &row, std::ostream *os)
{
  *os << row.name;
}

const StreamRow kStreamRows[] = {
    {"from_the_main_loop", Writer::kMainLoop, 0},
    {"from_another_thread", Writer::kThread, 0},
    {"from_the_main_loop_small_queue", Writer::kMainLoop, 4096},
    {"from_another_thread_small_queue", Writer::kThread, 4096},
};

class Streaming : public DeferredTest, public ::testing::WithParamInterface<StreamRow> {
 protected:
  void SetUp () override
  {
    DeferredTest::SetUp ();
    if (GetParam ().queue_limit != 0) {
      ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_OUTPUT_QUEUE,
                                     GetParam ().queue_limit, nullptr));
    }
  }
};

/* Byte @i of a long answer: a pattern that shows a lost, doubled or
 * reordered piece. */
char
pattern_at (std::size_t i)
{
  return static_cast<char> ('A' + (i / 4099 + i) % 26);
}

/* Writes @total pattern bytes to @r in pieces, never waiting in a write:
 * a full queue is waited out on a writable source attached to @context
 * (iterated by the caller's loop).  Runs as the source's callback. */
struct PatternWriter {
  DovrikRequest *r;
  std::size_t total;
  std::size_t done = 0;
  std::atomic<int> refusals{0};
  std::atomic<bool> finished{false};
  GMainContext *context = nullptr;
  GSource *source = nullptr;

  PatternWriter (DovrikRequest *request, std::size_t bytes) : r (request), total (bytes) {}

  /* One step: write until the queue refuses, then wait for room. */
  gboolean step ()
  {
    if (finished)
      return G_SOURCE_REMOVE;
    while (done < total)
      {
        std::string piece (std::min<std::size_t> (65536, total - done), '\0');
        for (std::size_t i = 0; i < piece.size (); i++)
          piece[i] = pattern_at (done + i);
        GError *error = nullptr;
        gssize n = dovrik_write_response (r, piece.data (), static_cast<gint> (piece.size ()),
                                          &error);
        if (n < 0)
          {
            EXPECT_TRUE (g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_WOULD_BLOCK))
                << (error ? error->message : "");
            bool would_block = g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_WOULD_BLOCK);
            g_clear_error (&error);
            if (!would_block)
              break;
            refusals++;
            if (source == nullptr)
              {
                source = dovrik_request_create_writable_source (r);
                g_source_set_callback (
                    source, [] (gpointer self) { return static_cast<PatternWriter *> (self)->step (); },
                    this, nullptr);
                g_source_attach (source, context);
              }
            return G_SOURCE_CONTINUE;
          }
        EXPECT_EQ (n, static_cast<gssize> (piece.size ()));
        done += piece.size ();
      }
    if (source != nullptr)
      {
        g_source_destroy (source);
        g_source_unref (source);
        source = nullptr;
      }
    dovrik_request_finish (r);
    finished = true;
    return G_SOURCE_REMOVE;
  }
};

/* 8 MiB answered to a web server that reads nothing for a while: the main
 * loop serves other requests meanwhile (each well under 50 ms), the writer
 * sees its queue full rather than waiting, and once the web server reads,
 * every byte arrives in order, then END_REQUEST. */
TEST_P (Streaming, EightMiBToAPeerThatDoesNotReadHoldsNobody)
{
  const StreamRow &row = GetParam ();
  handle_held ();
  constexpr std::size_t kTotal = 8u << 20;
  Connection slow (sock (), 30000);
  ASSERT_TRUE (slow.send_request (web ("GET", "/held")));
  ASSERT_TRUE (held_.wait_for (1));
  DovrikRequest *r = held_.at (0);
  ASSERT_TRUE (write_all (r, kHead));

  GMainContext *context = row.writer == Writer::kThread ? g_main_context_new () : nullptr;
  PatternWriter writer (r, kTotal);
  writer.context = context;
  std::atomic<bool> stop{false};
  std::thread service_thread;
  if (row.writer == Writer::kMainLoop)
    g_idle_add ([] (gpointer w) {
      /* The first round; the writable source, once made, runs the others. */
      static_cast<PatternWriter *> (w)->step ();
      return G_SOURCE_REMOVE;
    }, &writer);
  else
    service_thread = std::thread ([&] {
      g_main_context_push_thread_default (context);
      writer.step ();
      while (!writer.finished && !stop)
        g_main_context_iteration (context, TRUE);
      g_main_context_pop_thread_default (context);
    });

  /* The answer is stuck once the queue refuses a write. */
  ASSERT_TRUE (pump_until ([&] { return writer.refusals.load () > 0; }, 20000))
      << "the queue never filled";

  /* Other requests while the answer is stuck: each answered at once. */
  std::atomic<bool> others_done{false};
  std::vector<double> took_ms;
  std::thread others ([&] {
    for (int i = 0; i < 20; i++)
      {
        auto t0 = std::chrono::steady_clock::now ();
        Response resp = request (sock (), web ("GET", "/plain"));
        took_ms.push_back (std::chrono::duration<double, std::milli> (
                               std::chrono::steady_clock::now () - t0)
                               .count ());
        EXPECT_EQ (resp.body (), "plain");
      }
    others_done = true;
  });
  ASSERT_TRUE (pump_until ([&] { return others_done.load (); }, 20000));
  others.join ();
  for (double ms : took_ms)
    EXPECT_LT (ms, 50.0) << "a request waited behind the stuck answer";
  EXPECT_GT (writer.refusals.load (), 0) << "the queue never filled";
  EXPECT_FALSE (writer.finished.load ());

  /* Now the web server reads. */
  std::string raw;
  std::atomic<bool> read_done{false};
  std::thread reader ([&] {
    bool ended = false;
    raw = slow.read_until_close (&ended);
    EXPECT_TRUE (ended);
    read_done = true;
    g_main_context_wakeup (nullptr);
  });
  if (context != nullptr)
    g_main_context_wakeup (context);
  EXPECT_TRUE (pump_until ([&] { return read_done.load (); }, 60000));
  reader.join ();
  stop = true;
  if (context != nullptr)
    g_main_context_wakeup (context);
  if (service_thread.joinable ())
    service_thread.join ();
  EXPECT_TRUE (writer.finished.load ());

  Response got = parse_all (raw);
  ASSERT_TRUE (got.got_end_request);
  const std::string body = got.out.substr (std::min (got.out.size (), sizeof kHead - 1));
  ASSERT_EQ (body.size (), kTotal);
  for (std::size_t i = 0; i < kTotal; i++)
    if (body[i] != pattern_at (i))
      {
        ADD_FAILURE () << "byte " << i << " is out of place";
        break;
      }
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_SENDING), 0u);
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED), 0u);
  EXPECT_TRUE (logs ().texts (G_LOG_LEVEL_CRITICAL).empty ());
  if (context != nullptr)
    g_main_context_unref (context);
}

/* Reads records from @fd until one STDOUT record of request 1 has come,
 * within @timeout_ms; its content, or nullopt. */
std::optional<std::string>
next_stdout (int fd, std::string &pending, int timeout_ms)
{
  auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (timeout_ms);
  for (;;)
    {
      while (pending.size () >= 8)
        {
          const auto *h = reinterpret_cast<const unsigned char *> (pending.data ());
          const std::size_t length = (std::size_t (h[4]) << 8) | h[5];
          const std::size_t size = 8 + length + h[6];
          if (pending.size () < size)
            break;
          std::string content = pending.substr (8, length);
          const int type = h[1];
          pending.erase (0, size);
          if (type == kStdout)
            return content;
        }
      int left = static_cast<int> (std::chrono::duration_cast<std::chrono::milliseconds> (
                                       deadline - std::chrono::steady_clock::now ())
                                       .count ());
      if (left <= 0)
        return std::nullopt;
      struct pollfd pfd = {fd, POLLIN, 0};
      if (poll (&pfd, 1, left) <= 0)
        return std::nullopt;
      char buf[65536];
      ssize_t n = recv (fd, buf, sizeof buf, 0);
      if (n <= 0)
        return std::nullopt;
      pending.append (buf, static_cast<std::size_t> (n));
    }
}

/* What dovrik_request_flush sends reaches the web server at once, one
 * record per flush, framed as any output, before the request ends. */
TEST_P (Streaming, FlushReachesThePeerRecordByRecord)
{
  const StreamRow &row = GetParam ();
  handle_held ();
  Connection conn (sock (), 10000);
  ASSERT_TRUE (conn.send_request (web ("GET", "/held")));
  ASSERT_TRUE (held_.wait_for (1));
  DovrikRequest *r = held_.at (0);
  std::string pending;
  for (int i = 0; i < 5; i++)
    {
      const std::string event = (i == 0 ? std::string (kHead) : std::string ()) + "data: " +
                                std::to_string (i) + "\n\n";
      std::atomic<bool> flushed{false};
      auto flush = [&] {
        EXPECT_TRUE (write_all (r, event));
        GError *error = nullptr;
        EXPECT_TRUE (dovrik_request_flush (r, &error)) << (error ? error->message : "");
        g_clear_error (&error);
        flushed = true;
      };
      if (row.writer == Writer::kThread)
        std::thread (flush).join ();
      else
        flush ();
      /* The main loop runs while the web server waits for the record. */
      std::optional<std::string> got;
      std::atomic<bool> read{false};
      std::thread reader ([&] {
        got = next_stdout (conn.fd (), pending, 5000);
        read = true;
        g_main_context_wakeup (nullptr);
      });
      pump_until ([&] { return read.load (); }, 5000);
      reader.join ();
      ASSERT_TRUE (got.has_value ()) << "flush " << i << " did not reach the peer";
      EXPECT_EQ (*got, event);
    }
  /* Flushing nothing sends nothing. */
  EXPECT_TRUE (dovrik_request_flush (r, nullptr));
  dovrik_request_finish (r);
  bool ended = false;
  std::atomic<bool> closed{false};
  std::string rest;
  std::thread reader ([&] {
    rest = conn.read_until_close (&ended);
    closed = true;
    g_main_context_wakeup (nullptr);
  });
  pump_until ([&] { return closed.load (); }, 5000);
  reader.join ();
  Response tail = parse_all (pending + rest);
  EXPECT_TRUE (tail.got_end_request);
  EXPECT_EQ (tail.out, "");
}

/* The web server leaves a deferred request, by closing the connection or
 * with ABORT_REQUEST: the request's cancellable is cancelled on the main
 * loop, the deferred gauge goes back and deferred-hangups counts it at
 * once, writes fail, and the finish only frees the request. */
struct HangupRow {
  const char *name;
  bool abort;       /* ABORT_REQUEST, else a close */
  Writer finisher;  /* who writes and finishes after the notice */
};

void
PrintTo (const HangupRow &row, std::ostream *os)
{
  *os << row.name;
}

const HangupRow kHangupRows[] = {
    {"close_then_finish_on_the_main_loop", false, Writer::kMainLoop},
    {"close_then_finish_on_another_thread", false, Writer::kThread},
    {"abort_then_finish_on_the_main_loop", true, Writer::kMainLoop},
    {"abort_then_finish_on_another_thread", true, Writer::kThread},
};

class Hangup : public DeferredTest, public ::testing::WithParamInterface<HangupRow> {};

TEST_P (Hangup, TheServiceIsToldAndTheConnectionGoesAtOnce)
{
  const HangupRow &row = GetParam ();
  handle_held ();
  auto conn = std::make_unique<Connection> (sock (), 10000);
  ASSERT_TRUE (conn->send_request (web ("GET", "/held")));
  ASSERT_TRUE (held_.wait_for (1));
  DovrikRequest *r = held_.at (0);
  GCancellable *cancellable = dovrik_request_get_cancellable (r);
  ASSERT_NE (cancellable, nullptr);
  EXPECT_EQ (dovrik_request_get_cancellable (r), cancellable);
  g_object_ref (cancellable);
  std::thread::id cancelled_on;
  gulong handler = g_cancellable_connect (
      cancellable, G_CALLBACK (+[] (GCancellable *, gpointer on) {
        *static_cast<std::thread::id *> (on) = std::this_thread::get_id ();
      }),
      &cancelled_on, nullptr);
  ASSERT_TRUE (write_all (r, kHead));
  ASSERT_TRUE (dovrik_request_flush (r, nullptr));
  pump_until_idle ();
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED), 1u);

  if (row.abort)
    ASSERT_TRUE (conn->send_raw (encode_record (kAbortRequest, 1, "")));
  else
    conn->close ();
  EXPECT_TRUE (pump_until ([&] { return g_cancellable_is_cancelled (cancellable); }, 1000))
      << "the web server's leaving was not noticed within 1 s";
  EXPECT_EQ (cancelled_on, test_thread_);
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED), 0u);
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED_HANGUPS), 1u);
  if (row.abort)
    {
      /* The connection is closed at once: the web server sees its end. */
      bool ended = false;
      conn->read_until_close (&ended);
      conn.reset ();
    }

  auto finish = [r] {
    GError *error = nullptr;
    EXPECT_LT (dovrik_write_response (r, "late", -1, &error), 0);
    EXPECT_TRUE (g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_WRITE));
    g_clear_error (&error);
    EXPECT_FALSE (dovrik_request_flush (r, &error));
    EXPECT_TRUE (g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_WRITE));
    g_clear_error (&error);
    /* A writable source says at once that a write would not wait. */
    GSource *source = dovrik_request_create_writable_source (r);
    bool dispatched = false;
    g_source_set_callback (source, [] (gpointer d) {
      *static_cast<bool *> (d) = true;
      return G_SOURCE_REMOVE;
    }, &dispatched, nullptr);
    GMainContext *context = g_main_context_new ();
    g_source_attach (source, context);
    for (int i = 0; i < 100 && !dispatched; i++)
      g_main_context_iteration (context, FALSE);
    EXPECT_TRUE (dispatched);
    g_source_destroy (source);
    g_source_unref (source);
    g_main_context_unref (context);
    dovrik_request_finish (r);
  };
  if (row.finisher == Writer::kThread)
    std::thread (finish).join ();
  else
    finish ();
  g_cancellable_disconnect (cancellable, handler);
  g_object_unref (cancellable);
  EXPECT_EQ (svc ().request (web ("GET", "/plain")).body (), "plain");
  conn.reset ();
  svc ().release ();
  EXPECT_EQ (open_fd_count (), svc ().fds_before_create ());
  EXPECT_TRUE (logs ().texts (G_LOG_LEVEL_CRITICAL).empty ());
}

INSTANTIATE_TEST_SUITE_P (Table, Hangup, ::testing::ValuesIn (kHangupRows), CaseName ());

/* The web server leaves and the service's own write finds it first, before
 * the main loop has looked: the leaving still counts once, and the finish
 * that follows ends the request. */
TEST_F (DeferredTest, AHangupTheWriterFindsFirstCountsOnce)
{
  handle_held ();
  auto conn = std::make_unique<Connection> (sock (), 10000);
  ASSERT_TRUE (conn->send_request (web ("GET", "/held")));
  ASSERT_TRUE (held_.wait_for (1));
  DovrikRequest *r = held_.at (0);
  ASSERT_TRUE (write_all (r, kHead));
  ASSERT_TRUE (dovrik_request_flush (r, nullptr));
  pump_until_idle ();
  conn->close ();
  std::thread ([r] {
    GError *error = nullptr;
    int writes = 0;
    while (writes < 1000 && dovrik_write_response (r, "event\n", -1, &error) >= 0 &&
           dovrik_request_flush (r, &error))
      writes++;
    EXPECT_TRUE (g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_WRITE)) << writes << " writes";
    g_clear_error (&error);
    dovrik_request_finish (r);
  }).join ();
  EXPECT_TRUE (pump_until ([&] { return counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED) == 0; }, 1000));
  pump_until_idle ();
  EXPECT_EQ (counter (svc ().ctx (), DOVRIK_COUNTER_DEFERRED_HANGUPS), 1u);
  EXPECT_EQ (svc ().request (web ("GET", "/plain")).body (), "plain");
  svc ().release ();
  EXPECT_EQ (open_fd_count (), svc ().fds_before_create ());
  EXPECT_TRUE (logs ().texts (G_LOG_LEVEL_CRITICAL).empty ());
}

/* Release with output queued for a web server that reads nothing: it
 * returns within its bound, what was queued is dropped with the
 * connection, and the request, finished after, only frees. */
TEST_P (Streaming, ReleaseDropsQueuedOutputWithinItsBound)
{
  const StreamRow &row = GetParam ();
  handle_held ();
  Connection conn (sock (), 10000);
  ASSERT_TRUE (conn.send_request (web ("GET", "/held")));
  ASSERT_TRUE (held_.wait_for (1));
  DovrikRequest *r = held_.at (0);
  GCancellable *cancellable = G_CANCELLABLE (g_object_ref (dovrik_request_get_cancellable (r)));
  auto fill = [r] {
    write_all (r, kHead);
    const std::string chunk (8184, 'q');
    int taken = 0;
    while (taken < 100000 && write_unless_full (r, chunk))
      taken++;
    EXPECT_LT (taken, 100000) << "the queue never filled";
  };
  if (row.writer == Writer::kThread)
    std::thread (fill).join ();
  else
    fill ();
  auto t0 = std::chrono::steady_clock::now ();
  svc ().release ();
  const double took_ms =
      std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now () - t0).count ();
  EXPECT_LT (took_ms, 3000.0) << "release waited on a web server that reads nothing";
  EXPECT_TRUE (g_cancellable_is_cancelled (cancellable));
  g_object_unref (cancellable);
  GError *error = nullptr;
  EXPECT_LT (dovrik_write_response (r, "late", -1, &error), 0);
  EXPECT_TRUE (g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_WRITE));
  g_clear_error (&error);
  auto finish = [r] { dovrik_request_finish (r); };
  if (row.writer == Writer::kThread)
    std::thread (finish).join ();
  else
    finish ();
  /* The connection is gone: the web server sees its end, without
   * END_REQUEST (what was queued past the socket's buffer was dropped). */
  bool ended = false;
  Response got = parse_all (conn.read_until_close (&ended));
  EXPECT_TRUE (ended);
  EXPECT_FALSE (got.got_end_request);
  conn.close ();
  EXPECT_EQ (open_fd_count (), svc ().fds_before_create ());
}

INSTANTIATE_TEST_SUITE_P (Table, Streaming, ::testing::ValuesIn (kStreamRows), CaseName ());

/* A service thread finishes a deferred request while the main thread
 * releases the context, and the end of the answer cannot go out at once
 * because the web server reads nothing meanwhile: release must not free
 * what the finishing thread still uses, and the answer must arrive whole
 * when the web server reads within the time release gives queued output.
 * The answer fills the socket and the request's output queue (writes are
 * taken until the queue refuses one), so that the end of the answer is
 * queued behind them.
 * It runs last (a table of its own, defined last, is the last suite
 * GoogleTest runs): under AddressSanitizer a fault here ends the whole
 * test program. */
struct RaceRow {
  const char *name;
};

// Printed by name: GoogleTest would otherwise dump the bytes of the
// row, padding included.
void
PrintTo (const RaceRow &row, std::ostream *os)
{
  *os << row.name;
}

const RaceRow kRaceRows[] = {{"the_end_of_the_answer_waits_in_the_queue"}};

class FinishRacingRelease : public DeferredTest, public ::testing::WithParamInterface<RaceRow> {};

/* Writes @bytes; false when the queue refused them (nothing taken). */
bool
write_unless_full (DovrikRequest *r, const std::string &bytes)
{
  GError *error = nullptr;
  gssize n = dovrik_write_response (r, bytes.data (), static_cast<gint> (bytes.size ()), &error);
  if (n < 0)
    {
      EXPECT_TRUE (g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_WOULD_BLOCK))
          << (error ? error->message : "");
      g_clear_error (&error);
      return false;
    }
  EXPECT_EQ (n, static_cast<gssize> (bytes.size ()));
  return true;
}

TEST_P (FinishRacingRelease, TheAnswerArrivesWholeAndNothingIsUsedAfterItIsFreed)
{
  handle_held ();
  const std::string record (8184, 'r');  /* each write sends one record */

  Connection conn (sock (), 5000);
  ASSERT_TRUE (conn.send_request (web ("GET", "/held")));
  ASSERT_TRUE (held_.wait_for (1));
  DovrikRequest *r = held_.at (0);
  /* Shared with the answering thread, which may outlive the test when the
   * library leaves it stuck. */
  auto finishing = std::make_shared<std::atomic<bool>> (false);
  auto finished = std::make_shared<std::atomic<bool>> (false);
  auto taken = std::make_shared<std::atomic<std::size_t>> (0);
  std::atomic<bool> released{false};
  std::atomic<bool> releasing{false};
  std::thread answerer ([r, record, finishing, finished, taken] {
    write_all (r, kHead);
    std::size_t bytes = sizeof kHead - 1;
    for (int i = 0; i < 10000 && write_unless_full (r, record); i++)
      bytes += record.size ();
    if (write_unless_full (r, std::string (8000, 'e')))
      bytes += 8000;
    *taken = bytes;
    *finishing = true;
    dovrik_request_finish (r);
    *finished = true;
  });
  /* The finish has queued the end of the answer behind the rest and
   * returned, with the web server not reading: release meets it there. */
  ASSERT_TRUE (pump_until ([&] { return finished->load (); }, 20000));
  std::string raw;
  std::thread reader ([&] {
    /* Nothing until release has begun and had 100 ms: well within the
     * time it gives queued output. */
    while (!releasing)
      std::this_thread::sleep_for (std::chrono::milliseconds (1));
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    bool ended = false;
    raw = conn.read_until_close (&ended);
  });
  releasing = true;
  svc ().release ();
  released = true;
  reader.join ();
  /* A finish that never returns is a failure, not a hung test. */
  for (int i = 0; i < 5000 && !*finished; i++)
    std::this_thread::sleep_for (std::chrono::milliseconds (1));
  if (*finished)
    answerer.join ();
  else
    {
      ADD_FAILURE () << "dovrik_request_finish never returned after the release";
      answerer.detach ();
    }

  Received got = parse_records (raw);
  EXPECT_GT (taken->load (), sizeof kHead - 1 + record.size ());
  EXPECT_EQ (got.stdout_bytes, taken->load ());
  EXPECT_TRUE (got.ended) << "the answer's END_REQUEST did not arrive";
  EXPECT_TRUE (logs ().texts ().empty ());
}

INSTANTIATE_TEST_SUITE_P (Last, FinishRacingRelease, ::testing::ValuesIn (kRaceRows), CaseName ());

}  // namespace
