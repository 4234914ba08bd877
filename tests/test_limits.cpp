/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The settable limits: refused values change nothing and say why, and each
 * limit a service lowers takes effect on the next request, over the real
 * socket. */
#include "service_fixture.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using fcgitest::cgi;
using fcgitest::Connection;

using LimitsTest = fcgitest::ServiceTest;

// ---- Values and errors --------------------------------------------------

struct Refused {
  const char *name;
  DovrikLimit limit;
  // 64 bits wide so that a row can hold 4294967296, one more than an unsigned 32-bit value can
  // carry.
  gint64 value;
  // The whole expected text, compared exactly: limit name, refused value and permitted range all
  // have to match.
  const char *message;
};

// GoogleTest looks this up through the namespace of Refused, so it must stay beside the struct;
// without it a failing case is shown as raw bytes.
std::ostream &
operator<< (std::ostream &os, const Refused &r)
{
  return os << r.name;
}

// GoogleTest builds a new fixture object for each table row, so a row's calls cannot affect the
// rows after it.
class RefusedLimit : public fcgitest::ServiceTest,
                     public ::testing::WithParamInterface<Refused> {};

// Runs once per row of kRefused. The same refused call is made twice, first with an error to fill
// in and then with NULL, since reporting is optional but refusal is not.
TEST_P (RefusedLimit, IsReportedAndChangesNothing)
{
  const Refused &r = GetParam ();
  // Read beforehand rather than compared with a constant, so the check holds whatever value the
  // fixture has put in place.
  const gint64 before = dovrik_get_limit (svc ().ctx (), r.limit);
  GError *error = nullptr;
  EXPECT_FALSE (dovrik_set_limit (svc ().ctx (), r.limit, r.value, &error));
  // Has to be an ASSERT: the lines below dereference error.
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
  {"loop_buffers_too_small", DOVRIK_LIMIT_LOOP_BUFFERS, 65535,
   "Failed to set limit loop-buffers to 65535: it must be between 65536 and 1099511627776"},
  {"slow_callback_negative", DOVRIK_LIMIT_SLOW_CALLBACK_MS, -1,
   "Failed to set limit slow-callback-ms to -1: it must be between 0 and 86400000"},
  {"slow_callback_beyond_a_day", DOVRIK_LIMIT_SLOW_CALLBACK_MS, 86400001,
   "Failed to set limit slow-callback-ms to 86400001: it must be between 0 and 86400000"},
};

