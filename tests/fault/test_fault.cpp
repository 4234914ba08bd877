/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Faults made for real: a web server that hangs up mid-response, a flood
 * of connections that never send a request, a process out of descriptors,
 * release under load, and many contexts in one process.  Each test checks
 * that nothing is lost or left behind and that the service still answers
 * afterwards.  The figures they print ("figure:" lines) are what
 * docs/reliability.md reports.
 */
#include <dovrik.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fcgi_client.h"
#include "service_fixture.h"

using namespace fcgitest;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void
figure (const std::string &text)
{
  std::printf ("figure: %s\n", text.c_str ());
  std::fflush (stdout);
}


/* utime + stime of one thread, in clock ticks. */
long
thread_cpu_ticks (pid_t pid, pid_t tid)
{
  std::ifstream in ("/proc/" + std::to_string (pid) + "/task/" + std::to_string (tid) + "/stat");
  std::string all ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char> ());
  std::size_t paren = all.rfind (')');
  if (paren == std::string::npos)
    return -1;
  std::istringstream rest (all.substr (paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 0; rest >> field; i++)
    {
      if (i == 11)
        utime = std::stol (field);
      if (i == 12)
        {
          stime = std::stol (field);
          break;
        }
    }
  return utime + stime;
}

std::string
reply (const std::string &body)
{
  return "Status: 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
}

} // namespace

/* The web server hangs up while a callback writes 4 MiB.  The process must
 * not die of SIGPIPE, the failing write must say so (negative, code 10),
 * and the next request must be served. */
TEST (Fault, PeerHangsUpDuringLargeWrite)
{
  // meson starts tests with SIGPIPE at its default; make sure of it, so a
  // write to the departed peer would kill this process if the library
  // left it that way.  (After the first context libfcgi's own no-op
  // handler is installed and stays.)
  struct sigaction old_pipe {};
  sigaction (SIGPIPE, nullptr, &old_pipe);
  if (old_pipe.sa_handler == SIG_IGN)
    signal (SIGPIPE, SIG_DFL);

  Service svc;
  ASSERT_TRUE (svc.ok ());

  constexpr std::size_t kTotal = 4 << 20;
  constexpr gint kChunk = 64 << 10;
  std::atomic<gssize> failed_result{0};
  std::atomic<int> error_code{-1};
  std::atomic<bool> error_domain_ok{false};
  std::atomic<std::size_t> written{0};
  Latch callback_done;

  svc.handle ("/big", [&] (DovrikRequest *r) {
      std::string chunk (kChunk, 'x');
      std::string head = reply ("");
      dovrik_write_response (r, head.data (), static_cast<gint> (head.size ()), nullptr);
      for (std::size_t sent = 0; sent < kTotal; sent += kChunk)
        {
          GError *error = nullptr;
          gssize n = dovrik_write_response (r, chunk.data (), kChunk, &error);
          if (n < 0)
            {
              failed_result = n;
              if (error != nullptr)
                {
                  error_code = error->code;
                  error_domain_ok = error->domain == DOVRIK_ERROR;
                  g_error_free (error);
                }
              break;
            }
          written += static_cast<std::size_t> (n);
        }
      callback_done.open ();
      return TRUE;
    });
  svc.handle ("/small", [] (DovrikRequest *r) { return reply_ok (r, "still here"); });

  run_client ([&] {
      Connection c (svc.socket_path ());
      ASSERT_TRUE (c.send_request (cgi ("GET", "/big")));
      // Take the first bytes, so the response is under way, then leave.
      char buf[4096];
      ASSERT_GT (recv (c.fd (), buf, sizeof buf, 0), 0);
      c.close ();
      ASSERT_TRUE (callback_done.wait (20000));
    });

  EXPECT_LT (failed_result.load (), 0);
  EXPECT_TRUE (error_domain_ok.load ());
  EXPECT_EQ (error_code.load (), DOVRIK_ERROR_WRITE);
  EXPECT_LT (written.load (), kTotal);
  figure ("hang-up during 4 MiB write: write failed after " + std::to_string (written.load ())
          + " bytes with result " + std::to_string (failed_result.load ()));

  Response next = svc.request (cgi ("GET", "/small"));
  EXPECT_EQ (next.status (), 200);
  EXPECT_EQ (next.body (), "still here");
}

