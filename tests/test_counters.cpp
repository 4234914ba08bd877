/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The counters and the status page.  Every way a request is refused moves
 * its own total by one and no other, and says why in a debug line before
 * its warning; the gauges follow each connection from state to state and
 * come back to 0; the status page shows the same numbers, as text and as
 * JSON a strict parser accepts, and is never cached.  All of it over the
 * real socket, with real records. */
#include "service_fixture.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using fcgitest::cgi;
using fcgitest::Connection;
using fcgitest::Options;
using fcgitest::Params;
using fcgitest::Response;

// The names the status page gives the counters and the limits, indexed by
// their enum values.
const char *const kCounterNames[] = {
  "connections-accepted", "requests-answered",  "refused-bad-head",  "refused-unknown-path",
  "refused-bad-request",  "refused-by-callback", "refused-too-large", "dropped-queue-full",
  "heads-timed-out",      "heads-over-cap",      "heads-bad-record",  "heads-unknown-role",
  "bodies-cut",           "writes-failed",       "accept-backoffs",   "waiting-for-head",
  "queued",               "running",             "idle-kept",         "draining",
  "callbacks-running",    "deferred",            "loop-buffered",     "loop-paused",
  "deferred-hangups",     "sending",
  "refused-peers",
  "answers-2xx",          "answers-3xx",         "answers-4xx",       "answers-5xx",
  "slow-callbacks",       "max-queued",          "max-running",       "max-deferred",
  "thread-limit-reached", "listen-queue",        "max-listen-queue",  "connections-open",
};
constexpr int kCounters = G_N_ELEMENTS (kCounterNames);
static_assert (kCounters == DOVRIK_COUNTER_CONNECTIONS_OPEN + 1, "one name per counter");
// The totals of 0.2 come first, its gauges after them; counters added
// later come at the end, totals and gauges alike.
constexpr int kFirstGauge = DOVRIK_COUNTER_WAITING_FOR_HEAD;
constexpr bool
is_gauge (int i)
{
  return (i >= kFirstGauge && i <= DOVRIK_COUNTER_SENDING && i != DOVRIK_COUNTER_DEFERRED_HANGUPS) ||
         i == DOVRIK_COUNTER_LISTEN_QUEUE || i == DOVRIK_COUNTER_CONNECTIONS_OPEN;
}
// High-water marks: they never go down, but how high they went depends on
// which thread took a connection first, so they are checked on their own.
constexpr bool
is_mark (int i)
{
  return i == DOVRIK_COUNTER_MAX_QUEUED || i == DOVRIK_COUNTER_MAX_RUNNING ||
         i == DOVRIK_COUNTER_MAX_DEFERRED || i == DOVRIK_COUNTER_MAX_LISTEN_QUEUE;
}

const char *const kLimitNames[] = {
  "backlog",         "queued-requests", "max-body",      "head-bytes",
  "head-timeout-ms", "io-timeout-ms",   "max-threads",   "body-buffer",
  "body-min-rate",   "body-grace-ms",   "deferred-requests", "loop-buffers",
  "output-queue",    "slow-callback-ms",
};
constexpr int kLimits = G_N_ELEMENTS (kLimitNames);
static_assert (kLimits == DOVRIK_LIMIT_SLOW_CALLBACK_MS + 1, "one name per limit");

const std::string kAcceptFailed = "Failed to accept HTTP request";
const std::string kNoCache = "no-cache, no-store, must-revalidate";

std::vector<guint64>
read_counters (DovrikCtx *ctx)
{
  std::vector<guint64> values;
  for (int i = 0; i < kCounters; i++)
    values.push_back (dovrik_get_counter (ctx, static_cast<DovrikCounter> (i)));
  return values;
}

bool
gauges_are_zero (DovrikCtx *ctx)
{
  for (int i = kFirstGauge; i < kCounters; i++)
    if (is_gauge (i) && dovrik_get_counter (ctx, static_cast<DovrikCounter> (i)) != 0)
      return false;
  return true;
}

// Polls a counter from a client thread (the test's own thread pumps the
// main loop meanwhile) until it has `value`; returns whether it got there.
bool
counter_reaches (DovrikCtx *ctx, DovrikCounter counter, guint64 value, int timeout_ms = 5000)
{
  auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (timeout_ms);
  while (dovrik_get_counter (ctx, counter) != value) {
    if (std::chrono::steady_clock::now () > deadline)
      return false;
    std::this_thread::sleep_for (std::chrono::milliseconds (2));
  }
  return true;
}

// The gauges as "name=value" for the ones that are not 0, for a failure
// report.
std::string
gauges_text (DovrikCtx *ctx)
{
  std::string text;
  for (int i = kFirstGauge; i < kCounters; i++) {
    if (!is_gauge (i))
      continue;
    guint64 v = dovrik_get_counter (ctx, static_cast<DovrikCounter> (i));
    if (v != 0)
      text += std::string (kCounterNames[i]) + "=" + std::to_string (v) + " ";
  }
  return text.empty () ? "all gauges 0" : text;
}

// The value of one header line of a CGI answer ("" when absent).
std::string
cgi_header (const Response &r, const std::string &name)
{
  std::size_t end = r.out.find ("\r\n\r\n");
  std::size_t at = 0;
  while (at < end) {
    std::size_t eol = r.out.find ("\r\n", at);
    std::string line = r.out.substr (at, eol - at);
    if (line.size () > name.size () + 1 && line.compare (0, name.size (), name) == 0 &&
        line[name.size ()] == ':')
      return line.substr (name.size () + 2);
    at = eol + 2;
  }
  return "";
}

// A decimal integer as the page writes one: digits, a "-" only in front
// of max-threads' -1, no leading zero.
bool
is_decimal (const std::string &text)
{
  std::string digits = text == "-1" ? "1" : text;
  return !digits.empty () && digits.find_first_not_of ("0123456789") == std::string::npos &&
         (digits == "0" || digits[0] != '0');
}

// ---- The log, in the order it was written ------------------------------------

// Debug lines and warnings of the library in one sequence, so that a test
// can see which came first.  The shared capture keeps them apart; this
// handler goes in front of it for those two levels while it lives (the
// capture still sees the criticals, and still fails a test on any it did
// not expect).
class OrderedLog {
 public:
  struct Line {
    GLogLevelFlags level;
    std::string text;
  };

  OrderedLog ()
  {
    // The debug lines have the library's own domain, the warnings none.
    id_ = g_log_set_handler (nullptr, G_LOG_LEVEL_WARNING, &OrderedLog::handler, this);
    debug_id_ = g_log_set_handler (fcgitest::kDebugDomain, G_LOG_LEVEL_DEBUG,
                                   &OrderedLog::handler, this);
  }
  ~OrderedLog ()
  {
    g_log_remove_handler (nullptr, id_);
    g_log_remove_handler (fcgitest::kDebugDomain, debug_id_);
  }
  OrderedLog (const OrderedLog &) = delete;
  OrderedLog &operator= (const OrderedLog &) = delete;

