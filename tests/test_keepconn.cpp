/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Kept connections (FCGI_KEEP_CONN), driven directly by the test client:
// several requests on one connection, a kept connection the client retires,
// and release while kept connections are idle, queued and running.

#include "service_fixture.h"

#include <poll.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using fcgitest::cgi;
using fcgitest::Connection;
using fcgitest::Options;
using fcgitest::Response;

Options
kept ()
{
  Options o;
  o.keep_conn = true;
  return o;
}

// The request ended with END_REQUEST and the connection is still there.
void
expect_answered_and_kept (const Response &resp, const std::string &body)
{
  EXPECT_EQ (resp.status (), 200) << resp.out;
  EXPECT_EQ (resp.body (), body);
  EXPECT_TRUE (resp.got_end_request);
  EXPECT_EQ (resp.protocol_status, 0);  // FCGI_REQUEST_COMPLETE
  EXPECT_FALSE (resp.eof || resp.reset) << "a kept connection was closed";
}

// Reads the whole body in small pieces; returns it.
std::string
read_body (DovrikRequest *r, std::size_t limit = SIZE_MAX)
{
  std::string body;
  char buffer[1000];
  while (body.size () < limit) {
    gint want = static_cast<gint> (std::min (sizeof buffer, limit - body.size ()));
    gssize n = dovrik_read_request_body (r, buffer, want);
    if (n <= 0)
      break;
    body.append (buffer, static_cast<std::size_t> (n));
    if (n < want)
      break;
  }
  return body;
}

// ---- Two requests on one connection -------------------------------------

// What the first request's callback does with its body.  Whatever it
// leaves unread must not leak into the second request.
enum class FirstBody { kIgnored, kHalfRead, kFullyRead };

struct KeepCase {
  const char *name;
  FirstBody first;
  std::size_t body_size;
  std::size_t expect_read;
};

std::ostream &
operator<< (std::ostream &os, const KeepCase &c)
{
  return os << c.name;
}

class KeptConnection : public fcgitest::ServiceTest,
                       public ::testing::WithParamInterface<KeepCase> {};

