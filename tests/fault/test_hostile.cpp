/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Hostile and broken peers, made for real against a live context: declared
 * lengths near 2^31, a flood of management records, peers that trickle or
 * stay silent in numbers, release and SIGTERM while they wait, and callbacks
 * stuck on a peer that stopped sending or stopped reading.  Each test checks
 * that the service neither crashes, nor stalls, nor starves the requests of
 * well-behaved clients, and that its memory stays flat.  The figures they
 * print ("figure:" lines) are what docs/reliability.md reports.
 */
#include <dovrik.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fcgi_client.h"
#include "service_fixture.h"

using namespace fcgitest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

const std::string kAcceptFailed = "Failed to accept HTTP request";

void
figure (const std::string &text)
{
  std::printf ("figure: %s\n", text.c_str ());
  std::fflush (stdout);
}

std::string
format (const char *fmt, ...) G_GNUC_PRINTF (1, 2);

std::string
format (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  gchar *text = g_strdup_vprintf (fmt, args);
  va_end (args);
  std::string out (text);
  g_free (text);
  return out;
}


double
seconds_since (Clock::time_point t)
{
  return std::chrono::duration<double> (Clock::now () - t).count ();
}

bool
id_answered (const std::string &sock, const std::string &id, int timeout_ms = 10000)
{
  Options o;
  o.timeout_ms = timeout_ms;
  Response r = request (sock, cgi ("GET", "/id?id=" + id, {{"QUERY_STRING", "id=" + id}}), {}, o);
  return r.status () == 200 && r.body () == "id=" + id && r.got_end_request;
}

/* Runs @fn on a thread while this one iterates the default main context,
 * blocking between events (so no poll interval is added to each
 * connection), and calls @between after each iteration. */
void
run_with_loop (const std::function<void ()> &fn,
               const std::function<void ()> &between = {})
{
  std::atomic<bool> done{false};
  std::thread t ([&] {
      fn ();
      done = true;
      g_main_context_wakeup (nullptr);
    });
  while (!done)
    {
      g_main_context_iteration (nullptr, TRUE);
      if (between)
        between ();
    }
  t.join ();
}

/* Iterates the default main context for @ms. */
void
pump_for (int ms)
{
  pump_until ([] { return false; }, ms);
}

/* Waits until the peer ends the connection; the seconds from @since, or -1
 * when it was not ended within @timeout_ms.  *@got: what came before. */
double
wait_for_close (int fd, Clock::time_point since, int timeout_ms, std::string *got = nullptr)
{
  auto deadline = Clock::now () + std::chrono::milliseconds (timeout_ms);
  for (;;)
    {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now ());
      if (left.count () <= 0)
        return -1;
      pollfd p = {fd, POLLIN, 0};
      int r = poll (&p, 1, static_cast<int> (left.count ()));
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        return -1;
      char buf[4096];
      ssize_t n = recv (fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0)
        {
          if (got)
            got->append (buf, static_cast<std::size_t> (n));
          continue;
        }
      if (n == 0 || (errno != EAGAIN && errno != EINTR))
        return seconds_since (since);
    }
}

/* A management record of a type other than GET_VALUES, by number. */
std::string
management_record (unsigned i)
{
  static const std::uint8_t types[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 100, 200, 255};
  std::uint8_t type = types[i % (sizeof types)];
  std::string content = (i / sizeof types) % 2 ? std::string (8, '\x01') : std::string ();
  if (type == kBeginRequest)
    content = std::string ("\0\x01\0\0\0\0\0\0", 8);
  return encode_record (type, 0, content);
}

/* The bytes of a well-formed head (through the empty PARAMS record). */
std::string
head_bytes (const Params &params, bool keep = false)
{
  return begin_request_record (1, kRoleResponder, keep ? kFlagKeepConn : 0)
         + params_records (1, params) + encode_record (kParams, 1, {});
}

} // namespace

/* ---- Declared lengths near 2^31 -------------------------------------------- */

/* libfcgi allocated a pair at the size it declares, before its bytes came:
 * the 29-byte stream below made it abort the process, two lengths of
 * 0x3fffffff did the same, and four peers declaring 1 GiB values took over
 * 1 GB while they sent.  Now each is refused with the warning as a head
 * over the cap (the 400 page for its request, then the close): the process
 * lives, answers the next request, and its RSS stays where it was. */
TEST (Hostile, DeclaredLengthsNearTwoGibibytes)
{
  Service svc (ServiceConfig{"s.sock", nullptr, nullptr, 4});
  ASSERT_TRUE (svc.ok ());
  svc.handle ("/id", serve_id);
  const std::string sock = svc.socket_path ();
  ASSERT_TRUE (run_client ([&] { return id_answered (sock, "warm"); }));
  const long rss_before = rss_kib ();

  struct Stream {
    const char *name;
    std::string bytes;
    double closed_after = -2;
    std::string got = {};
    bool next_answered = false;
  };
  const std::string twenty_nine ("\x01\x01\x00\x01\x00\x08\x00\x00"
                                 "\x00\x01\x00\x00\x00\x00\x00\x00"
                                 "\x01\x04\x00\x01\x00\x05\x00\x00"
                                 "\xff\xff\xff\xfe\x00", 29);
  std::vector<Stream> streams = {
    {"29-byte stream (name length 0x7ffffffe)", twenty_nine},
    {"2x1 GiB stream (name and value of 0x3fffffff)",
     begin_request_record (1)
         + encode_record (kParams, 1, std::string ("\xbf\xff\xff\xff\xbf\xff\xff\xff", 8))},
  };
  ASSERT_EQ (streams[0].bytes.size (), 29u);
  for (std::size_t i = 0; i < streams.size (); i++)
    run_with_loop ([&] {
        Stream &s = streams[i];
        Connection c (sock);
        auto t0 = Clock::now ();
        c.send_raw (s.bytes);
        s.closed_after = wait_for_close (c.fd (), t0, 10000, &s.got);
        s.next_answered = id_answered (sock, "next" + std::to_string (i));
      });

  // Four peers that declare a 1 GiB value and then send as fast as they
  // can: each must be cut off near the 64 KiB head cap, not fed to 1 GiB.
  constexpr int kStreamers = 4;
  constexpr std::size_t kGiveUpAt = 64u << 20;
  std::vector<std::size_t> sent (kStreamers, 0);
  std::vector<double> streamer_closed (kStreamers, -2);
  run_with_loop ([&] {
      std::vector<std::thread> ts;
      for (int i = 0; i < kStreamers; i++)
        ts.emplace_back ([&, i] {
            Connection c (sock);
            auto t0 = Clock::now ();
            std::string first = std::string ("\x01\xc0\x00\x00\x00", 5) + "X";
            first += std::string (kMaxRecordContent - first.size (), 'v');
            std::string more = encode_record (kParams, 1, std::string (kMaxRecordContent, 'v'));
            if (c.send_raw (begin_request_record (1) + encode_record (kParams, 1, first)))
              for (sent[i] = 16 + 8 + first.size (); sent[i] < kGiveUpAt; sent[i] += more.size ())
                if (!c.send_raw (more))
                  break;
            streamer_closed[i] = wait_for_close (c.fd (), t0, 10000);
          });
      for (auto &t : ts)
        t.join ();
    });
  const bool answered_after = run_client ([&] { return id_answered (sock, "after"); });
  pump_for (100);
  const long rss_after = rss_kib ();

  for (const auto &s : streams)
    {
      SCOPED_TRACE (s.name);
      EXPECT_GE (s.closed_after, 0) << "the connection was not closed within 10 s";
      EXPECT_NE (s.got.find ("Status: 400 Bad Request\r\n"), std::string::npos) << s.got;
      EXPECT_TRUE (s.next_answered);
      figure (format ("%s: answered 400 and closed after %.3f s, next request %s", s.name,
                      s.closed_after, s.next_answered ? "answered" : "NOT answered"));
    }
  std::size_t most = 0;
  for (int i = 0; i < kStreamers; i++)
    {
      EXPECT_LT (sent[i], std::size_t (8) << 20) << "streamer " << i << " was fed";
      EXPECT_GE (streamer_closed[i], 0) << "streamer " << i;
      most = std::max (most, sent[i]);
    }
  EXPECT_TRUE (answered_after);
  EXPECT_EQ (svc.logs ().count (kAcceptFailed), streams.size () + kStreamers);
  EXPECT_EQ (svc.logs ().texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ());
  if (!kSanitized)
    {
      EXPECT_LE (rss_after - rss_before, 16 * 1024) << "RSS grew from " << rss_before
                                                    << " KiB to " << rss_after << " KiB";
    }
  figure (format ("4 peers declaring a 1 GiB value and sending: each cut off after at most "
                  "%zu bytes accepted by its socket; RSS %ld -> %ld KiB",
                  most, rss_before, rss_after));
}

