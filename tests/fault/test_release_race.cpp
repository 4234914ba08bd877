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
 *  - send, on the thread that asked for it (a service thread finishing a
 *    deferred request): the send that carries the answer's END_REQUEST
 *    goes out (at once, under the connection lock, as the end joins the
 *    request's output queue); then, once that thread has taken the
 *    request out of the deferred set (g_hash_table_remove) and let go of
 *    the lock it did that under (g_mutex_unlock), so that the finish is
 *    in progress and the main loop can run, the thread is held, until the
 *    case lets it go (so that the kept connection's next request arrives
 *    while the finishing thread still has the connection) or until release
 *    is seen waiting for the finish;
 *  - epoll_wait: counts the workers waiting with no timeout on the set of
 *    idle kept connections, notes which set that is, and counts the
 *    connection events the main loop takes from that set while an answer
 *    is held;
 *  - g_mutex_lock and g_mutex_unlock: note which GMutexes each thread
 *    holds;
 *  - g_cond_wait, g_cond_signal and g_cond_broadcast: note the condition
 *    the main thread waits on, and when the thread whose answer was held
 *    signals one;
 *  - g_thread_pool_push, called by the thread whose answer was held: holds
 *    the push until the main thread, in release, is seen waiting (futex,
 *    read from /proc) on a mutex that thread holds, so that release runs
 *    while a finished deferred request's kept connection is queued under
 *    the lock;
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
std::atomic<bool> releasing{false};  // the main thread is about to call dovrik_release
std::atomic<bool> release_returned{false};  // ... and it has returned
// What a thread held until release waits saw of the main thread meanwhile.
enum class ReleaseWait { NOT_LOOKED, WAITED, NEVER_WAITED, RETURNED, NOT_VISIBLE };
std::atomic<ReleaseWait> release_wait{ReleaseWait::NOT_LOOKED};

// g_mutex_lock and g_mutex_unlock: the GMutexes this thread holds, as far
// as the calls that reach this program show (the library's own do).
constexpr int kMostHeld = 8;
thread_local GMutex *mutexes_held[kMostHeld];
thread_local int n_mutexes_held = 0;

// g_cond_wait, g_cond_signal and g_cond_broadcast
std::atomic<GCond *> main_waits_on{nullptr};  // the condition the main thread is inside a wait on
// Steps in the order they happened, numbered from 1 (0: not yet).
std::atomic<int> steps_taken{0};
std::atomic<int> held_thread_signalled_at{0};  // the thread whose answer was held signalled
std::atomic<int> release_returned_at{0};

// send, for a held answer
thread_local bool hold_final_send = false;  // set by the thread that finishes, for its answer
thread_local bool final_send_out = false;  // that send went out; no hold yet
// Then: the thread is held once it holds fewer mutexes than this, the ones
// it took the request out of the deferred set under (-1: no hold waits).
thread_local int hold_below_mutexes = -1;
thread_local bool answer_held_here = false;
std::atomic<bool> final_send_holding{false};
std::atomic<bool> final_send_released_in_time{false};
Latch release_final_send;
// Instead of the latch: the held send goes on once release is seen waiting
// for the finish, as nothing else can let it go while release runs.
std::atomic<bool> final_send_waits_for_release{false};

// epoll_wait
std::atomic<int> workers_on_set{0};        // inside it, waiting with no timeout
std::atomic<int> idle_set_fd{-1};          // the set they wait on
std::atomic<int> loop_set_events_while_held{0};  // connection events the main loop took from it

// g_source_set_ready_time and g_source_unref
std::atomic<bool> widen_ready_time{false};
std::atomic<bool> ready_time_window_entered{false};
std::atomic<GSource *> source_in_window{nullptr};
std::atomic<bool> freed_in_window{false};
std::atomic<bool> kept_for_worker{false};

// accept4
std::atomic<int> accepts_out_of_descriptors{0};
std::atomic<int> worker_accepts{0};  // calls on a worker: it looks at the listener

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

// Whether the thread @tid sleeps in futex on an address @watched accepts:
// its system call and first argument, as /proc shows them (GLib's GMutex
// and GCond wait on a word of their own).  -1 when /proc does not show
// it.
int
sleeps_on (pid_t tid, const std::function<bool (std::uintptr_t)> &watched)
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
  return number == SYS_futex && watched (first_argument) ? 1 : 0;
}