TEST_P (KeptConnection, SecondRequestFollowsTheFirst)
{
  const KeepCase &c = GetParam ();
  std::atomic<std::size_t> first_read{0};
  svc ().handle ("/first", [&] (DovrikRequest *r) {
      switch (c.first) {
        case FirstBody::kIgnored: break;
        case FirstBody::kHalfRead: first_read = read_body (r, c.body_size / 2).size (); break;
        case FirstBody::kFullyRead: first_read = read_body (r).size (); break;
      }
      return fcgitest::reply_ok (r, "first");
    });
  svc ().handle ("/second", [] (DovrikRequest *r) {
      gchar *query = dovrik_read_parameter (r, "QUERY_STRING");
      std::string answer = std::string (query ? query : "(none)") + ":" + read_body (r);
      g_free (query);
      return fcgitest::reply_ok (r, answer);
    });

  // The body goes out in several STDIN records, as web servers send it, so
  // the unread rest spans records.
  const std::string first_body (c.body_size, 'x');
  Options o = kept ();
  o.stdin_chunk = 4096;

  auto [r1, r2, r3] = fcgitest::run_client ([&] {
      Connection conn (sock ());
      conn.send_request (cgi ("POST", "/first",
                              {{"CONTENT_LENGTH", std::to_string (c.body_size)}}),
                         first_body, o);
      Response first = conn.read_response ();
      conn.send_request (cgi ("POST", "/second",
                              {{"QUERY_STRING", "n=2"}, {"CONTENT_LENGTH", "11"}}),
                         "second-body", o);
      Response second = conn.read_response ();
      // And once more without a body, to see the connection still usable.
      conn.send_request (cgi ("GET", "/second", {{"QUERY_STRING", "n=3"}}), {}, o);
      Response third = conn.read_response ();
      return std::make_tuple (first, second, third);
    });

  expect_answered_and_kept (r1, "first");
  expect_answered_and_kept (r2, "n=2:second-body");
  expect_answered_and_kept (r3, "n=3:");
  EXPECT_EQ (first_read.load (), c.expect_read);
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

constexpr std::size_t k20KB = 20 * 1024;
// More than the socket buffers hold: the client is still sending when the
// callback returns, and the rest arrives only as it is drained.
constexpr std::size_t k4MB = 4 * 1024 * 1024;

const KeepCase kKeepCases[] = {
  {"body_ignored", FirstBody::kIgnored, k20KB, 0},
  {"body_half_read", FirstBody::kHalfRead, k20KB, k20KB / 2},
  {"body_fully_read", FirstBody::kFullyRead, k20KB, k20KB},
  {"large_body_ignored", FirstBody::kIgnored, k4MB, 0},
  {"large_body_half_read", FirstBody::kHalfRead, k4MB, k4MB / 2},
};

INSTANTIATE_TEST_SUITE_P (FirstBody, KeptConnection, ::testing::ValuesIn (kKeepCases),
                          fcgitest::CaseName ());

// ---- An idle kept connection retired by the client ------------------------

using KeptIdle = fcgitest::ServiceTest;

TEST_F (KeptIdle, ClosedByTheClientQuietly)
{
  svc ().handle ("/a", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "a"); });
  // Whatever the first request sets up once (pool threads, libfcgi's state)
  // is there before the count is taken.
  ASSERT_EQ (svc ().request (cgi ("GET", "/a")).status (), 200);
  fcgitest::pump_until_idle ();
  const int baseline = fcgitest::open_fd_count ();

  auto conn = std::make_unique<Connection> (sock ());
  Response resp = fcgitest::run_client ([&] {
      conn->send_request (cgi ("GET", "/a"), {}, kept ());
      return conn->read_response ();
    });
  expect_answered_and_kept (resp, "a");
  conn.reset ();

  EXPECT_TRUE (fcgitest::pump_until ([&] { return fcgitest::open_fd_count () == baseline; },
                                     10000))
      << "descriptors: " << fcgitest::open_fd_count () << ", before: " << baseline;
  fcgitest::pump_until_idle ();
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ())
      << "a client retiring a kept connection is no fault";

  // The service goes on serving.
  EXPECT_EQ (svc ().request (cgi ("GET", "/a")).status (), 200);
}

// ---- The answer does not wait for a body the callback ignores -------------

// A web server may still be sending the body when the callback has
// answered (nginx without request buffering).  The answer must reach it
// then, not only once the rest of the body has come in and been drained.
// (A body within the body buffer is read before the callback runs, so the
// case is a body longer than that.)
TEST_F (KeptIdle, AnswerIsSentBeforeTheUnreadBodyArrives)
{
  svc ().handle ("/a", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "early"); });

  auto [early, resp, next] = fcgitest::run_client ([&] {
      Connection conn (sock ());
      conn.send_begin (1, true);
      conn.send_params (cgi ("POST", "/a", {{"CONTENT_LENGTH", "140000"}}));
      conn.send_params_end ();
      conn.send_stdin (std::string (70000, 'x'));
      // Half the body is out; the answer must arrive before the other half.
      struct pollfd p = {conn.fd (), POLLIN, 0};
      bool answered_early = poll (&p, 1, 3000) == 1;
      conn.send_stdin (std::string (70000, 'y'));
      conn.send_stdin_end ();
      Response first = conn.read_response ();
      conn.send_request (cgi ("GET", "/a"), {}, kept ());
      return std::make_tuple (answered_early, first, conn.read_response ());
    });
  EXPECT_TRUE (early) << "the answer waited for the rest of the body";
  expect_answered_and_kept (resp, "early");
  expect_answered_and_kept (next, "early");
}

// ---- A web server that gives up a body once it has the answer ------------

// With reused connections, Apache stops sending a body the answer came
// before and sends its next request on the same connection at once: a
// BEGIN_REQUEST right behind the last STDIN record it sent, with no empty
// STDIN record in between.  That request must be served, whether the early
// answer was the callback's or the library's 413 page, and whatever id it
// uses.
struct AbandonCase {
  const char *name;
  bool over_max_body;       // the library answers 413 before any callback
  std::uint16_t next_id;    // the next request's id
};

std::ostream &
operator<< (std::ostream &os, const AbandonCase &c)
{
  return os << c.name;
}

