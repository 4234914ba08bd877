/* SPDX-License-Identifier: LGPL-2.1-or-later */
// hostile-peers: what peers that trickle or stall cost the good requests
// beside them, and the memory they take, on this build of libdovrik and,
// with --alt-lib, on another one in the same run.
//
//   hostile-peers [--hello PATH] [--load PATH] [--alt-lib DIR] [--label NAME]
//                 [--alt-label NAME] [--scenarios trickle,stall,memory]
//                 [--threads 4] [--cpus 4] [--conns 8] [--trickle-seconds 30]
//                 [--stall-seconds 30] [--hold-seconds 15] [--after-seconds 20]
//                 [--stall-peers 1000] [--memory-peers 10000] [--peer-threads 4]
//
// Each scenario starts bench/dovrik-hello afresh (on DIR's libdovrik.so.0
// through LD_LIBRARY_PATH for the other build, checked in its maps), sets
// hostile peers on it from PEER_THREADS threads, and runs the hello load
// (bench/fcgi-load, CONNS connections, one request each) beside them:
//   trickle  4 peers, each a head declaring a 100 000-byte body, then one
//            body byte every 1.8 s, for TRICKLE_SECONDS of load
//   stall    STALL_PEERS peers, each a head declaring 1 000 000 bytes and
//            65 000 body bytes, then nothing, for STALL_SECONDS of load
//   memory   MEMORY_PEERS peers in three rows: "body", a head declaring the
//            body buffer (65 536 bytes) and 65 000 of them; "head", a head
//            just under head-bytes (73 664 of its 73 728 bytes) that never
//            ends; for HOLD_SECONDS of load, then AFTER_SECONDS with none;
//            and "head-once", the same heads sent once each: what ten
//            thousand held heads cost without the wave of their return,
//            the load running only until the head deadline cuts them
// Every other peer reconnects and sends again at once when the service
// cuts it.
// Each scenario runs on one build, then on the other, before the next.
//
// For each point it prints one line of key=value pairs:
//   good failed answered_pct   the load's answers and all its failures
//                  (refused reset empty bad_status timeout, as fcgi-load
//                  counts them), and the answered share in %
//   p50_us p99_us max_us       the answered ones' latency, from the connect
//   good_dropped   good requests closed with no output at all: how a drop
//                  by the queue rule looks to the web server
//   dropped_queue_full bodies_cut heads_timed_out accepted   what the
//                  service's status page counted over the point, the
//                  peers' departure included (from /status, read over
//                  FastCGI before the peers and after they have gone)
//   dropped_queue_full_load   the same drops up to the end of the load
//                  only (-1: the status page did not answer then)
//   peer_connects cuts cut_p50_s   the peers' connections, how many the
//                  service ended, and how long the median one it ended
//                  lived (-1: none)
//   idle_rss_kib peak_rss_kib peak_sampled_kib after_rss_kib   (memory)
//                  VmRSS before the peers, VmHWM while they came and went
//                  (and the most VmRSS seen every 50 ms), and VmRSS
//                  AFTER_SECONDS after every peer had gone
//   budget_kib     the loop-buffers limit the status page shows, when the
//                  build has one, else 128 MiB
//   goal           met or missed, against the scenario's goal
//
// Root may raise RLIMIT_NOFILE; both this program and the service (which
// inherits it) hold one descriptor per peer.  Peers connect only to the
// socket made here, and every process started here is stopped by its pid.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "fcgi-client.h"
#include "peers-kit.h"