// What a held thread waits to see release, on the main thread, sleep on:
// a mutex the held thread holds (release waits for what that thread does
// under the lock), or the condition release waits on inside its wait
// (release waits for that thread to be done with the context).
enum class ReleaseSleepsOn { OUR_LOCK, ITS_CONDITION };

// Holds the calling thread until the main thread has called dovrik_release
// and sleeps on what @on says (seen twice, 100 ms apart, so that no passing
// wait counts), at most 10 s, or until release returns meanwhile.  Where
// /proc does not show a thread's system call, a hold on our lock lasts
// 500 ms instead, and a hold on release's condition takes the main
// thread's being inside g_cond_wait for its sleep.
void
hold_until_release_waits (ReleaseSleepsOn on)
{
  if (!wait_for_flag (releasing, 10000))
    {
      release_wait = ReleaseWait::NEVER_WAITED;
      return;
    }
  auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (10);
  bool visible = true;
  int seen = 0;
  while (std::chrono::steady_clock::now () < deadline)
    {
      if (release_returned.load ())
        {
          release_wait = ReleaseWait::RETURNED;
          return;
        }
      int waits;
      if (on == ReleaseSleepsOn::OUR_LOCK)
        waits = sleeps_on (main_tid, holds_mutex);
      else
        {
          const auto cond = reinterpret_cast<std::uintptr_t> (main_waits_on.load ());
          // A GCond waits on a word inside it, not on its first.
          waits = cond == 0 ? 0 : sleeps_on (main_tid, [cond] (std::uintptr_t a) {
              return a >= cond && a < cond + sizeof (GCond);
            });
          if (waits < 0)
            {
              visible = false;
              waits = 1;
            }
        }
      if (waits < 0)
        {
          release_wait = ReleaseWait::NOT_VISIBLE;
          g_usleep (kWindowUs);
          return;
        }
      if (waits > 0 && ++seen == 2)
        {
          release_wait = visible ? ReleaseWait::WAITED : ReleaseWait::NOT_VISIBLE;
          return;
        }
      if (waits == 0)
        seen = 0;
      std::this_thread::sleep_for (std::chrono::milliseconds (seen > 0 ? 100 : 1));
    }
  release_wait = ReleaseWait::NEVER_WAITED;
}

// Tells the case what release was seen doing while a thread was held.
void
expect_release_waited (const char *on_what)
{
  switch (release_wait.load ())
    {
    case ReleaseWait::WAITED:
      break;
    case ReleaseWait::NOT_VISIBLE:
      std::printf ("/proc shows no thread's system call: release was not seen asleep\n");
      break;
    case ReleaseWait::RETURNED:
      ADD_FAILURE () << "release returned while it should have waited on " << on_what;
      break;
    default:
      ADD_FAILURE () << "release never waited on " << on_what;
    }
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
  // Only the push that follows a held answer, on the thread that held it.
  if (!answer_held_here || !widen_push.exchange (false))
    return real (pool, data, error);
  push_window_entered = true;
  hold_until_release_waits (ReleaseSleepsOn::OUR_LOCK);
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

namespace {

void hold_after_final_send ();

} // namespace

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
  if (hold_below_mutexes >= 0 && n_mutexes_held < hold_below_mutexes)
    {
      hold_below_mutexes = -1;
      hold_after_final_send ();
    }
}