// ValuesIn copies the rows, and the last argument generates the name of each instance.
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
  EXPECT_EQ (dovrik_get_limit (ctx, DOVRIK_LIMIT_LOOP_BUFFERS), 134217728);
  EXPECT_EQ (dovrik_get_limit (ctx, DOVRIK_LIMIT_SLOW_CALLBACK_MS), 5000);

  const struct {
    DovrikLimit limit;
    gint64 value;
  } edges[] = {
    {DOVRIK_LIMIT_BACKLOG, 1}, {DOVRIK_LIMIT_BACKLOG, 65535},
    {DOVRIK_LIMIT_QUEUED_REQUESTS, 0}, {DOVRIK_LIMIT_MAX_BODY, 4294967295},
    {DOVRIK_LIMIT_HEAD_BYTES, 1024}, {DOVRIK_LIMIT_HEAD_BYTES, 1048576},
    {DOVRIK_LIMIT_MAX_THREADS, 3}, {DOVRIK_LIMIT_MAX_THREADS, -1},
    {DOVRIK_LIMIT_BODY_BUFFER, 0}, {DOVRIK_LIMIT_BODY_MIN_RATE, 0}, {DOVRIK_LIMIT_BODY_GRACE_MS, 0},
    {DOVRIK_LIMIT_LOOP_BUFFERS, 65536}, {DOVRIK_LIMIT_LOOP_BUFFERS, G_GINT64_CONSTANT (1) << 40},
    {DOVRIK_LIMIT_SLOW_CALLBACK_MS, 0}, {DOVRIK_LIMIT_SLOW_CALLBACK_MS, 86400000},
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
  EXPECT_FALSE (dovrik_set_limit (svc ().ctx (), (DovrikLimit) 14, 5, nullptr));
  EXPECT_EQ (dovrik_get_limit (svc ().ctx (), (DovrikLimit) -1), -1);
  EXPECT_EQ (logs ().texts (),
             (std::vector<std::string> {
                 fcgitest::assertion ("dovrik_set_limit", "ctx"),
                 fcgitest::assertion ("dovrik_get_limit", "ctx"),
                 fcgitest::assertion ("dovrik_set_limit",
                                      "limit >= 0 && limit <= DOVRIK_LIMIT_SLOW_CALLBACK_MS"),
                 fcgitest::assertion ("dovrik_get_limit",
                                      "limit >= 0 && limit <= DOVRIK_LIMIT_SLOW_CALLBACK_MS"),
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

  // The same 101-byte body that is refused at the end passes here under the default of 10485760,
  // which shows that the later 413 comes from the new limit.
  EXPECT_EQ (svc ().request (cgi ("POST", "/up", {{"CONTENT_LENGTH", "101"}}),
                             std::string (101, 'x')).status (), 200);
  EXPECT_EQ (svc ().request (cgi ("GET", "/set")).status (), 200);
  // The limit is inclusive: a body of exactly 100 bytes is still accepted and 101 is the first to
  // be refused.
  EXPECT_EQ (svc ().request (cgi ("POST", "/up", {{"CONTENT_LENGTH", "100"}}),
                             std::string (100, 'x')).status (), 200);
  EXPECT_EQ (svc ().request (cgi ("POST", "/up", {{"CONTENT_LENGTH", "101"}}),
                             std::string (101, 'x')).status (), 413);
  // A single entry in the list also shows that the three accepted requests logged nothing.
  EXPECT_EQ (logs ().texts (),
             (std::vector<std::string> {"The content length of the HTTP request is too big: "
                                        "Max content length allowed is 100 the request has 101"}));
  logs ().clear ();
}

TEST_F (LimitsTest, HeadBytesCapTheParameters)
{
  svc ().handle ("/h", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "h"); });
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_HEAD_BYTES, 2048, nullptr));
  // 1500 bytes of value leave 548 of the 2048 for the rest of the head, while the 2100 used next
  // exceed the limit on their own.
  EXPECT_EQ (svc ().request (cgi ("GET", "/h", {{"X", std::string (1500, 'a')}})).status (),
             200);
  auto refused = svc ().request (cgi ("GET", "/h", {{"X", std::string (2100, 'a')}}));
  EXPECT_EQ (refused.status (), 400) << refused.out;
  EXPECT_EQ (logs ().texts (), std::vector<std::string> {"Failed to accept HTTP request"});
  // Stops the test before the [0] below if no debug text was logged.
  ASSERT_EQ (logs ().debug_texts ().size (), 1u);
  EXPECT_NE (logs ().debug_texts ()[0].find ("is over head-bytes 2048"), std::string::npos)
      << logs ().debug_texts ()[0];
  logs ().clear ();

  // And raised beyond the default, to heads libfcgi must take through a
  // larger pipe.
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_HEAD_BYTES, 400000, nullptr));
  // Five values of 60000 bytes make 300000, well over the default of 73728 and still under the
  // 400000 just set.
  fcgitest::Params big = cgi ("GET", "/h");
  for (int i = 0; i < 5; i++)
    big.emplace_back ("X_" + std::to_string (i), std::string (60000, 'b'));
  EXPECT_EQ (svc ().request (big).status (), 200);
}

