/* SPDX-License-Identifier: LGPL-2.1-or-later */
// many-peers: what thousands of silent peers cost a libdovrik service.
//
//   many-peers [--hello PATH] [--load PATH] [--lib DIR] [--peers 0,1000,10000]
//              [--rounds 3] [--conns 8] [--per-conn 1] [--seconds 3] [--threads 8]
//              [--spread S] [--label NAME]
//
// --spread paces the peers' connects over S seconds (default: as fast as
// the service takes them), and so how many come due at once.
//
//   many-peers --send head|body [--peers 10000] [--seconds 10] [--after 20] ...
//
// With --send the peers are not silent: each sends a head just under
// head-bytes (72 038 bytes of parameters, the empty PARAMS record never
// comes) or a whole head and 65 000 bytes of a body (just under
// body-buffer; its end never comes) and stalls; a peer the service closes
// connects and sends again, for as long as the load runs (SECONDS).  Then
// every peer leaves, and AFTER seconds later the service's RSS is read
// again.  One line per count of peers:
//   rss_idle_kib   the service's RSS before the peers came
//   rss_peak_kib   its peak RSS while they came (VmHWM, reset before)
//   rss_after_kib  its RSS AFTER seconds once they had gone, and the
//                  descriptors it still had open then (fds_after)
//   reconnects     how often peers were cut and came back
//   rps p50_us p99_us errors   the hello load meanwhile
//
// Starts bench/dovrik-hello (with LD_LIBRARY_PATH=DIR when --lib is given,
// to run it on another build of the library, checked in its maps), then,
// for each count of peers in turn and ROUNDS times over: opens that many
// connections that send nothing, waits until the service holds them all,
// runs the hello load (bench/fcgi-load, CONNS connections, PER_CONN requests
// per connection) beside them while none is due yet, and watches each silent
// peer until the service closes it at its head deadline (5 s, the
// default).  For each point it prints one line of key=value pairs, the
// median over the rounds:
//   connect_s taken_s  how long the peers' connects took, and until the
//                  service held them all (capped at the deadline: past it,
//                  the first are being closed while the last come in)
//   open_min       the fewest peers still waiting at the load's start or end
//   close_us       main-thread CPU per peer while the deadlines close them
//   main_cpu_pct   CPU of the service's main thread during the load, in %
//                  of one core (utime+stime from /proc/PID/task/PID/stat)
//   main_us_per_req  the same per answered request, in microseconds: what
//                  the main thread spends per event, peers or none
//   rps p50_us p99_us errors   the load's answers, as fcgi-load counts them
//   late_p50_ms late_p99_ms late_max_ms   how long after its deadline each
//                  peer saw its close, counted from its connect() (so the
//                  time its connection waited in the listen backlog counts
//                  as lateness too); late_max_ms is the worst of all rounds
//   over_100ms never_closed   peers closed more than 100 ms late, or not
//                  within 20 s of their deadline, summed over the rounds
//
// Root may raise RLIMIT_NOFILE; both this program and the service (which
// inherits it) hold one descriptor per peer.  Every process started here
// is stopped by its pid.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "peers-kit.h"

namespace {

using bench::Child;
using bench::Clock;
using bench::die;
using bench::fd_count;
using bench::LoadResult;
using bench::median;
using bench::reset_peak_rss;
using bench::since;
using bench::status_kib;

constexpr double kHeadTimeout = 5.0;  // the library's default head-timeout-ms
constexpr double kLateBound = 0.100;
constexpr double kGiveUp = 20.0;      // a peer not closed this long after its deadline

struct Options {
  std::string hello, load, lib, label;
  std::vector<int> peers = {0, 1000, 10000};
  int rounds = 3;
  int conns = 8;
  int per_conn = 1;
  double seconds = 3.0;
  double spread = 0;  // the peers' connects paced over this many seconds
  int threads = 8;
  std::string send;   // "", "head" or "body"
  double after = 20;  // seconds after the peers leave before RSS is read
};

double
percentile (std::vector<double> &sorted, double p)
{
  if (sorted.empty ())
    return 0;
  size_t i = static_cast<size_t> (p * double (sorted.size () - 1) + 0.5);
  return sorted[std::min (i, sorted.size () - 1)];
}

// ---- The service ----------------------------------------------------------

long
main_thread_ticks (pid_t pid)
{
  std::ifstream in ("/proc/" + std::to_string (pid) + "/task/" + std::to_string (pid) + "/stat");
  std::string data ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char> ());
  size_t close_paren = data.rfind (')');
  if (close_paren == std::string::npos)
    return -1;
  std::istringstream fields (data.substr (close_paren + 2));
  std::string f;
  long utime = 0, stime = 0;
  // Fields from the state (field 3): utime is field 14, stime 15.
  for (int i = 3; i <= 15 && fields >> f; i++)
    {
      if (i == 14)
        utime = std::atol (f.c_str ());
      else if (i == 15)
        stime = std::atol (f.c_str ());
    }
  return utime + stime;
}