gboolean
g_hash_table_remove (GHashTable *table, gconstpointer key)
{
  static auto *const real = next_definition<decltype (g_hash_table_remove)> ("g_hash_table_remove");
  const gboolean removed = real (table, key);
  // The first removal after the final send is the finish taking its
  // request out of the deferred set.
  if (removed && final_send_out)
    {
      final_send_out = false;
      hold_below_mutexes = n_mutexes_held;
    }
  return removed;
}

void
g_cond_wait (GCond *cond, GMutex *mutex)
{
  static auto *const real = next_definition<decltype (g_cond_wait)> ("g_cond_wait");
  const bool on_main = !on_worker ();
  if (on_main)
    main_waits_on = cond;
  real (cond, mutex);
  if (on_main)
    main_waits_on = nullptr;
}

namespace {

// The first signal of the thread whose answer was held: a finish telling
// release that it is done.
void
note_signal ()
{
  if (answer_held_here && held_thread_signalled_at.load () == 0)
    held_thread_signalled_at = ++steps_taken;
}

} // namespace

void
g_cond_signal (GCond *cond)
{
  static auto *const real = next_definition<decltype (g_cond_signal)> ("g_cond_signal");
  note_signal ();
  real (cond);
}

void
g_cond_broadcast (GCond *cond)
{
  static auto *const real = next_definition<decltype (g_cond_broadcast)> ("g_cond_broadcast");
  note_signal ();
  real (cond);
}

int
epoll_wait (int epfd, struct epoll_event *events, int maxevents, int timeout)
{
  static auto *const real = next_definition<decltype (epoll_wait)> ("epoll_wait");
  const bool parked = timeout < 0 && on_worker ();
  if (parked)
    {
      idle_set_fd = epfd;
      ++workers_on_set;
    }
  const int n = real (epfd, events, maxevents, timeout);
  if (parked)
    --workers_on_set;
  // The main loop reading the workers' set while nobody is parked on it.
  // The wake-up eventfd is number 0 in the set; connections have theirs.
  if (!on_worker () && epfd == idle_set_fd.load () && final_send_holding.load ())
    for (int i = 0; i < n; i++)
      if (events[i].data.u64 != 0)
        ++loop_set_events_while_held;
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
  if (on_worker ())
    ++worker_accepts;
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
      // The client has the whole answer now; this thread still has the
      // connection.  Held here, under a lock the main loop needs, it would
      // hold the main loop too, and the finish would not have begun.
      hold_final_send = false;
      final_send_out = true;
    }
  return sent;
}

namespace {

// Holds the thread whose final send went out, until the case lets it go
// or release is seen waiting for the finish.
void
hold_after_final_send ()
{
  answer_held_here = true;
  final_send_holding = true;
  if (final_send_waits_for_release.load ())
    {
      hold_until_release_waits (ReleaseSleepsOn::ITS_CONDITION);
      final_send_released_in_time = true;
    }
  else
    final_send_released_in_time = release_final_send.wait (20000);
  final_send_holding = false;
}

} // namespace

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

// A deferred request a /defer callback handed to the case, and how many
// times a worker had looked at the listener by then.
struct Handed {
  DovrikRequest *request;
  int worker_accepts;
};

std::mutex handed_lock;
std::vector<Handed> handed;

std::size_t
handed_count ()
{
  std::lock_guard<std::mutex> hold (handed_lock);
  return handed.size ();
}

// The @i-th request handed over, or an empty entry while there is none.
Handed
handed_at (std::size_t i)
{
  std::lock_guard<std::mutex> hold (handed_lock);
  return i < handed.size () ? handed[i] : Handed{};
}

// /defer: defers the request and hands it to the case, which answers and
// finishes it on a thread of its choosing.  Its body, if any, is left
// unread.
gboolean
defer_to_the_case (DovrikRequest *r, gpointer)
{
  if (!dovrik_request_defer (r))
    return reply_ok (r, "not deferred");
  std::lock_guard<std::mutex> hold (handed_lock);
  handed.push_back ({r, worker_accepts.load ()});
  return TRUE;
}

} // namespace

