/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Release racing the pool's workers, and answers written while signals
 * interrupt the writes, made to happen on every run instead of once in a
 * while.
 *
 * This program defines GLib and C library functions the library calls.
 * The library calls them through its PLT, so the definitions here win over
 * GLib's and the C library's; each one forwards to the real function
 * (dlsym RTLD_NEXT), after widening a race window, failing the call the
 * way the kernel may, or noting what it saw:
 *  - send, on the thread whose callback asked for it: the send that
 *    carries the answer's END_REQUEST goes out, then the worker is held
 *    until the case lets it go, so that the kept connection's next request
 *    arrives while that worker still has the connection;
 *  - epoll_wait with no timeout, called by workers waiting on the set of
 *    idle kept connections: counts the workers inside it, and the
 *    connection events they take while an answer is held;
 *  - g_mutex_lock and g_mutex_unlock: note which GMutexes each thread
 *    holds;
 *  - g_thread_pool_push, called by the worker that was held: holds the
 *    push until the main thread, in release, is seen waiting (futex, read
 *    from /proc) on a mutex that worker holds, so that release runs while a
 *    worker requeues a kept connection under the lock;
 *  - g_source_set_ready_time, called by a worker to wake a source at once
 *    (the accept retry, when a connection closes while accepting is paused
 *    for want of descriptors): sleeps 500 ms first;
 *  - g_source_unref: notes the library letting go of its last reference to
 *    the source a worker is inside g_source_set_ready_time on, and keeps
 *    the source for that worker, so that the use after free shows as a
 *    failure of the case every time rather than as a crash now and then
 *    (a source that is only detached meanwhile, and still referenced, is
 *    safe to set a ready time on);
 *  - accept4: notes EMFILE, so a case knows accepting has paused;
 *  - send and write on sockets: every third call fails with EINTR and
 *    sends nothing, as a call interrupted by a signal handler before any
 *    byte went out does (sockets with a send timeout are never restarted).
 * Each stays a plain forwarder (or only counts) until its case switches it
 * on.
 *
 * Every case runs in a child forked from this process, which itself never
 * makes a context or a GLib thread: a crash or a hang is then a failure of
 * the case, not the end of the test program, and each child starts with
 * GLib's thread pool state untouched (a process forked after GLib had idle
 * pool threads would hand its tasks to threads it does not have).
 */
#include <dovrik.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fcgi_client.h"
#include "log_capture.h"
#include "service_fixture.h"

using namespace fcgitest;