/* 1000 connections that connect and close without a request, with a real
 * request after every five.  The queue can never hold more than those six,
 * so every real request must be answered with its own body, nothing may be
 * logged, and no descriptor may be left behind.  The longest single
 * main-loop dispatch is reported: the intake never waits on a peer. */
TEST (Fault, ConnectAndCloseFlood)
{
  const int fds_before = open_fd_count ();
  {
    Service svc (ServiceConfig{"s.sock", nullptr, nullptr, 4});
    ASSERT_TRUE (svc.ok ());
    svc.handle ("/id", serve_id);

    constexpr int kEmpty = 1000;
    constexpr int kEvery = 5;
    std::atomic<bool> done{false};
    int answered = 0, wrong = 0, connect_failures = 0;
    std::thread client ([&] {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf (addr.sun_path, sizeof addr.sun_path, "%s", svc.socket_path ().c_str ());
        for (int i = 0; i < kEmpty; i++)
          {
            int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0)
              connect_failures++;
            close (fd);
            if ((i + 1) % kEvery == 0)
              {
                std::string id = std::to_string (i);
                Response r = request (svc.socket_path (), cgi ("GET", "/id?id=" + id,
                                                               {{"QUERY_STRING", "id=" + id}}));
                if (r.status () == 200 && r.body () == "id=" + id)
                  answered++;
                else
                  wrong++;
              }
          }
        done = true;
        g_main_context_wakeup (nullptr);
      });

    // Iterate without blocking, so that what is timed is the work of one
    // iteration (accepts, admissions, retirements), never the wait for
    // the next event.
    auto longest = Clock::duration::zero ();
    long iterations = 0;
    auto deadline = Clock::now () + std::chrono::seconds (120);
    while (!done && Clock::now () < deadline)
      {
        auto t0 = Clock::now ();
        if (g_main_context_iteration (nullptr, FALSE))
          {
            longest = std::max (longest, Clock::now () - t0);
            iterations++;
          }
        else
          std::this_thread::sleep_for (std::chrono::microseconds (50));
      }
    client.join ();
    pump_until_idle ();

    EXPECT_EQ (connect_failures, 0);
    EXPECT_EQ (answered, kEmpty / kEvery);
    EXPECT_EQ (wrong, 0);
    EXPECT_EQ (svc.logs ().count (), 0u);
    for (const auto &t : svc.logs ().texts ())
      ADD_FAILURE () << "logged: " << t;
    figure ("connect-and-close flood: " + std::to_string (kEmpty) + " empty connections, "
            + std::to_string (answered) + "/" + std::to_string (kEmpty / kEvery)
            + " real requests answered, " + std::to_string (iterations)
            + " main-loop dispatches, the longest "
            + std::to_string (std::chrono::duration_cast<std::chrono::microseconds> (longest).count ())
            + " us");

    Response after = svc.request (cgi ("GET", "/id", {{"QUERY_STRING", "id=last"}}));
    EXPECT_EQ (after.body (), "id=last");
  }
  EXPECT_EQ (open_fd_count (), fds_before);
}

/* The service runs out of descriptors: kept connections hold every one of
 * them and three more connections wait in the backlog.  While that lasts
 * the main thread must stay nearly idle and the log nearly quiet (the
 * intake backs off instead of retrying on every iteration).  Once the kept
 * connections go, the waiting requests and a new one must be answered. */
