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
#include <cstdarg>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fcgi_client.h"
#include "proc_figures.h"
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

using faultfig::rss_kib;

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
 * is cut off: half trickle a head a byte every 1-4 s, half connect and stay
 * silent.  None of them may hold a worker, so every well-formed request
 * meanwhile is answered; and each slow connection is cut off by the head
 * deadline, about 5 s after it was accepted. */
TEST (Hostile, TricklingAndSilentPeersDoNotStarveTheWorkers)
{
  constexpr int kWorkers = 4;
  constexpr int kSlowPeers = 10 * kWorkers;
  constexpr int kGoodClients = 4, kGoodEach = 30;
  constexpr auto kSlowFor = 16s;
  Service svc (ServiceConfig{"s.sock", nullptr, nullptr, kWorkers});
  ASSERT_TRUE (svc.ok ());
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
                        int gap = std::uniform_int_distribution<int> (1000, 4000) (rng);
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
      std::this_thread::sleep_for (500ms);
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
                std::this_thread::sleep_for (400ms);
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
  EXPECT_GE (*lo, 4.0) << "a slow peer was cut off before its 5 s";
  EXPECT_LE (*hi, 7.5) << "a slow peer was not cut off in time";
  EXPECT_EQ (svc.logs ().count (kAcceptFailed), closes.size ());
  EXPECT_EQ (svc.logs ().texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ());
  figure (format ("%d slow peers (half trickling a byte every 1-4 s, half silent) against %d "
                  "workers for %lld s: %d slow connections, each closed after %.2f-%.2f s; "
                  "%d/%d well-formed requests answered, the slowest in %.0f ms",
                  kSlowPeers, kWorkers, static_cast<long long> (kSlowFor.count ()),
                  slow_connections, *lo, *hi, answered, kGoodClients * kGoodEach,
                  slowest_answer * 1000));
}

/* ---- Release and SIGTERM while heads are still coming ----------------------- */