namespace {

// ---- What the definitions below are told and what they saw -----------------

pthread_t main_thread;  // the child's: it runs the main loop and releases
pid_t main_tid;         // the same thread, as /proc/self/task names it

// g_thread_pool_push
std::atomic<bool> widen_push{false};
std::atomic<bool> push_window_entered{false};
std::atomic<bool> push_done{false};
std::atomic<bool> push_succeeded{false};
std::atomic<GThreadPool *> last_pool{nullptr};
std::atomic<bool> releasing{false};  // the main thread is about to call dovrik_release
// What the held push saw of the main thread meanwhile.
enum class ReleaseWait { NOT_LOOKED, WAITED_ON_OUR_LOCK, NEVER_WAITED, NOT_VISIBLE };
std::atomic<ReleaseWait> release_wait{ReleaseWait::NOT_LOOKED};

// g_mutex_lock and g_mutex_unlock: the GMutexes this thread holds, as far
// as the calls that reach this program show (the library's own do).
constexpr int kMostHeld = 8;
thread_local GMutex *mutexes_held[kMostHeld];
thread_local int n_mutexes_held = 0;

// send, for a held answer
thread_local bool hold_final_send = false;  // set by a callback, for its own answer
thread_local bool answer_held_here = false;
std::atomic<bool> final_send_holding{false};
std::atomic<bool> final_send_released_in_time{false};
Latch release_final_send;

// epoll_wait
std::atomic<int> workers_on_set{0};          // inside it, waiting with no timeout
std::atomic<int> set_events_while_held{0};   // connection events they took meanwhile

// g_source_set_ready_time and g_source_unref
std::atomic<bool> widen_ready_time{false};
std::atomic<bool> ready_time_window_entered{false};
std::atomic<GSource *> source_in_window{nullptr};
std::atomic<bool> freed_in_window{false};
std::atomic<bool> kept_for_worker{false};

// accept4
std::atomic<int> accepts_out_of_descriptors{0};

// send and write
std::atomic<bool> interrupt_writes{false};
std::atomic<unsigned> socket_writes{0};
std::atomic<unsigned> interrupted_writes{0};
thread_local bool test_client_thread = false;  // the test's own clients write undisturbed

bool
on_worker ()
{
  return !pthread_equal (pthread_self (), main_thread);
}

template <typename Fn>
Fn *
next_definition (const char *name)
{
  void *fn = dlsym (RTLD_NEXT, name);
  if (fn == nullptr)
    {
      std::fprintf (stderr, "test_release_race: no %s after this program\n", name);
      abort ();
    }
  return reinterpret_cast<Fn *> (fn);
}

constexpr gulong kWindowUs = 500 * 1000;

// Waits for a step another thread takes, looking every millisecond: the
// windows the cases hold open are short.
bool
wait_for (const std::function<bool ()> &seen, int timeout_ms)
{
  return wait_until (seen, timeout_ms, 1);
}

bool
wait_for_flag (const std::atomic<bool> &flag, int timeout_ms)
{
  return wait_for ([&flag] { return flag.load (); }, timeout_ms);
}

bool
holds_mutex (std::uintptr_t address)
{
  for (int i = 0; i < n_mutexes_held; i++)
    if (reinterpret_cast<std::uintptr_t> (mutexes_held[i]) == address)
      return true;
  return false;
}

// Whether the thread @tid sleeps in futex on a mutex the calling thread
// holds: its system call and first argument, as /proc shows them (GLib's
// GMutex waits on its own first word).  -1 when /proc does not show it.
int
waits_on_our_mutex (pid_t tid)
{
  char path[64];
  std::snprintf (path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int> (tid));
  FILE *f = std::fopen (path, "re");
  if (f == nullptr)
    return -1;
  char line[256] = "";
  const bool read = std::fgets (line, sizeof line, f) != nullptr;
  std::fclose (f);
  if (!read)
    return -1;
  long number = -1;
  unsigned long first_argument = 0;
  if (std::sscanf (line, "%ld %lx", &number, &first_argument) != 2)
    return 0;  // "running", or blocked outside a system call
  return number == SYS_futex && holds_mutex (first_argument) ? 1 : 0;
}

// Holds a worker's push, made under the connection lock, until the main
// thread has called dovrik_release and sleeps on a mutex this worker holds
// (seen twice, 100 ms apart, so that no passing wait counts), at most 10 s.
// Where /proc does not show a thread's system call, the push is held for
// 500 ms instead.
void
hold_push_until_release_waits ()
{
  if (!wait_for_flag (releasing, 10000))
    {
      release_wait = ReleaseWait::NEVER_WAITED;
      return;
    }
  auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (10);
  int seen = 0;
  while (std::chrono::steady_clock::now () < deadline)
    {
      const int waits = waits_on_our_mutex (main_tid);
      if (waits < 0)
        {
          release_wait = ReleaseWait::NOT_VISIBLE;
          g_usleep (kWindowUs);
          return;
        }
      if (waits > 0 && ++seen == 2)
        {
          release_wait = ReleaseWait::WAITED_ON_OUR_LOCK;
          return;
        }
      if (waits == 0)
        seen = 0;
      std::this_thread::sleep_for (std::chrono::milliseconds (seen > 0 ? 100 : 1));
    }
  release_wait = ReleaseWait::NEVER_WAITED;
}

// Whether bytes the library sends carry an END_REQUEST record: it sends
// whole records, from a record's start.
bool
carries_end_request (const void *buffer, std::size_t length)
{
  const auto *p = static_cast<const unsigned char *> (buffer);
  std::size_t at = 0;
  while (at + 8 <= length)
    {
      if (p[at + 1] == kEndRequest)
        return true;
      at += 8 + ((static_cast<std::size_t> (p[at + 4]) << 8) | p[at + 5]) + p[at + 6];
    }
  return false;
}

// Whether this send or write fails with EINTR: every third one on a socket
// while the case asks for it, apart from the test's own clients.
bool
interrupt_this_write (int fd)
{
  if (!interrupt_writes.load () || test_client_thread)
    return false;
  struct stat st;
  if (fstat (fd, &st) != 0 || !S_ISSOCK (st.st_mode))
    return false;
  if (++socket_writes % 3 != 0)
    return false;
  ++interrupted_writes;
  return true;
}

} // namespace