/* ---- A flood of management records ----------------------------------------- */

/* libfcgi leaked 48 bytes (64 of RSS) for every management record other
 * than GET_VALUES.  100 000 of them now: 80 000 on connections of their own,
 * each closed at that first record with the warning and without a byte of
 * output, and 20 000 inside request bodies, each cutting its body (the
 * callback reads -1) and closing its kept connection after the answer.
 * RSS after the flood must be within 2 MiB of RSS after a warm-up; the leak
 * would add over 6 MiB. */
TEST (Hostile, HundredThousandManagementRecords)
{
  ServiceConfig config{"s.sock", nullptr, nullptr, 4};
  config.echo_logs = false;  // 80 000 warnings
  Service svc (config);
  ASSERT_TRUE (svc.ok ());
  svc.handle ("/id", serve_id);
  svc.handle ("/body", [] (DovrikRequest *r) {
      char buffer[64];
      gssize n;
      while ((n = dovrik_read_request_body (r, buffer, sizeof buffer)) > 0)
        ;
      return reply_ok (r, n < 0 ? "cut" : "whole");
    });
  const std::string sock = svc.socket_path ();

  std::size_t accept_failed = 0, other_lines = 0;
  auto tally = [&] {
      for (const auto &l : svc.logs ().take ())
        {
          if (l.text == kAcceptFailed)
            accept_failed++;
          else if (other_lines++ < 5)
            ADD_FAILURE () << "logged: " << l.text;
        }
    };
  // Bounded: a client that is not closed within 3 s counts as a failure,
  // and a thread stops after 10 of them.
  auto at_head = [&] (unsigned from, unsigned n, unsigned threads) {
      std::atomic<unsigned> silent{0}, failed{0};
      run_with_loop ([&] {
          std::vector<std::thread> ts;
          for (unsigned t = 0; t < threads; t++)
            ts.emplace_back ([&, t] {
                unsigned mine_failed = 0;
                for (unsigned i = from + t; i < from + n && mine_failed < 10; i += threads)
                  {
                    Connection c (sock, 3000);
                    c.send_raw (management_record (i));
                    bool ended = false;
                    std::string got = c.read_until_close (&ended);
                    if (ended && got.empty ())
                      silent++;
                    else
                      failed++, mine_failed++;
                  }
              });
          for (auto &th : ts)
            th.join ();
        }, tally);
      tally ();
      return std::make_pair (silent.load (), failed.load ());
    };
  auto in_body = [&] (unsigned from, unsigned n, unsigned threads) {
      std::atomic<unsigned> cut{0}, failed{0};
      Options kept;
      kept.keep_conn = true;
      run_with_loop ([&] {
          std::vector<std::thread> ts;
          for (unsigned t = 0; t < threads; t++)
            ts.emplace_back ([&, t] {
                unsigned mine_failed = 0;
                for (unsigned i = from + t; i < from + n && mine_failed < 10; i += threads)
                  {
                    Connection c (sock, 3000);
                    c.send_raw (head_bytes (cgi ("POST", "/body", {{"CONTENT_LENGTH", "20"}}), true)
                                + encode_record (kStdin, 1, "12345") + management_record (i));
                    Response r = c.read_response ();
                    bool ended = false;
                    std::string rest = c.read_until_close (&ended);
                    if (r.body () == "cut" && r.got_end_request && ended && rest.empty ())
                      cut++;
                    else
                      failed++, mine_failed++;
                  }
              });
          for (auto &th : ts)
            th.join ();
        }, tally);
      tally ();
      return std::make_pair (cut.load (), failed.load ());
    };

  // Warm-up: whatever malloc and GLib set up once is there before the
  // first reading.
  at_head (0, 2000, 4);
  in_body (0, 500, 4);
  const std::size_t warm_failed = accept_failed;
  pump_for (100);
  const long rss_before = rss_kib ();

  constexpr unsigned kAtHead = 80000, kInBody = 20000;
  auto t0 = Clock::now ();
  auto [silent, head_failed] = at_head (2000, kAtHead, 4);
  const double head_seconds = seconds_since (t0);
  auto t1 = Clock::now ();
  auto [cut, body_failed] = in_body (500, kInBody, 4);
  const double body_seconds = seconds_since (t1);
  pump_for (100);
  const long rss_after = rss_kib ();
  const bool answered = run_client ([&] { return id_answered (sock, "after"); });

  EXPECT_EQ (silent, kAtHead);
  EXPECT_EQ (head_failed, 0u);
  EXPECT_EQ (cut, kInBody);
  EXPECT_EQ (body_failed, 0u);
  EXPECT_EQ (accept_failed - warm_failed, kAtHead) << "one warning per record at the head";
  EXPECT_EQ (other_lines, 0u);
  EXPECT_TRUE (answered);
  if (!kSanitized)
    {
      EXPECT_LE (rss_after - rss_before, 2048) << "RSS grew from " << rss_before << " KiB to "
                                               << rss_after << " KiB";
    }
  figure (format ("100 000 management records: %u/%u connections closed at their first "
                  "record without a byte (%.1f s), %u/%u bodies cut and their kept "
                  "connections closed (%.1f s); RSS %ld -> %ld KiB",
                  silent, kAtHead, head_seconds, cut, kInBody, body_seconds, rss_before,
                  rss_after));
}

/* ---- Peers that trickle or stay silent, in numbers ------------------------- */

/* Ten times as many slow peers as workers, each reconnecting as soon as it
 * is cut off: half trickle a head a byte every fifth to four fifths of the
 * head deadline, half connect and stay silent.  None of them may hold a
 * worker, so every well-formed request meanwhile is answered; and each
 * slow connection is cut off by the head deadline after it was accepted.
 * The deadline is short, and every wait here a fraction of it (the 5 s
 * default is proved by the gate's tests). */
TEST (Hostile, TricklingAndSilentPeersDoNotStarveTheWorkers)
{
  constexpr int kWorkers = 4;
  constexpr int kSlowPeers = 10 * kWorkers;
  constexpr int kGoodClients = 4, kGoodEach = 30;
  constexpr int kDeadlineMs = 300;
  constexpr double kDeadline = kDeadlineMs / 1000.0;
  auto of_deadline = [] (double fraction) {
      return std::chrono::milliseconds (static_cast<int> (fraction * kDeadlineMs));
    };
  const auto kSlowFor = of_deadline (3.2);
  Service svc (ServiceConfig{"s.sock", nullptr, nullptr, kWorkers});
  ASSERT_TRUE (svc.ok ());
  ASSERT_TRUE (dovrik_set_limit (svc.ctx (), DOVRIK_LIMIT_HEAD_TIMEOUT_MS, kDeadlineMs, nullptr));
  svc.handle ("/id", serve_id);
  const std::string sock = svc.socket_path ();
  const std::string head = head_bytes (cgi ("GET", "/id?id=slow", {{"QUERY_STRING", "id=slow"}}))
                           + encode_record (kStdin, 1, {});

  std::mutex m;
  std::vector<double> closes;  // seconds from connect to the service's close
  int never_closed = 0, got_bytes = 0, slow_connections = 0;
  int answered = 0, wrong = 0;
  double slowest_answer = 0;
  auto t_start = Clock::now ();

  run_with_loop ([&] {
      std::vector<std::thread> ts;
      for (int p = 0; p < kSlowPeers; p++)
        ts.emplace_back ([&, p] {
            std::mt19937 rng (p);
            const bool trickle = p % 2 == 0;
            while (Clock::now () - t_start < kSlowFor)
              {
                Connection c (sock, 10000);
                auto t0 = Clock::now ();
                std::string got;
                double closed = -1;
                if (trickle)
                  {
                    for (std::size_t i = 0; i < head.size (); i++)
                      {
                        int gap = std::uniform_int_distribution<int> (kDeadlineMs / 5,
                                                                      kDeadlineMs * 4 / 5) (rng);
                        closed = wait_for_close (c.fd (), t0, gap, &got);
                        if (closed >= 0 || !c.send_raw (head.substr (i, 1)))
                          break;
                      }
                    if (closed < 0)
                      closed = wait_for_close (c.fd (), t0, 10000, &got);
                  }
                else
                  closed = wait_for_close (c.fd (), t0, 10000, &got);
                std::lock_guard<std::mutex> lock (m);
                slow_connections++;
                if (closed < 0)
                  never_closed++;
                else
                  closes.push_back (closed);
                got_bytes += !got.empty ();
              }
          });
      // Well-formed requests meanwhile, once the slow peers are all in.
      std::this_thread::sleep_for (of_deadline (0.1));
      for (int g = 0; g < kGoodClients; g++)
        ts.emplace_back ([&, g] {
            for (int i = 0; i < kGoodEach; i++)
              {
                auto t0 = Clock::now ();
                bool ok = id_answered (sock, std::to_string (g * 1000 + i));
                double took = seconds_since (t0);
                {
                  std::lock_guard<std::mutex> lock (m);
                  answered += ok;
                  wrong += !ok;
                  slowest_answer = std::max (slowest_answer, took);
                }
                std::this_thread::sleep_for (of_deadline (0.08));
              }
          });
      for (auto &t : ts)
        t.join ();
    });

  ASSERT_FALSE (closes.empty ());
  auto [lo, hi] = std::minmax_element (closes.begin (), closes.end ());
  EXPECT_EQ (answered, kGoodClients * kGoodEach);
  EXPECT_EQ (wrong, 0);
  EXPECT_EQ (never_closed, 0);
  EXPECT_EQ (got_bytes, 0) << "slow peers were sent something";
  EXPECT_GE (*lo, 0.8 * kDeadline) << "a slow peer was cut off before its deadline";
  EXPECT_LE (*hi, kDeadline + 2.5) << "a slow peer was not cut off in time";
  EXPECT_EQ (svc.logs ().count (kAcceptFailed), closes.size ());
  EXPECT_EQ (svc.logs ().texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ());
  figure (format ("%d slow peers (half trickling a byte every %d-%d ms, half silent) against %d "
                  "workers for %.2f s, head deadline %.2f s: %d slow connections, each closed "
                  "after %.3f-%.3f s; %d/%d well-formed requests answered, the slowest in %.0f ms",
                  kSlowPeers, kDeadlineMs / 5, kDeadlineMs * 4 / 5, kWorkers,
                  static_cast<double> (kSlowFor.count ()) / 1000, kDeadline, slow_connections,
                  *lo, *hi, answered, kGoodClients * kGoodEach, slowest_answer * 1000));
}