  std::vector<Line> lines () const
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return lines_;
  }
  std::vector<std::string> texts (GLogLevelFlags level) const
  {
    std::vector<std::string> out;
    for (const Line &l : lines ())
      if (l.level == level)
        out.push_back (l.text);
    return out;
  }

 private:
  static void handler (const gchar *, GLogLevelFlags level, const gchar *message, gpointer data)
  {
    auto *self = static_cast<OrderedLog *> (data);
    GLogLevelFlags bare = GLogLevelFlags (level & G_LOG_LEVEL_MASK);
    fprintf (stderr, "[log %s] %s\n", bare == G_LOG_LEVEL_DEBUG ? "DEBUG" : "WARNING", message);
    std::lock_guard<std::mutex> lock (self->mutex_);
    self->lines_.push_back (Line{bare, message});
  }

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  guint id_ = 0;
  guint debug_id_ = 0;
};

// ---- The refusals ----------------------------------------------------------------

class RefusalTest;

// What the client got back.
enum class Answer {
  kStatus,       // a CGI answer with this status
  kNothing,      // the connection closed before a single byte
  kUnknownRole,  // END_REQUEST with FCGI_UNKNOWN_ROLE
  kClientLeft,   // the client closed first: there was nothing to read
};

struct Refusal {
  const char *name;
  // Makes it happen and returns what the (last) client got back.
  Response (*provoke) (RefusalTest &t);
  Answer answer;
  int status;  // kStatus: the status
  // Every total that moves, by how much; the others stay.
  std::vector<std::pair<DovrikCounter, int>> moved;
  const char *debug;    // what the one debug line says (a part of it), or none
  const char *warning;  // the one warning that follows it, or none
  const char *then;     // the start of a second warning after that, or none
};

void
PrintTo (const Refusal &r, std::ostream *os)
{
  *os << r.name;
}

// One worker, so that the queue rule can be met with three connections.
class RefusalTest : public fcgitest::ServiceTest, public ::testing::WithParamInterface<Refusal> {
 public:
  fcgitest::ServiceConfig config () const override { return fcgitest::with_threads (1); }
  void SetUp () override
  {
    ServiceTest::SetUp ();
    ASSERT_TRUE (svc ().ok ());
    svc ().handle ("/ok", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "ok"); });
    svc ().handle ("/false", [] (DovrikRequest *) { return FALSE; });
    svc ().handle ("/block", fcgitest::blocking_reply (entered, go, "block", 20000));
    svc ().handle ("/cut", [this] (DovrikRequest *r) {
        char buf[64];
        body_read = dovrik_read_request_body (r, buf, sizeof buf);
        return fcgitest::reply_ok (r, "cut");
      });
    svc ().handle ("/gone", [this] (DovrikRequest *r) {
        entered.open ();
        EXPECT_TRUE (go.wait (10000));
        // More than the output buffer holds, so that the write itself
        // meets the closed connection.
        std::string out = "Status: 200 OK\r\n\r\n" + std::string (65536, 'g');
        GError *error = nullptr;
        write_result = dovrik_write_response (r, out.data (), (gint) out.size (), &error);
        write_failed = g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_WRITE);
        g_clear_error (&error);
        return TRUE;
      });
  }
  void TearDown () override
  {
    go.open ();  // never leave a callback waiting
    ServiceTest::TearDown ();
  }

  DovrikCtx *ctx () { return svc ().ctx (); }
  std::string socket () const { return sock (); }

  fcgitest::Latch entered, go;
  std::atomic<gssize> body_read{0};
  std::atomic<gssize> write_result{0};
  std::atomic<bool> write_failed{false};
};

Response
send_params (RefusalTest &t, const Params &params, std::string_view body = {})
{
  return fcgitest::run_client ([&] { return fcgitest::request (t.socket (), params, body); });
}

// Sends raw bytes and reads until the service closes.
Response
send_raw (RefusalTest &t, const std::string &bytes)
{
  return fcgitest::run_client ([&] {
      Connection c (t.socket ());
      c.send_raw (bytes);
      Response r;
      bool ended = false;
      r.out = c.read_until_close (&ended);
      r.eof = ended;
      return r;
    });
}

Response
over_cap_with_a_sound_begin (RefusalTest &t)
{
  EXPECT_TRUE (dovrik_set_limit (t.ctx (), DOVRIK_LIMIT_HEAD_BYTES, 2048, nullptr));
  return send_params (t, cgi ("GET", "/ok", {{"X", std::string (2100, 'a')}}));
}

// A GET_VALUES record larger than the cap, before any BEGIN_REQUEST: there
// is no request to answer the 400 page to.
Response
over_cap_before_begin (RefusalTest &t)
{
  EXPECT_TRUE (dovrik_set_limit (t.ctx (), DOVRIK_LIMIT_HEAD_BYTES, 2048, nullptr));
  return send_raw (t, fcgitest::encode_record (fcgitest::kGetValues, 0,
                                               fcgitest::encode_pair (std::string (3000, 'N'), "")));
}

Response
unknown_path (RefusalTest &t)
{
  return send_params (t, cgi ("GET", "/nowhere?x=1"));
}

Response
no_method (RefusalTest &t)
{
  return send_params (t, {{"REQUEST_URI", "/ok"}});
}

Response
no_uri (RefusalTest &t)
{
  return send_params (t, {{"REQUEST_METHOD", "GET"}});
}

Response
malformed_length (RefusalTest &t)
{
  return send_params (t, cgi ("POST", "/ok", {{"CONTENT_LENGTH", "12a"}}), "twelve bytes");
}

Response
empty_path (RefusalTest &t)
{
  return send_params (t, cgi ("GET", "?x=1"));
}

Response
callback_false (RefusalTest &t)
{
  return send_params (t, cgi ("GET", "/false"));
}

Response
body_too_large (RefusalTest &t)
{
  EXPECT_TRUE (dovrik_set_limit (t.ctx (), DOVRIK_LIMIT_MAX_BODY, 100, nullptr));
  return send_params (t, cgi ("POST", "/ok", {{"CONTENT_LENGTH", "101"}}), std::string (101, 'x'));
}