class AbandonedBody : public fcgitest::ServiceTest,
                      public ::testing::WithParamInterface<AbandonCase> {};

TEST_P (AbandonedBody, NextRequestOnTheConnectionIsServed)
{
  const AbandonCase &c = GetParam ();
  svc ().handle ("/a", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "early"); });
  if (c.over_max_body) {
    ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_MAX_BODY, 100000, nullptr));
  }

  auto [first, next, after] = fcgitest::run_client ([&] {
      Connection conn (sock ());
      conn.send_begin (1, true);
      conn.send_params (cgi ("POST", "/a", {{"CONTENT_LENGTH", "1000000"}}));
      conn.send_params_end ();
      conn.send_stdin (std::string (70000, 'x'));
      Response early = conn.read_response ();
      Options o = kept ();
      o.request_id = c.next_id;
      conn.send_request (cgi ("GET", "/a"), {}, o);
      Response second = conn.read_response (c.next_id);
      conn.send_request (cgi ("GET", "/a"), {}, kept ());
      return std::make_tuple (early, second, conn.read_response ());
    });
  EXPECT_EQ (first.status (), c.over_max_body ? 413 : 200) << first.out;
  EXPECT_TRUE (first.got_end_request);
  expect_answered_and_kept (next, "early");
  expect_answered_and_kept (after, "early");
}

const AbandonCase kAbandonCases[] = {
  {"callback_answered_same_id", false, 1},
  {"callback_answered_other_id", false, 2},
  {"too_large_same_id", true, 1},
};

INSTANTIATE_TEST_SUITE_P (Early, AbandonedBody, ::testing::ValuesIn (kAbandonCases),
                          fcgitest::CaseName ());

// A connection used once whose body was left unread ends right after the
// answer, while the web server still holds the rest of the body: nginx
// without kept connections stops sending the body once it has the answer
// and waits for the end of the connection before its client gets it.  (The
// client's timeout is well below the drain's deadline, which would also
// end it.)
TEST_F (KeptIdle, ConnectionUsedOnceEndsWithTheAnswer)
{
  svc ().handle ("/a", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "early"); });

  auto [answer, ended] = fcgitest::run_client ([&] {
      Connection conn (sock (), 2000);
      conn.send_begin (1, false);
      conn.send_params (cgi ("POST", "/a", {{"CONTENT_LENGTH", "1000000"}}));
      conn.send_params_end ();
      conn.send_stdin (std::string (70000, 'x'));
      Response first = conn.read_response ();
      bool closed = false;
      std::string more = conn.read_until_close (&closed);
      return std::make_tuple (first, closed && more.empty ());
    });
  EXPECT_EQ (answer.status (), 200) << answer.out;
  EXPECT_TRUE (answer.got_end_request);
  EXPECT_TRUE (ended) << "the connection stayed open after the answer";
}

// ---- A second request written right behind the first ---------------------

struct PipelineCase {
  const char *name;
  std::string body;  // of the first request
  bool read_body;    // whether its callback reads it
};

std::ostream &
operator<< (std::ostream &os, const PipelineCase &c)
{
  return os << c.name;
}

class Pipelined : public fcgitest::ServiceTest,
                  public ::testing::WithParamInterface<PipelineCase> {};

// The exact bytes Connection::send_request writes for one request.
std::string
request_bytes (const fcgitest::Params &params, const std::string &body, const Options &o)
{
  return fcgitest::begin_request_record (o.request_id, o.role,
                                         o.keep_conn ? fcgitest::kFlagKeepConn : 0)
         + fcgitest::params_records (o.request_id, params)
         + fcgitest::encode_record (fcgitest::kParams, o.request_id, {})
         + fcgitest::stdin_records (o.request_id, body)
         + fcgitest::encode_record (fcgitest::kStdin, o.request_id, {});
}