// ---- The definitions the library finds first --------------------------------

gboolean
g_thread_pool_push (GThreadPool *pool, gpointer data, GError **error)
{
  static auto *const real = next_definition<decltype (g_thread_pool_push)> ("g_thread_pool_push");
  last_pool = pool;
  if (!on_worker () || !answer_held_here || !widen_push.exchange (false))
    return real (pool, data, error);
  push_window_entered = true;
  hold_push_until_release_waits ();
  const gboolean pushed = real (pool, data, error);
  push_succeeded = pushed;
  push_done = true;
  return pushed;
}

void
g_mutex_lock (GMutex *mutex)
{
  static auto *const real = next_definition<decltype (g_mutex_lock)> ("g_mutex_lock");
  real (mutex);
  if (n_mutexes_held < kMostHeld)
    mutexes_held[n_mutexes_held++] = mutex;
}

void
g_mutex_unlock (GMutex *mutex)
{
  static auto *const real = next_definition<decltype (g_mutex_unlock)> ("g_mutex_unlock");
  for (int i = n_mutexes_held - 1; i >= 0; i--)
    if (mutexes_held[i] == mutex)
      {
        mutexes_held[i] = mutexes_held[--n_mutexes_held];
        break;
      }
  real (mutex);
}

int
epoll_wait (int epfd, struct epoll_event *events, int maxevents, int timeout)
{
  static auto *const real = next_definition<decltype (epoll_wait)> ("epoll_wait");
  const bool parked = timeout < 0 && on_worker ();
  if (parked)
    ++workers_on_set;
  const int n = real (epfd, events, maxevents, timeout);
  if (parked)
    {
      --workers_on_set;
      // The wake-up eventfd is number 0 in the set; connections have theirs.
      if (final_send_holding.load ())
        for (int i = 0; i < n; i++)
          if (events[i].data.u64 != 0)
            ++set_events_while_held;
    }
  return n;
}

void
g_source_set_ready_time (GSource *source, gint64 ready_time)
{
  static auto *const real =
      next_definition<decltype (g_source_set_ready_time)> ("g_source_set_ready_time");
  // A wake-up at once from a worker; deadlines lie ahead, -1 is none.
  const bool wake_now = ready_time >= 0 && ready_time <= g_get_monotonic_time ();
  if (source == nullptr || !wake_now || !on_worker () || !widen_ready_time.exchange (false))
    {
      real (source, ready_time);
      return;
    }
  source_in_window = source;
  ready_time_window_entered = true;
  g_usleep (kWindowUs);
  real (source, ready_time);
  source_in_window = nullptr;
  if (kept_for_worker.exchange (false))
    g_source_unref (source);
}

void
g_source_unref (GSource *source)
{
  static auto *const real = next_definition<decltype (g_source_unref)> ("g_source_unref");
  if (source != nullptr && source == source_in_window.load ()
      && g_atomic_int_get (&source->ref_count) == 1)
    {
      freed_in_window = true;
      g_source_ref (source);
      kept_for_worker = true;
    }
  real (source);
}

int
accept4 (int fd, struct sockaddr *address, socklen_t *length, int flags)
{
  static auto *const real = next_definition<decltype (accept4)> ("accept4");
  int accepted = real (fd, address, length, flags);
  if (accepted < 0 && errno == EMFILE)
    ++accepts_out_of_descriptors;
  return accepted;
}

ssize_t
send (int fd, const void *buffer, size_t length, int flags)
{
  static auto *const real = next_definition<decltype (send)> ("send");
  if (interrupt_this_write (fd))
    {
      errno = EINTR;
      return -1;
    }
  const bool hold = hold_final_send && carries_end_request (buffer, length);
  const ssize_t sent = real (fd, buffer, length, flags);
  if (hold)
    {
      // The client has the whole answer now; the worker still has the
      // connection.
      hold_final_send = false;
      answer_held_here = true;
      final_send_holding = true;
      final_send_released_in_time = release_final_send.wait (20000);
      final_send_holding = false;
    }
  return sent;
}