// One worker busy, one connection waiting for it, and a limit of 0
// waiting: the third is dropped.
Response
queue_full (RefusalTest &t)
{
  EXPECT_TRUE (dovrik_set_limit (t.ctx (), DOVRIK_LIMIT_QUEUED_REQUESTS, 0, nullptr));
  Connection busy (t.socket ()), waiting (t.socket ()), dropped (t.socket ());
  fcgitest::run_client ([&] {
      busy.send_request (cgi ("GET", "/block"));
      EXPECT_TRUE (t.entered.wait ());
      waiting.send_request (cgi ("GET", "/ok"));
      EXPECT_TRUE (counter_reaches (t.ctx (), DOVRIK_COUNTER_QUEUED, 1));
      dropped.send_request (cgi ("GET", "/ok"));
      EXPECT_TRUE (counter_reaches (t.ctx (), DOVRIK_COUNTER_DROPPED_QUEUE_FULL, 1));
    });
  return fcgitest::run_client ([&] {
      t.go.open ();
      EXPECT_EQ (busy.read_response ().body (), "block");
      EXPECT_EQ (waiting.read_response ().body (), "ok");
      return dropped.read_response ();
    });
}

Response
head_timed_out (RefusalTest &t)
{
  EXPECT_TRUE (dovrik_set_limit (t.ctx (), DOVRIK_LIMIT_HEAD_TIMEOUT_MS, 200, nullptr));
  return send_raw (t, fcgitest::begin_request_record (1));  // and then nothing
}

Response
record_before_begin (RefusalTest &t)
{
  return send_raw (t, fcgitest::encode_record (fcgitest::kUnknownType, 1, "12345678"));
}

Response
peer_left_inside_head (RefusalTest &t)
{
  fcgitest::run_client ([&] {
      Connection c (t.socket ());
      c.send_begin ();
      c.close ();
      EXPECT_TRUE (counter_reaches (t.ctx (), DOVRIK_COUNTER_HEADS_BAD_RECORD, 1));
    });
  return Response ();
}

Response
unknown_role (RefusalTest &t)
{
  Options o;
  o.role = 2;  // AUTHORIZER
  return fcgitest::run_client ([&] {
      return fcgitest::request (t.socket (), cgi ("GET", "/ok"), {}, o);
    });
}

// Three of ten declared bytes, then the web server stops sending.
Response
body_cut (RefusalTest &t)
{
  Response r = fcgitest::run_client ([&] {
      Connection c (t.socket ());
      c.send_begin ();
      c.send_params (cgi ("POST", "/cut", {{"CONTENT_LENGTH", "10"}}));
      c.send_params_end ();
      c.send_stdin ("abc");
      c.shutdown_write ();
      return c.read_response ();
    });
  EXPECT_EQ (t.body_read.load (), -1);
  return r;
}

// The web server leaves while the callback still has its answer to write.
Response
write_failed (RefusalTest &t)
{
  fcgitest::run_client ([&] {
      Connection c (t.socket ());
      c.send_request (cgi ("GET", "/gone"));
      EXPECT_TRUE (t.entered.wait ());
      c.close ();
      t.go.open ();
      EXPECT_TRUE (counter_reaches (t.ctx (), DOVRIK_COUNTER_WRITES_FAILED, 1));
    });
  EXPECT_TRUE (t.write_failed.load ()) << "write returned " << t.write_result.load ();
  return Response ();
}