// A web server never sends the next request before it has the answer to the
// one before.  One that does gets the first answered, then the close: the
// client sees the end at once (bounded here by the client's 10 s socket
// timeout), never a hang, and the second request reaches no callback.
TEST_P (Pipelined, FirstIsAnsweredThenTheConnectionCloses)
{
  const PipelineCase &c = GetParam ();
  std::atomic<int> calls{0};
  svc ().handle ("/a", [&] (DovrikRequest *r) {
      calls++;
      if (c.read_body)
        read_body (r);
      return fcgitest::reply_ok (r, "a");
    });

  const Options o = kept ();
  const std::string len = std::to_string (c.body.size ());
  const std::string both =
      request_bytes (cgi ("POST", "/a", {{"CONTENT_LENGTH", len}}), c.body, o)
      + request_bytes (cgi ("GET", "/a"), "", o);
  auto [first, second] = fcgitest::run_client ([&] {
      Connection conn (sock ());
      conn.send_raw (both);
      Response one = conn.read_response ();
      return std::make_pair (one, conn.read_response ());
    });

  EXPECT_EQ (first.body (), "a") << first.out;
  EXPECT_TRUE (first.got_end_request);
  EXPECT_FALSE (second.timed_out) << "the client was left waiting";
  EXPECT_TRUE (second.eof || second.reset) << "the connection was not closed";
  EXPECT_EQ (second.bytes_received, 0u) << "the second request was answered";
  EXPECT_EQ (calls.load (), 1);
  EXPECT_EQ (svc ().request (cgi ("GET", "/a")).body (), "a");
}

const PipelineCase kPipelineCases[] = {
  {"no_body", "", false},
  {"body_read", std::string (3000, 'b'), true},
  {"body_left_unread", std::string (3000, 'b'), false},
};

INSTANTIATE_TEST_SUITE_P (Pair, Pipelined, ::testing::ValuesIn (kPipelineCases),
                          fcgitest::CaseName ());

// ---- Release with kept connections in every state -------------------------

// One worker, so that while /block runs every other request waits in the
// queue.
class KeptRelease : public fcgitest::ServiceTest {
 protected:
  fcgitest::ServiceConfig config () const override { return fcgitest::with_threads (1); }
};

// Release ends idle kept connections at once, serves what was queued and
// what runs, and keeps none of them.
TEST_F (KeptRelease, EndsIdleServesQueuedAndRunningConnections)
{
  fcgitest::Latch entered, go;
  std::atomic<bool> callback_returned{false};
  svc ().handle ("/fast", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "fast"); });
  svc ().handle ("/block", [&] (DovrikRequest *r) {
      entered.open ();
      EXPECT_TRUE (go.wait (30000));
      gboolean ok = fcgitest::reply_ok (r, "block");
      callback_returned = true;
      return ok;
    });
  ASSERT_EQ (svc ().request (cgi ("GET", "/fast")).status (), 200);
  fcgitest::pump_until_idle ();

  // A connection joins the queue when it is accepted, data or not, so the
  // one meant to wait connects only once the worker is taken.
  Connection idle (sock ()), queued_kept (sock ()), running (sock ());
  std::optional<Connection> queued_new;
  fcgitest::run_client ([&] {
      // Two kept connections, each served once.
      idle.send_request (cgi ("GET", "/fast"), {}, kept ());
      expect_answered_and_kept (idle.read_response (), "fast");
      queued_kept.send_request (cgi ("GET", "/fast"), {}, kept ());
      expect_answered_and_kept (queued_kept.read_response (), "fast");
      // The only worker is taken...
      running.send_request (cgi ("GET", "/block"), {}, kept ());
      EXPECT_TRUE (entered.wait (10000));
      // ...so these two wait in the queue: a kept connection's next request
      // and a new connection's first.
      queued_kept.send_request (cgi ("GET", "/fast"), {}, kept ());
      queued_new.emplace (sock ());
      queued_new->send_request (cgi ("GET", "/fast"));
    });
  // Let the main loop take both in.
  fcgitest::pump_until_idle ();

  // Release waits for /block; it must have ended the idle connection by
  // then, so the callback is let go only once the idle client sees its end.
  bool idle_ended = false;
  std::string idle_bytes;
  Response running_resp, queued_kept_resp, queued_new_resp;
  bool running_ended = false;
  std::vector<std::thread> readers;
  readers.emplace_back ([&] {
      idle_bytes = idle.read_until_close (&idle_ended);
      go.open ();
    });
  readers.emplace_back ([&] {
      running_resp = running.read_response ();
      running.read_until_close (&running_ended);
    });
  readers.emplace_back ([&] { queued_kept_resp = queued_kept.read_response (); });
  readers.emplace_back ([&] { queued_new_resp = queued_new->read_response (); });

  svc ().release ();
  const bool returned_after_callback = callback_returned;
  go.open ();  // in case the idle connection was not ended
  for (auto &t : readers)
    t.join ();

  EXPECT_TRUE (returned_after_callback) << "release returned before the running callback";
  EXPECT_TRUE (idle_ended);
  EXPECT_EQ (idle_bytes, "");
  expect_answered_and_kept (running_resp, "block");
  EXPECT_TRUE (running_ended) << "the running kept connection stayed open after release";
  EXPECT_EQ (queued_kept_resp.body (), "fast") << queued_kept_resp.out;
  EXPECT_TRUE (queued_kept_resp.got_end_request);
  EXPECT_EQ (queued_new_resp.body (), "fast") << queued_new_resp.out;

  idle.close ();
  queued_kept.close ();
  running.close ();
  queued_new.reset ();
  // The clients are closed, so the process is back where it was before
  // the context: nothing the context opened is left, its listener and
  // whatever else it kept included.
  EXPECT_EQ (fcgitest::open_fd_count (), svc ().fds_before_create ());
}