// ---- Release while a finished deferred request queues its kept connection -------

/* Two workers.  The push into GLib's pool that may still race release is
 * the one a service thread makes when it finishes a deferred request on a
 * kept connection whose next request is whole by then: the connection
 * joins the run queue and, with no worker parked and a thread free under
 * max-threads, a pool task is started for it, all under the connection
 * lock, after seeing the context still serving.  Release marks the context
 * stopping under that lock, and waits for finishes in progress before it
 * frees the pool.  Here that push is held until release is seen waiting on
 * the lock.
 *
 * The way there, each step seen before the next is taken:
 *  - K, a kept connection, is served once (so it is registered in the
 *    workers' set) and its worker, A, waits on the set;
 *  - N1, a new connection whose callback blocks, cuts A's wait short and
 *    takes A; with nobody parked, the main loop watches the set;
 *  - K sends /defer: the main loop reads it and starts a second worker, B,
 *    whose callback defers it; no connection idles now, so B does not wait
 *    on the set, looks at the listener and returns to the pool;
 *  - K2, a kept connection, is deferred the same way, and once its worker
 *    has looked at the listener after it (so is past the set for good),
 *    K2's request is finished on the main thread: K2 idles in the set with
 *    nobody parked on it, so the main loop watches the set, one worker
 *    busy and none parked;
 *  - a service thread answers K's request and finishes it: the send that
 *    carries END_REQUEST goes out and is then held; meanwhile the client
 *    sends K's third request, whose event the main loop takes from the set
 *    while the finishing thread still has K, so K is marked pending;
 *  - the send is let go: K is pending, so the finish reads again, finds
 *    the third request whole, queues K and starts a pool task for it (A
 *    busy, B gone, nobody parked to cut short), under the lock; the push
 *    is held while the main thread calls dovrik_release.
 * Release must wait for the push, then serve K's third request and the
 * running N1, end the idle K2, and return: no crash, no critical, no
 * warning, every answer whole. */