namespace {

/* @n connections that have sent part of a head, or nothing: a third silent,
 * a third BEGIN_REQUEST only, a third all but the last byte of a head. */
std::vector<std::unique_ptr<Connection>>
waiting_peers (const std::string &sock, int n)
{
  std::vector<std::unique_ptr<Connection>> peers;
  const std::string head = head_bytes (cgi ("GET", "/hi"));
  for (int i = 0; i < n; i++)
    {
      peers.push_back (std::make_unique<Connection> (sock, 10000));
      if (i % 3 == 1)
        peers.back ()->send_begin ();
      else if (i % 3 == 2)
        peers.back ()->send_raw (head.substr (0, head.size () - 1));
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

/* Forty peers wait for their heads to be read when the service stops.
 * Release (in this process) and SIGTERM (a service in a child process that
 * quits its loop and releases) must not wait for them: both return within
 * 3 s, a generous bound for what should take milliseconds, and every peer
 * sees its connection end without a byte. */
TEST (Hostile, ReleaseAndSigtermDoNotWaitForSlowHeads)
{
  constexpr int kPeers = 40;
  double release_seconds = -1, released_peers_closed = -1;
  {
    Service svc (ServiceConfig{"s.sock", nullptr, nullptr, 4});
    ASSERT_TRUE (svc.ok ());
    svc.handle ("/hi", [] (DovrikRequest *r) { return reply_ok (r, "hi"); });
    std::vector<std::unique_ptr<Connection>> peers;
    run_with_loop ([&] { peers = waiting_peers (svc.socket_path (), kPeers); });
    pump_for (500);  // every peer accepted and waiting
    auto t0 = Clock::now ();
    svc.release ();
    release_seconds = seconds_since (t0);
    released_peers_closed = all_closed (peers, t0);
    EXPECT_EQ (svc.logs ().texts (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ());
  }

  const char *helper = g_getenv ("DOVRIK_STALL_SERVICE");
  ASSERT_NE (helper, nullptr) << "DOVRIK_STALL_SERVICE is not set";
  TempDir dir;
  const std::string sock = dir / "s.sock";
  ChildProcess child ({helper, sock});
  ASSERT_TRUE (child.started ());
  ASSERT_EQ (child.read_line (20000), "ready");
  auto peers = waiting_peers (sock, kPeers);
  std::this_thread::sleep_for (500ms);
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
  figure (format ("%d peers waiting for their heads: release returned in %.3f s (all closed "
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

} // namespace

/* One test, so the 60 s waits run side by side:
 *  - a callback reads a body whose peer sent 10 of 100 bytes and went
 *    silent: the read fails (-1, and -1 again) about 60 s after the last
 *    byte, and release, called while it is stuck, returns once it has,
 *    within 60 s and a margin;
 *  - a callback (in a second context) writes to a peer that never reads:
 *    the write fails with DOVRIK_ERROR_WRITE, "Failed to write HTTP
 *    response: Connection timed out", about 60 s after it began, and the
 *    dead connection is then let go within seconds, not after another wait;
 *  - a service in a child process stuck the same way on a body exits after
 *    SIGTERM within 60 s and a margin.
 * A watchdog shuts the peers' sockets after 150 s, so a library without the
 * time limits fails this test instead of hanging it. */
TEST (Hostile, CallbacksStuckOnAStalledPeerGiveUpAfterSixtySeconds)
{
  constexpr double kLimit = 60, kMargin = 15, kLetGo = 10;
  const char *helper = g_getenv ("DOVRIK_STALL_SERVICE");
  ASSERT_NE (helper, nullptr) << "DOVRIK_STALL_SERVICE is not set";

  Service body_svc (ServiceConfig{"s.sock", nullptr, nullptr, 2});
  Service write_svc (ServiceConfig{"s.sock", nullptr, nullptr, 2});
  ASSERT_TRUE (body_svc.ok ());
  ASSERT_TRUE (write_svc.ok ());
  // The io-timeout alone: the body's minimum rate, which would cut the
  // stalled body sooner, has its own cases.
  ASSERT_TRUE (dovrik_set_limit (body_svc.ctx (), DOVRIK_LIMIT_BODY_MIN_RATE, 0, nullptr));
  Gate reading, writing;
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
  ChildProcess child ({helper, child_sock});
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
      while (!finished && Clock::now () < start + 150s)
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
      child_status = child.wait (170000);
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
  EXPECT_FALSE (watchdog_fired) << "something did not give up within 150 s; the watchdog cut the peers";

  // The stalled body, and release meanwhile.
  ASSERT_EQ (read_results.size (), 3u);
  EXPECT_EQ (read_results, (std::vector<gssize> {10, -1, -1}));
  EXPECT_GE (read_gave_up, kLimit - 5) << "the body read gave up early";
  EXPECT_LE (read_gave_up, kLimit + kMargin);
  EXPECT_TRUE (callback_done_at_release) << "release returned before its callback";
  EXPECT_LT (release_seconds, kLimit + kMargin);

  // The peer that never reads.
  EXPECT_LT (write_result, 0);
  EXPECT_EQ (write_code, DOVRIK_ERROR_WRITE);
  EXPECT_EQ (write_message, "Failed to write HTTP response: Connection timed out");
  EXPECT_GE (write_gave_up, kLimit - 5) << "the write gave up early";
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
  figure (format ("stalled body: the read failed %.1f s after the last byte (then -1 again), "
                  "release meanwhile returned in %.1f s; peer that never reads: the write failed "
                  "with code %d \"%s\" %.1f s after it began, %zu bytes in, and the connection "
                  "was closed %.1f s after that; SIGTERM to a child stuck on a body: exited in "
                  "%.1f s",
                  read_gave_up, release_seconds, write_code, write_message.c_str (), write_gave_up,
                  written, let_go, child_exit));
}
