/* Release racing the pool's workers, and answers written while signals
 * interrupt the writes, made to happen on every run instead of once in a
 * while.
 *
 * This program defines GLib and C library functions the library calls.
 * The library calls them through its PLT, so the definitions here win over
 * GLib's and the C library's; each one forwards to the real function
 * (dlsym RTLD_NEXT), after widening a race window or failing the call the
 * way the kernel may:
 *  - g_thread_pool_push, called by a worker: sleeps 500 ms first, so that
 *    release runs while a worker requeues a kept connection;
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
 * Each stays a plain forwarder until its case switches it on.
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// g_thread_pool_push
std::atomic<bool> widen_push{false};
std::atomic<bool> push_window_entered{false};
std::atomic<GThreadPool *> last_pool{nullptr};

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
  if (on_worker () && widen_push.exchange (false))
    {
      push_window_entered = true;
      g_usleep (kWindowUs);
    }
  return real (pool, data, error);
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
  return real (fd, buffer, length, flags);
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
      body ();
      const bool failed = ::testing::Test::HasFailure ();
      std::fflush (stdout);
      std::fflush (stderr);
      _exit (failed ? 1 : 0);
    }
  auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (timeout_ms);
  int status = 0;
  pid_t ended;
  while ((ended = waitpid (pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now () < deadline)
    std::this_thread::sleep_for (std::chrono::milliseconds (10));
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

bool
wait_for_flag (const std::atomic<bool> &flag, int timeout_ms)
{
  auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (timeout_ms);
  while (!flag.load () && std::chrono::steady_clock::now () < deadline)
    std::this_thread::sleep_for (std::chrono::milliseconds (1));
  return flag.load ();
}

} // namespace

// ---- Release while a worker requeues a kept connection ------------------------

/* One worker.  A kept connection's first request is answered while the
 * rest of its body is still to come, so the worker goes on reading it; a
 * second client's request meanwhile waits in the queue.  Then the body's
 * end arrives together with the kept connection's next request: the worker
 * finds it whole, sees other work waiting and puts the connection back in
 * the pool's queue, and that push is held for 500 ms while the main thread
 * releases the context.  Release must neither crash (a push into a pool
 * being freed fails, without a GError) nor hang, and every client must get
 * its answer or see its connection end. */
TEST (ReleaseRace, WorkerRequeuesAKeptConnectionWhileReleaseFreesThePool)
{
  run_in_child ([] {
      LogCapture logs;
      TempDir dir;
      const std::string sock = dir / "s.sock";
      DovrikCtx *ctx = create_context (sock, 1);
      if (ctx == nullptr)
        return;
      dovrik_add_path (ctx, "/k", answer_path_and_query, nullptr, nullptr);
      dovrik_add_path (ctx, "/b", answer_path_and_query, nullptr, nullptr);

      const std::string first =
          begin_request_record (1, kRoleResponder, kFlagKeepConn)
          + params_records (1, cgi ("POST", "/k", {{"CONTENT_LENGTH", "10"}, {"QUERY_STRING", "n=1"}}))
          + encode_record (kParams, 1, {}) + stdin_records (1, "12345");
      // One write, so that the worker reads the body's end and the next
      // request together.
      const std::string rest = stdin_records (1, "67890") + encode_record (kStdin, 1, {})
                               + request_bytes (cgi ("GET", "/k", {{"QUERY_STRING", "n=2"}}), true);

      Gate first_answered, send_rest;
      Response r1, r2, rb;
      bool kept_ended = false;
      std::thread kept_client ([&] {
          Connection k (sock);
          k.send_raw (first);
          r1 = k.read_response ();
          first_answered.open ();
          send_rest.wait (10000);
          k.send_raw (rest);
          r2 = k.read_response ();
          if (!r2.eof && !r2.reset)
            k.read_until_close (&kept_ended);
        });
      std::thread queued_client;

      bool queued = pump_until ([&] { return first_answered.is_open (); });
      if (queued)
        {
          queued_client = std::thread ([&] {
              rb = request (sock, cgi ("GET", "/b", {{"QUERY_STRING", "b"}}));
            });
          // The worker still reads the first request's body, so the second
          // client's connection is in the queue once the main loop took it.
          queued = pump_until ([] {
              GThreadPool *pool = last_pool.load ();
              return pool != nullptr && g_thread_pool_unprocessed (pool) >= 1;
            });
        }
      EXPECT_TRUE (queued) << "the second client's request never waited in the queue";

      widen_push = true;
      send_rest.open ();
      EXPECT_TRUE (pump_until ([] { return push_window_entered.load (); }, 5000))
          << "no worker put the kept connection back in the queue: the race was not made";
      dovrik_release (ctx);
      widen_push = false;

      kept_client.join ();
      if (queued_client.joinable ())
        queued_client.join ();
      EXPECT_EQ (r1.body (), "/k:n=1") << r1.out;
      EXPECT_TRUE (r1.got_end_request);
      EXPECT_TRUE (answered_or_ended (r2, "/k:n=2"))
          << "kept connection's second request: timed out " << r2.timed_out << ", " << r2.out;
      EXPECT_TRUE (answered_or_ended (rb, "/b:b"))
          << "queued client: timed out " << rb.timed_out << ", " << rb.out;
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
      Gate entered, go;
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
      Gate limit_restored;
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