TEST (ReleaseRace, FinishedDeferredRequestQueuesItsKeptConnectionWhileReleaseFreesThePool)
{
  run_in_child ([] {
      LogCapture logs;
      TempDir dir;
      const std::string sock = dir / "s.sock";
      DovrikCtx *ctx = create_context (sock, 2);
      if (ctx == nullptr)
        return;
      dovrik_add_path (ctx, "/k", answer_path_and_query, nullptr, nullptr);
      dovrik_add_path (ctx, "/defer", defer_to_the_case, nullptr, nullptr);
      Latch n1_entered, n1_go;
      Handler block = blocking_reply (n1_entered, n1_go, "n1", 20000);
      dovrik_add_path (ctx, "/block",
                       [] (DovrikRequest *r, gpointer fn) -> gboolean {
                         return (*static_cast<Handler *> (fn)) (r);
                       },
                       &block, nullptr);

      // Kept requests go out in one write each, so that whoever an event
      // wakes reads the whole request at once.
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
          c.send_raw (kept_request ("/defer", "n=2"));
          r2 = c.read_response ();
          k_second.open ();
          if (!k_send_third.wait (kClientMs))
            return;
          c.send_raw (kept_request ("/k", "n=3"));
          r3 = c.read_response ();
          if (r3.got_end_request)
            k_after = c.read_until_close (&k_ended);
        });
      step ([&] { return k_first.is_open () && workers_on_set.load () == 1; },
            "K's first request was not answered, or its worker did not wait on the idle set");

      Response rn1;
      std::thread n1_client;
      if (made)
        n1_client = std::thread ([&] {
            rn1 = request (sock, cgi ("GET", "/block"), {}, new_connection);
          });
      step ([&] { return n1_entered.is_open () && workers_on_set.load () == 0; },
            "N1 did not take the waiting worker");

      if (made)
        k_send_second.open ();
      step ([&] {
          return handed_count () >= 1 && dovrik_get_counter (ctx, DOVRIK_COUNTER_DEFERRED) == 1;
        }, "K's second request was not deferred");

      Response rk2;
      std::string k2_after;
      bool k2_ended = false;
      Latch k2_answered;
      std::thread k2_client;
      if (made)
        k2_client = std::thread ([&] {
            Connection c (sock, kClientMs);
            c.send_raw (kept_request ("/defer", "k2"));
            rk2 = c.read_response ();
            k2_answered.open ();
            if (rk2.got_end_request)
              k2_after = c.read_until_close (&k2_ended);
          });
      // A worker looks at the listener only after it has passed by the
      // set, and does not come back to the set before it returns to the
      // pool: had it parked, the push below would be a cut instead.
      step ([&] {
          return handed_count () >= 2 && dovrik_get_counter (ctx, DOVRIK_COUNTER_DEFERRED) == 2
                 && worker_accepts.load () > handed_at (1).worker_accepts;
        }, "K2's request was not deferred, or its worker never went on to the listener");
      if (made)
        {
          // Finished off the pool, so K2 idles with nobody parked on it.
          DovrikRequest *k2 = handed_at (1).request;
          answer_path_and_query (k2, nullptr);
          dovrik_request_finish (k2);
        }
      step ([&] {
          return k2_answered.is_open () && dovrik_get_counter (ctx, DOVRIK_COUNTER_IDLE_KEPT) == 1
                 && workers_on_set.load () == 0;
        }, "K2 was not answered, or it did not idle in the set with nobody parked");

      // K's answer and its finish, on a thread of the service's own.
      std::atomic<bool> finished{false};
      std::thread finisher;
      if (made)
        finisher = std::thread ([&] {
            DovrikRequest *k = handed_at (0).request;
            hold_final_send = true;
            answer_path_and_query (k, nullptr);
            dovrik_request_finish (k);
            finished = true;
          });
      step ([&] { return final_send_holding.load () && k_second.is_open (); },
            "K's deferred answer was not held in its final send");

      if (made)
        k_send_third.open ();
      // The main loop marks K pending in the dispatch that read the event,
      // before the step looks again.
      step ([&] { return loop_set_events_while_held.load () >= 1 && workers_on_set.load () == 0; },
            "K's third request never reached the main loop while its deferred answer was held");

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
              << "the finish did not start a pool task for K's third request: the race was not "
                 "made";
        }
      if (made)
        {
          EXPECT_EQ (dovrik_get_counter (ctx, DOVRIK_COUNTER_QUEUED), 1u)
              << "K did not wait in the run queue while its push was held";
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
      release_returned = true;

      k_client.join ();
      if (k2_client.joinable ())
        k2_client.join ();
      if (n1_client.joinable ())
        n1_client.join ();
      n1_release.join ();
      if (finisher.joinable ())
        finisher.join ();
      if (!made)
        return;

      EXPECT_TRUE (final_send_released_in_time.load ());
      EXPECT_TRUE (finished.load ());
      EXPECT_TRUE (push_done.load ());
      EXPECT_TRUE (push_succeeded.load ()) << "the pool refused the push";
      expect_release_waited ("the lock the pushing thread held");

      EXPECT_EQ (rk2.body (), "/defer:k2") << rk2.out;
      EXPECT_TRUE (k2_ended && k2_after.empty ())
          << "idle K2 was not closed by release: " << k2_after.size () << " more bytes, ended "
          << k2_ended;
      EXPECT_EQ (r1.body (), "/k:n=1") << r1.out;
      EXPECT_EQ (r2.body (), "/defer:n=2") << r2.out;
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
      EXPECT_EQ (logs.texts (), std::vector<std::string> ());
    });
}

// ---- Release while a service thread finishes a deferred request ------------------