// Answers that libfcgi frames go out with write (2), not send.
ssize_t
write (int fd, const void *buffer, size_t length)
{
  static auto *const real = next_definition<decltype (write)> ("write");
  if (interrupt_this_write (fd))
    {
      errno = EINTR;
      return -1;
    }
  return real (fd, buffer, length);
}

namespace {

// ---- Running a case in a child ----------------------------------------------

// Runs @body in a forked child and makes its end this test's result: the
// child's own failed checks (gtest prints them as they happen), a death by
// a signal, or a child still running after @timeout_ms (killed by its pid).
void
run_in_child (const std::function<void ()> &body, int timeout_ms = 30000)
{
  std::fflush (stdout);
  std::fflush (stderr);
  pid_t pid = fork ();
  ASSERT_GE (pid, 0) << g_strerror (errno);
  if (pid == 0)
    {
      main_thread = pthread_self ();
      main_tid = static_cast<pid_t> (syscall (SYS_gettid));
      body ();
      const bool failed = ::testing::Test::HasFailure ();
      std::fflush (stdout);
      std::fflush (stderr);
      _exit (failed ? 1 : 0);
    }
  int status = 0;
  pid_t ended = 0;
  wait_until ([&] { return (ended = waitpid (pid, &status, WNOHANG)) != 0; }, timeout_ms, 10);
  if (ended == 0)
    {
      kill (pid, SIGKILL);
      waitpid (pid, &status, 0);
      ADD_FAILURE () << "the case did not end within " << timeout_ms << " ms (killed)";
      return;
    }
  if (WIFSIGNALED (status))
    ADD_FAILURE () << "the case crashed: signal " << WTERMSIG (status) << " ("
                   << strsignal (WTERMSIG (status)) << ")";
  else if (WEXITSTATUS (status) != 0)
    ADD_FAILURE () << "the case's checks failed (reported above by the child)";
}

// ---- Small pieces -------------------------------------------------------------

DovrikCtx *
create_context (const std::string &sock, int max_threads)
{
  GError *error = nullptr;
  DovrikCtx *ctx = dovrik_create (sock.c_str (), nullptr, nullptr, max_threads, &error);
  EXPECT_NE (ctx, nullptr) << error_text (error);
  g_clear_error (&error);
  if (ctx != nullptr)
    {
      // No case waits out a default: a head or a body that does not come
      // ends within seconds.
      EXPECT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_HEAD_TIMEOUT_MS, 2000, nullptr));
      EXPECT_TRUE (dovrik_set_limit (ctx, DOVRIK_LIMIT_IO_TIMEOUT_MS, 3000, nullptr));
    }
  return ctx;
}

// Answers "PATH:QUERY_STRING" and leaves any body unread.
gboolean
answer_path_and_query (DovrikRequest *r, gpointer)
{
  gchar *query = dovrik_read_parameter (r, "QUERY_STRING");
  std::string body = std::string (r->path) + ":" + (query ? query : "");
  g_free (query);
  return reply_ok (r, body);
}

// The exact bytes of one whole request (BEGIN_REQUEST through the empty
// STDIN record), as a web server writes it.
std::string
request_bytes (const Params &params, bool keep_conn)
{
  return begin_request_record (1, kRoleResponder, keep_conn ? kFlagKeepConn : 0)
         + params_records (1, params) + encode_record (kParams, 1, {})
         + encode_record (kStdin, 1, {});
}

// An answer, or an end the client sees at once: never a wait for nothing.
bool
answered_or_ended (const Response &r, const std::string &body)
{
  return !r.timed_out && ((r.got_end_request && r.body () == body) || r.eof || r.reset);
}

} // namespace

// ---- Release while a worker requeues a kept connection ------------------------