/* ---- Slow bodies, drains and silent peers against two workers ------------ */

namespace {

enum class Slow {
  kStreamedBody,  // the body is streamed to the callback at once (no body buffer)
  kBufferedBody,  // the body stays within the body buffer: the main loop's alone
  kFilledBuffer,  // the body fills the body buffer at once, then stalls
  kDrain,         // the callback answers at once; the body is drained
  kSilent,        // connect and send nothing
};

struct SlowRow {
  const char *name;
  Slow kind;
  int workers;
  int peers;
  gint64 body_buffer;
  gint64 head_timeout_ms;
  gint64 min_rate;        // bytes per second
  gint64 grace_ms;
  gint64 io_timeout_ms;
  int run_ms;             // how long the peers keep coming back
  std::size_t prefill;    // body bytes sent with the head, in one STDIN record
  int gap_ms;             // between the one-byte STDIN records a peer trickles
                          // after them; 0: it sends nothing more
  int good_within_ms;     // every good request answered within this, or 0:
                          // only reported (slow peers may hold the workers)
};

/* Bodies declare 100 000 bytes and come one byte a record, 9 bytes on the
 * wire, every 200 ms: 45 B/s against a minimum of 1 000 B/s; or a part of
 * them comes at once and nothing after.  The rows whose slow peers may
 * never hold a worker (bodies within the body buffer, drains, silent
 * peers) bound the good requests at 2.5 s: a drain that held one would
 * keep it 5 s.  Those with bodies within the buffer have a worker for each
 * slow peer, so that one that took a worker would show in the gauge of
 * running connections beside the two good clients'.  The limits are short
 * and each row runs at least twice its longest bound, so that every peer is
 * let go and comes back at least once; the drain row runs under one drain
 * (5 s, fixed), so that each unread body is drained once while the short
 * bodies' peers come back, and the good requests meet the drains. */
// Printed by name: GoogleTest would otherwise dump the bytes of the
// row, padding included.
void
PrintTo (const SlowRow &row, std::ostream *os)
{
  *os << row.name;
}

const SlowRow kSlowRows[] = {
  {"streamed_body_trickle", Slow::kStreamedBody, 2, 4, 0, 5000, 1000, 250, 60000, 2500, 0, 200,
   0},
  {"buffered_body_trickle", Slow::kBufferedBody, 4, 4, 65536, 250, 1000, 500, 60000, 1500, 0,
   200, 2500},
  {"buffered_body_trickle_grace_spent", Slow::kBufferedBody, 4, 4, 65536, 500, 1000, 250, 60000,
   1500, 0, 200, 2500},
  {"buffered_body_stalled", Slow::kBufferedBody, 4, 4, 65536, 500, 1000, 250, 60000, 2000, 500,
   0, 2500},
  {"buffered_body_stalled_no_rate", Slow::kBufferedBody, 4, 4, 65536, 500, 0, 20000, 750, 2000,
   500, 0, 2500},
  {"filled_buffer_then_stalled", Slow::kFilledBuffer, 2, 2, 16384, 5000, 1000, 500, 60000, 2000,
   20000, 0, 0},
  {"drain_trickle_reconnecting", Slow::kDrain, 2, 4, 0, 5000, 500, 20000, 60000, 4000, 0, 200,
   2500},
  {"two_hundred_silent_peers", Slow::kSilent, 2, 200, 65536, 500, 500, 20000, 60000, 1500, 0, 0,
   2500},
};

constexpr double kSlack = 2.5;          // seconds, on every upper bound
constexpr double kDrainSeconds = 5.0;   // the library's bound on a drain
constexpr std::size_t kDeclaredBody = 100000;

/* One connection of a slow peer, as the peer and the callback saw it. */
struct SlowConn {
  bool finite = false;            // drain rows: a short body on a kept connection
  Clock::time_point connected{}, head_sent{}, answered{}, closed{}, let_go{};
  bool was_answered = false, was_closed = false;
  bool was_let_go = false;        // a send failed: the service closed for good
  std::size_t sent = 0;           // bytes sent after the head
  Clock::time_point last_sent{};  // when the last of them went
  std::string got;
  bool entered = false;           // filled by the callback
  Clock::time_point entered_at{}, cut_at{};
  gssize last_read = 0;
  bool next_answered = false;     // finite drains: the kept connection's next request
};

/* END_REQUEST of request 1, as the library frames it. */
const std::string kEndRequest ("\x01\x03\x00\x01\x00\x08\x00\x00", 8);

/* Reads what comes on @fd until @until or the service's close (TRUE).
 * Notes when the answer's END_REQUEST first came. */
bool
read_until (int fd, Clock::time_point until, SlowConn &c)
{
  for (;;)
    {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds> (until - Clock::now ());
      if (left.count () <= 0)
        return false;
      pollfd p = {fd, POLLIN, 0};
      int r = poll (&p, 1, static_cast<int> (left.count ()));
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        return false;
      char buf[4096];
      ssize_t n = recv (fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0)
        {
          c.got.append (buf, static_cast<std::size_t> (n));
          if (!c.was_answered && c.got.find (kEndRequest) != std::string::npos)
            {
              c.was_answered = true;
              c.answered = Clock::now ();
            }
          continue;
        }
      if (n == 0 || (errno != EAGAIN && errno != EINTR))
        {
          c.was_closed = true;
          c.closed = Clock::now ();
          return true;
        }
    }
}

double
between (Clock::time_point a, Clock::time_point b)
{
  return std::chrono::duration<double> (b - a).count ();
}

double
percentile (std::vector<double> v, double p)
{
  if (v.empty ())
    return 0;
  std::sort (v.begin (), v.end ());
  return v[std::min (v.size () - 1, static_cast<std::size_t> (p * double (v.size () - 1) + 0.5))];
}

} // namespace

class SlowPeers : public ::testing::TestWithParam<SlowRow> {};

