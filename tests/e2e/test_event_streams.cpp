/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A thousand /events streams from the example at once, through nginx as
// docs/deploying.md sets it up (kept connections; the answer's own
// `X-Accel-Buffering: no` turns nginx's buffering off for it), for 10 s:
// an event every 100 ms each, all from the example's main loop.
//
// - Each event carries when the example wrote it, on the monotonic clock
//   this test reads too (one clock for every process of the machine, so
//   no alignment on a first event is needed): the delay of each event is
//   the time the client had it whole minus that.  Every event of a client
//   that reads must arrive, in order, none lost, and the median and the
//   99th percentile of their delays must be within 100 ms.
// - 100 of the clients read slowly (a small receive buffer, 64 bytes every
//   250 ms: half the stream's rate); their events come late to them, but
//   the others' must not.  At this rate what a slow client has not read
//   stays in the socket buffers and nginx's; the full output queue itself
//   is the unit suite's (tests/test_deferred.cpp).
// - Halfway, 100 of the clients that read leave; at the end every other
//   client does.  Each time the example's status page (the deferred gauge
//   and the deferred-hangups counter), polled from another thread, must
//   show them gone within 1 s of their close.
// The clients are one epoll loop on this thread, so no client waits on
// another's thread being scheduled; the status page is fetched on a thread
// of its own so that a slow fetch never holds the clients' reads.
#include "deploy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <thread>

using namespace e2e;

namespace {

constexpr int kClients = 1000;
constexpr int kSlow = 100;     // of them, reading slowly
constexpr int kLeavers = 100;  // of those that read, leaving halfway
constexpr double kStreamMs = 10000;
constexpr double kLeaveAtMs = kStreamMs / 2;
constexpr double kSlowReadEveryMs = 250;
constexpr size_t kSlowReadBytes = 64;
constexpr double kNoticedWithinMs = 1000;
constexpr char kStatusPath[] = "/dovrik-status";

// The "name: value" lines of the status page.
std::map<std::string, long long>
parse_page (const std::string &body)
{
  std::map<std::string, long long> values;
  std::istringstream lines (body);
  for (std::string line; std::getline (lines, line);)
    {
      const size_t colon = line.rfind (": ");
      if (colon != std::string::npos)
        values[line.substr (0, colon)] = std::atoll (line.c_str () + colon + 2);
    }
  return values;
}

// What the status page said, and when its answer had come.
struct Sample {
  double at_ms;
  long long deferred;
  long long hangups;
};

// The status page, fetched again and again until told to stop.
class StatusPoller {
 public:
  explicit StatusPoller (int port) : port_ (port), thread_ ([this] { run (); }) {}
  ~StatusPoller () { stop (); }
  void stop ()
  {
    stop_ = true;
    if (thread_.joinable ())
      thread_.join ();
  }
  // Only once stopped.
  const std::vector<Sample> &samples () const { return samples_; }
  int failures () const { return failures_; }
  double slowest_ms () const { return slowest_ms_; }

  // The first sample at or after from_ms that shows `deferred` at most and
  // `hangups` at least; -1 when none does.
  double first_showing (double from_ms, long long deferred, long long hangups) const
  {
    for (const Sample &s : samples_)
      if (s.at_ms >= from_ms && s.deferred <= deferred && s.hangups >= hangups)
        return s.at_ms;
    return -1;
  }

 private:
  void run ()
  {
    while (!stop_)
      {
        const double start = monotonic_ms ();
        HttpResponse r = http_fetch (port_, { "GET", kStatusPath, "", "", -1 }, 10000);
        const double end = monotonic_ms ();
        slowest_ms_ = std::max (slowest_ms_, end - start);
        auto page = parse_page (r.body);
        if (r.status == 200 && page.count ("deferred") && page.count ("deferred-hangups"))
          samples_.push_back ({ end, page["deferred"], page["deferred-hangups"] });
        else
          failures_++;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
      }
  }