// ---- The queue rule on a kept connection's next request -------------------

struct QueueCase {
  const char *name;
  int waiting;    // requests already queued when the kept one comes back
};

std::ostream &
operator<< (std::ostream &os, const QueueCase &c)
{
  return os << c.name;
}

class KeptQueueRule : public KeptRelease,
                      public ::testing::WithParamInterface<QueueCase> {};

// A kept connection's next request is never dropped by the queue rule,
// however many new connections wait: the web server's pool bounds kept
// connections, and dropping one would only turn its request into an error
// page.  It waits for a worker like the queued ones.
TEST_P (KeptQueueRule, NeverDropsTheNextRequest)
{
  const QueueCase &c = GetParam ();
  fcgitest::Latch entered, go;
  svc ().handle ("/fast", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "fast"); });
  svc ().handle ("/block", fcgitest::blocking_reply (entered, go, "block"));

  Connection keeper (sock ()), running (sock ());
  std::vector<Connection> queued;

  fcgitest::run_client ([&] {
      keeper.send_request (cgi ("GET", "/fast"), {}, kept ());
      expect_answered_and_kept (keeper.read_response (), "fast");
      running.send_request (cgi ("GET", "/block"));
      EXPECT_TRUE (entered.wait (10000));
      // Connected only now: a connection is queued as soon as it is accepted.
      for (int i = 0; i < c.waiting; i++) {
        queued.emplace_back (sock ());
        queued.back ().send_request (cgi ("GET", "/fast"));
      }
    });
  fcgitest::pump_until_idle ();  // every queued connection taken in
  fcgitest::run_client ([&] { keeper.send_request (cgi ("GET", "/fast"), {}, kept ()); });
  fcgitest::pump_until_idle ();  // the kept connection's request met the rule

  auto [keeper_resp, queued_ok] = fcgitest::run_client ([&] {
      // Served in turn by the one worker.  Each connection is closed as
      // soon as it is answered, as a web server would, or libfcgi's close
      // waits for the client's end.
      go.open ();
      EXPECT_EQ (running.read_response ().status (), 200);
      running.close ();
      int ok = 0;
      for (auto &q : queued) {
        ok += q.read_response ().status () == 200;
        q.close ();
      }
      return std::make_pair (keeper.read_response (), ok);
    });

  EXPECT_EQ (queued_ok, c.waiting);
  expect_answered_and_kept (keeper_resp, "fast");
  EXPECT_EQ (logs ().count ("Too many unprocessed HTTP requests, dropping request"), 0u);
}

const QueueCase kQueueCases[] = {
  {"eight_waiting", 8},
  {"nine_waiting", 9},  // a new connection would be dropped here
};

INSTANTIATE_TEST_SUITE_P (Waiting, KeptQueueRule, ::testing::ValuesIn (kQueueCases),
                          fcgitest::CaseName ());

}  // namespace