/* Two workers.  The one push a pool thread makes is a kept connection's
 * next request that its worker found whole right after answering the
 * previous one, while other work waits in the queue; it is made under the
 * connection lock, after seeing the context still serving, and release
 * marks the context stopping under that lock before it frees the pool.
 * Here that push is held until release is seen waiting on the lock.
 *
 * The way there, each step seen before the next is taken:
 *  - K2, a kept connection, is served once and idles in the workers' set,
 *    and its worker waits on the set; so does the second worker, once the
 *    kept connection K has been served once (K is now in the set too);
 *  - K's second request is taken by one worker, A, whose final send (the
 *    one with END_REQUEST) goes out and is then held;
 *  - meanwhile the client sends K's third request: its event reaches the
 *    other worker, B, which finds K still in A's hands, marks it pending
 *    and waits on again;
 *  - N1, a new connection whose callback blocks, cuts B's wait short and
 *    takes B; N2, one more, then waits in the queue, both threads busy;
 *  - A is let go: K is pending, so it reads again, finds the third request
 *    whole and work queued, and pushes K, under the lock; the push is held
 *    while the main thread calls dovrik_release.
 * Release must wait for the push, then serve what is queued (N2 and K's
 * third request) and the running N1, end the idle K2, and return: no
 * crash, no critical, no warning, every answer whole. */