namespace {

using bench::Child;
using bench::Clock;
using bench::die;
using bench::fd_count;
using bench::LoadResult;
using bench::median;
using bench::reset_peak_rss;
using bench::seconds_of;
using bench::since;
using bench::status_kib;

constexpr double kHeadTimeout = 5.0;          // the library's default head-timeout-ms
constexpr size_t kHeadBytes = 73728;          // its default head-bytes
constexpr size_t kBodyBuffer = 65536;         // its default body-buffer
constexpr size_t kHeldBody = 65000;           // body bytes a stalling peer sends
constexpr long kDefaultBudgetKib = 128 * 1024;
constexpr long kRssMarginKib = 32 * 1024;
constexpr int kLoadTimeoutMs = 5000;

struct Options {
  std::string hello, load, alt_lib, label = "this build", alt_label;
  std::vector<std::string> scenarios = {"trickle", "stall", "memory"};
  int threads = 4;        // the service's max_threads
  int cpus = 4;           // the service's CPUs; 0: no pinning
  int conns = 8;
  int peer_threads = 4;
  int stall_peers = 1000;
  int memory_peers = 10000;
  double trickle_seconds = 30, stall_seconds = 30, hold_seconds = 15, after_seconds = 20;
};

// ---- CPUs -------------------------------------------------------------------

// The service on CPUs 0..n-1, everything of ours (peers, load) on the rest,
// so that the peers' reconnects never take CPU from the service they attack.
// With too few CPUs to separate, nothing is pinned and that is said.
bool
split_cpus (int n, cpu_set_t *service, cpu_set_t *others)
{
  const long online = sysconf (_SC_NPROCESSORS_ONLN);
  if (n <= 0 || online < n + 2)
    return false;
  CPU_ZERO (service);
  CPU_ZERO (others);
  for (long c = 0; c < online; c++)
    CPU_SET (int (c), c < n ? service : others);
  return true;
}

// ---- The service ------------------------------------------------------------

struct Build {
  std::string label, lib;  // lib empty: the tree's own
};

// The service's status page ("name: value" lines, "limit name: value" for
// the limits), read over FastCGI like any request.  Empty when it did not
// answer within a few tries: the caller prints -1 for what it wanted.
std::map<std::string, long>
read_status (const std::string &sock, int attempts = 10, int timeout_ms = 2000)
{
  static const std::string request =
      bench::build_request (bench::standard_params ("GET", "/status", 0), "", false);
  std::map<std::string, long> kv;
  for (int attempt = 0; attempt < attempts && kv.empty (); attempt++)
    {
      bench::Connection conn;
      std::string body;
      if (conn.open (sock, timeout_ms) == 0 &&
          conn.exchange (request, 200, &body) == bench::Outcome::kOk)
        {
          std::istringstream lines (body);
          std::string line;
          while (std::getline (lines, line))
            {
              size_t colon = line.find (": ");
              if (colon != std::string::npos)
                kv[line.substr (0, colon)] = std::atol (line.c_str () + colon + 2);
            }
        }
      else
        usleep (200 * 1000);
    }
  return kv;
}

long
delta (const std::map<std::string, long> &before, const std::map<std::string, long> &after,
       const std::string &name)
{
  auto b = before.find (name), a = after.find (name);
  return b == before.end () || a == after.end () ? -1 : a->second - b->second;
}

// The budget for the main loop's buffers: the build's own loop-buffers
// limit when it has one, else what the budget is meant to be by default.
long
budget_kib (const std::map<std::string, long> &status)
{
  for (const auto &[name, value] : status)
    if (name.rfind ("limit loop-buffer", 0) == 0 && value > 0)
      return value / 1024;
  return kDefaultBudgetKib;
}

// ---- The load -----------------------------------------------------------------

LoadResult
run_load (const Options &opt, const std::string &sock, double seconds)
{
  return bench::run_fcgi_load ({opt.load, "-s", sock, "-c", std::to_string (opt.conns), "-k", "1",
                                "-d", bench::load_seconds_arg (seconds), "-t",
                                std::to_string (kLoadTimeoutMs)});
}

// ---- What the peers send --------------------------------------------------------

// A POST to /upload declaring `declared` body bytes; `filler` bytes of one
// more header make the head as large as wanted, and without `end` the
// parameters never end.
std::string
peer_head (size_t declared, size_t filler, bool end)
{
  bench::Params params = bench::standard_params ("POST", "/upload", declared);
  if (filler > 0)
    params.emplace_back ("HTTP_X_FILLER", std::string (filler, 'f'));
  std::string pairs;
  for (const auto &p : params)
    {
      bench::append_length (pairs, p.first.size ());
      bench::append_length (pairs, p.second.size ());
      pairs += p.first;
      pairs += p.second;
    }
  std::string out;
  bench::append_header (out, bench::kBeginRequest, 8);
  out.push_back (0);
  out.push_back (1);  // responder
  out.push_back (0);  // the service closes after the answer
  out.append (5, '\0');
  std::string params_records;
  bench::append_stream (params_records, bench::kParams, pairs);
  if (!end)
    params_records.resize (params_records.size () - 8);  // the empty record
  return out + params_records;
}

// One STDIN record of `n` body bytes (whole, padded to 8 bytes).
std::string
stdin_record (size_t n)
{
  std::string out;
  uint8_t padding = static_cast<uint8_t> ((8 - n % 8) % 8);
  bench::append_header (out, bench::kStdin, n, padding);
  out.append (n, 'b');
  out.append (padding, '\0');
  return out;
}

// A head that never ends, of exactly `total` bytes where records allow it
// (a few bytes under, else).
std::string
unfinished_head (size_t total)
{
  size_t filler = total;
  std::string head = peer_head (0, 0, false);
  filler = total > head.size () ? total - head.size () : 0;
  for (;;)
    {
      head = peer_head (0, filler, false);
      if (head.size () <= total || filler == 0)
        return head;
      filler -= std::min (filler, head.size () - total);
    }
}

struct Hostility {
  std::string opening;         // sent whole on every connect
  double trickle_every = 0;    // s between single body bytes after it; 0: none
  size_t trickle_max = 0;      // bytes the trickle may send, within its record
  bool reconnect = true;       // connect and send again when the service cuts it
};

// ---- The peers ----------------------------------------------------------------

// PEERS connections spread over THREADS threads, each with its own epoll
// set: each sends the opening, then trickles or stalls, and when the
// service ends it, connects and sends again at once, until stopped.
class Peers {
public:
  Peers (const std::string &sock, const Hostility &h, int peers, int threads)
    : sock_ (sock), h_ (h), peers_ (peers)
  {
    for (int t = 0; t < threads; t++)
      threads_.emplace_back ([this, t, threads] { run (t, threads); });
  }