// ---- The load -------------------------------------------------------------

LoadResult
run_load (const Options &opt, const std::string &sock, double seconds)
{
  return bench::run_fcgi_load ({opt.load, "-s", sock, "-c", std::to_string (opt.conns), "-k",
                                std::to_string (opt.per_conn), "-d",
                                bench::load_seconds_arg (seconds)});
}

// ---- Silent peers ---------------------------------------------------------

struct Peers {
  std::vector<int> fds;
  std::vector<Clock::time_point> connected, closed;
  std::vector<char> done;
  int epfd = -1;
  std::atomic<int> open{0};
  std::atomic<bool> stop{false};
  std::thread watcher;

  explicit Peers (int n)
    : fds (static_cast<size_t> (n), -1), connected (static_cast<size_t> (n)),
      closed (static_cast<size_t> (n)), done (static_cast<size_t> (n), 0)
  {
    epfd = epoll_create1 (EPOLL_CLOEXEC);
    // The closes are timed as they come, on a thread of their own.
    watcher = std::thread ([this] {
        epoll_event events[256];
        while (!stop)
          {
            int k = epoll_wait (epfd, events, 256, 50);
            auto now = Clock::now ();
            for (int i = 0; i < k; i++)
              {
                size_t idx = events[i].data.u64;
                char b[64];
                ssize_t r = recv (fds[idx], b, sizeof b, MSG_DONTWAIT);
                if (r < 0 && (errno == EAGAIN || errno == EINTR))
                  continue;
                closed[idx] = now;
                done[idx] = 1;
                epoll_ctl (epfd, EPOLL_CTL_DEL, fds[idx], nullptr);
                open--;
              }
          }
      });
  }

  ~Peers ()
  {
    stop = true;
    watcher.join ();
    for (int fd : fds)
      if (fd >= 0)
        close (fd);
    close (epfd);
  }

  void connect_all (const std::string &sock, double spread)
  {
    const auto t0 = Clock::now ();
    sockaddr_un addr = bench::unix_address (sock);
    for (size_t i = 0; i < fds.size (); i++)
      {
        if (spread > 0)
          std::this_thread::sleep_until (
              t0 + bench::seconds_of (spread * double (i) / double (fds.size ())));
        int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
          die (std::string ("socket: ") + std::strerror (errno));
        // A full backlog blocks the connect until the service accepts.
        timeval tv{10, 0};
        setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0)
          die (std::string ("connect: ") + std::strerror (errno));
        connected[i] = Clock::now ();
        fds[i] = fd;
        open++;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        epoll_ctl (epfd, EPOLL_CTL_ADD, fd, &ev);
      }
  }
};

// ---- Peers that send and stall ---------------------------------------------

std::string
record (uint8_t type, uint16_t id, const std::string &content)
{
  std::string r (8, '\0');
  r[0] = 1;
  r[1] = static_cast<char> (type);
  r[2] = static_cast<char> (id >> 8);
  r[3] = static_cast<char> (id);
  r[4] = static_cast<char> (content.size () >> 8);
  r[5] = static_cast<char> (content.size ());
  return r + content;
}

std::string
pair (const std::string &name, const std::string &value)
{
  auto length = [] (size_t n) {
      if (n < 128)
        return std::string (1, static_cast<char> (n));
      std::string l (4, '\0');
      l[0] = static_cast<char> (0x80 | (n >> 24));
      l[1] = static_cast<char> (n >> 16);
      l[2] = static_cast<char> (n >> 8);
      l[3] = static_cast<char> (n);
      return l;
    };
  return length (name.size ()) + length (value.size ()) + name + value;
}