/* Few workers against as many slow peers or more, each coming back as soon
 * as it is done with, while good GET requests keep coming on fresh
 * connections; every good request must be answered, and each slow peer
 * must be let go at the bound its rule sets:
 *  - a body that trickles to a callback: the read fails (-1, the cut body)
 *    no sooner than the grace after the head was whole, and no later than
 *    the grace plus what its bytes buy at the minimum rate;
 *  - a body within the body buffer, trickled or stalled: no worker is ever
 *    taken for it (no callback, the gauge of running connections never
 *    above the good clients'); the main loop closes it, sending nothing,
 *    at the head deadline or, when that is later, once the body falls
 *    below the minimum rate since the head after the grace, or is silent
 *    for the io-timeout (the bound when the rate is 0);
 *  - a body that fills the buffer at once and then stalls: a worker takes
 *    it at once, and lets it go the grace after it took it: the bytes
 *    buffered before buy it no time;
 *  - a body the callback left unread: drained without a worker and cut
 *    5 s after the answer, or, when it ends within that, its kept
 *    connection goes on to the next request;
 *  - silent peers in hundreds: each closed at the head deadline. */
TEST_P (SlowPeers, AreLetGoAtTheirBoundWhileGoodRequestsAreAnswered)
{
  const SlowRow &row = GetParam ();
  ServiceConfig config{"s.sock", nullptr, nullptr, row.workers};
  config.echo_logs = row.kind != Slow::kSilent;  // one warning per silent connection
  Service svc (config);
  ASSERT_TRUE (svc.ok ());
  DovrikCtx *ctx = svc.ctx ();
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_BODY_BUFFER, row.body_buffer, nullptr));
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_HEAD_TIMEOUT_MS, row.head_timeout_ms, nullptr));
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_BODY_MIN_RATE, row.min_rate, nullptr));
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_BODY_GRACE_MS, row.grace_ms, nullptr));
  // Only the rules under test may let a peer go.
  ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_IO_TIMEOUT_MS, row.io_timeout_ms, nullptr));
  svc.handle ("/id", serve_id);

  std::mutex m;
  std::map<int, SlowConn> conns;
  std::atomic<int> next_id{0};
  auto conn_id = [] (DovrikRequest *r) {
      gchar *q = dovrik_read_parameter (r, "QUERY_STRING");
      int id = q != nullptr ? std::atoi (q + 2) : -1;  // "c=N"
      g_free (q);
      return id;
    };
  svc.handle ("/upload", [&] (DovrikRequest *r) {
      const int id = conn_id (r);
      {
        std::lock_guard<std::mutex> lock (m);
        conns[id].entered = true;
        conns[id].entered_at = Clock::now ();
      }
      char buffer[4096];
      gssize n;
      while ((n = dovrik_read_request_body (r, buffer, sizeof buffer)) == sizeof buffer)
        ;
      const gssize again = dovrik_read_request_body (r, buffer, sizeof buffer);
      {
        std::lock_guard<std::mutex> lock (m);
        conns[id].cut_at = Clock::now ();
        conns[id].last_read = n < 0 && again < 0 ? -1 : n;
      }
      return reply_ok (r, n < 0 ? "cut" : "whole");
    });
  svc.handle ("/ignore", [&] (DovrikRequest *r) {
      const int id = conn_id (r);
      {
        std::lock_guard<std::mutex> lock (m);
        conns[id].entered = true;
        conns[id].entered_at = Clock::now ();
      }
      return reply_ok (r, "ignored");
    });
  const std::string sock = svc.socket_path ();
  const std::string stdin_byte = encode_record (kStdin, 1, "b");

  // A trickling peer: a head, then a byte a record until the service lets
  // go (a safety bound of 30 s ends a connection it never lets go).
  auto trickler = [&] (int p, Clock::time_point stop) {
      while (Clock::now () < stop)
        {
          const int id = next_id++;
          SlowConn c;
          c.finite = row.kind == Slow::kDrain && p % 2 == 1;
          const char *path = row.kind == Slow::kDrain ? "/ignore" : "/upload";
          const std::size_t declared = c.finite ? 10 : kDeclaredBody;
          const std::string q = "c=" + std::to_string (id);
          Connection conn (sock, 10000);
          c.connected = Clock::now ();
          const std::string prefill =
              row.prefill > 0 ? encode_record (kStdin, 1, std::string (row.prefill, 'p')) : "";
          conn.send_raw (head_bytes (cgi ("POST", std::string (path) + "?" + q,
                                          {{"QUERY_STRING", q},
                                           {"CONTENT_LENGTH", std::to_string (declared)}}),
                                     c.finite)
                         + prefill);
          c.head_sent = c.last_sent = Clock::now ();
          c.sent = prefill.size ();
          const auto give_up = c.head_sent + 30s;
          if (row.gap_ms == 0)
            read_until (conn.fd (), give_up, c);  // stalled: waits to be let go
          for (std::size_t i = 0; row.gap_ms > 0 && Clock::now () < give_up; i++)
            {
              if (c.was_closed)
                std::this_thread::sleep_for (std::chrono::milliseconds (row.gap_ms));
              else if (read_until (conn.fd (), Clock::now () + std::chrono::milliseconds (row.gap_ms), c)
                       && (row.kind != Slow::kDrain || c.finite))
                break;
              // A drained connection used once is shut for writing with its
              // answer, and the service reads on until the drain's bound:
              // the trickle goes on until a send fails.
              if (c.finite && i == declared)
                {
                  // The body is whole: the kept connection's next request.
                  conn.send_raw (encode_record (kStdin, 1, {}));
                  c.sent += 8;
                  Options kept;
                  kept.keep_conn = true;
                  const std::string next = "next" + std::to_string (id);
                  conn.send_request (cgi ("GET", "/id?id=" + next, {{"QUERY_STRING", "id=" + next}}),
                                     {}, kept);
                  Response r = conn.read_response ();
                  c.next_answered = r.status () == 200 && r.body () == "id=" + next;
                  break;
                }
              if (!conn.send_raw (stdin_byte))
                {
                  c.was_let_go = true;
                  c.let_go = Clock::now ();
                  if (!c.was_closed)
                    read_until (conn.fd (), Clock::now () + 2s, c);
                  break;
                }
              c.sent += stdin_byte.size ();
              c.last_sent = Clock::now ();
            }
          std::lock_guard<std::mutex> lock (m);
          SlowConn &mine = conns[id];
          c.entered = mine.entered;
          c.entered_at = mine.entered_at;
          c.cut_at = mine.cut_at;
          c.last_read = mine.last_read;
          mine = std::move (c);
        }
    };

  // Silent peers, all on one thread: connect, wait for the close, connect
  // again while the run lasts.
  std::vector<double> silent_closes;  // seconds from connect to the close
  int silent_never_closed = 0, silent_got_bytes = 0, silent_connections = 0;
  auto silent = [&] (Clock::time_point stop) {
      struct Peer {
        std::unique_ptr<Connection> c;
        Clock::time_point at;
      };
      std::vector<Peer> peers (static_cast<std::size_t> (row.peers));
      auto open = [&] (Peer &p) {
          p.c = std::make_unique<Connection> (sock, 10000);
          p.at = Clock::now ();
          silent_connections++;
        };
      for (auto &p : peers)
        open (p);
      const auto give_up = stop + std::chrono::milliseconds (row.head_timeout_ms) + 10s;
      std::size_t open_now = peers.size ();
      while (open_now > 0 && Clock::now () < give_up)
        {
          std::vector<pollfd> fds;
          std::vector<std::size_t> which;
          for (std::size_t i = 0; i < peers.size (); i++)
            if (peers[i].c)
              {
                fds.push_back ({peers[i].c->fd (), POLLIN, 0});
                which.push_back (i);
              }
          if (poll (fds.data (), fds.size (), 100) <= 0)
            continue;
          for (std::size_t k = 0; k < fds.size (); k++)
            {
              if (!fds[k].revents)
                continue;
              Peer &p = peers[which[k]];
              char buf[256];
              ssize_t n = recv (p.c->fd (), buf, sizeof buf, MSG_DONTWAIT);
              if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
              if (n > 0)
                silent_got_bytes++;
              silent_closes.push_back (seconds_since (p.at));
              p.c.reset ();
              open_now--;
              if (Clock::now () < stop)
                {
                  open (p);
                  open_now++;
                }
            }
        }
      silent_never_closed = static_cast<int> (open_now);
    };

  // Good requests: two clients, each a GET on a fresh connection every
  // 50 ms, for as long as the slow peers keep coming.
  std::vector<double> good;
  int good_failed = 0;
  std::atomic<bool> slow_done{false};
  auto good_client = [&] (int g) {
      for (int i = 0; !slow_done; i++)
        {
          auto t0 = Clock::now ();
          bool ok = id_answered (sock, std::to_string (g * 100000 + i), 20000);
          double took = seconds_since (t0);
          {
            std::lock_guard<std::mutex> lock (m);
            if (ok)
              good.push_back (took);
            else
              good_failed++;
          }
          std::this_thread::sleep_for (50ms);
        }
    };

  // The gauges of connections a worker has and of callbacks running,
  // sampled throughout: a slow peer that took a worker shows there.
  std::atomic<guint64> max_running{0}, max_callbacks{0};
  std::atomic<bool> sampling{true};
  std::thread sampler ([&] {
      while (sampling)
        {
          guint64 running = dovrik_get_counter (ctx, DOVRIK_COUNTER_RUNNING);
          guint64 callbacks = dovrik_get_counter (ctx, DOVRIK_COUNTER_CALLBACKS_RUNNING);
          if (running > max_running)
            max_running = running;
          if (callbacks > max_callbacks)
            max_callbacks = callbacks;
          std::this_thread::sleep_for (5ms);
        }
    });

  run_with_loop ([&] {
      const auto stop = Clock::now () + std::chrono::milliseconds (row.run_ms);
      std::vector<std::thread> slow;
      if (row.kind == Slow::kSilent)
        slow.emplace_back (silent, stop);
      else
        for (int p = 0; p < row.peers; p++)
          slow.emplace_back (trickler, p, stop);
      // The good requests begin once the slow peers are in.
      EXPECT_TRUE (wait_until ([&] {
          return dovrik_get_counter (ctx, DOVRIK_COUNTER_CONNECTIONS_ACCEPTED)
                 >= static_cast<guint64> (row.peers);
        }, 10000)) << "the slow peers were not all accepted";
      std::vector<std::thread> goods;
      for (int g = 0; g < 2; g++)
        goods.emplace_back (good_client, g);
      for (auto &t : slow)
        t.join ();
      slow_done = true;
      for (auto &t : goods)
        t.join ();
    });
  sampling = false;
  sampler.join ();

  // Good requests, in every row.
  EXPECT_EQ (good_failed, 0) << "good requests not answered while the slow peers came";
  EXPECT_GE (good.size (), 5u) << "too few good requests to judge";
  const double good_max = good.empty () ? 0 : *std::max_element (good.begin (), good.end ());
  if (row.good_within_ms > 0)
    {
      EXPECT_LE (good_max, row.good_within_ms / 1000.0) << "a slow peer held a worker";
    }
  EXPECT_EQ (svc.logs ().texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ());
  const std::string good_figure = format (
      "%zu/%d good requests answered, p50 %.1f ms, p99 %.1f ms, max %.1f ms", good.size (),
      static_cast<int> (good.size ()) + good_failed, percentile (good, 0.5) * 1000,
      percentile (good, 0.99) * 1000, good_max * 1000);

  if (row.kind == Slow::kSilent)
    {
      ASSERT_FALSE (silent_closes.empty ());
      const double timeout = row.head_timeout_ms / 1000.0;
      auto [lo, hi] = std::minmax_element (silent_closes.begin (), silent_closes.end ());
      EXPECT_EQ (silent_never_closed, 0);
      EXPECT_EQ (silent_got_bytes, 0) << "silent peers were sent something";
      EXPECT_GE (*lo, timeout * 0.95) << "a silent peer was closed before the head deadline";
      EXPECT_LE (*hi, timeout + kSlack) << "a silent peer was not closed in time";
      EXPECT_EQ (svc.logs ().count (kAcceptFailed), silent_closes.size ());
      std::vector<double> late;
      for (double s : silent_closes)
        late.push_back (s - timeout);
      figure (format ("%s: %d silent peers against %d workers for %.1f s: %d connections, each "
                      "closed %.3f-%.3f s after connecting (head deadline %.2f s; lateness p50 "
                      "%.1f ms, p99 %.1f ms); %s",
                      row.name, row.peers, row.workers, row.run_ms / 1000.0, silent_connections,
                      *lo, *hi, timeout, percentile (late, 0.5) * 1000,
                      percentile (late, 0.99) * 1000, good_figure.c_str ()));
      return;
    }

  std::lock_guard<std::mutex> lock (m);
  ASSERT_GE (conns.size (), static_cast<std::size_t> (row.peers));
  const double grace = row.grace_ms / 1000.0;
  const double head_timeout = row.head_timeout_ms / 1000.0;
  const double io_timeout = row.io_timeout_ms / 1000.0;
  double cut_lo = 1e9, cut_hi = 0, held_hi = 0, enter_lo = 1e9, enter_hi = 0;
  double drain_lo = 1e9, drain_hi = 0;
  int cut = 0, drained = 0, kept = 0;
  if (row.kind == Slow::kBufferedBody)
    {
      // The two good clients' connections, and never a slow peer's.
      EXPECT_LE (max_running.load (), 2u) << "a body within the body buffer took a worker";
      EXPECT_LE (max_callbacks.load (), 2u) << "a body within the body buffer reached a callback";
    }
  for (const auto &[id, c] : conns)
    {
      SCOPED_TRACE ("slow connection " + std::to_string (id));
      ASSERT_TRUE (c.was_closed || c.finite) << "the service never let go of a slow peer";
      if (row.kind == Slow::kBufferedBody)
        {
          // Cut by the main loop: at the head deadline, or later when the
          // body kept to its bound until then (the minimum rate since the
          // head after the grace, a byte within every io-timeout).
          EXPECT_FALSE (c.entered) << "a worker ran the callback of a body within the buffer";
          EXPECT_EQ (c.got, "") << "a body cut on the main loop was sent something";
          const double last_byte = between (c.head_sent, c.last_sent);
          double bound = last_byte + io_timeout;
          if (row.min_rate > 0)
            bound = std::min (bound, grace + static_cast<double> (c.sent) / row.min_rate);
          bound = std::max (bound, head_timeout);
          const double cut_after = between (c.head_sent, c.closed);
          EXPECT_GE (cut_after, bound * 0.95) << "cut before its bound (" << bound << " s)";
          EXPECT_LE (cut_after, bound + kSlack) << "cut later than its bound (" << bound << " s)";
          cut_lo = std::min (cut_lo, cut_after);
          cut_hi = std::max (cut_hi, cut_after);
          cut++;
          continue;
        }
      ASSERT_TRUE (c.entered) << "the callback never ran";
      if (row.kind == Slow::kDrain)
        {
          EXPECT_TRUE (c.was_answered) << "no answer before the drain";
          EXPECT_NE (c.got.find ("\r\n\r\nignored"), std::string::npos);
          if (c.finite)
            {
              // Its body ended within the drain: the kept connection is
              // read on and answers its next request.
              EXPECT_FALSE (c.was_closed) << "the drain closed a kept connection whose body ended";
              EXPECT_TRUE (c.next_answered) << "the kept connection's next request";
              kept += c.next_answered;
              continue;
            }
          // Its answer came with the end of the connection, so that a web
          // server that waits for it (nginx without kept connections)
          // passes the answer on at once; the body is still read, without
          // a reset, until the drain's bound.
          EXPECT_TRUE (c.was_closed && c.was_let_go) << "the drain never let go";
          EXPECT_LE (between (c.answered, c.closed), kSlack) << "the answer came without the end";
          const double drain = between (c.answered, c.let_go);
          EXPECT_GE (drain, kDrainSeconds - 0.5) << "the drain ended early";
          EXPECT_LE (drain, kDrainSeconds + kSlack) << "the drain ran past its bound";
          drain_lo = std::min (drain_lo, drain);
          drain_hi = std::max (drain_hi, drain);
          drained++;
          continue;
        }
      // A streamed body: cut by the minimum rate, counted from when the
      // worker took it.
      EXPECT_EQ (c.last_read, -1) << "the body read did not fail (and fail again)";
      EXPECT_NE (c.got.find ("\r\n\r\ncut"), std::string::npos) << "no answer before the close";
      const double cut_after = between (c.head_sent, c.cut_at);
      const double held = between (c.entered_at, c.cut_at);
      if (row.kind == Slow::kFilledBuffer)
        {
          // The buffer was full at once, so a worker took it at once; what
          // filled it (20 s at the minimum rate) buys the worker nothing.
          EXPECT_LE (between (c.head_sent, c.entered_at), kSlack) << "the full buffer waited";
          EXPECT_GE (held, grace * 0.95) << "let go before the grace after the worker took it";
          EXPECT_LE (held, grace + kSlack)
              << "the bytes buffered before the worker took the body bought it time ("
              << static_cast<double> (row.prefill) / row.min_rate << " s at the minimum rate)";
        }
      else
        {
          const double allowed = grace + static_cast<double> (c.sent) / row.min_rate;
          EXPECT_GE (cut_after, grace * 0.95) << "cut before the grace was over";
          EXPECT_LE (cut_after, std::max (between (c.head_sent, c.entered_at), allowed) + kSlack)
              << "cut later than the rate allows (" << allowed << " s after the head)";
          EXPECT_LE (held, allowed + kSlack) << "held a worker too long";
        }
      cut_lo = std::min (cut_lo, cut_after);
      cut_hi = std::max (cut_hi, cut_after);
      held_hi = std::max (held_hi, held);
      enter_lo = std::min (enter_lo, between (c.connected, c.entered_at));
      enter_hi = std::max (enter_hi, between (c.connected, c.entered_at));
      cut++;
    }
  if (row.kind == Slow::kDrain)
    {
      EXPECT_GE (drained, row.peers / 2);
      EXPECT_GE (kept, row.peers / 2);
      figure (format ("%s: %d peers trickling unread bodies against %d workers for %.0f s: "
                      "%d drains cut %.2f-%.2f s after the answer, %d short bodies drained and "
                      "their kept connections' next requests answered; %s",
                      row.name, row.peers, row.workers, row.run_ms / 1000.0, drained, drain_lo,
                      drain_hi, kept, good_figure.c_str ()));
    }
  else
    {
      const std::string pace =
          row.gap_ms > 0 ? format ("9 B every %d ms", row.gap_ms)
                         : format ("%zu B at once, then nothing", row.prefill);
      const std::string workers =
          row.kind == Slow::kBufferedBody
              ? format ("no callback ran, at most %llu connections running (the good clients')",
                        static_cast<unsigned long long> (max_running.load ()))
              : format ("callbacks entered %.2f-%.2f s after connecting, a worker held at most "
                        "%.2f s",
                        enter_lo, enter_hi, held_hi);
      figure (format ("%s: %d peers sending bodies (%s; min rate %lld B/s, grace %.2f s, "
                      "io-timeout %.2f s, body buffer %lld, head timeout %.2f s) against %d "
                      "workers for %.1f s: %d bodies cut %.2f-%.2f s after the head, %s; %s",
                      row.name, row.peers, pace.c_str (), static_cast<long long> (row.min_rate),
                      grace, io_timeout, static_cast<long long> (row.body_buffer), head_timeout,
                      row.workers, row.run_ms / 1000.0, cut, cut_lo, cut_hi, workers.c_str (),
                      good_figure.c_str ()));
    }
}