TEST_F (LimitsTest, HeadTimeoutClosesASilentPeer)
{
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_HEAD_TIMEOUT_MS, 300, nullptr));
  // The client part only measures and returns its findings as a pair; the expectations on them
  // follow once it has finished.
  auto [ended, elapsed_ms] = fcgitest::run_client ([&] {
      Connection silent (sock (), 5000);
      auto t0 = std::chrono::steady_clock::now ();
      bool closed = false;
      // A request is begun but its parameters never arrive, so the head stays incomplete and the
      // head deadline is what ends the connection.
      silent.send_begin ();  // and then nothing
      silent.read_until_close (&closed);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds> (
          std::chrono::steady_clock::now () - t0).count ();
      return std::make_pair (closed, ms);
    });
  EXPECT_TRUE (ended);
  // The window around the 300 ms limit: 50 ms of slack below, and an upper bound under the default
  // of 5000, so a service still using the default would fail.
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
  // Atomic because the callbacks store these while the test body reads them. The starting 0
  // differs from the expected -1, so a callback that never ran is noticed.
  std::atomic<gssize> read_result{0};
  std::atomic<int> write_code{0};
  std::string write_message;  // handed over through `written`
  fcgitest::Latch written;
  svc ().handle ("/read", [&] (DovrikRequest *r) {
      char buf[64];
      // One call asks for up to 64 bytes. Although 3 bytes were sent, the expected result is -1
      // and not a short count of 3.
      read_result = dovrik_read_request_body (r, buf, sizeof buf);
      return fcgitest::reply_ok (r, "read");
    });
  svc ().handle ("/write", [&] (DovrikRequest *r) {
      // Up to 64 chunks of 1 MiB, far more than the socket buffers are expected to hold for a peer
      // that does not read, so some write has to block and time out. The loop ends at the first
      // error.
      std::string chunk (1 << 20, 'w');
      GError *error = nullptr;
      for (int i = 0; i < 64 && error == nullptr; i++)
        dovrik_write_response (r, chunk.data (), (gint) chunk.size (), &error);
      if (error != nullptr) {
        // Copied before g_error_free releases the text it comes from.
        write_message = error->message;
        write_code = error->code;
        g_error_free (error);
      }
      // Opened last, after the message and code are stored, so whoever waits on the latch sees
      // both complete.
      written.open ();
      return TRUE;
    });

  fcgitest::run_client ([&] {
      Connection stalled (sock ());
      stalled.send_begin ();
      stalled.send_params (cgi ("POST", "/read", {{"CONTENT_LENGTH", "10"}}));
      stalled.send_params_end ();
      stalled.send_stdin ("abc");  // 3 of 10 bytes, then silence
      // Waits for the stalled request to end before the second connection starts. The reply itself
      // is not examined; read_result carries the outcome.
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
  // ss reports a listening socket's backlog as its Send-Q.  The listener
  // is bound as the hidden name beside the path it was renamed from, the
  // one listener in the test's own directory.
  gchar *out = nullptr;
  if (!g_spawn_command_line_sync ("ss -xlnH", &out, nullptr, nullptr, nullptr) || !out)
    GTEST_SKIP () << "ss is not available";
  std::string all (out);
  g_free (out);
  std::string line;
  std::istringstream lines (all);
  for (std::string l; std::getline (lines, l);)
    if (l.find (svc ().dir () + "/.") != std::string::npos)
      line = l;
  EXPECT_NE (line.find (" 128 "), std::string::npos) << line;
}

// With a single thread, one blocked callback occupies the whole pool, which makes the queueing
// below predictable.
class OneThread : public fcgitest::ServiceTest {
 protected:
  fcgitest::ServiceConfig config () const override { return fcgitest::with_threads (1); }
};

// Raising max-threads lets a second callback run beside a blocked one.
TEST_F (OneThread, MaxThreadsChangesThePool)
{
  // first_in and second_in report that a callback has started; go holds the first one back until
  // the test releases it.
  fcgitest::Latch first_in, second_in, go;
  svc ().handle ("/first", fcgitest::blocking_reply (first_in, go, "first", 20000));
  svc ().handle ("/second", [&] (DovrikRequest *r) {
      second_in.open ();
      return fcgitest::reply_ok (r, "second");
    });
  auto [a, b] = fcgitest::run_client ([&] {
      Connection one (sock ()), two (sock ());
      one.send_request (cgi ("GET", "/first"));
      // The second request may only be sent once the first holds the only thread, or it could be
      // served first.
      EXPECT_TRUE (first_in.wait ());
      two.send_request (cgi ("GET", "/second"));
      // The wait is meant to run out: 300 ms without the second callback starting shows that the
      // request is queued.
      EXPECT_FALSE (second_in.wait (300)) << "one thread runs one callback";
      // No further request is sent after this, so the raised limit itself has to get the waiting
      // one started.
      EXPECT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_MAX_THREADS, 2, nullptr));
      EXPECT_TRUE (second_in.wait ()) << "the second thread took the waiting request";
      // Released only after second_in was seen, so both callbacks were in progress at the same
      // time.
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
  // At 0 a request may still wait when none is waiting yet: /block runs, the first /q finds 0
  // waiting and is queued, the second /q finds 1 and is dropped.
  ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_QUEUED_REQUESTS, 0, nullptr));
  fcgitest::Latch in, go;
  svc ().handle ("/block", fcgitest::blocking_reply (in, go, "block", 20000));
  svc ().handle ("/q", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "q"); });

  // Declared outside the client steps because the same three connections have to stay open across
  // all of them.
  Connection busy (sock ()), waiting (sock ()), dropped (sock ());
  fcgitest::run_client ([&] {
      busy.send_request (cgi ("GET", "/block"));
      // Makes sure /block has taken the thread, so it no longer counts as waiting when the next
      // request arrives.
      EXPECT_TRUE (in.wait ());
      waiting.send_request (cgi ("GET", "/q"));
    });
  // Lets the service take in the waiting request before the third is sent; otherwise timing would
  // decide which of the two is dropped.
  fcgitest::pump_until_idle ();
  fcgitest::run_client ([&] { dropped.send_request (cgi ("GET", "/q")); });
  fcgitest::pump_until_idle ();
  auto [r1, r2, r3] = fcgitest::run_client ([&] {
      // Must come before the reads, since neither /block nor the request queued behind it can be
      // answered until the thread is released.
      go.open ();
      auto first = busy.read_response ();
      return std::make_tuple (first, waiting.read_response (), dropped.read_response ());
    });
  EXPECT_EQ (r1.body (), "block");
  EXPECT_EQ (r2.body (), "q");
  // The dropped peer gets no HTTP error reply, only a closed connection.
  EXPECT_TRUE (r3.closed_silently ()) << r3.out;
  // Exactly one message: the queued request was not dropped as well.
  EXPECT_EQ (logs ().texts (),
             std::vector<std::string> {"Too many unprocessed HTTP requests, dropping request"});
  logs ().clear ();
}

