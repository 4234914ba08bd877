/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The settable limits: refused values change nothing and say why, and each
 * limit a service lowers takes effect on the next request, over the real
 * socket. */
#include "service_fixture.h"

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using fcgitest::cgi;
using fcgitest::Connection;

using LimitsTest = fcgitest::ServiceTest;

// ---- Values and errors --------------------------------------------------

struct Refused {
  const char *name;
  DovrikLimit limit;
  gint64 value;
  const char *message;
};

std::ostream &
operator<< (std::ostream &os, const Refused &r)
{
  return os << r.name;
}

class RefusedLimit : public fcgitest::ServiceTest,
                     public ::testing::WithParamInterface<Refused> {};

TEST_P (RefusedLimit, IsReportedAndChangesNothing)
{
  const Refused &r = GetParam ();
  const gint64 before = dovrik_get_limit (svc ().ctx (), r.limit);
  GError *error = nullptr;
  EXPECT_FALSE (dovrik_set_limit (svc ().ctx (), r.limit, r.value, &error));
  ASSERT_NE (error, nullptr);
  EXPECT_TRUE (g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_LIMIT));
  EXPECT_STREQ (error->message, r.message);
  g_error_free (error);
  EXPECT_EQ (dovrik_get_limit (svc ().ctx (), r.limit), before);
  // NULL error is allowed.
  EXPECT_FALSE (dovrik_set_limit (svc ().ctx (), r.limit, r.value, nullptr));
}

const Refused kRefused[] = {
  {"backlog_zero", DOVRIK_LIMIT_BACKLOG, 0,
   "Failed to set limit backlog to 0: it must be between 1 and 65535"},
  {"queue_negative", DOVRIK_LIMIT_QUEUED_REQUESTS, -1,
   "Failed to set limit queued-requests to -1: it must be between 0 and 2147483647"},
  {"body_beyond_32_bits", DOVRIK_LIMIT_MAX_BODY, 4294967296,
   "Failed to set limit max-body to 4294967296: it must be between 0 and 4294967295"},
  {"head_too_small", DOVRIK_LIMIT_HEAD_BYTES, 1023,
   "Failed to set limit head-bytes to 1023: it must be between 1024 and 1048576"},
  {"head_too_large", DOVRIK_LIMIT_HEAD_BYTES, 1048577,
   "Failed to set limit head-bytes to 1048577: it must be between 1024 and 1048576"},
  {"head_time_zero", DOVRIK_LIMIT_HEAD_TIMEOUT_MS, 0,
   "Failed to set limit head-timeout-ms to 0: it must be between 1 and 3600000"},
  {"io_time_zero", DOVRIK_LIMIT_IO_TIMEOUT_MS, 0,
   "Failed to set limit io-timeout-ms to 0: it must be between 1 and 86400000"},
  {"threads_zero", DOVRIK_LIMIT_MAX_THREADS, 0,
   "Failed to set limit max-threads to 0: it must be -1 (no limit) or between 1 and "
   "2147483647"},
  {"threads_minus_two", DOVRIK_LIMIT_MAX_THREADS, -2,
   "Failed to set limit max-threads to -2: it must be -1 (no limit) or between 1 and "
   "2147483647"},
  {"body_buffer_too_large", DOVRIK_LIMIT_BODY_BUFFER, 16777217,
   "Failed to set limit body-buffer to 16777217: it must be between 0 and 16777216"},
  {"rate_negative", DOVRIK_LIMIT_BODY_MIN_RATE, -1,
   "Failed to set limit body-min-rate to -1: it must be between 0 and 2147483647"},
  {"grace_negative", DOVRIK_LIMIT_BODY_GRACE_MS, -1,
   "Failed to set limit body-grace-ms to -1: it must be between 0 and 86400000"},
};

INSTANTIATE_TEST_SUITE_P (Table, RefusedLimit, ::testing::ValuesIn (kRefused),
                          fcgitest::CaseName ());