INSTANTIATE_TEST_SUITE_P (Table, SlowPeers, ::testing::ValuesIn (kSlowRows), CaseName ());

/* ---- A declared body over max-body, and the rest of it never sent ---------- */

namespace {

struct OversizedRow {
  const char *name;
  const char *declared;      // CONTENT_LENGTH
  const char *logged;        // the length the warning names
  std::size_t body_sent;     // bytes of it sent behind the head; the rest never
  std::size_t params_chunk;  // PARAMS split this often, so that pairs span records
  bool keep;                 // FCGI_KEEP_CONN
};

void
PrintTo (const OversizedRow &row, std::ostream *os)
{
  *os << row.name;
}

const OversizedRow kOversizedRows[] = {
  {"few_body_bytes", "20000000", "20000000", 1000, kMaxRecordContent, false},
  {"no_body_bytes", "20000000", "20000000", 0, kMaxRecordContent, false},
  {"length_across_records", "20000000", "20000000", 1000, 7, false},
  {"beyond_sixty_four_bits", "99999999999999999999", "18446744073709551615", 1000,
   kMaxRecordContent, false},
  {"kept_connection", "20000000", "20000000", 1000, kMaxRecordContent, true},
};

} // namespace

class OversizedBodies : public ::testing::TestWithParam<OversizedRow> {};