// ---- The main loop's buffers -------------------------------------------------

// Bytes one read may add to the main loop's buffers past the budget: the
// first chunk of a connection whose whole request it holds, which leaves
// the loop within the same call.
constexpr guint64 kOneRead = 8192;

guint64
counter (DovrikCtx *ctx, DovrikCounter c)
{
  return dovrik_get_counter (ctx, c);
}

// Waits on a client thread, which must not iterate the main context that
// the test's thread pumps meanwhile, until `pred` holds.
template <typename P>
bool
wait_for (P pred, int timeout_ms)
{
  auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (timeout_ms);
  while (!pred ()) {
    if (std::chrono::steady_clock::now () > deadline)
      return false;
    std::this_thread::sleep_for (std::chrono::milliseconds (2));
  }
  return true;
}

// Watches the loop-buffered gauge from a thread of its own while a case
// runs, and keeps the most it saw.
class HeldSampler {
 public:
  explicit HeldSampler (DovrikCtx *ctx)
      : thread_ ([this, ctx] {
          while (!stop_) {
            most_ = std::max (most_.load (), counter (ctx, DOVRIK_COUNTER_LOOP_BUFFERED));
            std::this_thread::sleep_for (std::chrono::microseconds (100));
          }
        })
  {
  }
  ~HeldSampler () { stop (); }
  guint64 stop ()
  {
    stop_ = true;
    if (thread_.joinable ())
      thread_.join ();
    return most_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<guint64> most_{0};
  std::thread thread_;
};

enum class Stall {
  kHead,  // the parameters, all but the empty PARAMS record
  kBody,  // a whole head, and the body all but its last bytes
};

struct BudgetRow {
  const char *name;
  Stall stall;
  int peers;
  gint64 budget;
  gint64 head_bytes;
  gint64 body_buffer;
  std::size_t param_bytes;  // of the one long parameter
  std::size_t body_first;   // body bytes sent before the stall
  std::size_t body_total;
};

std::ostream &
operator<< (std::ostream &os, const BudgetRow &r)
{
  return os << r.name;
}

// Heads and bodies that stall past what the budget holds: twice as many
// peers as fit, each holding about 16 KiB once read.
const BudgetRow kBudgetRows[] = {
  {"stalled_heads", Stall::kHead, 40, 256 * 1024, 16384, 8192, 12000, 0, 0},
  {"stalled_bodies", Stall::kBody, 40, 256 * 1024, 4096, 16384, 100, 15000, 20000},
  {"stalled_bodies_at_the_least_budget", Stall::kBody, 24, 65536, 4096, 16384, 100, 15000, 20000},
};

class LoopBudget : public fcgitest::ServiceTest,
                   public ::testing::WithParamInterface<BudgetRow> {};

// Past the budget the main loop stops reading the peers that ask for more;
// their bytes wait in the socket, the sum it holds never passes the budget
// by more than one read, and once the others are done every paused peer
// is read again and answered: nothing is lost.
TEST_P (LoopBudget, StopsReadingAtTheBudgetAndLosesNothing)
{
  const BudgetRow &row = GetParam ();
  DovrikCtx *ctx = svc ().ctx ();
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_LOOP_BUFFERS, row.budget, nullptr));
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_HEAD_BYTES, row.head_bytes, nullptr));
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_BODY_BUFFER, row.body_buffer, nullptr));
  // Only the budget may hold a peer back here: no deadline runs out, and
  // no request the peers complete at once is dropped for the queue.
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_HEAD_TIMEOUT_MS, 60000, nullptr));
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_QUEUED_REQUESTS, 1000, nullptr));
  svc ().handle ("/len", [] (DovrikRequest *r) {
      char buf[4096];
      gssize n;
      std::size_t total = 0;
      while ((n = dovrik_read_request_body (r, buf, sizeof buf)) > 0)
        total += static_cast<std::size_t> (n);
      return fcgitest::reply_ok (r, n < 0 ? "cut" : std::to_string (total));
    });

  HeldSampler sampler (ctx);
  std::vector<fcgitest::Response> answers = fcgitest::run_client ([&] {
      std::vector<std::unique_ptr<Connection>> peers;
      for (int i = 0; i < row.peers; i++) {
        auto c = std::make_unique<Connection> (sock ());
        c->send_begin ();
        c->send_params (cgi ("POST", "/len",
                             {{"CONTENT_LENGTH", std::to_string (row.body_total)},
                              {"X", std::string (row.param_bytes, 'h')}}));
        if (row.stall == Stall::kBody) {
          c->send_params_end ();
          c->send_stdin (std::string (row.body_first, 'b'));
        }
        peers.push_back (std::move (c));
      }
      // About half the peers fit: the others are paused, and stay so
      // while the ones read stall.
      EXPECT_TRUE (wait_for ([&] {
          return counter (ctx, DOVRIK_COUNTER_LOOP_PAUSED) >=
                 static_cast<guint64> (row.peers / 3);
        }, 10000)) << counter (ctx, DOVRIK_COUNTER_LOOP_PAUSED) << " paused";
      std::this_thread::sleep_for (std::chrono::milliseconds (200));
      EXPECT_GT (counter (ctx, DOVRIK_COUNTER_LOOP_PAUSED), 0u);
      EXPECT_EQ (counter (ctx, DOVRIK_COUNTER_RUNNING), 0u);
      EXPECT_EQ (counter (ctx, DOVRIK_COUNTER_WAITING_FOR_HEAD), static_cast<guint64> (row.peers));

      // Every peer sends the rest of its request and waits for its answer.
      for (auto &c : peers) {
        if (row.stall == Stall::kHead)
          c->send_params_end ();
        else
          c->send_stdin (std::string (row.body_total - row.body_first, 'b'));
        c->send_stdin_end ();
      }
      std::vector<fcgitest::Response> got;
      for (auto &c : peers)
        got.push_back (c->read_response ());
      return got;
    });
  const guint64 most = sampler.stop ();

  for (std::size_t i = 0; i < answers.size (); i++) {
    EXPECT_EQ (answers[i].status (), 200) << "peer " << i << ": " << answers[i].out;
    EXPECT_EQ (answers[i].body (), std::to_string (row.body_total)) << "peer " << i;
  }
  EXPECT_LE (most, static_cast<guint64> (row.budget) + kOneRead);
  EXPECT_GE (most, static_cast<guint64> (row.budget) / 4) << "the budget was never reached";
  EXPECT_TRUE (fcgitest::pump_until ([&] {
      return counter (ctx, DOVRIK_COUNTER_LOOP_BUFFERED) == 0 &&
             counter (ctx, DOVRIK_COUNTER_LOOP_PAUSED) == 0;
    }, 5000)) << counter (ctx, DOVRIK_COUNTER_LOOP_BUFFERED) << " bytes still held";
  EXPECT_EQ (counter (ctx, DOVRIK_COUNTER_HEADS_TIMED_OUT), 0u);
  EXPECT_EQ (logs ().texts (), std::vector<std::string> ());
}