TEST_F (LimitsTest, DefaultsAreTheFixedOnesAndValuesRoundTrip)
{
  DovrikCtx *ctx = svc ().ctx ();
  EXPECT_EQ (dovrik_get_limit (ctx, DOVRIK_LIMIT_BACKLOG), 10);
  EXPECT_EQ (dovrik_get_limit (ctx, DOVRIK_LIMIT_QUEUED_REQUESTS), 8);
  EXPECT_EQ (dovrik_get_limit (ctx, DOVRIK_LIMIT_MAX_BODY), 10485760);
  EXPECT_EQ (dovrik_get_limit (ctx, DOVRIK_LIMIT_HEAD_BYTES), 73728);
  EXPECT_EQ (dovrik_get_limit (ctx, DOVRIK_LIMIT_HEAD_TIMEOUT_MS), 5000);
  EXPECT_EQ (dovrik_get_limit (ctx, DOVRIK_LIMIT_IO_TIMEOUT_MS), 60000);
  EXPECT_EQ (dovrik_get_limit (ctx, DOVRIK_LIMIT_MAX_THREADS), -1);  // the fixture's
  EXPECT_EQ (dovrik_get_limit (ctx, DOVRIK_LIMIT_BODY_BUFFER), 65536);
  EXPECT_EQ (dovrik_get_limit (ctx, DOVRIK_LIMIT_BODY_MIN_RATE), 500);
  EXPECT_EQ (dovrik_get_limit (ctx, DOVRIK_LIMIT_BODY_GRACE_MS), 20000);

  const struct {
    DovrikLimit limit;
    gint64 value;
  } edges[] = {
    {DOVRIK_LIMIT_BACKLOG, 1}, {DOVRIK_LIMIT_BACKLOG, 65535},
    {DOVRIK_LIMIT_QUEUED_REQUESTS, 0}, {DOVRIK_LIMIT_MAX_BODY, 4294967295},
    {DOVRIK_LIMIT_HEAD_BYTES, 1024}, {DOVRIK_LIMIT_HEAD_BYTES, 1048576},
    {DOVRIK_LIMIT_MAX_THREADS, 3}, {DOVRIK_LIMIT_MAX_THREADS, -1},
    {DOVRIK_LIMIT_BODY_BUFFER, 0}, {DOVRIK_LIMIT_BODY_MIN_RATE, 0}, {DOVRIK_LIMIT_BODY_GRACE_MS, 0},
  };
  for (const auto &e : edges) {
    GError *error = nullptr;
    EXPECT_TRUE (dovrik_set_limit (ctx, e.limit, e.value, &error)) << e.limit;
    EXPECT_EQ (error, nullptr);
    g_clear_error (&error);
    EXPECT_EQ (dovrik_get_limit (ctx, e.limit), e.value);
  }
}

TEST_F (LimitsTest, BadArgumentsAreCriticalWarnings)
{
  EXPECT_FALSE (dovrik_set_limit (nullptr, DOVRIK_LIMIT_BACKLOG, 5, nullptr));
  EXPECT_EQ (dovrik_get_limit (nullptr, DOVRIK_LIMIT_BACKLOG), -1);
  EXPECT_FALSE (dovrik_set_limit (svc ().ctx (), (DovrikLimit) 12, 5, nullptr));
  EXPECT_EQ (dovrik_get_limit (svc ().ctx (), (DovrikLimit) -1), -1);
  EXPECT_EQ (logs ().texts (),
             (std::vector<std::string> {
                 fcgitest::assertion ("dovrik_set_limit", "ctx"),
                 fcgitest::assertion ("dovrik_get_limit", "ctx"),
                 fcgitest::assertion ("dovrik_set_limit",
                                      "limit >= 0 && limit <= DOVRIK_LIMIT_OUTPUT_QUEUE"),
                 fcgitest::assertion ("dovrik_get_limit",
                                      "limit >= 0 && limit <= DOVRIK_LIMIT_OUTPUT_QUEUE"),
             }));
  logs ().clear ();
}

// ---- Each limit takes effect -----------------------------------------------