// The process is out of descriptors when the connection is to be
// accepted: accepting pauses, and resumes once descriptors are free again.
Response
accept_backs_off (RefusalTest &t)
{
  Connection c (t.socket ());  // waits in the backlog: nothing pumps yet
  rlimit saved{};
  getrlimit (RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t> (fcgitest::open_fd_count () + 8);
  EXPECT_EQ (setrlimit (RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; fillers.size () < 4096 && (fd = open ("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    fillers.push_back (fd);
  EXPECT_TRUE (fcgitest::pump_until ([&] {
      return dovrik_get_counter (t.ctx (), DOVRIK_COUNTER_ACCEPT_BACKOFFS) == 1;
    }, 5000));
  for (int fd : fillers)
    close (fd);
  EXPECT_EQ (setrlimit (RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE (fcgitest::pump_until ([&] {
      return dovrik_get_counter (t.ctx (), DOVRIK_COUNTER_CONNECTIONS_ACCEPTED) == 1;
    }, 5000));
  return fcgitest::run_client ([&] {
      c.send_request (cgi ("GET", "/ok"));
      return c.read_response ();
    });
}

TEST_P (RefusalTest, MovesItsOwnCounterAndSaysWhyFirst)
{
  const Refusal &row = GetParam ();
  OrderedLog log;
  const std::vector<guint64> before = read_counters (ctx ());
  ASSERT_TRUE (gauges_are_zero (ctx ())) << gauges_text (ctx ());

  Response r = row.provoke (*this);
  switch (row.answer) {
    case Answer::kStatus:
      EXPECT_EQ (r.status (), row.status) << r.out;
      break;
    case Answer::kNothing:
      EXPECT_TRUE (r.eof) << "the connection stayed open";
      EXPECT_EQ (r.out, "") << "a refused head got output";
      break;
    case Answer::kUnknownRole:
      EXPECT_TRUE (r.got_end_request);
      EXPECT_EQ (r.protocol_status, 3) << "FCGI_UNKNOWN_ROLE";
      EXPECT_EQ (r.out, "");
      break;
    case Answer::kClientLeft:
      break;
  }

  // Every count is made before its connection closes or idles.
  EXPECT_TRUE (fcgitest::pump_until ([&] { return gauges_are_zero (ctx ()); }, 10000))
      << gauges_text (ctx ());
  fcgitest::pump_until_idle ();
  const std::vector<guint64> after = read_counters (ctx ());
  std::map<int, int> expected;
  for (const auto &m : row.moved)
    expected[m.first] = m.second;
  for (int i = 0; i < kCounters; i++) {
    if (!is_gauge (i) && !is_mark (i)) {
      EXPECT_EQ (after[i] - before[i], static_cast<guint64> (expected[i])) << kCounterNames[i];
    }
  }

  const std::vector<std::string> debug = log.texts (G_LOG_LEVEL_DEBUG);
  const std::vector<std::string> warnings = log.texts (G_LOG_LEVEL_WARNING);
  if (row.debug == nullptr) {
    EXPECT_TRUE (debug.empty ()) << debug[0];
  } else {
    ASSERT_EQ (debug.size (), 1u);
    EXPECT_NE (debug[0].find (row.debug), std::string::npos) << debug[0];
  }
  std::vector<std::string> want;
  if (row.warning != nullptr)
    want.push_back (row.warning);
  if (row.then != nullptr) {
    ASSERT_EQ (warnings.size (), 2u);
    EXPECT_EQ (warnings[1].rfind (row.then, 0), 0u) << warnings[1];
    want.push_back (warnings[1]);
  }
  EXPECT_EQ (warnings, want);
  if (row.debug != nullptr && row.warning != nullptr) {
    // The debug line is the one just before the warning.
    std::vector<OrderedLog::Line> lines = log.lines ();
    ASSERT_GE (lines.size (), 2u);
    EXPECT_EQ (lines[0].level, G_LOG_LEVEL_DEBUG) << lines[0].text;
    EXPECT_EQ (lines[1].level, G_LOG_LEVEL_WARNING) << lines[1].text;
  }
  logs ().clear ();
}

constexpr DovrikCounter kAccepted = DOVRIK_COUNTER_CONNECTIONS_ACCEPTED;
constexpr DovrikCounter kAnswered = DOVRIK_COUNTER_REQUESTS_ANSWERED;

const Refusal kRefusals[] = {
  {"head_over_cap_answered_400", over_cap_with_a_sound_begin, Answer::kStatus, 400,
   {{kAccepted, 1}, {DOVRIK_COUNTER_REFUSED_BAD_HEAD, 1}, {DOVRIK_COUNTER_HEADS_OVER_CAP, 1},
    {DOVRIK_COUNTER_ANSWERS_4XX, 1}},
   "is over head-bytes 2048", "Failed to accept HTTP request", nullptr},
  {"head_over_cap_before_begin", over_cap_before_begin, Answer::kNothing, 0,
   {{kAccepted, 1}, {DOVRIK_COUNTER_HEADS_OVER_CAP, 1}},
   "is over head-bytes 2048", "Failed to accept HTTP request", nullptr},
  {"unknown_path", unknown_path, Answer::kStatus, 400,
   {{kAccepted, 1}, {DOVRIK_COUNTER_REFUSED_UNKNOWN_PATH, 1}, {DOVRIK_COUNTER_ANSWERS_4XX, 1}},
   "no callback is registered for the path /nowhere", nullptr, nullptr},
  // The four bad requests: their warnings name the cause themselves.
  {"no_method", no_method, Answer::kStatus, 400,
   {{kAccepted, 1}, {DOVRIK_COUNTER_REFUSED_BAD_REQUEST, 1}, {DOVRIK_COUNTER_ANSWERS_4XX, 1}},
   nullptr, "HTTP request does not contain a request method", nullptr},
  {"no_uri", no_uri, Answer::kStatus, 400,
   {{kAccepted, 1}, {DOVRIK_COUNTER_REFUSED_BAD_REQUEST, 1}, {DOVRIK_COUNTER_ANSWERS_4XX, 1}},
   nullptr, "HTTP request does not contain a request URI", nullptr},
  {"malformed_content_length", malformed_length, Answer::kStatus, 400,
   {{kAccepted, 1}, {DOVRIK_COUNTER_REFUSED_BAD_REQUEST, 1}, {DOVRIK_COUNTER_ANSWERS_4XX, 1}},
   nullptr, "Failed to parse content length in HTTP request", nullptr},
  {"empty_path", empty_path, Answer::kStatus, 400,
   {{kAccepted, 1}, {DOVRIK_COUNTER_REFUSED_BAD_REQUEST, 1}, {DOVRIK_COUNTER_ANSWERS_4XX, 1}},
   nullptr, "HTTP request URI has an empty path", nullptr},
  {"callback_returned_false", callback_false, Answer::kStatus, 400,
   {{kAccepted, 1}, {DOVRIK_COUNTER_REFUSED_BY_CALLBACK, 1}, {DOVRIK_COUNTER_ANSWERS_4XX, 1}},
   nullptr, nullptr, nullptr},
  {"body_over_max_body", body_too_large, Answer::kStatus, 413,
   {{kAccepted, 1}, {DOVRIK_COUNTER_REFUSED_TOO_LARGE, 1}, {DOVRIK_COUNTER_ANSWERS_4XX, 1}},
   nullptr,
   "The content length of the HTTP request is too big: Max content length allowed is 100 the "
   "request has 101",
   nullptr},
  {"queue_full", queue_full, Answer::kNothing, 0,
   {{kAccepted, 3}, {kAnswered, 2}, {DOVRIK_COUNTER_DROPPED_QUEUE_FULL, 1},
    {DOVRIK_COUNTER_ANSWERS_2XX, 2}, {DOVRIK_COUNTER_THREAD_LIMIT_REACHED, 1}},
   "more than 0 connections wait for a worker (queued-requests)",
   "Too many unprocessed HTTP requests, dropping request", nullptr},
  {"head_timed_out", head_timed_out, Answer::kNothing, 0,
   {{kAccepted, 1}, {DOVRIK_COUNTER_HEADS_TIMED_OUT, 1}},
   "head not complete after 200 ms (head-timeout-ms)", "Failed to accept HTTP request", nullptr},
  {"record_before_begin", record_before_begin, Answer::kNothing, 0,
   {{kAccepted, 1}, {DOVRIK_COUNTER_HEADS_BAD_RECORD, 1}},
   "record type 11 before BEGIN_REQUEST", "Failed to accept HTTP request", nullptr},
  {"peer_left_inside_head", peer_left_inside_head, Answer::kClientLeft, 0,
   {{kAccepted, 1}, {DOVRIK_COUNTER_HEADS_BAD_RECORD, 1}},
   "peer closed the connection inside its head, after 16 bytes", "Failed to accept HTTP request",
   nullptr},
  {"unknown_role", unknown_role, Answer::kUnknownRole, 0,
   {{kAccepted, 1}, {DOVRIK_COUNTER_HEADS_UNKNOWN_ROLE, 1}},
   "role 2 is not RESPONDER", "Failed to accept HTTP request", nullptr},
  {"body_cut", body_cut, Answer::kStatus, 200,
   {{kAccepted, 1}, {kAnswered, 1}, {DOVRIK_COUNTER_BODIES_CUT, 1}, {DOVRIK_COUNTER_ANSWERS_2XX, 1}},
   nullptr, nullptr, nullptr},
  {"write_failed", write_failed, Answer::kClientLeft, 0,
   {{kAccepted, 1}, {kAnswered, 1}, {DOVRIK_COUNTER_WRITES_FAILED, 1}},
   nullptr, nullptr, nullptr},
  {"accept_backed_off", accept_backs_off, Answer::kStatus, 200,
   {{kAccepted, 1}, {kAnswered, 1}, {DOVRIK_COUNTER_ACCEPT_BACKOFFS, 1}, {DOVRIK_COUNTER_ANSWERS_2XX, 1}},
   "accept4: Too many open files",
   "Failed to accept HTTP request: Too many open files; new connections wait until it passes "
   "(retrying every 100 ms)",
   "Accepting HTTP requests again after "},
};

INSTANTIATE_TEST_SUITE_P (Causes, RefusalTest, ::testing::ValuesIn (kRefusals),
                          fcgitest::CaseName ());

// ---- The gauges ----------------------------------------------------------------

class GaugeTest : public fcgitest::ServiceTest {
 protected:
  fcgitest::ServiceConfig config () const override { return fcgitest::with_threads (1); }
};

// Each gauge counts the connections in its state at the moment: a worker
// held by its callback, one waiting for that worker, a peer that sent
// nothing yet, a kept connection between requests, a body being drained.
TEST_F (GaugeTest, FollowEachConnectionAndComeBackToZero)
{
  DovrikCtx *ctx = svc ().ctx ();
  fcgitest::Latch entered, go;
  svc ().handle ("/block", fcgitest::blocking_reply (entered, go, "block", 20000));
  svc ().handle ("/ok", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "ok"); });
  ASSERT_TRUE (gauges_are_zero (ctx)) << gauges_text (ctx);

  auto gauges = [ctx] {
    std::map<std::string, guint64> g;
    // The states' gauges; connections-open is their sum, checked with the
    // snapshot below, and nothing waits in the listen queue here.
    for (int i = kFirstGauge; i < kCounters; i++)
      if (is_gauge (i) && i != DOVRIK_COUNTER_CONNECTIONS_OPEN && i != DOVRIK_COUNTER_LISTEN_QUEUE)
        g[kCounterNames[i]] = dovrik_get_counter (ctx, static_cast<DovrikCounter> (i));
    return g;
  };
  using G = std::map<std::string, guint64>;
  auto only = [] (std::initializer_list<std::pair<const std::string, guint64>> set) {
    G g = {{"waiting-for-head", 0}, {"queued", 0}, {"running", 0},
           {"idle-kept", 0}, {"draining", 0}, {"callbacks-running", 0}, {"deferred", 0},
           {"loop-buffered", 0}, {"loop-paused", 0}, {"sending", 0}};
    for (const auto &kv : set)
      g[kv.first] = kv.second;
    return g;
  };

  // Each connection is made when its step comes, so that the one before
  // it has settled.
  fcgitest::run_client ([&] {
      Connection blocked (sock ());
      blocked.send_request (cgi ("GET", "/block"));
      ASSERT_TRUE (entered.wait ());
      EXPECT_EQ (gauges (), only ({{"running", 1}, {"callbacks-running", 1}}));

      Connection waiting (sock ());
      waiting.send_request (cgi ("GET", "/ok"));
      EXPECT_TRUE (counter_reaches (ctx, DOVRIK_COUNTER_QUEUED, 1)) << gauges_text (ctx);
      EXPECT_EQ (gauges (), only ({{"queued", 1}, {"running", 1}, {"callbacks-running", 1}}));

      Connection silent (sock ());  // sends nothing
      EXPECT_TRUE (counter_reaches (ctx, DOVRIK_COUNTER_WAITING_FOR_HEAD, 1)) << gauges_text (ctx);
      EXPECT_EQ (gauges (), only ({{"waiting-for-head", 1}, {"queued", 1}, {"running", 1},
                                   {"callbacks-running", 1}}));

      go.open ();
      EXPECT_EQ (blocked.read_response ().body (), "block");
      EXPECT_EQ (waiting.read_response ().body (), "ok");
      EXPECT_TRUE (counter_reaches (ctx, DOVRIK_COUNTER_RUNNING, 0)) << gauges_text (ctx);
      EXPECT_EQ (gauges (), only ({{"waiting-for-head", 1}}));

      Connection kept (sock ());
      Options keep;
      keep.keep_conn = true;
      kept.send_request (cgi ("GET", "/ok"), "", keep);
      EXPECT_EQ (kept.read_response ().body (), "ok");
      EXPECT_TRUE (counter_reaches (ctx, DOVRIK_COUNTER_IDLE_KEPT, 1)) << gauges_text (ctx);
      EXPECT_EQ (gauges (), only ({{"waiting-for-head", 1}, {"idle-kept", 1}}));

      // A body longer than the callback reads: after the answer, the rest
      // is read and thrown away for as long as it keeps coming.
      EXPECT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_BODY_BUFFER, 0, nullptr));
      Connection slow (sock ());
      slow.send_begin ();
      slow.send_params (cgi ("POST", "/ok", {{"CONTENT_LENGTH", "100000"}}));
      slow.send_params_end ();
      slow.send_stdin (std::string (1000, 'b'));
      EXPECT_EQ (slow.read_response ().body (), "ok") << "the answer goes out before the drain";
      EXPECT_TRUE (counter_reaches (ctx, DOVRIK_COUNTER_DRAINING, 1)) << gauges_text (ctx);
      // The drain holds one chunk of the main loop's buffers; the silent
      // peer, which sent nothing, holds none, nor does the idle one.
      EXPECT_EQ (gauges (), only ({{"waiting-for-head", 1}, {"idle-kept", 1}, {"draining", 1},
                                   {"loop-buffered", 8192}}));
      slow.send_stdin (std::string (99000, 'b'));
      slow.send_stdin_end ();
      EXPECT_TRUE (counter_reaches (ctx, DOVRIK_COUNTER_DRAINING, 0)) << gauges_text (ctx);
      EXPECT_EQ (gauges (), only ({{"waiting-for-head", 1}, {"idle-kept", 1}}));

      silent.close ();
      kept.close ();
      EXPECT_TRUE (counter_reaches (ctx, DOVRIK_COUNTER_WAITING_FOR_HEAD, 0)) << gauges_text (ctx);
      EXPECT_TRUE (counter_reaches (ctx, DOVRIK_COUNTER_IDLE_KEPT, 0)) << gauges_text (ctx);
      EXPECT_EQ (gauges (), only ({}));
    });
  EXPECT_EQ (dovrik_get_counter (ctx, DOVRIK_COUNTER_CONNECTIONS_ACCEPTED), 5u);
  EXPECT_EQ (dovrik_get_counter (ctx, DOVRIK_COUNTER_REQUESTS_ANSWERED), 4u);
}

// ---- A strict JSON reader ----------------------------------------------------------

// Enough of RFC 8259 to reject anything a browser or jq would reject:
// objects, arrays, strings with their escapes, numbers by the grammar,
// true, false and null, nothing after the value.  Numbers are kept as
// written; names must not repeat within an object.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;  // a number as written, or a string's content
  std::vector<std::pair<std::string, Json>> members;
  std::vector<Json> items;

  const Json *get (const std::string &name) const
  {
    for (const auto &m : members)
      if (m.first == name)
        return &m.second;
    return nullptr;
  }
};

class JsonReader {
 public:
  explicit JsonReader (std::string_view in) : in_ (in) {}

  bool read (Json *out, std::string *why)
  {
    bool ok = value (out, 0);
    space ();
    if (ok && pos_ != in_.size ())
      ok = fail ("text after the value");
    if (!ok)
      *why = error_ + " at byte " + std::to_string (pos_);
    return ok;
  }

 private:
  bool fail (const char *what)
  {
    if (error_.empty ())
      error_ = what;
    return false;
  }
  void space ()
  {
    while (pos_ < in_.size () &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      pos_++;
  }
  bool literal (const char *word)
  {
    std::string_view w (word);
    if (in_.substr (pos_, w.size ()) != w)
      return fail ("unknown literal");
    pos_ += w.size ();
    return true;
  }
  bool digits ()
  {
    std::size_t start = pos_;
    while (pos_ < in_.size () && g_ascii_isdigit (in_[pos_]))
      pos_++;
    return pos_ > start || fail ("digit expected");
  }
  bool number (Json *out)
  {
    std::size_t start = pos_;
    if (in_[pos_] == '-')
      pos_++;
    if (pos_ < in_.size () && in_[pos_] == '0')
      pos_++;
    else if (!digits ())
      return false;
    if (pos_ < in_.size () && in_[pos_] == '.' && (pos_++, !digits ()))
      return false;
    if (pos_ < in_.size () && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      pos_++;
      if (pos_ < in_.size () && (in_[pos_] == '+' || in_[pos_] == '-'))
        pos_++;
      if (!digits ())
        return false;
    }
    out->kind = Json::kNumber;
    out->text = std::string (in_.substr (start, pos_ - start));
    return true;
  }
  bool string (std::string *out)
  {
    pos_++;  // the opening quote
    for (;;) {
      if (pos_ >= in_.size ())
        return fail ("unterminated string");
      unsigned char c = in_[pos_++];
      if (c == '"')
        return true;
      if (c < 0x20)
        return fail ("control character in a string");
      if (c != '\\') {
        out->push_back (c);
        continue;
      }
      if (pos_ >= in_.size ())
        return fail ("cut escape");
      char e = in_[pos_++];
      switch (e) {
        case '"': case '\\': case '/': out->push_back (e); break;
        case 'b': out->push_back ('\b'); break;
        case 'f': out->push_back ('\f'); break;
        case 'n': out->push_back ('\n'); break;
        case 'r': out->push_back ('\r'); break;
        case 't': out->push_back ('\t'); break;
        case 'u':
          for (int i = 0; i < 4; i++, pos_++)
            if (pos_ >= in_.size () || !g_ascii_isxdigit (in_[pos_]))
              return fail ("bad \\u escape");
          out->push_back ('?');  // the names here are ASCII; the value is not needed
          break;
        default:
          return fail ("unknown escape");
      }
    }
  }
  bool value (Json *out, int depth)
  {
    if (depth > 64)
      return fail ("nested too deep");
    space ();
    if (pos_ >= in_.size ())
      return fail ("value expected");
    char c = in_[pos_];
    if (c == '{') {
      out->kind = Json::kObject;
      pos_++;
      space ();
      if (pos_ < in_.size () && in_[pos_] == '}')
        return pos_++, true;
      for (;;) {
        space ();
        if (pos_ >= in_.size () || in_[pos_] != '"')
          return fail ("name expected");
        std::string name;
        if (!string (&name))
          return false;
        if (out->get (name) != nullptr)
          return fail ("name given twice");
        space ();
        if (pos_ >= in_.size () || in_[pos_] != ':')
          return fail ("':' expected");
        pos_++;
        Json member;
        if (!value (&member, depth + 1))
          return false;
        out->members.emplace_back (std::move (name), std::move (member));
        space ();
        if (pos_ < in_.size () && in_[pos_] == ',') {
          pos_++;
          continue;
        }
        if (pos_ < in_.size () && in_[pos_] == '}')
          return pos_++, true;
        return fail ("',' or '}' expected");
      }
    }
    if (c == '[') {
      out->kind = Json::kArray;
      pos_++;
      space ();
      if (pos_ < in_.size () && in_[pos_] == ']')
        return pos_++, true;
      for (;;) {
        Json item;
        if (!value (&item, depth + 1))
          return false;
        out->items.push_back (std::move (item));
        space ();
        if (pos_ < in_.size () && in_[pos_] == ',') {
          pos_++;
          continue;
        }
        if (pos_ < in_.size () && in_[pos_] == ']')
          return pos_++, true;
        return fail ("',' or ']' expected");
      }
    }
    if (c == '"') {
      out->kind = Json::kString;
      return string (&out->text);
    }
    if (c == '-' || g_ascii_isdigit (c))
      return number (out);
    if (c == 't' || c == 'f') {
      out->kind = Json::kBool;
      return literal (c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out->kind = Json::kNull;
      return literal ("null");
    }
    return fail ("value expected");
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string error_;
};

bool
parse_json (std::string_view text, Json *out, std::string *why)
{
  return JsonReader (text).read (out, why);
}

// The reader itself must tell good JSON from bad, or the page's check
// below proves nothing.
TEST (JsonReaderTest, AcceptsJsonAndRejectsTheRest)
{
  const char *const good[] = {
    "{}", "[]", "0", "-1.5e+3", "\"a\\u00e9\\n\"", "{\"a\": [1, true, false, null]}",
    " {\"a\" : {\"b\" : \"c\"}} \n",
  };
  const char *const bad[] = {
    "", "{", "{\"a\": 1,}", "{\"a\" 1}", "{a: 1}", "[1 2]", "01", "1.", "-", "+1", "\"a",
    "\"\\x\"", "{\"a\": 1, \"a\": 2}", "{} {}", "tru", "'a'", "\"tab\there\"",
  };
  for (const char *text : good) {
    Json j;
    std::string why;
    EXPECT_TRUE (parse_json (text, &j, &why)) << text << ": " << why;
  }
  for (const char *text : bad) {
    Json j;
    std::string why;
    EXPECT_FALSE (parse_json (text, &j, &why)) << text;
  }
}

// ---- The status page -------------------------------------------------------------

class StatusPageTest : public fcgitest::ServiceTest {
 protected:
  void SetUp () override
  {
    ServiceTest::SetUp ();
    ASSERT_TRUE (svc ().ok ());
    GError *error = nullptr;
    ASSERT_TRUE (dovrik_add_status_path (svc ().ctx (), "/status", &error))
        << fcgitest::error_text (error);
    svc ().handle ("/ok", [] (DovrikRequest *r) { return fcgitest::reply_ok (r, "ok"); });
    // Something to count, and limits that are not all the defaults.
    EXPECT_EQ (svc ().request (cgi ("GET", "/ok")).status (), 200);
    EXPECT_EQ (svc ().request (cgi ("GET", "/nowhere")).status (), 400);
    ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_QUEUED_REQUESTS, 5, nullptr));
    ASSERT_TRUE (dovrik_set_limit (svc ().ctx (), DOVRIK_LIMIT_HEAD_TIMEOUT_MS, 4321, nullptr));
    ASSERT_TRUE (fcgitest::pump_until ([this] { return gauges_are_zero (svc ().ctx ()); }));
  }

  // What the page must say when it is fetched now: the totals as they
  // are, plus its own connection; the gauges of its own request (a worker
  // and a callback); every limit as set.
  std::map<std::string, guint64> expected_counters ()
  {
    std::map<std::string, guint64> e;
    std::vector<guint64> now = read_counters (svc ().ctx ());
    for (int i = 0; i < kCounters; i++)
      e[kCounterNames[i]] = !is_gauge (i) ? now[i] : 0;
    e["connections-accepted"]++;
    e["running"] = 1;
    e["callbacks-running"] = 1;
    e["connections-open"] = 1;
    return e;
  }
  // The instance lines: who answered, so that pages fetched through one
  // upstream tell their instances apart.
  std::map<std::string, std::string> expected_instance ()
  {
    return {{"pid", std::to_string (getpid ())},
            {"version", std::to_string (DOVRIK_MAJOR_VERSION) + "." +
                            std::to_string (DOVRIK_MINOR_VERSION) + "." +
                            std::to_string (DOVRIK_MICRO_VERSION)},
            {"address", sock ()}};
  }
  // The start time: ISO 8601 in UTC to the second, at most a few seconds
  // before now.
  static void expect_start_time (const std::string &text)
  {
    EXPECT_TRUE (g_regex_match_simple ("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$",
                                       text.c_str (), (GRegexCompileFlags) 0,
                                       (GRegexMatchFlags) 0))
        << text;
    GDateTime *start = g_date_time_new_from_iso8601 (text.c_str (), nullptr);
    ASSERT_NE (start, nullptr) << text;
    const gint64 age = g_get_real_time () / G_USEC_PER_SEC - g_date_time_to_unix (start);
    g_date_time_unref (start);
    EXPECT_GE (age, 0) << text;
    EXPECT_LE (age, 60) << text;
  }
  std::map<std::string, gint64> expected_limits ()
  {
    std::map<std::string, gint64> e;
    for (int i = 0; i < kLimits; i++)
      e[kLimitNames[i]] = dovrik_get_limit (svc ().ctx (), static_cast<DovrikLimit> (i));
    return e;
  }
};

// "name: value" lines: the uptime, every counter, every limit, then the
// instance; each name once, each value but the instance's strings a plain
// decimal number.
TEST_F (StatusPageTest, TextListsEveryCounterAndLimit)
{
  const auto counters = expected_counters ();
  const auto limits = expected_limits ();
  const auto instance = expected_instance ();
  Response r = svc ().request (cgi ("GET", "/status"));
  ASSERT_EQ (r.status (), 200) << r.out;
  EXPECT_EQ (cgi_header (r, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ (cgi_header (r, "Cache-Control"), kNoCache);

  std::map<std::string, std::string> seen;
  std::vector<std::string> order;
  gchar **lines = g_strsplit (r.body ().c_str (), "\n", -1);
  const guint n = g_strv_length (lines);
  ASSERT_GE (n, 2u);
  EXPECT_STREQ (lines[n - 1], "") << "the page ends with a newline";
  for (guint i = 0; i + 1 < n; i++) {
    std::string line = lines[i];
    std::size_t colon = line.find (": ");
    ASSERT_NE (colon, std::string::npos) << line;
    std::string name = line.substr (0, colon), value = line.substr (colon + 2);
    if (name != "version" && name != "address" && name != "start-time") {
      EXPECT_TRUE (is_decimal (value)) << line;
    }
    EXPECT_TRUE (seen.emplace (name, value).second) << name << " twice";
    order.push_back (name);
  }
  g_strfreev (lines);
  ASSERT_FALSE (order.empty ());
  EXPECT_EQ (order[0], "uptime-seconds");
  for (const auto &[name, value] : counters)
    EXPECT_EQ (seen[name], std::to_string (value)) << name;
  for (const auto &[name, value] : limits)
    EXPECT_EQ (seen["limit " + name], std::to_string (value)) << name;
  for (const auto &[name, value] : instance)
    EXPECT_EQ (seen[name], value) << name;
  expect_start_time (seen["start-time"]);
  EXPECT_EQ (seen.size (), 1 + counters.size () + limits.size () + instance.size () + 1)
      << "names the test does not know";
  EXPECT_EQ (order.back (), "start-time") << "the instance comes after what there was before";

  // Its own request counted once it was answered.
  EXPECT_EQ (dovrik_get_counter (svc ().ctx (), DOVRIK_COUNTER_REQUESTS_ANSWERED),
             counters.at ("requests-answered") + 1);
}

// One object: "uptime-seconds", "counters", "limits" and "instance", every
// number a plain non-negative integer (-1 is max-threads' "no limit").
TEST_F (StatusPageTest, JsonParsesAndHasEveryName)
{
  const auto counters = expected_counters ();
  const auto limits = expected_limits ();
  const auto instance = expected_instance ();
  Response r = svc ().request (cgi ("GET", "/status?json", {{"QUERY_STRING", "json"}}));
  ASSERT_EQ (r.status (), 200) << r.out;
  EXPECT_EQ (cgi_header (r, "Content-Type"), "application/json");
  EXPECT_EQ (cgi_header (r, "Cache-Control"), kNoCache);

  Json page;
  std::string why;
  ASSERT_TRUE (parse_json (r.body (), &page, &why)) << why << "\n" << r.body ();
  ASSERT_EQ (page.kind, Json::kObject);
  ASSERT_EQ (page.members.size (), 4u) << r.body ();
  const Json *uptime = page.get ("uptime-seconds");
  const Json *c = page.get ("counters");
  const Json *l = page.get ("limits");
  ASSERT_TRUE (uptime && c && l) << r.body ();
  EXPECT_EQ (uptime->kind, Json::kNumber);
  EXPECT_TRUE (is_decimal (uptime->text) && uptime->text != "-1") << uptime->text;
  ASSERT_EQ (c->kind, Json::kObject);
  ASSERT_EQ (l->kind, Json::kObject);
  EXPECT_EQ (c->members.size (), counters.size ());
  EXPECT_EQ (l->members.size (), limits.size ());
  for (const auto &[name, value] : counters) {
    const Json *v = c->get (name);
    ASSERT_NE (v, nullptr) << name;
    EXPECT_EQ (v->kind, Json::kNumber) << name;
    EXPECT_EQ (v->text, std::to_string (value)) << name;
  }
  for (const auto &[name, value] : limits) {
    const Json *v = l->get (name);
    ASSERT_NE (v, nullptr) << name;
    EXPECT_EQ (v->kind, Json::kNumber) << name;
    EXPECT_EQ (v->text, std::to_string (value)) << name;
  }
  EXPECT_EQ (l->get ("queued-requests")->text, "5");
  EXPECT_EQ (l->get ("head-timeout-ms")->text, "4321");

  const Json *who = page.get ("instance");
  ASSERT_TRUE (who && who->kind == Json::kObject) << r.body ();
  EXPECT_EQ (who->members.size (), 4u) << r.body ();
  const Json *pid = who->get ("pid");
  ASSERT_TRUE (pid && pid->kind == Json::kNumber) << r.body ();
  EXPECT_EQ (pid->text, instance.at ("pid"));
  for (const char *name : {"version", "address", "start-time"}) {
    const Json *v = who->get (name);
    ASSERT_TRUE (v && v->kind == Json::kString) << name;
    if (*name != 's') {
      EXPECT_EQ (v->text, instance.at (name)) << name;
    } else {
      expect_start_time (v->text);
    }
  }
}

// The query string asks for JSON by "json" as a whole piece, with or
// without a value; anything else is the text page.
TEST_F (StatusPageTest, QueryChoosesTheFormat)
{
  const struct {
    const char *query;
    bool json;
  } cases[] = {
    {"json", true},    {"json=1", true}, {"a=1&json", true}, {"json&a=1", true},
    {"a=1&json=yes", true}, {"", false}, {"jsonx", false},   {"xjson", false},
    {"a=json", false}, {"JSON", false},  {"js", false},      {"a&b", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.query);
    std::string uri = std::string ("/status") + (*c.query ? "?" : "") + c.query;
    Response r = svc ().request (cgi ("GET", uri, {{"QUERY_STRING", c.query}}));
    ASSERT_EQ (r.status (), 200) << r.out;
    EXPECT_EQ (cgi_header (r, "Content-Type"), c.json ? "application/json" : "text/plain; charset=utf-8");
    EXPECT_EQ (cgi_header (r, "Cache-Control"), kNoCache);
    Json page;
    std::string why;
    EXPECT_EQ (parse_json (r.body (), &page, &why), c.json) << r.body ();
  }
}

TEST_F (StatusPageTest, UptimeCountsFromCreation)
{
  auto uptime = [this] {
    Response r = svc ().request (cgi ("GET", "/status"));
    std::string body = r.body ();
    const std::string key = "uptime-seconds: ";
    EXPECT_EQ (body.rfind (key, 0), 0u) << body;
    return std::stoll (body.substr (key.size ()));
  };
  const long long first = uptime ();
  EXPECT_GE (first, 0);
  EXPECT_LE (first, 5) << "the context was made moments ago";
  std::this_thread::sleep_for (std::chrono::milliseconds (1100));
  EXPECT_GE (uptime (), first + 1);
}

// The status path is a path like any other: registered once, removed with
// dovrik_remove_path.
TEST_F (StatusPageTest, IsAnOrdinaryPath)
{
  GError *error = nullptr;
  EXPECT_FALSE (dovrik_add_status_path (svc ().ctx (), "/status", &error));
  EXPECT_TRUE (g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_PATH_EXISTS));
  g_clear_error (&error);
  EXPECT_FALSE (dovrik_add_status_path (svc ().ctx (), "/ok", &error));
  EXPECT_TRUE (g_error_matches (error, DOVRIK_ERROR, DOVRIK_ERROR_PATH_EXISTS));
  g_clear_error (&error);
  EXPECT_EQ (svc ().request (cgi ("GET", "/ok")).body (), "ok") << "the first registration stays";

  dovrik_remove_path (svc ().ctx (), "/status");
  EXPECT_EQ (svc ().request (cgi ("GET", "/status")).status (), 400);
  EXPECT_TRUE (dovrik_add_status_path (svc ().ctx (), "/other-status", &error));
  EXPECT_EQ (svc ().request (cgi ("GET", "/other-status")).status (), 200);
}

// ---- Preconditions ------------------------------------------------------------------

using CountersTest = fcgitest::ServiceTest;

TEST_F (CountersTest, BadArgumentsAreCriticalWarnings)
{
  DovrikCtx *ctx = svc ().ctx ();
  GError *error = nullptr;
  EXPECT_EQ (dovrik_get_counter (nullptr, DOVRIK_COUNTER_RUNNING), 0u);
  EXPECT_EQ (dovrik_get_counter (ctx, static_cast<DovrikCounter> (-1)), 0u);
  EXPECT_EQ (dovrik_get_counter (ctx, static_cast<DovrikCounter> (1000)), 0u);
  EXPECT_FALSE (dovrik_add_status_path (nullptr, "/s", &error));
  EXPECT_FALSE (dovrik_add_status_path (ctx, nullptr, &error));
  EXPECT_FALSE (dovrik_add_status_path (ctx, "", &error));
  EXPECT_EQ (error, nullptr) << "a precondition leaves the GError alone";

  std::vector<std::string> said = logs ().texts ();
  ASSERT_EQ (said.size (), 6u);
  EXPECT_EQ (said[0], fcgitest::assertion ("dovrik_get_counter", "ctx"));
  // The range check names the last counter, whichever that is by now.
  const std::string range = "dovrik_get_counter: assertion 'counter >= 0 && counter <= DOVRIK_COUNTER_";
  for (int i : {1, 2}) {
    EXPECT_EQ (said[i].rfind (range, 0), 0u) << said[i];
    EXPECT_TRUE (g_str_has_suffix (said[i].c_str (), "' failed")) << said[i];
  }
  EXPECT_EQ (said[3], fcgitest::assertion ("dovrik_add_status_path", "ctx"));
  EXPECT_EQ (said[4], fcgitest::assertion ("dovrik_add_status_path", "path"));
  EXPECT_EQ (said[5], fcgitest::assertion ("dovrik_add_status_path", "*path"));
  for (const auto &l : logs ().lines ())
    EXPECT_EQ (l.level, G_LOG_LEVEL_CRITICAL) << l.text;
  logs ().clear ();

  // Nothing was registered by the refused calls.
  EXPECT_EQ (svc ().request (cgi ("GET", "/s")).status (), 400);
}

// A fresh context counts nothing yet.
TEST_F (CountersTest, StartAtZero)
{
  for (int i = 0; i < kCounters; i++)
    EXPECT_EQ (dovrik_get_counter (svc ().ctx (), static_cast<DovrikCounter> (i)), 0u)
        << kCounterNames[i];
}

}  // namespace