TEST (ReleaseRace, WorkerRequeuesAKeptConnectionWhileReleaseFreesThePool)
{
  run_in_child ([] {
      LogCapture logs;
      TempDir dir;
      const std::string sock = dir / "s.sock";
      DovrikCtx *ctx = create_context (sock, 2);
      if (ctx == nullptr)
        return;
      dovrik_add_path (ctx, "/k", answer_path_and_query, nullptr, nullptr);
      dovrik_add_path (ctx, "/hold",
                       [] (DovrikRequest *r, gpointer) -> gboolean {
                         hold_final_send = true;
                         return answer_path_and_query (r, nullptr);
                       },
                       nullptr, nullptr);
      Latch n1_entered, n1_go;
      Handler block = blocking_reply (n1_entered, n1_go, "n1", 20000);
      dovrik_add_path (ctx, "/block",
                       [] (DovrikRequest *r, gpointer fn) -> gboolean {
                         return (*static_cast<Handler *> (fn)) (r);
                       },
                       &block, nullptr);

      // Kept requests go out in one write each, so that the worker an
      // event wakes reads the whole request at once.
      auto kept_request = [] (const std::string &path, const std::string &query) {
          return request_bytes (cgi ("GET", path, {{"QUERY_STRING", query}}), true);
        };
      constexpr int kClientMs = 20000;
      Options new_connection;
      new_connection.timeout_ms = kClientMs;

      bool made = true;
      auto step = [&] (const std::function<bool ()> &seen, const char *what) {
          if (!made)
            return;
          made = pump_until (seen, 10000);
          EXPECT_TRUE (made) << what;
        };

      Response rk2;
      std::string k2_after;
      bool k2_ended = false;
      Latch k2_answered;
      std::thread k2_client ([&] {
          Connection c (sock, kClientMs);
          c.send_raw (kept_request ("/k", "k2"));
          rk2 = c.read_response ();
          k2_answered.open ();
          if (rk2.got_end_request)
            k2_after = c.read_until_close (&k2_ended);
        });
      step ([&] { return k2_answered.is_open () && workers_on_set.load () == 1; },
            "K2 was not answered, or its worker did not wait on the idle set");

      Response r1, r2, r3;
      std::string k_after;
      bool k_ended = false;
      Latch k_first, k_send_second, k_second, k_send_third;
      std::thread k_client ([&] {
          Connection c (sock, kClientMs);
          c.send_raw (kept_request ("/k", "n=1"));
          r1 = c.read_response ();
          k_first.open ();
          if (!k_send_second.wait (kClientMs))
            return;
          c.send_raw (kept_request ("/hold", "n=2"));
          r2 = c.read_response ();
          k_second.open ();
          if (!k_send_third.wait (kClientMs))
            return;
          c.send_raw (kept_request ("/k", "n=3"));
          r3 = c.read_response ();
          if (r3.got_end_request)
            k_after = c.read_until_close (&k_ended);
        });
      step ([&] { return k_first.is_open () && workers_on_set.load () == 2; },
            "K's first request was not answered, or not both workers waited on the idle set");

      if (made)
        k_send_second.open ();
      step ([&] {
          return final_send_holding.load () && k_second.is_open () && workers_on_set.load () == 1;
        }, "K's second answer was not held on its worker, or the other worker stopped waiting");

      if (made)
        k_send_third.open ();
      // The event is taken (counted on return) before the worker waits
      // again, so both seen means it has marked K pending.
      step ([&] { return set_events_while_held.load () >= 1 && workers_on_set.load () == 1; },
            "K's third request never reached the waiting worker while its second answer was "
            "held");

      Response rn1, rn2;
      std::thread n1_client, n2_client;
      if (made)
        n1_client = std::thread ([&] {
            rn1 = request (sock, cgi ("GET", "/block"), {}, new_connection);
          });
      step ([&] { return n1_entered.is_open () && workers_on_set.load () == 0; },
            "N1 did not take the waiting worker");
      if (made)
        n2_client = std::thread ([&] {
            rn2 = request (sock, cgi ("GET", "/k", {{"QUERY_STRING", "n2"}}), {}, new_connection);
          });
      step ([] {
          GThreadPool *pool = last_pool.load ();
          return pool != nullptr && g_thread_pool_unprocessed (pool) >= 1;
        }, "N2 never waited in the queue");

      // N1's callback goes on only once the push is done, so that release
      // also has a running callback to wait for.
      std::thread n1_release ([&] {
          wait_for ([&] { return push_done.load () || n1_go.is_open (); }, 30000);
          std::this_thread::sleep_for (std::chrono::milliseconds (300));
          n1_go.open ();
        });

      if (made)
        {
          widen_push = true;
          release_final_send.open ();
          made = wait_for_flag (push_window_entered, 10000);
          EXPECT_TRUE (made)
              << "the held worker did not put K back in the queue: the race was not made";
        }
      // Whatever was not reached, nothing waits past release.
      widen_push = false;
      k_send_second.open ();
      k_send_third.open ();
      release_final_send.open ();
      if (!made)
        n1_go.open ();
      releasing = true;
      dovrik_release (ctx);

      k2_client.join ();
      k_client.join ();
      if (n1_client.joinable ())
        n1_client.join ();
      if (n2_client.joinable ())
        n2_client.join ();
      n1_release.join ();
      if (!made)
        return;

      EXPECT_TRUE (final_send_released_in_time.load ());
      EXPECT_TRUE (push_done.load ());
      EXPECT_TRUE (push_succeeded.load ()) << "the requeue was refused";
      switch (release_wait.load ())
        {
        case ReleaseWait::WAITED_ON_OUR_LOCK:
          break;
        case ReleaseWait::NOT_VISIBLE:
          std::printf ("/proc shows no thread's system call: the push was held %lu ms\n",
                       kWindowUs / 1000);
          break;
        default:
          ADD_FAILURE () << "release never waited on the lock the pushing worker held";
        }

      EXPECT_EQ (rk2.body (), "/k:k2") << rk2.out;
      EXPECT_TRUE (k2_ended && k2_after.empty ())
          << "idle K2 was not closed by release: " << k2_after.size () << " more bytes, ended "
          << k2_ended;
      EXPECT_EQ (r1.body (), "/k:n=1") << r1.out;
      EXPECT_EQ (r2.body (), "/hold:n=2") << r2.out;
      // Queued work is served all the same when release begins.
      EXPECT_TRUE (r3.got_end_request) << "timed out " << r3.timed_out << ", eof " << r3.eof;
      EXPECT_EQ (r3.body (), "/k:n=3") << r3.out;
      if (r3.got_end_request)
        {
          EXPECT_TRUE (k_ended && k_after.empty ())
              << "K was not closed after its last answer: " << k_after.size ()
              << " more bytes, ended " << k_ended;
        }
      EXPECT_EQ (rn1.body (), "n1") << rn1.out;
      EXPECT_EQ (rn2.body (), "/k:n2") << rn2.out;
      EXPECT_EQ (logs.texts (), std::vector<std::string> ());
    });
}

// ---- Release while a worker wakes the accept retry ------------------------------

/* Accepting has paused for want of descriptors (the limit is lowered to
 * what is open while the only worker holds a connection, and the next
 * connection waits in the backlog).  The worker finishes and closes its
 * connection, which frees a descriptor, so it wakes the context's
 * accept-retry source; that call is held for 500 ms while the main thread
 * releases the context.  Release must not let go of the source while the
 * worker may still use it, and nothing may crash or log a critical. */