// Set from inside a callback, as the header allows: the next request meets
// the new body limit.
TEST_F (LimitsTest, MaxBodyAppliesToTheNextRequest)
{
  svc ().handle ("/set", [&] (DovrikRequest *r) {
      EXPECT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_MAX_BODY, 100, nullptr));
      return fcgitest::reply_ok (r, "set");
    });
  svc ().handle ("/up", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "up"); });

  EXPECT_EQ (svc ().request (cgi ("POST", "/up", {{"CONTENT_LENGTH", "101"}}),
                             std::string (101, 'x')).status (), 200);
  EXPECT_EQ (svc ().request (cgi ("GET", "/set")).status (), 200);
  EXPECT_EQ (svc ().request (cgi ("POST", "/up", {{"CONTENT_LENGTH", "100"}}),
                             std::string (100, 'x')).status (), 200);
  EXPECT_EQ (svc ().request (cgi ("POST", "/up", {{"CONTENT_LENGTH", "101"}}),
                             std::string (101, 'x')).status (), 413);
  EXPECT_EQ (logs ().texts (),
             (std::vector<std::string> {"The content length of the HTTP request is too big: "
                                        "Max content length allowed is 100 the request has 101"}));
  logs ().clear ();
}

TEST_F (LimitsTest, HeadBytesCapTheParameters)
{
  svc ().handle ("/h", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "h"); });
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_HEAD_BYTES, 2048, nullptr));
  EXPECT_EQ (svc ().request (cgi ("GET", "/h", {{"X", std::string (1500, 'a')}})).status (),
             200);
  auto refused = svc ().request (cgi ("GET", "/h", {{"X", std::string (2100, 'a')}}));
  EXPECT_EQ (refused.status (), 400) << refused.out;
  EXPECT_EQ (logs ().texts (), std::vector<std::string> {"Failed to accept HTTP request"});
  ASSERT_EQ (logs ().debug_texts ().size (), 1u);
  EXPECT_NE (logs ().debug_texts ()[0].find ("is over head-bytes 2048"), std::string::npos)
      << logs ().debug_texts ()[0];
  logs ().clear ();

  // And raised beyond the default, to heads libfcgi must take through a
  // larger pipe.
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_HEAD_BYTES, 400000, nullptr));
  fcgitest::Params big = cgi ("GET", "/h");
  for (int i = 0; i < 5; i++)
    big.emplace_back ("X_" + std::to_string (i), std::string (60000, 'b'));
  EXPECT_EQ (svc ().request (big).status (), 200);
}

TEST_F (LimitsTest, HeadTimeoutClosesASilentPeer)
{
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_HEAD_TIMEOUT_MS, 300, nullptr));
  auto [ended, elapsed_ms] = fcgitest::run_client ([&] {
      Connection silent (sock (), 5000);
      auto t0 = std::chrono::steady_clock::now ();
      bool closed = false;
      silent.send_begin ();  // and then nothing
      silent.read_until_close (&closed);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (
          std::chrono::steady_clock::now () - t0).count ();
      return std::make_pair (closed, ms);
    });
  EXPECT_TRUE (ended);
  EXPECT_GE (elapsed_ms, 250);
  EXPECT_LT (elapsed_ms, 3000);
  EXPECT_EQ (logs ().texts (), std::vector<std::string> {"Failed to accept HTTP request"});
  logs ().clear ();
}

// A lowered inactivity limit cuts a stalled body and a write to a peer that
// never reads, each with its own report.
TEST_F (LimitsTest, IoTimeoutEndsStalledReadsAndWrites)
{
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_IO_TIMEOUT_MS, 300, nullptr));
  // The stalled body goes to its callback at once, streamed, rather than
  // waiting in the main loop for the rest until the head's deadline.
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_BODY_BUFFER, 0, nullptr));
  std::atomic<gssize> read_result{0};
  std::atomic<int> write_code{0};
  std::string write_message;  // handed over through `written`
  fcgitest::Latch written;
  svc ().handle ("/read", [&] (DovrikRequest *r) {
      char buf[64];
      read_result = dovrik_read_request_body (r, buf, sizeof buf);
      return fcgitest::reply_ok (r, "read");
    });
  svc ().handle ("/write", [&] (DovrikRequest *r) {
      std::string chunk (1 << 20, 'w');
      GError *error = nullptr;
      for (int i = 0; i < 64 && error == nullptr; i++)
        dovrik_write_response (r, chunk.data (), (gint) chunk.size (), &error);
      if (error != nullptr) {
        write_message = error->message;
        write_code = error->code;
        g_error_free (error);
      }
      written.open ();
      return TRUE;
    });

  fcgitest::run_client ([&] {
      Connection stalled (sock ());
      stalled.send_begin ();
      stalled.send_params (cgi ("POST", "/read", {{"CONTENT_LENGTH", "10"}}));
      stalled.send_params_end ();
      stalled.send_stdin ("abc");  // 3 of 10 bytes, then silence
      stalled.read_response ();

      Connection deaf (sock ());
      ::setsockopt (deaf.fd (), SOL_SOCKET, SO_RCVBUF, "\0\x10\0\0", 4);
      deaf.send_request (cgi ("GET", "/write"));
      // Never reads; the service's writes must give up on their own.
      EXPECT_TRUE (written.wait (10000));
    });
  EXPECT_EQ (read_result.load (), -1);
  EXPECT_EQ (write_code.load (), DOVRIK_ERROR_WRITE);
  EXPECT_EQ (write_message, "Failed to write HTTP response: Connection timed out");
}