TEST (Fault, DescriptorExhaustion)
{
  const char *helper = g_getenv ("DOVRIK_NOFILE_SERVICE");
  ASSERT_NE (helper, nullptr) << "DOVRIK_NOFILE_SERVICE is not set";
  TempDir dir;
  const std::string sock = dir / "s.sock";
  ChildProcess child ({helper, sock, "24"});
  ASSERT_TRUE (child.started ());
  std::string ready = child.read_line (20000);
  ASSERT_EQ (ready.rfind ("ready ", 0), 0u) << "child said: " << ready;
  const int limit = std::stoi (ready.substr (6));

  // Fill the descriptor table with kept connections, each served first.
  std::vector<std::unique_ptr<Connection>> held;
  Options keep;
  keep.keep_conn = true;
  while (fd_count_of (child.pid ()) < limit && held.size () < 64)
    {
      auto c = std::make_unique<Connection> (sock);
      ASSERT_TRUE (c->send_request (cgi ("GET", "/hi"), "", keep));
      Response r = c->read_response ();
      ASSERT_EQ (r.status (), 200) << "kept connection " << held.size ();
      held.push_back (std::move (c));
    }
  ASSERT_EQ (fd_count_of (child.pid ()), limit);

  std::vector<std::unique_ptr<Connection>> waiting;
  for (int i = 0; i < 3; i++)
    {
      waiting.push_back (std::make_unique<Connection> (sock));
      ASSERT_TRUE (waiting.back ()->connected ());
      ASSERT_TRUE (waiting.back ()->send_request (cgi ("GET", "/hi")));
    }

  auto warnings_now = [&] {
      child.signal (SIGUSR2);
      std::string line = child.read_line ();
      return line.rfind ("warnings ", 0) == 0 ? std::stol (line.substr (9)) : -1L;
    };
  // Let the intake meet the full table (it says so once), then measure
  // over two seconds.
  EXPECT_TRUE (wait_until ([&] { return warnings_now () > 0; }, 10000))
      << "the intake never met the full descriptor table";
  long w0 = warnings_now ();
  long cpu0 = thread_cpu_ticks (child.pid (), child.pid ());
  auto t0 = Clock::now ();
  std::this_thread::sleep_for (std::chrono::seconds (2));
  long cpu1 = thread_cpu_ticks (child.pid (), child.pid ());
  long w1 = warnings_now ();
  double seconds = std::chrono::duration<double> (Clock::now () - t0).count ();
  ASSERT_GE (w0, 0);
  ASSERT_GE (w1, 0);
  const double cpu_pct = 100.0 * static_cast<double> (cpu1 - cpu0)
                         / (static_cast<double> (sysconf (_SC_CLK_TCK)) * seconds);
  const double warn_rate = static_cast<double> (w1 - w0) / seconds;
  char text[256];
  std::snprintf (text, sizeof text,
                 "descriptor exhaustion (limit %d, %zu kept connections, 3 waiting): "
                 "main thread CPU %.1f %%, %.1f warnings/s, %ld warnings in all",
                 limit, held.size (), cpu_pct, warn_rate, w1);
  figure (text);
  // The intake stops watching the listener for a back-off instead of
  // retrying on every pass: the main thread idles and the log gets one line
  // for the episode, not one per attempt.  Wide margins: it measures ~0.
  EXPECT_LT (cpu_pct, 5.0);
  EXPECT_LE (warn_rate, 3.0);

  held.clear ();
  for (std::size_t i = 0; i < waiting.size (); i++)
    {
      Response r = waiting[i]->read_response ();
      EXPECT_EQ (r.status (), 200) << "waiting connection " << i;
      EXPECT_EQ (r.body (), "hi");
    }
  Response fresh = request (sock, cgi ("GET", "/hi"));
  EXPECT_EQ (fresh.status (), 200);

  ASSERT_TRUE (child.signal (SIGTERM));
  EXPECT_EQ (child.read_line ().rfind ("done ", 0), 0u);
  int status = child.wait ();
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "status " << status;
}

namespace {

/* What the descriptor-limited service prints when dovrik_create refuses at
 * the step that opens the epoll sets, their eventfd and the first
 * connection's spare descriptor. */
const std::string kServingDescriptorsRefusal =
    "refused " + std::to_string (DOVRIK_ERROR_THREAD_POOL)
    + " Failed to open the descriptors needed to serve connections: ";

/* Whether a refusal the service printed is one of the steps of creation
 * that need a descriptor, with the system's reason for the shortage. */
bool
names_descriptor_shortage (const std::string &said)
{
  const std::string steps[] = {
    "refused " + std::to_string (DOVRIK_ERROR_SOCKET_OPEN)
        + " Failed to open socket for the FastCGI: ",
    "refused " + std::to_string (DOVRIK_ERROR_SOCKET_PERMISSIONS)
        + " Failed to set 770 file permissions for socket ",
    kServingDescriptorsRefusal,
  };
  const std::string reason = g_strerror (EMFILE);
  if (said.size () < reason.size ()
      || said.compare (said.size () - reason.size (), reason.size (), reason) != 0)
    return false;
  for (const std::string &step : steps)
    if (said.rfind (step, 0) == 0)
      return true;
  return false;
}

} // namespace