/* A head that declares more than max-body is answered with the 413 page as
 * soon as it is whole: not after 64 KiB of a body that will never come,
 * nor at the head deadline (10 s here).  The warning and counter are the
 * refusal's as ever, no callback runs, and a connection used once then
 * ends (its body drained), while the service goes on serving. */
TEST_P (OversizedBodies, GetThe413AsSoonAsTheHeadIsWhole)
{
  const OversizedRow &row = GetParam ();
  Service svc (ServiceConfig{"s.sock", nullptr, nullptr, 2});
  ASSERT_TRUE (svc.ok ());
  ASSERT_TRUE (dovrik_set_limit (svc.ctx (), DOVRIK_LIMIT_HEAD_TIMEOUT_MS, 10000, nullptr));
  std::atomic<int> calls{0};
  svc.handle ("/upload", [&] (DovrikRequest *r) {
      calls++;
      return reply_ok (r, "called");
    });
  svc.handle ("/id", serve_id);

  Response answer;
  double answered_after = -1, closed_after = -1;
  bool next_ok = false;
  run_with_loop ([&] {
      Connection c (svc.socket_path (), 10000);
      const std::string head =
          begin_request_record (1, kRoleResponder, row.keep ? kFlagKeepConn : 0)
          + params_records (1, cgi ("POST", "/upload", {{"CONTENT_LENGTH", row.declared}}), false,
                            row.params_chunk)
          + encode_record (kParams, 1, {});
      const std::string body = row.body_sent > 0
                                   ? encode_record (kStdin, 1, std::string (row.body_sent, 'b'))
                                   : "";
      auto t0 = Clock::now ();
      ASSERT_TRUE (c.send_raw (head + body));
      answer = c.read_response ();
      answered_after = seconds_since (t0);
      if (!row.keep)
        closed_after = wait_for_close (c.fd (), t0, 8000);
      next_ok = id_answered (svc.socket_path (), "after");
    });

  EXPECT_TRUE (answer.got_end_request) << answer.out;
  EXPECT_EQ (answer.out, kPage413);
  EXPECT_LT (answered_after, 2.0) << "the 413 page waited for the body or the head deadline";
  if (!row.keep)
    {
      EXPECT_GE (closed_after, 0) << "the connection used once did not end after its answer";
      EXPECT_LT (closed_after, 2.0) << "the end of the connection waited for the drain's bound";
    }
  EXPECT_EQ (calls.load (), 0);
  EXPECT_TRUE (next_ok);
  EXPECT_EQ (dovrik_get_counter (svc.ctx (), DOVRIK_COUNTER_REFUSED_TOO_LARGE), 1u);
  EXPECT_EQ (svc.logs ().count ("The content length of the HTTP request is too big: Max content "
                                "length allowed is 10485760 the request has "
                                + std::string (row.logged)),
             1u);
  EXPECT_EQ (svc.logs ().texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ());
  figure (format ("%s: CONTENT_LENGTH %s, %zu body bytes sent and the rest never, head deadline "
                  "10 s: the 413 page after %.3f s",
                  row.name, row.declared, row.body_sent, answered_after));
}

INSTANTIATE_TEST_SUITE_P (Table, OversizedBodies, ::testing::ValuesIn (kOversizedRows),
                          CaseName ());

/* ---- Release and SIGTERM while heads are still coming ----------------------- */

namespace {

/* @n connections that have sent part of a request, or nothing: a quarter
 * silent, a quarter BEGIN_REQUEST only, a quarter all but the last byte of
 * a head, and a quarter a whole head for /body, which reads its body, and
 * the first 100 bytes of a body of 1 000, well within the body buffer,
 * then nothing. */
constexpr int kKindsOfWaitingPeers = 4;

std::vector<std::unique_ptr<Connection>>
waiting_peers (const std::string &sock, int n)
{
  std::vector<std::unique_ptr<Connection>> peers;
  const std::string head = head_bytes (cgi ("GET", "/hi"));
  const std::string post = head_bytes (cgi ("POST", "/body", {{"CONTENT_LENGTH", "1000"}}))
                           + encode_record (kStdin, 1, std::string (100, 'b'));
  for (int i = 0; i < n; i++)
    {
      peers.push_back (std::make_unique<Connection> (sock, 10000));
      if (i % kKindsOfWaitingPeers == 1)
        peers.back ()->send_begin ();
      else if (i % kKindsOfWaitingPeers == 2)
        peers.back ()->send_raw (head.substr (0, head.size () - 1));
      else if (i % kKindsOfWaitingPeers == 3)
        peers.back ()->send_raw (post);
    }
  return peers;
}

/* Seconds from @since until the last of @peers saw its end, or -1 when one
 * was not ended within 10 s or was sent a byte. */
double
all_closed (std::vector<std::unique_ptr<Connection>> &peers, Clock::time_point since)
{
  std::vector<double> when (peers.size ());
  std::vector<std::string> got (peers.size ());
  std::vector<std::thread> ts;
  for (std::size_t i = 0; i < peers.size (); i++)
    ts.emplace_back ([&, i] { when[i] = wait_for_close (peers[i]->fd (), since, 10000, &got[i]); });
  for (auto &t : ts)
    t.join ();
  double last = 0;
  for (std::size_t i = 0; i < peers.size (); i++)
    {
      if (when[i] < 0 || !got[i].empty ())
        return -1;
      last = std::max (last, when[i]);
    }
  return last;
}

} // namespace