TEST_F (LimitsTest, BacklogIsAppliedToTheListener)
{
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_BACKLOG, 128, nullptr));
  // The listener keeps serving after listen () was called again on it.
  svc ().handle ("/b", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "b"); });
  EXPECT_EQ (svc ().request (cgi ("GET", "/b")).body (), "b");
  // ss reports a listening socket's backlog as its Send-Q.
  gchar *out = nullptr;
  std::string cmd = "ss -xlnH src " + sock ();
  if (!g_spawn_command_line_sync (cmd.c_str (), &out, nullptr, nullptr, nullptr) || !out)
    GTEST_SKIP () << "ss is not available";
  std::string line (out);
  g_free (out);
  EXPECT_NE (line.find (" 128 "), std::string::npos) << line;
}

class OneThread : public fcgitest::ServiceTest {
 protected:
  fcgitest::ServiceConfig config () const override { return fcgitest::with_threads (1); }
};

// Raising max-threads lets a second callback run beside a blocked one.
TEST_F (OneThread, MaxThreadsChangesThePool)
{
  fcgitest::Latch first_in, second_in, go;
  svc ().handle ("/first", fcgitest::blocking_reply (first_in, go, "first", 20000));
  svc ().handle ("/second", [&] (DovrikRequest *r) {
      second_in.open ();
      return fcgitest::reply_ok (r, "second");
    });
  auto [a, b] = fcgitest::run_client ([&] {
      Connection one (sock ()), two (sock ());
      one.send_request (cgi ("GET", "/first"));
      EXPECT_TRUE (first_in.wait ());
      two.send_request (cgi ("GET", "/second"));
      EXPECT_FALSE (second_in.wait (300)) << "one thread runs one callback";
      EXPECT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_MAX_THREADS, 2, nullptr));
      EXPECT_TRUE (second_in.wait ()) << "the second thread took the waiting request";
      go.open ();
      return std::make_pair (one.read_response (), two.read_response ());
    });
  EXPECT_EQ (a.body (), "first");
  EXPECT_EQ (b.body (), "second");
}

// With the queue limit at 0, a new connection is dropped as soon as one
// already waits.
TEST_F (OneThread, QueuedRequestsLimitIsTheQueueRule)
{
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_QUEUED_REQUESTS, 0, nullptr));
  fcgitest::Latch in, go;
  svc ().handle ("/block", fcgitest::blocking_reply (in, go, "block", 20000));
  svc ().handle ("/q", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "q"); });

  Connection busy (sock ()), waiting (sock ()), dropped (sock ());
  fcgitest::run_client ([&] {
      busy.send_request (cgi ("GET", "/block"));
      EXPECT_TRUE (in.wait ());
      waiting.send_request (cgi ("GET", "/q"));
    });
  fcgitest::pump_until_idle ();
  fcgitest::run_client ([&] { dropped.send_request (cgi ("GET", "/q")); });
  fcgitest::pump_until_idle ();
  auto [r1, r2, r3] = fcgitest::run_client ([&] {
      go.open ();
      auto first = busy.read_response ();
      return std::make_tuple (first, waiting.read_response (), dropped.read_response ());
    });
  EXPECT_EQ (r1.body (), "block");
  EXPECT_EQ (r2.body (), "q");
  EXPECT_TRUE (r3.closed_silently ()) << r3.out;
  EXPECT_EQ (logs ().texts (),
             std::vector<std::string> {"Too many unprocessed HTTP requests, dropping request"});
  logs ().clear ();
}

}  // namespace