TEST (ReleaseRace, WorkerWakesTheAcceptRetryWhileReleaseTearsItDown)
{
  run_in_child ([] {
      LogCapture logs;
      TempDir dir;
      const std::string sock = dir / "s.sock";
      DovrikCtx *ctx = create_context (sock, 1);
      if (ctx == nullptr)
        return;
      Latch entered, go;
      Handler block = blocking_reply (entered, go, "a", 10000);
      dovrik_add_path (ctx, "/block",
                       [] (DovrikRequest *r, gpointer fn) -> gboolean {
                         return (*static_cast<Handler *> (fn)) (r);
                       },
                       &block, nullptr);
      dovrik_add_path (ctx, "/b", answer_path_and_query, nullptr, nullptr);

      // The client threads end only once the limit is back up: the end of
      // a thread may need a descriptor of its own (the sanitizers' checks
      // of it open a pipe), which none could get meanwhile.
      Latch limit_restored;
      Response ra, rb;
      Connection a (sock);
      std::thread a_client ([&] {
          a.send_request (cgi ("GET", "/block"));
          ra = a.read_response ();
          limit_restored.wait (20000);
        });
      const bool running = pump_until ([&] { return entered.is_open (); });
      EXPECT_TRUE (running) << "the first request never reached its callback";

      // The only worker is taken and the main loop is not run meanwhile,
      // so this connection waits in the listener's backlog.
      Connection b (sock);
      EXPECT_TRUE (b.send_request (cgi ("GET", "/b", {{"QUERY_STRING", "b"}})));
      std::thread b_client ([&] {
          rb = b.read_response ();
          limit_restored.wait (20000);
        });

      rlimit old_limit{};
      getrlimit (RLIMIT_NOFILE, &old_limit);
      fill_fd_holes ();
      rlimit low = old_limit;
      low.rlim_cur = static_cast<rlim_t> (open_fd_count ());
      EXPECT_EQ (setrlimit (RLIMIT_NOFILE, &low), 0) << g_strerror (errno);
      const bool paused =
          running && pump_until ([] { return accepts_out_of_descriptors.load () > 0; }, 5000);
      EXPECT_TRUE (paused) << "accepting never ran out of descriptors";

      widen_ready_time = true;
      go.open ();
      EXPECT_TRUE (wait_for_flag (ready_time_window_entered, 5000))
          << "the worker that closed a connection never woke the accept retry";
      dovrik_release (ctx);
      widen_ready_time = false;
      setrlimit (RLIMIT_NOFILE, &old_limit);
      limit_restored.open ();

      a_client.join ();
      b_client.join ();
      EXPECT_FALSE (freed_in_window.load ())
          << "release freed the accept-retry source while a worker was setting its ready time "
             "(a use after free)";
      EXPECT_EQ (ra.body (), "a") << ra.out;
      EXPECT_TRUE (answered_or_ended (rb, "/b:b"))
          << "client in the backlog: timed out " << rb.timed_out << ", " << rb.out;
    });
}

// ---- Answers written while signals interrupt the writes -------------------------

namespace {

// The body of /data?size=N&seed=S: N bytes no other answer has at the same
// offsets, zero bytes and CR LF pairs included.
std::string
pattern (std::size_t size, unsigned seed)
{
  std::string out (size, '\0');
  for (std::size_t i = 0; i < size; i++)
    out[i] = static_cast<char> ((i * 7 + seed * 13 + (i >> 8)) & 0xff);
  return out;
}

// Writes the head, then the body in pieces of 5000 bytes: several
// dovrik_write_response calls, and past 8 KiB several records.
gboolean
answer_pattern (DovrikRequest *r, gpointer)
{
  GHashTable *q = nullptr;
  std::size_t size = 0;
  unsigned seed = 0;
  if (dovrik_read_request_query_parameters (r, &q))
    {
      const char *s = static_cast<const char *> (g_hash_table_lookup (q, "size"));
      const char *d = static_cast<const char *> (g_hash_table_lookup (q, "seed"));
      size = s ? std::strtoul (s, nullptr, 10) : 0;
      seed = d ? static_cast<unsigned> (std::strtoul (d, nullptr, 10)) : 0;
      g_hash_table_unref (q);
    }
  const std::string body = pattern (size, seed);
  const std::string head = "Status: 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
  if (dovrik_write_response (r, head.data (), static_cast<gint> (head.size ()), nullptr) < 0)
    return TRUE;  // lost: the client sees it, a 400 page behind it would only blur that
  for (std::size_t at = 0; at < body.size (); at += 5000)
    {
      gint piece = static_cast<gint> (std::min<std::size_t> (5000, body.size () - at));
      if (dovrik_write_response (r, body.data () + at, piece, nullptr) != piece)
        break;
    }
  return TRUE;
}

} // namespace