/* One worker.  A service thread finishes a deferred request: the send
 * that carries its END_REQUEST goes out, the finish takes the request out
 * of the deferred set, and the thread is then held while the main thread
 * releases the context.  The finish still uses the context after
 * that send: it closes a connection used once, or tries to keep a kept one
 * and finds release begun, and then tells release it is done.  So release
 * must wait for it before it frees the pool, the connection lock or the
 * connection: the send is let go only once release is seen asleep on its
 * condition, and release must return only after the finish has signalled
 * it.  The answer arrives whole, and nothing crashes or is logged. */
namespace {

struct FinishRow {
  const char *name;
  bool keep_conn;
};

// Printed by name: GoogleTest would otherwise dump the bytes of the row,
// padding included.
void
PrintTo (const FinishRow &row, std::ostream *os)
{
  *os << row.name;
}

const FinishRow kFinishRows[] = {
  {"connection_used_once", false},
  {"kept_connection", true},
};

class ReleaseRaceFinish : public ::testing::TestWithParam<FinishRow> {};

} // namespace

TEST_P (ReleaseRaceFinish, ReleaseWaitsForAFinishHeldInItsFinalSend)
{
  const bool keep = GetParam ().keep_conn;
  run_in_child ([keep] {
      LogCapture logs;
      TempDir dir;
      const std::string sock = dir / "s.sock";
      DovrikCtx *ctx = create_context (sock, 1);
      if (ctx == nullptr)
        return;
      dovrik_add_path (ctx, "/defer", defer_to_the_case, nullptr, nullptr);

      Response r;
      std::string after;
      bool ended = false;
      std::thread client ([&] {
          Connection c (sock, 20000);
          c.send_raw (request_bytes (cgi ("GET", "/defer", {{"QUERY_STRING", "f"}}), keep));
          r = c.read_response ();
          if (r.got_end_request)
            after = c.read_until_close (&ended);
        });
      bool made = pump_until ([&] {
          return handed_count () >= 1 && dovrik_get_counter (ctx, DOVRIK_COUNTER_DEFERRED) == 1;
        });
      EXPECT_TRUE (made) << "the request was not deferred";

      // Nothing but release can let the finish go on now: the send waits
      // until release is seen asleep on the condition a finish signals.
      std::atomic<bool> finished{false};
      std::thread finisher;
      if (made)
        {
          final_send_waits_for_release = true;
          finisher = std::thread ([&] {
              DovrikRequest *f = handed_at (0).request;
              hold_final_send = true;
              answer_path_and_query (f, nullptr);
              dovrik_request_finish (f);
              finished = true;
            });
          made = wait_for_flag (final_send_holding, 10000);
          EXPECT_TRUE (made) << "the finish's final send was not held";
        }
      releasing = true;
      dovrik_release (ctx);
      release_returned_at = ++steps_taken;
      release_returned = true;

      client.join ();
      if (finisher.joinable ())
        finisher.join ();
      if (!made)
        return;

      EXPECT_TRUE (finished.load ());
      expect_release_waited ("the finish in progress");
      EXPECT_NE (held_thread_signalled_at.load (), 0) << "the finish never signalled release";
      EXPECT_LT (held_thread_signalled_at.load (), release_returned_at.load ())
          << "release returned before the finish was done with the context";
      EXPECT_TRUE (r.got_end_request) << "timed out " << r.timed_out << ", eof " << r.eof;
      EXPECT_EQ (r.body (), "/defer:f") << r.out;
      EXPECT_TRUE (ended && after.empty ())
          << "the connection was not closed after its answer: " << after.size ()
          << " more bytes, ended " << ended;
      EXPECT_EQ (logs.texts (), std::vector<std::string> ());
    });
}

INSTANTIATE_TEST_SUITE_P (Table, ReleaseRaceFinish, ::testing::ValuesIn (kFinishRows),
                          CaseName ());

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