/* Forty peers wait for their heads, or their bodies within the body
 * buffer, to be read when the service stops.  Release (in this process)
 * and SIGTERM (a service in a child process that quits its loop and
 * releases) must not wait for them: both return within 3 s, a generous
 * bound for what should take milliseconds (a stalled body handed to a
 * worker would hold release for the body's grace, 20 s), and every peer
 * sees its connection end without a byte.  The stalled bodies are cut,
 * each with the warning and counted, never served. */
TEST (Hostile, ReleaseAndSigtermDoNotWaitForSlowHeads)
{
  constexpr int kPeers = 40;
  double release_seconds = -1, released_peers_closed = -1;
  {
    Service svc (ServiceConfig{"s.sock", nullptr, nullptr, 4});
    ASSERT_TRUE (svc.ok ());
    svc.handle ("/hi", [] (DovrikRequest *r) { return reply_ok (r, "hi"); });
    svc.handle ("/body", [] (DovrikRequest *r) {
        char buffer[4096];
        gssize n;
        while ((n = dovrik_read_request_body (r, buffer, sizeof buffer)) > 0)
          ;
        return reply_ok (r, n < 0 ? "cut" : "whole");
      });
    std::vector<std::unique_ptr<Connection>> peers;
    run_with_loop ([&] { peers = waiting_peers (svc.socket_path (), kPeers); });
    // Every peer accepted and waiting.
    EXPECT_TRUE (pump_until ([&] {
        return dovrik_get_counter (svc.ctx (), DOVRIK_COUNTER_WAITING_FOR_HEAD)
               == static_cast<guint64> (kPeers);
      }));
    EXPECT_EQ (dovrik_get_counter (svc.ctx (), DOVRIK_COUNTER_WAITING_FOR_HEAD),
               static_cast<guint64> (kPeers));
    EXPECT_EQ (dovrik_get_counter (svc.ctx (), DOVRIK_COUNTER_RUNNING), 0u);
    auto t0 = Clock::now ();
    svc.release ();
    release_seconds = seconds_since (t0);
    released_peers_closed = all_closed (peers, t0);
    EXPECT_EQ (svc.logs ().count (kAcceptFailed),
               static_cast<std::size_t> (kPeers / kKindsOfWaitingPeers))
        << "the stalled bodies were not each cut with the warning";
    EXPECT_EQ (svc.logs ().texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ());
  }

  const char *helper = g_getenv ("DOVRIK_STALL_SERVICE");
  ASSERT_NE (helper, nullptr) << "DOVRIK_STALL_SERVICE is not set";
  TempDir dir;
  const std::string sock = dir / "s.sock";
  ChildProcess child ({helper, sock});
  ASSERT_TRUE (child.started ());
  ASSERT_EQ (child.read_line (20000), "ready");
  const int child_fds = fd_count_of (child.pid ());
  auto peers = waiting_peers (sock, kPeers);
  // Every peer accepted: a descriptor each in the child.
  EXPECT_TRUE (wait_until ([&] { return fd_count_of (child.pid ()) >= child_fds + kPeers; },
                           10000))
      << fd_count_of (child.pid ()) - child_fds << " of " << kPeers << " peers accepted";
  auto t0 = Clock::now ();
  ASSERT_TRUE (child.signal (SIGTERM));
  const int status = child.wait (10000);
  const double exit_seconds = seconds_since (t0);
  const double term_peers_closed = all_closed (peers, t0);
  EXPECT_EQ (child.read_line (1000), "term");
  EXPECT_EQ (child.read_line (1000), "done");

  EXPECT_LT (release_seconds, 3.0);
  EXPECT_GE (released_peers_closed, 0) << "a peer was not closed, or was sent a byte";
  EXPECT_LT (released_peers_closed, 3.0);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "status " << status;
  EXPECT_LT (exit_seconds, 3.0);
  EXPECT_GE (term_peers_closed, 0) << "a peer was not closed, or was sent a byte";
  EXPECT_LT (term_peers_closed, 3.0);
  figure (format ("%d peers waiting for their heads or bodies: release returned in %.3f s (all closed "
                  "by %.3f s); SIGTERM to a child service: exited in %.3f s (all closed by "
                  "%.3f s)",
                  kPeers, release_seconds, released_peers_closed, exit_seconds,
                  term_peers_closed));
}

/* ---- Callbacks stuck on a stalled peer -------------------------------------- */

namespace {

/* Seconds from @since until the peer of @fd shut the connection, watched
 * without reading (the bytes it sent stay unread), or -1 once @give_up
 * says so. */
double
watch_close (int fd, Clock::time_point since, const std::function<bool ()> &give_up)
{
  while (!give_up ())
    {
      pollfd p = {fd, POLLRDHUP, 0};
      if (poll (&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)))
        return seconds_since (since);
    }
  return -1;
}

/* The io-timeout a row runs under, and its bounds, in seconds: the 60 s
 * default once, and a short one set through the limits API (and the child
 * service's arguments) for the same checks without the wait.  The short
 * one leaves room for the set-up (both callbacks and the child stuck
 * before the clock starts) and its bounds stay below a second wait.  The
 * stalled bodies would fit the body buffer, where the main loop, not a
 * callback, would wait on them: the body buffer is off in both services,
 * so that they are streamed to their callbacks at once. */
struct IoTimeoutRow {
  const char *name;
  gint64 set_ms;      // what dovrik_set_limit is given; 0: left at the default
  double limit;       // the io-timeout the row expects
  double early;       // how much sooner than the limit a give-up may be seen
  double margin;      // how much later
  double let_go;      // a timed-out connection closed within this afterwards
  int watchdog_s;     // the peers are shut after this, so a hang fails
};

void
PrintTo (const IoTimeoutRow &row, std::ostream *os)
{
  *os << row.name;
}

const IoTimeoutRow kIoTimeoutRows[] = {
  {"default_60_s", 0, 60, 5, 15, 10, 150},
  {"short", 2000, 2, 0.2, 1.5, 1, 30},
};

} // namespace

class StuckCallbacks : public ::testing::TestWithParam<IoTimeoutRow> {};

/* One test, so the io-timeout waits run side by side:
 *  - a callback reads a body whose peer sent 10 of 100 bytes and went
 *    silent: the read fails (-1, and -1 again) about the io-timeout after
 *    the last byte, and release, called while it is stuck, returns once it
 *    has, within the io-timeout and a margin;
 *  - a callback (in a second context) writes to a peer that never reads:
 *    the write fails with DOVRIK_ERROR_WRITE, "Failed to write HTTP
 *    response: Connection timed out", about the io-timeout after it began,
 *    and the dead connection is then let go at once, not after another
 *    wait;
 *  - a service in a child process stuck the same way on a body exits after
 *    SIGTERM within the io-timeout and a margin.
 * A watchdog shuts the peers' sockets well after the io-timeout, so a
 * library without the time limits fails this test instead of hanging it. */