/* Every third send or write the library makes on a socket fails with
 * EINTR, as one a signal handler interrupts before any byte goes out.
 * Three hundred requests on four workers, over kept connections and
 * connections of one request each, with answers from one byte to 100 KB
 * (so an answer spans many records and many writes): every answer must
 * arrive whole and byte for byte, and nothing is logged, since an
 * interrupted write is no fault. */
TEST (InterruptedWrites, EveryAnswerArrivesWholeAndExact)
{
  run_in_child ([] {
      LogCapture logs;
      TempDir dir;
      const std::string sock = dir / "s.sock";
      DovrikCtx *ctx = create_context (sock, 4);
      if (ctx == nullptr)
        return;
      dovrik_add_path (ctx, "/data", answer_pattern, nullptr, nullptr);

      constexpr int kClients = 4;
      constexpr int kPerClient = 75;
      const std::size_t sizes[] = {1, 700, 8184, 8185, 16400, 65536, 100003};
      std::atomic<int> whole{0};
      std::mutex lock;
      std::vector<std::string> wrong;

      interrupt_writes = true;
      run_client ([&] {
          std::vector<std::thread> clients;
          for (int c = 0; c < kClients; c++)
            clients.emplace_back ([&, c] {
                test_client_thread = true;
                // Even clients keep one connection for ten requests at a
                // time; odd ones connect for each request.
                const bool keep = c % 2 == 0;
                std::unique_ptr<Connection> kept;
                for (int i = 0; i < kPerClient; i++)
                  {
                    const int n = c * kPerClient + i;
                    const std::size_t size = sizes[n % G_N_ELEMENTS (sizes)];
                    const std::string query =
                        "size=" + std::to_string (size) + "&seed=" + std::to_string (n);
                    const Params params = cgi ("GET", "/data?" + query, {{"QUERY_STRING", query}});
                    Options o;
                    o.keep_conn = keep;
                    o.timeout_ms = 5000;
                    Response r;
                    if (keep)
                      {
                        if (!kept || i % 10 == 0)
                          kept = std::make_unique<Connection> (sock, o.timeout_ms);
                        kept->send_request (params, {}, o);
                        r = kept->read_response ();
                        if (r.eof || r.reset || r.timed_out)
                          kept.reset ();
                      }
                    else
                      r = request (sock, params, {}, o);
                    if (r.got_end_request && r.app_status == 0 && r.status () == 200
                        && r.body () == pattern (size, static_cast<unsigned> (n)))
                      {
                        whole++;
                        continue;
                      }
                    std::lock_guard<std::mutex> hold (lock);
                    wrong.push_back ("request " + std::to_string (n) + " (" + std::to_string (size)
                                     + " bytes" + (keep ? ", kept" : "") + "): "
                                     + (r.timed_out ? "timed out"
                                        : !r.got_end_request ? "ended without END_REQUEST"
                                                             : "wrong bytes")
                                     + " after " + std::to_string (r.bytes_received)
                                     + " bytes received");
                  }
              });
          for (auto &t : clients)
            t.join ();
        });
      interrupt_writes = false;

      EXPECT_EQ (whole.load (), kClients * kPerClient);
      for (std::size_t i = 0; i < wrong.size () && i < 10; i++)
        ADD_FAILURE () << wrong[i];
      EXPECT_GT (interrupted_writes.load (), 100u) << "the writes were hardly interrupted";
      std::printf ("interrupted %u of %u socket writes\n", interrupted_writes.load (),
                   socket_writes.load ());
      dovrik_release (ctx);
      EXPECT_EQ (logs.texts (), std::vector<std::string> ());
    });
}