// What a stalling peer sends: BEGIN_REQUEST, then either parameters just
// under head-bytes without their end, or a whole head and a body just
// under body-buffer without its end.
std::string
stall_bytes (const std::string &kind)
{
  const std::string begin = record (1, 1, std::string ("\0\1\0\0\0\0\0\0", 8));
  if (kind == "head")
    {
      std::string pairs = pair ("X", std::string (72000, 'h'));
      return begin + record (4, 1, pairs.substr (0, 65528)) + record (4, 1, pairs.substr (65528));
    }
  std::string params = pair ("REQUEST_METHOD", "POST") + pair ("REQUEST_URI", "/hello") +
                       pair ("SCRIPT_NAME", "/hello") + pair ("CONTENT_LENGTH", "100000");
  return begin + record (4, 1, params) + record (4, 1, "") + record (5, 1, std::string (65000, 'b'));
}

// N peers that each send their bytes and stall; one the service closes
// connects again and sends again, until stop () or leave ().
struct Stallers {
  std::string sock, bytes;
  std::vector<int> fds;
  int epfd = -1;
  std::atomic<bool> stop{false};
  std::atomic<long> reconnects{0};
  std::thread worker;

  Stallers (const std::string &s, const std::string &b, int n) : sock (s), bytes (b), fds (size_t (n), -1)
  {
    epfd = epoll_create1 (EPOLL_CLOEXEC);
    for (size_t i = 0; i < fds.size (); i++)
      open_one (i);
    worker = std::thread ([this] {
        epoll_event events[256];
        while (!stop)
          {
            int k = epoll_wait (epfd, events, 256, 50);
            for (int i = 0; i < k && !stop; i++)
              {
                size_t idx = events[i].data.u64;
                char discard[4096];
                ssize_t r = recv (fds[idx], discard, sizeof discard, MSG_DONTWAIT);
                if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EINTR)))
                  continue;
                close (fds[idx]);
                fds[idx] = -1;
                reconnects++;
                open_one (idx);
              }
          }
      });
  }

  void open_one (size_t i)
  {
    sockaddr_un addr = bench::unix_address (sock);
    int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      die (std::string ("socket: ") + std::strerror (errno));
    timeval tv{10, 0};
    setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0)
      die (std::string ("connect: ") + std::strerror (errno));
    // What the socket takes; a peer the service pauses has its bytes wait
    // in the socket buffers.
    (void) send (fd, bytes.data (), bytes.size (), MSG_DONTWAIT | MSG_NOSIGNAL);
    fds[i] = fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    epoll_ctl (epfd, EPOLL_CTL_ADD, fd, &ev);
  }

  void leave ()
  {
    stop = true;
    if (worker.joinable ())
      worker.join ();
    for (int &fd : fds)
      if (fd >= 0)
        {
          close (fd);
          fd = -1;
        }
  }

  ~Stallers ()
  {
    leave ();
    close (epfd);
  }
};

int
run_stallers (const Options &opt, const Child &svc, const std::string &sock)
{
  const std::string bytes = stall_bytes (opt.send);
  for (int n : opt.peers)
    for (int round = 0; round < opt.rounds; round++)
      {
        const long idle = status_kib (svc.pid, "VmRSS");
        reset_peak_rss (svc.pid);
        long peak = 0;
        LoadResult r;
        long reconnects = 0;
        {
          Stallers peers (sock, bytes, n);
          // The load runs while the peers come, are cut and come back.
          std::atomic<bool> loading{true};
          std::thread sampler ([&] {
              while (loading)
                {
                  peak = std::max (peak, status_kib (svc.pid, "VmHWM"));
                  usleep (50 * 1000);
                }
            });
          r = run_load (opt, sock, opt.seconds);
          loading = false;
          sampler.join ();
          peak = std::max (peak, status_kib (svc.pid, "VmHWM"));
          reconnects = peers.reconnects;
          peers.leave ();
        }
        usleep (static_cast<useconds_t> (opt.after * 1e6));
        const long after = status_kib (svc.pid, "VmRSS");
        const long errors = long (r.failed ());
        std::printf ("label=\"%s\" send=%s peers=%d round=%d rss_idle_kib=%ld rss_peak_kib=%ld "
                     "rss_after_kib=%ld after_s=%.0f fds_after=%d reconnects=%ld rps=%.0f "
                     "p50_us=%.0f p99_us=%.0f errors=%ld (refused=%.0f reset=%.0f empty=%.0f "
                     "bad_status=%.0f timeout=%.0f)\n",
                     opt.label.c_str (), opt.send.c_str (), n, round + 1, idle, peak, after,
                     opt.after, fd_count (svc.pid), reconnects, r["rps"], r["p50_us"], r["p99_us"],
                     errors, r["refused"], r["reset"], r["empty"], r["bad_status"], r["timeout"]);
        std::fflush (stdout);
      }
  return 0;
}