  ~Peers () { stop (); }

  void stop ()
  {
    stop_ = true;
    for (auto &t : threads_)
      if (t.joinable ())
        t.join ();
  }

  int open () const { return open_; }
  long connects () const { return connects_; }
  long cuts () const { return cuts_; }

  double cut_p50 ()
  {
    std::lock_guard<std::mutex> hold (lives_lock_);
    return median (lives_);
  }

private:
  struct Slot {
    int fd = -1;
    size_t sent = 0, trickled = 0;
    Clock::time_point connected, next;
  };

  // A blocking connect, so that a full backlog paces the peers, in short
  // waits so that a stop is seen; then the socket is non-blocking.
  bool connect_slot (Slot &s, int epfd, size_t index)
  {
    sockaddr_un addr = bench::unix_address (sock_);
    while (!stop_)
      {
        int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
          {
            usleep (10 * 1000);  // out of descriptors for a moment
            continue;
          }
        timeval tv{0, 200 * 1000};
        setsockopt (fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0)
          {
            int e = errno;
            close (fd);
            if (e != EAGAIN && e != EINTR && e != ETIMEDOUT)
              usleep (10 * 1000);
            continue;
          }
        fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) | O_NONBLOCK);
        s.fd = fd;
        s.sent = s.trickled = 0;
        s.connected = Clock::now ();
        s.next = s.connected + seconds_of (h_.trickle_every);
        connects_++;
        open_++;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = index;
        epoll_ctl (epfd, EPOLL_CTL_ADD, fd, &ev);
        flush (s, epfd, index);
        return true;
      }
    return false;
  }

  // Sends what is left of the opening; watches for room when the socket
  // is full.
  void flush (Slot &s, int epfd, size_t index)
  {
    while (s.sent < h_.opening.size ())
      {
        ssize_t n = send (s.fd, h_.opening.data () + s.sent, h_.opening.size () - s.sent,
                          MSG_NOSIGNAL);
        if (n > 0)
          {
            s.sent += size_t (n);
            continue;
          }
        if (n < 0 && errno == EINTR)
          continue;
        break;  // full (watched below), or ended: the read side sees the end
      }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (s.sent < h_.opening.size () ? uint32_t (EPOLLOUT) : 0u);
    ev.data.u64 = index;
    epoll_ctl (epfd, EPOLL_CTL_MOD, s.fd, &ev);
  }

  // Reads what the service sent (a 400 or 413 page, say) to its end.
  // Returns whether the connection has ended.
  static bool ended (int fd)
  {
    char buf[4096];
    for (;;)
      {
        ssize_t r = recv (fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0)
          continue;
        if (r < 0 && errno == EINTR)
          continue;
        return !(r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      }
  }

  void cut (Slot &s, std::vector<double> &lives)
  {
    lives.push_back (since (s.connected));
    close (s.fd);
    s.fd = -1;
    open_--;
    cuts_++;
  }

  void run (int t, int threads)
  {
    int epfd = epoll_create1 (EPOLL_CLOEXEC);
    std::vector<Slot> slots;
    for (int i = t; i < peers_; i += threads)
      slots.emplace_back ();
    std::vector<double> lives;
    for (size_t i = 0; i < slots.size () && !stop_; i++)
      connect_slot (slots[i], epfd, i);
    std::vector<epoll_event> events (256);
    while (!stop_)
      {
        int wait_ms = 100;
        if (h_.trickle_every > 0)
          for (auto &s : slots)
            if (s.fd >= 0 && s.trickled < h_.trickle_max)
              wait_ms = std::min<int> (
                  wait_ms, int (std::max<long> (0, std::chrono::duration_cast<std::chrono::milliseconds> (
                                                       s.next - Clock::now ()).count ())));
        int k = epoll_wait (epfd, events.data (), int (events.size ()), wait_ms);
        for (int i = 0; i < k; i++)
          {
            size_t index = events[size_t (i)].data.u64;
            Slot &s = slots[index];
            if (s.fd < 0)
              continue;
            if ((events[size_t (i)].events & EPOLLOUT) && s.sent < h_.opening.size ())
              flush (s, epfd, index);
            if ((events[size_t (i)].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) &&
                ended (s.fd))
              {
                cut (s, lives);
                if (h_.reconnect)
                  connect_slot (s, epfd, index);
              }
          }
        if (h_.trickle_every > 0)
          {
            const auto now = Clock::now ();
            for (size_t index = 0; index < slots.size (); index++)
              {
                Slot &s = slots[index];
                if (s.fd < 0 || s.sent < h_.opening.size () || s.trickled >= h_.trickle_max ||
                    s.next > now)
                  continue;
                s.next = now + seconds_of (h_.trickle_every);
                if (send (s.fd, "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                  s.trickled++;
              }
          }
      }
    for (auto &s : slots)
      if (s.fd >= 0)
        {
          close (s.fd);
          open_--;
        }
    close (epfd);
    std::lock_guard<std::mutex> hold (lives_lock_);
    lives_.insert (lives_.end (), lives.begin (), lives.end ());
  }

  const std::string sock_;
  const Hostility h_;
  const int peers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> open_{0};
  std::atomic<long> connects_{0}, cuts_{0};
  std::mutex lives_lock_;
  std::vector<double> lives_;
  std::vector<std::thread> threads_;
};

// The most VmRSS seen, every 50 ms, until stopped.
class RssSampler {
public:
  explicit RssSampler (pid_t pid)
    : thread_ ([this, pid] {
        while (!stop_)
          {
            most_ = std::max (most_.load (), status_kib (pid, "VmRSS"));
            usleep (50 * 1000);
          }
      })
  {
  }
  ~RssSampler () { stop (); }
  long stop ()
  {
    stop_ = true;
    if (thread_.joinable ())
      thread_.join ();
    return most_;
  }

private:
  std::atomic<bool> stop_{false};
  std::atomic<long> most_{0};
  std::thread thread_;
};

// ---- The scenarios ----------------------------------------------------------------

struct Run {
  const Options &opt;
  const Build &build;
  const cpu_set_t *service_cpus;
};

struct Service {
  std::string dir, sock;
  Child child;

  Service (const Run &run)
  {
    char tmpl[] = "/tmp/hostile-peers-XXXXXX";
    if (!mkdtemp (tmpl))
      die ("mkdtemp failed");
    dir = tmpl;
    sock = dir + "/s.sock";
    child = bench::start_hello (run.opt.hello, run.opt.threads, run.build.lib, run.build.label,
                                sock, run.service_cpus);
    // A warm-up, so that the pool's threads exist before the first figure.
    run_load (run.opt, sock, 0.5);
  }

  ~Service ()
  {
    child.stop ();
    unlink (sock.c_str ());
    rmdir (dir.c_str ());
  }

  // Until the service holds `n` more descriptors than `idle` (or `bound`
  // seconds have passed since `t0`).
  void wait_for_fds (int idle, int n, Clock::time_point t0, double bound) const
  {
    while (fd_count (child.pid) < idle + n && since (t0) < bound)
      usleep (20 * 1000);
  }

  // Until the service is back to `idle` descriptors, at most `bound` s.
  void wait_for_idle (int idle, double bound) const
  {
    const auto t0 = Clock::now ();
    while (fd_count (child.pid) > idle && since (t0) < bound)
      usleep (20 * 1000);
  }
};

void
print_load (const LoadResult &r)
{
  std::printf (" good=%.0f failed=%.0f answered_pct=%.2f p50_us=%.0f p99_us=%.0f max_us=%.0f"
               " refused=%.0f reset=%.0f empty=%.0f bad_status=%.0f timeout=%.0f good_dropped=%.0f",
               r["requests"], r.failed (), r.answered_pct (), r["p50_us"], r["p99_us"],
               r["max_us"], r["refused"], r["reset"], r["empty"], r["bad_status"], r["timeout"],
               r["empty"]);
}

void
print_counters (const std::map<std::string, long> &before, const std::map<std::string, long> &after)
{
  std::printf (" dropped_queue_full=%ld bodies_cut=%ld heads_timed_out=%ld accepted=%ld",
               delta (before, after, "dropped-queue-full"), delta (before, after, "bodies-cut"),
               delta (before, after, "heads-timed-out"),
               delta (before, after, "connections-accepted"));
}

// The trickle and stall scenarios: peers, the load beside them, then the
// service's counts once the peers have gone.
void
run_beside (const Run &run, const char *scenario, const Hostility &h, int n, double seconds,
            bool judge_drops)
{
  Service svc (run);
  const auto before = read_status (svc.sock);
  const int idle_fds = fd_count (svc.child.pid);
  const auto t0 = Clock::now ();
  Peers peers (svc.sock, h, n, run.opt.peer_threads);
  // The load starts once the service holds the peers (or the head deadline
  // would begin to cut the first of them).
  svc.wait_for_fds (idle_fds, n, t0, kHeadTimeout - 1);
  const double taken = since (t0);
  const int open_at_start = peers.open ();
  LoadResult r = run_load (run.opt, svc.sock, seconds);
  const int open_at_end = peers.open ();
  // What was dropped while the load ran, apart from what the peers' own
  // departure costs below.  A service whose workers the peers hold may not
  // answer it: -1 then.
  const auto during = read_status (svc.sock, 3, 1000);
  peers.stop ();
  svc.wait_for_idle (idle_fds, 10);
  const auto after = read_status (svc.sock);
  const long drops = delta (before, after, "dropped-queue-full");
  const bool met = r.answered_pct () >= 95.0 && (!judge_drops || r["empty"] == 0);
  std::printf ("scenario=%s label=\"%s\" threads=%d peers=%d conns=%d seconds=%.0f taken_s=%.2f"
               " open_start=%d open_end=%d",
               scenario, run.build.label.c_str (), run.opt.threads, n, run.opt.conns, seconds,
               taken, open_at_start, open_at_end);
  print_load (r);
  print_counters (before, after);
  std::printf (" dropped_queue_full_load=%ld peer_connects=%ld cuts=%ld cut_p50_s=%.1f goal=%s\n",
               delta (before, during, "dropped-queue-full"), peers.connects (), peers.cuts (),
               peers.cuts () > 0 ? peers.cut_p50 () : -1.0, met ? "met" : "missed");
  std::fflush (stdout);
  std::fprintf (stderr, "   %s, %d peers: %.2f %% answered, p99 %.0f us, %ld queue drops\n",
                scenario, n, r.answered_pct (), r["p99_us"], drops);
}

void
scenario_trickle (const Run &run)
{
  Hostility h;
  h.opening = peer_head (100000, 0, true);
  // One record for the first 65 528 body bytes, its content a byte at a time.
  const size_t record = 65528;
  bench::append_header (h.opening, bench::kStdin, record);
  h.trickle_every = 1.8;
  h.trickle_max = record;
  run_beside (run, "trickle", h, 4, run.opt.trickle_seconds, false);
}

void
scenario_stall (const Run &run)
{
  Hostility h;
  h.opening = peer_head (1000000, 0, true) + stdin_record (kHeldBody);
  run_beside (run, "stall", h, run.opt.stall_peers, run.opt.stall_seconds, true);
}

// One row of the memory scenario: the service's RSS idle, at its peak
// while the peers are held, and AFTER_SECONDS after they have all gone,
// with the load's latency meanwhile.
void
memory_row (const Run &run, const char *row, const Hostility &h)
{
  // Peers that do not come back are all cut at their head deadline: the
  // load runs while they are held, not after.
  const bool once = !h.reconnect;
  const Options &opt = run.opt;
  const int n = opt.memory_peers;
  Service svc (run);
  const auto before = read_status (svc.sock);
  const long budget = budget_kib (before);
  const int idle_fds = fd_count (svc.child.pid);
  const long idle_rss = status_kib (svc.child.pid, "VmRSS");
  reset_peak_rss (svc.child.pid);
  RssSampler sampler (svc.child.pid);
  const auto t0 = Clock::now ();
  LoadResult r;
  long connects, cuts;
  int open_at_start;
  double taken, load_seconds;
  {
    Peers peers (svc.sock, h, n, opt.peer_threads);
    svc.wait_for_fds (idle_fds, n, t0, kHeadTimeout - 0.5);
    taken = since (t0);
    open_at_start = peers.open ();
    load_seconds = once ? std::max (0.5, std::min (opt.hold_seconds, kHeadTimeout - taken - 0.3))
                        : opt.hold_seconds;
    r = run_load (opt, svc.sock, load_seconds);
    peers.stop ();
    connects = peers.connects ();
    cuts = peers.cuts ();
  }
  svc.wait_for_idle (idle_fds, 10);
  const double gone_s = since (t0);
  usleep (useconds_t (opt.after_seconds * 1e6));
  const long after_rss = status_kib (svc.child.pid, "VmRSS");
  const long peak = status_kib (svc.child.pid, "VmHWM");
  const long sampled = sampler.stop ();
  const auto after = read_status (svc.sock);
  const bool peak_ok = peak <= budget + kRssMarginKib;
  const bool p99_ok = r["requests"] > 0 && r["p99_us"] < 5000;
  const bool back_ok = after_rss <= idle_rss + kRssMarginKib;
  std::printf ("scenario=memory row=%s label=\"%s\" threads=%d peers=%d conns=%d seconds=%.1f"
               " taken_s=%.2f open_start=%d gone_s=%.1f",
               row, run.build.label.c_str (), opt.threads, n, opt.conns, load_seconds, taken,
               open_at_start, gone_s);
  print_load (r);
  print_counters (before, after);
  std::printf (" peer_connects=%ld cuts=%ld idle_rss_kib=%ld peak_rss_kib=%ld"
               " peak_sampled_kib=%ld after_rss_kib=%ld after_s=%.0f budget_kib=%ld"
               " goal_peak=%s goal_p99=%s goal_after=%s\n",
               connects, cuts, idle_rss, peak, sampled, after_rss, opt.after_seconds, budget,
               peak_ok ? "met" : "missed", p99_ok ? "met" : "missed", back_ok ? "met" : "missed");
  std::fflush (stdout);
  std::fprintf (stderr, "   memory %s, %d peers: peak %ld KiB (idle %ld, after %ld), p99 %.0f us\n",
                row, n, peak, idle_rss, after_rss, r["p99_us"]);
}

void
scenario_memory (const Run &run)
{
  Hostility body;
  body.opening = peer_head (kBodyBuffer, 0, true) + stdin_record (kHeldBody);
  memory_row (run, "body", body);
  Hostility head;
  head.opening = unfinished_head (kHeadBytes - 64);
  memory_row (run, "head", head);
  head.reconnect = false;
  memory_row (run, "head-once", head);
}

void
usage (const char *argv0)
{
  std::fprintf (stderr,
                "usage: %s [--hello PATH] [--load PATH] [--alt-lib DIR] [--label NAME]\n"
                "          [--alt-label NAME] [--scenarios trickle,stall,memory] [--threads N]\n"
                "          [--cpus N] [--conns N] [--trickle-seconds S] [--stall-seconds S]\n"
                "          [--hold-seconds S] [--after-seconds S] [--stall-peers N]\n"
                "          [--memory-peers N] [--peer-threads N]\n",
                argv0);
  std::exit (2);
}

}  // namespace

int
main (int argc, char **argv)
{
  bench::program = "hostile-peers";
  Options opt;
  const std::string dir = bench::self_dir ();
  opt.hello = dir + "/dovrik-hello";
  opt.load = dir + "/fcgi-load";
  static const option longopts[] = {
    {"hello", required_argument, nullptr, 'H'},
    {"load", required_argument, nullptr, 'L'},
    {"alt-lib", required_argument, nullptr, 'a'},
    {"label", required_argument, nullptr, 'n'},
    {"alt-label", required_argument, nullptr, 'N'},
    {"scenarios", required_argument, nullptr, 's'},
    {"threads", required_argument, nullptr, 't'},
    {"cpus", required_argument, nullptr, 'C'},
    {"conns", required_argument, nullptr, 'c'},
    {"trickle-seconds", required_argument, nullptr, '1'},
    {"stall-seconds", required_argument, nullptr, '2'},
    {"hold-seconds", required_argument, nullptr, '3'},
    {"after-seconds", required_argument, nullptr, '4'},
    {"stall-peers", required_argument, nullptr, 'p'},
    {"memory-peers", required_argument, nullptr, 'm'},
    {"peer-threads", required_argument, nullptr, 'T'},
    {nullptr, 0, nullptr, 0},
  };
  int ch;
  while ((ch = getopt_long (argc, argv, "", longopts, nullptr)) != -1)
    switch (ch)
      {
      case 'H': opt.hello = optarg; break;
      case 'L': opt.load = optarg; break;
      case 'a': opt.alt_lib = optarg; break;
      case 'n': opt.label = optarg; break;
      case 'N': opt.alt_label = optarg; break;
      case 's':
        {
          opt.scenarios = bench::comma_list (optarg);
          break;
        }
      case 't': opt.threads = std::atoi (optarg); break;
      case 'C': opt.cpus = std::atoi (optarg); break;
      case 'c': opt.conns = std::atoi (optarg); break;
      case '1': opt.trickle_seconds = std::atof (optarg); break;
      case '2': opt.stall_seconds = std::atof (optarg); break;
      case '3': opt.hold_seconds = std::atof (optarg); break;
      case '4': opt.after_seconds = std::atof (optarg); break;
      case 'p': opt.stall_peers = std::atoi (optarg); break;
      case 'm': opt.memory_peers = std::atoi (optarg); break;
      case 'T': opt.peer_threads = std::atoi (optarg); break;
      default: usage (argv[0]);
      }
  if (optind != argc || opt.conns < 1 || opt.peer_threads < 1 || opt.stall_peers < 1 ||
      opt.memory_peers < 1 || opt.trickle_seconds <= 0 || opt.stall_seconds <= 0 ||
      opt.hold_seconds <= 0 || opt.after_seconds < 0 || (opt.threads < 1 && opt.threads != -1))
    usage (argv[0]);
  for (const auto &s : opt.scenarios)
    if (s != "trickle" && s != "stall" && s != "memory")
      usage (argv[0]);
  if (opt.alt_label.empty ())
    opt.alt_label = opt.alt_lib;
  std::signal (SIGPIPE, SIG_IGN);
  bench::raise_nofile (size_t (std::max (opt.stall_peers, opt.memory_peers)) + 4096);

  cpu_set_t service_cpus, other_cpus;
  const bool pinned = split_cpus (opt.cpus, &service_cpus, &other_cpus);
  if (pinned)
    sched_setaffinity (0, sizeof other_cpus, &other_cpus);
  else if (opt.cpus > 0)
    std::fprintf (stderr, "hostile-peers: too few CPUs to keep the service on %d of its own;"
                  " nothing is pinned\n", opt.cpus);

  std::vector<Build> builds = {{opt.label, ""}};
  if (!opt.alt_lib.empty ())
    builds.push_back ({opt.alt_label, opt.alt_lib});
  const auto t0 = Clock::now ();
  for (const auto &s : opt.scenarios)
    for (const auto &b : builds)
      {
        Run run{opt, b, pinned ? &service_cpus : nullptr};
        if (s == "trickle")
          scenario_trickle (run);
        else if (s == "stall")
          scenario_stall (run);
        else
          scenario_memory (run);
      }
  std::fprintf (stderr, "hostile-peers: %.0f s in all\n", since (t0));
  return 0;
}