INSTANTIATE_TEST_SUITE_P (Table, LoopBudget, ::testing::ValuesIn (kBudgetRows),
                          fcgitest::CaseName ());

// A peer the budget paused before anything of it was read waits for the
// budget, not against its head's deadline: peers that hold the whole
// budget with heads that never end keep it past the paused peer's own
// deadline, and when theirs cut them the paused peer is read and answered.
TEST_F (LimitsTest, APeerPausedBeforeItsFirstByteKeepsItsDeadline)
{
  DovrikCtx *ctx = svc ().ctx ();
  // Each head the main loop reads takes its share first: what it may come
  // to hold, 1 KiB of head, 16 KiB of body and a chunk.  Two fit.
  constexpr int kHolders = 2;
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_LOOP_BUFFERS, 65536, nullptr));
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_HEAD_BYTES, 1024, nullptr));
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_BODY_BUFFER, 16384, nullptr));
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_HEAD_TIMEOUT_MS, 2500, nullptr));
  svc ().handle ("/len", [] (DovrikRequest *r) {
      char buf[4096];
      gssize n;
      std::size_t total = 0;
      while ((n = dovrik_read_request_body (r, buf, sizeof buf)) > 0)
        total += static_cast<std::size_t> (n);
      return fcgitest::reply_ok (r, std::to_string (total));
    });

  auto [answer, waited_ms] = fcgitest::run_client ([&] {
      std::vector<std::unique_ptr<Connection>> holders;
      for (int i = 0; i < kHolders; i++) {
        auto c = std::make_unique<Connection> (sock ());
        c->send_begin ();
        c->send_params (cgi ("GET", "/len", {{"X", std::string (500, 'h')}}));  // never ends
        holders.push_back (std::move (c));
      }
      EXPECT_TRUE (wait_for ([&] {
          return counter (ctx, DOVRIK_COUNTER_LOOP_BUFFERED) == kHolders * 8192u;
        }, 5000));
      // The paused peer's own deadline is a fifth of the holders'.
      EXPECT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_HEAD_TIMEOUT_MS, 500, nullptr));
      // A whole request, but more than one chunk: the loop cannot take it
      // in one read, so it waits in the socket.
      Connection paused (sock ());
      const auto sent = std::chrono::steady_clock::now ();
      paused.send_request (cgi ("POST", "/len", {{"CONTENT_LENGTH", "12000"}}),
                           std::string (12000, 'b'));
      EXPECT_TRUE (wait_for ([&] {
          return counter (ctx, DOVRIK_COUNTER_LOOP_PAUSED) == 1;
        }, 5000));
      fcgitest::Response r = paused.read_response ();
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds> (
          std::chrono::steady_clock::now () - sent).count ();
      return std::make_pair (r, waited);
    });
  EXPECT_EQ (answer.status (), 200) << answer.out;
  EXPECT_EQ (answer.body (), "12000");
  EXPECT_GE (waited_ms, 1000) << "the paused peer was read before the holders were cut";
  EXPECT_EQ (counter (ctx, DOVRIK_COUNTER_HEADS_TIMED_OUT), static_cast<guint64> (kHolders));
  EXPECT_EQ (counter (ctx, DOVRIK_COUNTER_LOOP_PAUSED), 0u);
  logs ().clear ();
}

}  // namespace