/* A context made while the process has only a few descriptors left, for
 * every count from none to a handful: dovrik_create either refuses with a
 * GError, or the context it returns answers a request.  A context that is
 * there but cannot take a connection (its accepts fail for want of a
 * descriptor, or each connection it takes is dropped for want of another
 * one) is neither.  A refusal names the step that found no descriptor and
 * the system's "Too many open files", so that an administrator can place
 * it; the counts run through the step that opens the epoll sets. */
TEST (Fault, CreationShortOfDescriptorsFailsOrServes)
{
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer matches its suppressions (GLib's queue nodes, see
  // tests/tsan.supp) by symbol, and symbolizing needs a descriptor: in a
  // helper that has none left from the first request on, the benign report
  // ends the helper instead.
  GTEST_SKIP () << "needs descriptors for ThreadSanitizer's symbolizer";
#endif
  const char *helper = g_getenv ("DOVRIK_NOFILE_SERVICE");
  ASSERT_NE (helper, nullptr) << "DOVRIK_NOFILE_SERVICE is not set";
  std::string outcomes;
  bool epoll_step_refused = false;
  for (int free_fds = 0; free_fds <= 6; free_fds++)
    {
      SCOPED_TRACE ("descriptors free at dovrik_create: " + std::to_string (free_fds));
      TempDir dir;
      const std::string sock = dir / "s.sock";
      ChildProcess child ({helper, sock, std::to_string (free_fds), "limit-first"});
      ASSERT_TRUE (child.started ());
      const std::string said = child.read_line (20000);
      if (said.rfind ("refused", 0) == 0)
        {
          EXPECT_NE (said, "refused without an error") << "a refusal must say why";
          EXPECT_TRUE (names_descriptor_shortage (said)) << "child said: " << said;
          if (said.rfind (kServingDescriptorsRefusal, 0) == 0)
            epoll_step_refused = true;
          outcomes += " " + std::to_string (free_fds) + ":refused";
          int status = child.wait ();
          EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "status " << status;
          continue;
        }
      ASSERT_EQ (said.rfind ("ready ", 0), 0u) << "child said: " << said;

      // Accepting backs off for 100 ms when it fails, so a context that
      // can serve answers well within this.
      Options o;
      o.timeout_ms = 3000;
      Response r = request (sock, cgi ("GET", "/hi"), {}, o);
      child.signal (SIGUSR2);
      const std::string warnings = child.read_line ();
      EXPECT_EQ (r.status (), 200)
          << "dovrik_create returned a context that does not serve: "
          << (r.timed_out ? "no answer" : r.closed_silently () ? "closed without an answer" : r.out)
          << "; " << warnings;
      EXPECT_EQ (r.body (), "hi");
      outcomes += " " + std::to_string (free_fds) + (r.status () == 200 ? ":served" : ":broken");

      ASSERT_TRUE (child.signal (SIGTERM));
      EXPECT_EQ (child.read_line ().rfind ("done ", 0), 0u);
      int status = child.wait ();
      EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "status " << status;
    }
  figure ("creation with few descriptors free (count:outcome):" + outcomes);
  EXPECT_TRUE (epoll_step_refused)
      << "no count was refused where the epoll sets are made:" << outcomes;
}

namespace {

/* Whether connecting to @sock is refused: once release has closed the
 * listener it is, while the socket file is still there. */
bool
listener_closed (const std::string &sock)
{
  return !fcgitest::Connection (sock).connected ();
}

} // namespace

/* Release while one callback runs (the only worker) and the queue is
 * full: release must return only once that callback and every queued
 * request have been served, the one dropped for the full queue ends
 * without a byte, nothing hangs, and no descriptor is left.  Leaked records show under the AddressSanitizer run. */
TEST (Fault, ReleaseWhileBusyAndQueueFull)
{
  const int fds_before = open_fd_count ();
  Latch started, go;
  std::atomic<bool> callback_returned{false};
  std::atomic<bool> releasing{false};
  std::vector<std::thread> clients;
  std::vector<Response> queued (10);
  Response blocked;

  {
    Service svc (ServiceConfig{"s.sock", nullptr, nullptr, 1});
    ASSERT_TRUE (svc.ok ());
    svc.handle ("/block", [&] (DovrikRequest *r) {
        started.open ();
        go.wait (30000);
        gboolean ok = reply_ok (r, "done");
        callback_returned = true;
        return ok;
      });
    svc.handle ("/id", serve_id);
    const std::string sock = svc.socket_path ();

    clients.emplace_back ([&] { blocked = request (sock, cgi ("GET", "/block")); });
    EXPECT_TRUE (pump_until ([&] { return started.is_open (); }));

    // Nine wait in the queue; the tenth finds it full and is dropped.
    for (int i = 0; i < 10; i++)
      clients.emplace_back ([&, i] {
          queued[i] = request (sock, cgi ("GET", "/id", {{"QUERY_STRING", "id=" + std::to_string (i)}}));
        });
    const std::string drop_text = "Too many unprocessed HTTP requests, dropping request";
    EXPECT_TRUE (pump_until ([&] { return svc.logs ().count (drop_text) == 1; }));

    // The callback is let go once release has closed the listener: it has
    // begun, and waits for the callback next.
    std::thread opener ([&] {
        while (!releasing)
          std::this_thread::yield ();
        EXPECT_TRUE (wait_until ([&] { return listener_closed (sock); }, 10000, 1))
            << "release never closed the listener";
        go.open ();
      });
    releasing = true;
    svc.release ();
    EXPECT_TRUE (callback_returned.load ()) << "release returned before the callback";
    opener.join ();
  }
  for (auto &t : clients)
    t.join ();
  EXPECT_EQ (blocked.status (), 200);
  EXPECT_EQ (blocked.body (), "done");
  // The nine that were queued are served before release returns; the one
  // dropped for the full queue ends without a byte.
  int answered = 0, silent = 0;
  for (std::size_t i = 0; i < queued.size (); i++)
    {
      EXPECT_FALSE (queued[i].timed_out) << "queued client " << i << " hung";
      if (queued[i].closed_silently ())
        silent++;
      else if (queued[i].body () == "id=" + std::to_string (i))
        answered++;
      else
        ADD_FAILURE () << "queued client " << i << " got " << queued[i].out;
    }
  EXPECT_EQ (answered, 9);
  EXPECT_EQ (silent, 1);
  EXPECT_EQ (open_fd_count (), fds_before);
}

/* 500 contexts, one after another, each serving a request.  Descriptors
 * must come back exactly; RSS may not grow by more than 2 MiB after the
 * first cycle.  A leaked connection record with libfcgi's two 8 KiB
 * stream buffers would add over 8 MiB in 499 cycles, and a pool thread
 * never joined at least its touched stack, so 2 MiB catches both while
 * leaving room for malloc keeping freed memory.  (Under the sanitizers
 * RSS means nothing: their allocators hold freed memory back on purpose;
 * LeakSanitizer checks the memory there instead.) */
TEST (Fault, FiveHundredContextCycles)
{
  constexpr int kCycles = 500;
  int fds_after_first = -1;
  long rss_after_first = -1;
  int answered = 0;
  for (int i = 0; i < kCycles; i++)
    {
      {
        Service svc (ServiceConfig{"s.sock", nullptr, nullptr, 2});
        ASSERT_TRUE (svc.ok ()) << "cycle " << i;
        svc.handle ("/id", serve_id);
        std::string id = std::to_string (i);
        Response r = svc.request (cgi ("GET", "/id", {{"QUERY_STRING", "id=" + id}}));
        ASSERT_EQ (r.body (), "id=" + id) << "cycle " << i;
        answered++;
      }
      if (i == 0)
        {
          fds_after_first = open_fd_count ();
          rss_after_first = rss_kib ();
        }
    }
  const int fds_end = open_fd_count ();
  const long rss_end = rss_kib ();
  EXPECT_EQ (answered, kCycles);
  EXPECT_EQ (fds_end, fds_after_first);
  if (!kSanitized)
    {
      EXPECT_LE (rss_end - rss_after_first, 2048) << "RSS grew from " << rss_after_first
                                                  << " KiB to " << rss_end << " KiB";
    }
  figure ("500 create/use/release cycles: fds " + std::to_string (fds_after_first) + " -> "
          + std::to_string (fds_end) + ", RSS " + std::to_string (rss_after_first) + " -> "
          + std::to_string (rss_end) + " KiB");
}