  int port_;
  std::atomic<bool> stop_ { false };
  std::vector<Sample> samples_;
  int failures_ = 0;
  double slowest_ms_ = 0;
  std::thread thread_;
};

struct Client {
  int fd = -1;
  bool slow = false;
  bool sent = false;
  EventStreamReader reader;
  std::string error;  // what went wrong for it, "" while all is well
};

double
percentile (std::vector<double> v, double p)
{
  if (v.empty ())
    return 0;
  std::sort (v.begin (), v.end ());
  return v[std::min (v.size () - 1, static_cast<size_t> (p * static_cast<double> (v.size ())))];
}

// The clients, all on one epoll set: the ones that read take what comes
// as it comes; the slow ones are read on a timer, a little at a time.
class Clients {
 public:
  explicit Clients (int port) : port_ (port), ep_ (epoll_create1 (EPOLL_CLOEXEC)), clients_ (kClients)
  {
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    addr.sin_port = htons (static_cast<uint16_t> (port_));
    for (int i = 0; i < kClients; i++)
      {
        Client &c = clients_[i];
        // Every tenth reads slowly, so that they are spread among the others.
        c.slow = i % (kClients / kSlow) == 0;
        c.fd = socket (AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0)
          {
            c.error = "socket: " + std::string (g_strerror (errno));
            continue;
          }
        if (c.slow)
          {
            const int small = 1024;  // before the connect, so the window is small from the start
            setsockopt (c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
          }
        if (connect (c.fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0 && errno != EINPROGRESS)
          c.error = "connect: " + std::string (g_strerror (errno));
        epoll_event ev {};
        ev.events = EPOLLOUT;
        ev.data.u32 = static_cast<uint32_t> (i);
        epoll_ctl (ep_, EPOLL_CTL_ADD, c.fd, &ev);
      }
  }
  ~Clients ()
  {
    for (Client &c : clients_)
      if (c.fd >= 0)
        close (c.fd);
    close (ep_);
  }

  // Runs the clients until monotonic_ms () reaches until_ms.
  void run_until (double until_ms)
  {
    epoll_event events[256];
    for (double now = monotonic_ms (); now < until_ms; now = monotonic_ms ())
      {
        const double wake = std::min (until_ms, next_slow_read_);
        const int n = epoll_wait (ep_, events, 256, std::max (0, static_cast<int> (wake - now) + 1));
        for (int k = 0; k < n; k++)
          on_ready (events[k].data.u32, events[k].events);
        if (monotonic_ms () >= next_slow_read_)
          {
            for (size_t i = 0; i < clients_.size (); i++)
              if (clients_[i].slow && clients_[i].sent)
                read_some (i, kSlowReadBytes);
            next_slow_read_ = monotonic_ms () + kSlowReadEveryMs;
          }
      }
  }

  // Closes these clients, as a browser tab that goes away does.
  void leave (const std::vector<size_t> &which)
  {
    for (size_t i : which)
      if (clients_[i].fd >= 0)
        {
          close (clients_[i].fd);
          clients_[i].fd = -1;
        }
  }

  bool all_have_heads () const
  {
    return std::all_of (clients_.begin (), clients_.end (),
                        [] (const Client &c) { return c.reader.has_head () || !c.error.empty (); });
  }
  std::vector<Client> &clients () { return clients_; }

 private:
  void on_ready (size_t i, uint32_t what)
  {
    Client &c = clients_[i];
    if (c.fd < 0 || !c.error.empty ())
      return;
    if (!c.sent && (what & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
      {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt (c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string (port_)
                                    + "\r\nAccept: text/event-stream\r\n\r\n";
        if (err != 0 || send (c.fd, request.data (), request.size (), MSG_NOSIGNAL)
                            != static_cast<ssize_t> (request.size ()))
          {
            c.error = "connect or send: " + std::string (g_strerror (err ? err : errno));
            epoll_ctl (ep_, EPOLL_CTL_DEL, c.fd, nullptr);
            return;
          }
        c.sent = true;
        // A slow client is read on the timer only.
        epoll_event ev {};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t> (i);
        if (c.slow)
          epoll_ctl (ep_, EPOLL_CTL_DEL, c.fd, nullptr);
        else
          epoll_ctl (ep_, EPOLL_CTL_MOD, c.fd, &ev);
        return;
      }
    if (c.sent && !c.slow)
      read_some (i, SIZE_MAX);
  }

  // Reads what is there (up to `most` bytes, once for a slow client) and
  // feeds it to the client's reader.
  void read_some (size_t i, size_t most)
  {
    Client &c = clients_[i];
    if (c.fd < 0 || !c.error.empty ())
      return;
    char buf[16384];
    for (;;)
      {
        const ssize_t got = recv (c.fd, buf, std::min (most, sizeof buf), 0);
        if (got < 0 && errno == EINTR)
          continue;
        if (got < 0 && errno == EAGAIN)
          return;
        if (got <= 0)
          {
            c.error = got == 0 ? "the stream ended" : "recv: " + std::string (g_strerror (errno));
            epoll_ctl (ep_, EPOLL_CTL_DEL, c.fd, nullptr);
            return;
          }
        if (!c.reader.feed (buf, static_cast<size_t> (got), monotonic_ms ()))
          {
            c.error = c.reader.error ();
            epoll_ctl (ep_, EPOLL_CTL_DEL, c.fd, nullptr);
            return;
          }
        if (c.slow)
          return;
      }
  }

  int port_;
  int ep_;
  std::vector<Client> clients_;
  double next_slow_read_ = 0;
};

TEST (NginxEventStreams, AThousandStreamsEachEventOnTimeAndLeaversNoticed)
{
  // Two descriptors per stream in this process (the client and nothing
  // else) plus the status fetches: well within 4096, which root may set.
  rlimit nofile {};
  getrlimit (RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < 4096)
    {
      nofile.rlim_cur = std::min<rlim_t> (4096, nofile.rlim_max);
      setrlimit (RLIMIT_NOFILE, &nofile);
    }
  ASSERT_GE (nofile.rlim_cur, static_cast<rlim_t> (kClients + 100)) << "RLIMIT_NOFILE too low for the clients";

  TempDir dir;
  const std::string sock = dir / "run/hello.sock";
  // Room for a thousand connections arriving at once: the queue and the
  // backlog hold them while 8 workers take each in and defer it.  The
  // deferred-requests limit (1024) holds the thousand streams.
  Instance hello ({ build_root () + "/examples/hello", "--socket", sock, "--threads", "8", "--queued-requests",
                    "4096", "--backlog", "4096", "--status", kStatusPath },
                  -1, dir / "hello.log");
  ASSERT_TRUE (hello.start ()) << hello.log ();
  // As docs/deploying.md sets nginx up (kept connections), with room for
  // a thousand clients and their thousand upstream connections.
  ServerOptions o;
  o.keep_conn = true;
  o.keepalive = 32;
  o.worker_connections = 4096;
  o.rlimit_nofile = 8192;
  o.listen_backlog = 4096;
  auto nginx = make_nginx (sock, o);
  ASSERT_TRUE (nginx->start ()) << nginx->error ();
  const int port = nginx->port ();

  StatusPoller poller (port);
  Clients clients (port);
  const double t0 = monotonic_ms ();
  while (!clients.all_have_heads () && monotonic_ms () < t0 + 20000)
    clients.run_until (monotonic_ms () + 100);
  const double connected_ms = monotonic_ms () - t0;
  ASSERT_TRUE (clients.all_have_heads ()) << "not every stream began within 20 s";

  const double start = monotonic_ms ();
  clients.run_until (start + kLeaveAtMs);
  std::vector<size_t> leavers;
  for (size_t i = 0; i < clients.clients ().size () && leavers.size () < kLeavers; i++)
    if (!clients.clients ()[i].slow)
      leavers.push_back (i);
  const double left_at = monotonic_ms ();
  clients.leave (leavers);
  clients.run_until (start + kStreamMs);
  const double all_left_at = monotonic_ms ();
  std::vector<size_t> everyone;
  for (size_t i = 0; i < clients.clients ().size (); i++)
    everyone.push_back (i);
  clients.leave (everyone);
  std::this_thread::sleep_for (std::chrono::milliseconds (static_cast<int> (2 * kNoticedWithinMs)));
  poller.stop ();

  // Every stream: 200 with events in order; a reading client got every
  // event (nothing was lost), a slow one some of them, in order.
  std::vector<double> delays, slow_delays;
  std::vector<std::string> wrong;
  size_t events_seen = 0, slow_events = 0;
  for (size_t i = 0; i < clients.clients ().size (); i++)
    {
      const Client &c = clients.clients ()[i];
      const auto &ev = c.reader.events;
      std::string why = c.error;
      for (size_t k = 0; why.empty () && k < ev.size (); k++)
        {
          if (c.slow ? (k > 0 && ev[k].id <= ev[k - 1].id) : ev[k].id != static_cast<long> (k))
            why = "event " + std::to_string (k) + " has id " + std::to_string (ev[k].id);
          const double delay = ev[k].arrived_ms - static_cast<double> (ev[k].written_ms);
          if (delay < -1)
            why = "an event arrived " + std::to_string (-delay) + " ms before it was written";
          (c.slow ? slow_delays : delays).push_back (delay);
        }
      if (why.empty () && ev.size () < (c.slow ? 5u : 40u))
        why = "only " + std::to_string (ev.size ()) + " events";
      if (!why.empty ())
        wrong.push_back ("client " + std::to_string (i) + (c.slow ? " (slow)" : "") + ": " + why);
      (c.slow ? slow_events : events_seen) += ev.size ();
    }
  EXPECT_TRUE (wrong.empty ()) << wrong.size () << " of " << kClients << " streams went wrong, first: "
                               << wrong.front () << "\nnginx's log:\n"
                               << nginx->log ().substr (0, 2000);

  // The events of those that read were on time, slow readers beside them
  // or not.
  const double p50 = percentile (delays, 0.5), p99 = percentile (delays, 0.99);
  EXPECT_LE (p50, 100) << "median delay of an event, in ms";
  EXPECT_LE (p99, 100) << "99th percentile of an event's delay, in ms";

  // The leavers were noticed within 1 s, and then everyone.
  const auto &samples = poller.samples ();
  ASSERT_FALSE (samples.empty ()) << "the status page never answered";
  const long long peak = std::max_element (samples.begin (), samples.end (), [] (const Sample &a, const Sample &b) {
                           return a.deferred < b.deferred;
                         })->deferred;
  EXPECT_EQ (peak, kClients) << "every stream deferred at once";
  const double first_noticed = poller.first_showing (left_at, kClients - kLeavers, kLeavers);
  const double all_noticed = poller.first_showing (all_left_at, 0, kClients);
  EXPECT_GE (first_noticed, 0) << "the leavers were never shown gone";
  EXPECT_GE (all_noticed, 0) << "the last clients were never shown gone: last sample deferred "
                             << samples.back ().deferred << ", deferred-hangups " << samples.back ().hangups;
  if (first_noticed >= 0)
    {
      EXPECT_LE (first_noticed - left_at, kNoticedWithinMs);
    }
  if (all_noticed >= 0)
    {
      EXPECT_LE (all_noticed - all_left_at, kNoticedWithinMs);
    }
  EXPECT_EQ (samples.back ().hangups, kClients) << "each leaving counted once";
  EXPECT_EQ (samples.back ().deferred, 0);
  EXPECT_EQ (poller.failures (), 0) << "status fetches that failed";

  // And the example goes on.
  HttpResponse r = http_fetch (port, { "GET", "/hello?name=after", "", "", -1 }, 10000);
  EXPECT_EQ (r.status, 200) << r.error;
  nginx->stop ();
  EXPECT_TRUE (Instance::clean (hello.stop ())) << hello.log ();
  EXPECT_EQ (hello.log ().find ("CRITICAL"), std::string::npos) << hello.log ();

  std::printf ("figure: %d /events streams through nginx (%d reading slowly), all begun in %.0f ms; %zu events "
               "to the clients that read: delay p50 %.1f ms, p99 %.1f ms, max %.1f ms; %zu to the slow ones "
               "(delay p50 %.0f ms, max %.0f ms); %d left at %.0f s, shown gone after %.0f ms; the other %d "
               "after %.0f ms; status page fetched %zu times, slowest %.0f ms\n",
               kClients, kSlow, connected_ms, events_seen, p50, p99, percentile (delays, 1.0), slow_events,
               percentile (slow_delays, 0.5), percentile (slow_delays, 1.0), kLeavers, kLeaveAtMs / 1000,
               first_noticed - left_at, kClients - kLeavers, all_noticed - all_left_at, samples.size (),
               poller.slowest_ms ());
  std::fflush (stdout);
}

}  // namespace