struct Point {
  std::vector<double> cpu, us_per_req, rps, p50, p99, connect, taken, open_during, close_us;
  std::vector<double> late_p50, late_p99;
  double late_max = 0, load_seconds = 0;
  long errors = 0, over = 0, never = 0, peers_total = 0;
};

void
usage (const char *argv0)
{
  std::fprintf (stderr,
                "usage: %s [--hello PATH] [--load PATH] [--lib DIR] [--peers 0,1000,10000]\n"
                "          [--rounds N] [--conns N] [--per-conn K] [--seconds S] [--threads N]\n"
                "          [--spread S] [--label NAME] [--send head|body] [--after S]\n",
                argv0);
  std::exit (2);
}

}  // namespace

int
main (int argc, char **argv)
{
  bench::program = "many-peers";
  Options opt;
  const std::string dir = bench::self_dir ();
  opt.hello = dir + "/dovrik-hello";
  opt.load = dir + "/fcgi-load";
  static const option longopts[] = {
    {"hello", required_argument, nullptr, 'H'}, {"load", required_argument, nullptr, 'L'},
    {"lib", required_argument, nullptr, 'l'},   {"peers", required_argument, nullptr, 'p'},
    {"rounds", required_argument, nullptr, 'r'}, {"conns", required_argument, nullptr, 'c'},
    {"seconds", required_argument, nullptr, 'd'}, {"threads", required_argument, nullptr, 't'},
    {"label", required_argument, nullptr, 'n'}, {"per-conn", required_argument, nullptr, 'k'},
    {"spread", required_argument, nullptr, 'S'},
    {"send", required_argument, nullptr, 'x'}, {"after", required_argument, nullptr, 'a'},
    {nullptr, 0, nullptr, 0},
  };
  int ch;
  while ((ch = getopt_long (argc, argv, "", longopts, nullptr)) != -1)
    switch (ch)
      {
      case 'H': opt.hello = optarg; break;
      case 'L': opt.load = optarg; break;
      case 'l': opt.lib = optarg; break;
      case 'p':
        {
          opt.peers.clear ();
          for (const auto &n : bench::comma_list (optarg))
            opt.peers.push_back (std::atoi (n.c_str ()));
          break;
        }
      case 'r': opt.rounds = std::atoi (optarg); break;
      case 'c': opt.conns = std::atoi (optarg); break;
      case 'd': opt.seconds = std::atof (optarg); break;
      case 't': opt.threads = std::atoi (optarg); break;
      case 'n': opt.label = optarg; break;
      case 'k': opt.per_conn = std::atoi (optarg); break;
      case 'S': opt.spread = std::atof (optarg); break;
      case 'x': opt.send = optarg; break;
      case 'a': opt.after = std::atof (optarg); break;
      default: usage (argv[0]);
      }
  if (opt.rounds < 1 || opt.conns < 1 || opt.per_conn < 1 || opt.seconds <= 0 || opt.peers.empty () ||
      (!opt.send.empty () && opt.send != "head" && opt.send != "body"))
    usage (argv[0]);
  if (opt.label.empty ())
    opt.label = opt.lib.empty () ? "this build" : opt.lib;
  std::signal (SIGPIPE, SIG_IGN);

  const int most = *std::max_element (opt.peers.begin (), opt.peers.end ());
  bench::raise_nofile (static_cast<size_t> (most) + 4096);

  char tmpl[] = "/tmp/many-peers-XXXXXX";
  if (!mkdtemp (tmpl))
    die ("mkdtemp failed");
  const std::string sock = std::string (tmpl) + "/s.sock";
  Child svc = bench::start_hello (opt.hello, opt.threads, opt.lib, opt.label, sock, nullptr);
  // A warm-up, so that the pool's threads exist before the first figure.
  run_load (opt, sock, 0.5);
  if (!opt.send.empty ())
    {
      run_stallers (opt, svc, sock);
      svc.stop ();
      rmdir (tmpl);
      return 0;
    }
  const long hz = sysconf (_SC_CLK_TCK);

  std::map<int, Point> points;
  for (int round = 0; round < opt.rounds; round++)
    for (int n : opt.peers)
      {
        Point &pt = points[n];
        Peers peers (n);
        const int idle_fds = fd_count (svc.pid);
        const auto t0 = Clock::now ();
        peers.connect_all (sock, opt.spread);
        pt.connect.push_back (since (t0));
        // Until the service has taken every peer in (or has begun to close
        // them, when taking them in took longer than the deadline).
        while (n > 0 && fd_count (svc.pid) < idle_fds + n && since (t0) < kHeadTimeout)
          usleep (20 * 1000);
        const double connecting = since (t0);
        pt.taken.push_back (connecting);
        // The load runs while no peer is due: from the first connect, the
        // head deadline less what connecting took and a margin.
        double window = n == 0 ? opt.seconds : kHeadTimeout - since (t0) - 0.4;
        double seconds = std::min (opt.seconds, window);
        if (seconds < 0.5)
          {
            std::fprintf (stderr, "   %d peers took %.2f s to be taken in; the load runs while"
                          " they are closed\n", n, connecting);
            seconds = 0.5;
          }
        const int open_before = peers.open;
        const long before = main_thread_ticks (svc.pid);
        const auto l0 = Clock::now ();
        auto r = run_load (opt, sock, seconds);
        const double wall = since (l0);
        const long after = main_thread_ticks (svc.pid);
        pt.open_during.push_back (std::min (open_before, peers.open.load ()));
        pt.cpu.push_back (100.0 * double (after - before) / double (hz) / wall);
        pt.us_per_req.push_back (r["requests"] > 0 ? 1e6 * double (after - before) / double (hz) /
                                                         r["requests"]
                                                   : 0.0);
        pt.rps.push_back (r["rps"]);
        pt.p50.push_back (r["p50_us"]);
        pt.p99.push_back (r["p99_us"]);
        pt.errors += long (r.failed ());
        pt.load_seconds = seconds;
        // Then every peer's close, each timed as it came, and what the main
        // thread spent on them (it has nothing else to do meanwhile).
        const long closing_from = main_thread_ticks (svc.pid);
        const auto last_due = peers.connected.empty () ? t0 : peers.connected.back ();
        while (peers.open > 0 &&
               Clock::now () < last_due + bench::seconds_of (kHeadTimeout + kGiveUp))
          usleep (10 * 1000);
        if (n > 0)
          pt.close_us.push_back (1e6 * double (main_thread_ticks (svc.pid) - closing_from) /
                                 double (hz) / n);
        std::vector<double> late;
        for (size_t i = 0; i < size_t (n); i++)
          {
            if (!peers.done[i])
              {
                pt.never++;
                continue;
              }
            double l = std::chrono::duration<double> (peers.closed[i] - peers.connected[i]).count ()
                       - kHeadTimeout;
            late.push_back (l);
            pt.over += l > kLateBound;
            pt.late_max = std::max (pt.late_max, l);
          }
        std::sort (late.begin (), late.end ());
        pt.late_p50.push_back (percentile (late, 0.5) * 1000);
        pt.late_p99.push_back (percentile (late, 0.99) * 1000);
        pt.peers_total += n;
        std::fprintf (stderr,
                      "   round %d, %5d peers: connected in %.2f s, load %.2f s, main thread "
                      "%.1f %%, p99 %.0f us, lateness p99 %.1f ms max %.1f ms\n",
                      round + 1, n, connecting, seconds, pt.cpu.back (), pt.p99.back (),
                      pt.late_p99.back (), late.empty () ? 0.0 : late.back () * 1000);
      }
  svc.stop ();
  rmdir (tmpl);

  for (const auto &[n, pt] : points)
    std::printf ("label=\"%s\" per_conn=%d peers=%d connect_s=%.2f taken_s=%.2f open_min=%.0f "
                 "main_cpu_pct=%.1f close_us=%.1f "
                 "main_us_per_req=%.2f rps=%.0f p50_us=%.0f p99_us=%.0f "
                 "errors=%ld late_p50_ms=%.1f late_p99_ms=%.1f late_max_ms=%.1f over_100ms=%ld "
                 "never_closed=%ld peers_total=%ld load_s=%.2f\n",
                 opt.label.c_str (), opt.per_conn, n, median (pt.connect), median (pt.taken),
                 median (pt.open_during), median (pt.cpu), median (pt.close_us), median (pt.us_per_req), median (pt.rps),
                 median (pt.p50),
                 median (pt.p99), pt.errors, n ? median (pt.late_p50) : 0.0,
                 n ? median (pt.late_p99) : 0.0, pt.late_max * 1000, pt.over, pt.never,
                 pt.peers_total, pt.load_seconds);
  return 0;
}