TEST_P (StuckCallbacks, GiveUpAtTheIoTimeout)
{
  const IoTimeoutRow &row = GetParam ();
  const double kLimit = row.limit, kMargin = row.margin, kLetGo = row.let_go;
  const auto kWatchdog = std::chrono::seconds (row.watchdog_s);
  const char *helper = g_getenv ("DOVRIK_STALL_SERVICE");
  ASSERT_NE (helper, nullptr) << "DOVRIK_STALL_SERVICE is not set";

  Service body_svc (ServiceConfig{"s.sock", nullptr, nullptr, 2});
  Service write_svc (ServiceConfig{"s.sock", nullptr, nullptr, 2});
  ASSERT_TRUE (body_svc.ok ());
  ASSERT_TRUE (write_svc.ok ());
  for (DovrikCtx *ctx : {body_svc.ctx (), write_svc.ctx ()})
    {
      if (row.set_ms != 0)
        {
          ASSERT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_IO_TIMEOUT_MS, row.set_ms, nullptr));
        }
      ASSERT_EQ (dovrik_get_limit (ctx, DOVRIK_LIMIT_IO_TIMEOUT_MS),
                 static_cast<gint64> (kLimit * 1000));
    }
  // The io-timeout alone, here and in the child: the body's minimum rate,
  // which would cut a stalled body once its grace is over, has its own
  // cases.  With no body buffer the callback, not the main loop, waits on
  // the body.
  ASSERT_TRUE (dovrik_set_limit (body_svc.ctx (), DOVRIK_LIMIT_BODY_MIN_RATE, 0, nullptr));
  ASSERT_TRUE (dovrik_set_limit (body_svc.ctx (), DOVRIK_LIMIT_BODY_BUFFER, 0, nullptr));
  Latch reading, writing;
  std::atomic<bool> read_returned{false}, write_returned{false};
  std::vector<gssize> read_results;
  Clock::time_point read_failed_at{}, write_call_started{};
  std::atomic<bool> write_failed{false};
  Clock::time_point write_failed_at{};
  gssize write_result = 0;
  int write_code = -1;
  std::string write_message;
  std::size_t written = 0;
  body_svc.handle ("/stall-body", [&] (DovrikRequest *r) {
      char buffer[4096];
      read_results.push_back (dovrik_read_request_body (r, buffer, 10));
      reading.open ();
      gssize n;
      while ((n = dovrik_read_request_body (r, buffer, sizeof buffer)) > 0)
        read_results.push_back (n);
      read_failed_at = Clock::now ();
      read_results.push_back (n);
      read_results.push_back (dovrik_read_request_body (r, buffer, sizeof buffer));
      reply_ok (r, "read");
      read_returned = true;
      return TRUE;
    });
  write_svc.handle ("/stall-write", [&] (DovrikRequest *r) {
      writing.open ();
      const std::string chunk (64 << 10, 'w');
      const std::string top = "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n";
      dovrik_write_response (r, top.data (), static_cast<gint> (top.size ()), nullptr);
      // At most 64 MiB: a peer that never reads takes far less.
      for (int i = 0; i < 1024; i++)
        {
          GError *error = nullptr;
          write_call_started = Clock::now ();
          gssize n = dovrik_write_response (r, chunk.data (), static_cast<gint> (chunk.size ()),
                                            &error);
          if (n < 0)
            {
              write_failed_at = Clock::now ();
              write_result = n;
              if (error != nullptr)
                {
                  write_code = error->domain == DOVRIK_ERROR ? error->code : -2;
                  write_message = error->message;
                  g_error_free (error);
                }
              write_failed = true;
              break;
            }
          written += static_cast<std::size_t> (n);
        }
      write_returned = true;
      return TRUE;
    });

  TempDir dir;
  const std::string child_sock = dir / "s.sock";
  std::vector<std::string> child_argv = {helper, child_sock, "body-min-rate=0", "body-buffer=0"};
  if (row.set_ms != 0)
    child_argv.push_back ("io-timeout-ms=" + std::to_string (row.set_ms));
  ChildProcess child (child_argv);
  ASSERT_TRUE (child.started ());
  ASSERT_EQ (child.read_line (20000), "ready");

  Connection body_peer (body_svc.socket_path (), 180000);
  Connection write_peer (write_svc.socket_path (), 180000);
  Connection child_peer (child_sock, 180000);
  Clock::time_point body_last_byte{};
  run_with_loop ([&] {
      body_peer.send_raw (head_bytes (cgi ("POST", "/stall-body", {{"CONTENT_LENGTH", "100"}}))
                          + encode_record (kStdin, 1, "0123456789"));
      body_last_byte = Clock::now ();
      // Asks for a large answer and never reads a byte of it.
      write_peer.send_request (cgi ("GET", "/stall-write"));
      child_peer.send_raw (head_bytes (cgi ("POST", "/body", {{"CONTENT_LENGTH", "100"}}))
                           + encode_record (kStdin, 1, "0123456789"));
      EXPECT_TRUE (reading.wait (10000));
      EXPECT_TRUE (writing.wait (10000));
    });
  ASSERT_EQ (child.read_line (10000), "body");

  const auto start = Clock::now ();
  std::atomic<bool> finished{false}, watchdog_fired{false};
  std::thread watchdog ([&] {
      while (!finished && Clock::now () < start + kWatchdog)
        std::this_thread::sleep_for (100ms);
      if (!finished)
        {
          watchdog_fired = true;
          ::shutdown (body_peer.fd (), SHUT_RDWR);
          ::shutdown (write_peer.fd (), SHUT_RDWR);
          ::shutdown (child_peer.fd (), SHUT_RDWR);
        }
    });
  double write_peer_closed = -1;
  std::thread write_watcher ([&] {
      write_peer_closed = watch_close (write_peer.fd (), start, [&] {
          return finished || (write_failed && Clock::now () > write_failed_at + 20s);
        });
    });

  // The child by SIGTERM and the body's context by release stop at once,
  // each with a callback stuck on a body.
  ASSERT_TRUE (child.signal (SIGTERM));
  double child_exit = -1;
  int child_status = -1;
  std::thread child_waiter ([&] {
      child_status = child.wait (static_cast<int> (row.watchdog_s + 20) * 1000);
      child_exit = seconds_since (start);
    });
  body_svc.release ();
  const double release_seconds = seconds_since (start);
  const bool callback_done_at_release = read_returned;
  child_waiter.join ();
  write_watcher.join ();
  const auto write_release_start = Clock::now ();
  write_svc.release ();
  const double write_release_seconds = seconds_since (write_release_start);
  const bool write_done_at_release = write_returned;
  finished = true;
  watchdog.join ();

  std::vector<std::string> child_lines;
  for (std::string line; !(line = child.read_line (1000)).empty ();)
    child_lines.push_back (line);

  auto between = [] (Clock::time_point a, Clock::time_point b) {
      return std::chrono::duration<double> (b - a).count ();
    };
  const double read_gave_up = between (body_last_byte, read_failed_at);
  const double write_gave_up = between (write_call_started, write_failed_at);
  const double let_go = write_peer_closed < 0 ? -1 : write_peer_closed - between (start, write_failed_at);
  EXPECT_FALSE (watchdog_fired) << "something did not give up within " << row.watchdog_s
                                << " s; the watchdog cut the peers";

  // The stalled body, and release meanwhile.
  ASSERT_EQ (read_results.size (), 3u);
  EXPECT_EQ (read_results, (std::vector<gssize> {10, -1, -1}));
  EXPECT_GE (read_gave_up, kLimit - row.early) << "the body read gave up early";
  EXPECT_LE (read_gave_up, kLimit + kMargin);
  EXPECT_TRUE (callback_done_at_release) << "release returned before its callback";
  EXPECT_LT (release_seconds, kLimit + kMargin);

  // The peer that never reads.
  EXPECT_LT (write_result, 0);
  EXPECT_EQ (write_code, DOVRIK_ERROR_WRITE);
  EXPECT_EQ (write_message, "Failed to write HTTP response: Connection timed out");
  EXPECT_GE (write_gave_up, kLimit - row.early) << "the write gave up early";
  EXPECT_LE (write_gave_up, kLimit + kMargin);
  EXPECT_GE (let_go, 0) << "the connection whose write timed out was not closed within 20 s";
  EXPECT_LE (let_go, kLetGo) << "the connection whose write timed out was held on";
  EXPECT_TRUE (write_done_at_release);
  EXPECT_LT (write_release_seconds, kLetGo);

  // SIGTERM to the child.
  EXPECT_TRUE (WIFEXITED (child_status) && WEXITSTATUS (child_status) == 0)
      << "status " << child_status;
  EXPECT_LT (child_exit, kLimit + kMargin);
  EXPECT_EQ (child_lines, (std::vector<std::string> {"term", "read -1", "done"}));
  EXPECT_EQ (body_svc.logs ().texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ());
  EXPECT_EQ (write_svc.logs ().texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ());
  figure (format ("io-timeout %g s: stalled body: the read failed %.1f s after the last byte (then -1 again), "
                  "release meanwhile returned in %.1f s; peer that never reads: the write failed "
                  "with code %d \"%s\" %.1f s after it began, %zu bytes in, and the connection "
                  "was closed %.1f s after that; SIGTERM to a child stuck on a body: exited in "
                  "%.1f s",
                  kLimit, read_gave_up, release_seconds, write_code, write_message.c_str (), write_gave_up,
                  written, let_go, child_exit));
}

INSTANTIATE_TEST_SUITE_P (IoTimeouts, StuckCallbacks, ::testing::ValuesIn (kIoTimeoutRows),
                          CaseName ());
