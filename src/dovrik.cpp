/* SPDX-License-Identifier: LGPL-2.1-or-later */
// libdovrik: FastCGI requests from a Unix-domain socket, served by a GLib
// service.  The one implementation unit; everything but the exported
// functions is static.
//
// Where things live:
//   - src/framing.h: the FastCGI framing, pure functions of bytes (record
//     headers, the name-value pair walker, the head scan, building the
//     parameters, the STDOUT and END_REQUEST framing, the GET_VALUES
//     answer, the canned pages).  Included here alone, and by the head
//     fuzzer, which needs nothing else.
//   - this file: the state machine (intake, the gate, the queue, the
//     workers, the idle set, deferred requests, release, the status page),
//     the sockets, the context's lifecycle and the exported functions.
//
// Who does what:
//   - The main loop (the thread that iterates the default main context)
//     accepts, reads each head and checks it (the request-head gate), reads
//     a small body (up to body-buffer) before a worker is taken, cutting
//     one that trickles, and drains a body a callback left unread: never
//     blocking, each wait under its deadline.
//   - Every request ready for a worker waits in one run queue, oldest
//     first, which the library keeps under conn_lock; GLib's pool only
//     provides the threads.
//   - Workers (the context's pool) run the callbacks, streaming a longer
//     body to them; a worker that frees up takes the oldest queued request,
//     else waits on the epoll set of idle kept connections and serves
//     whichever sends next, else may accept from the listener itself.
//     While no worker waits on that set and a thread could be started for
//     what comes there, the main loop watches it.
//   - A request its callback deferred belongs to the service until the
//     service finishes it, on any thread.
// libfcgi is kept for its record types and its stream functions
// (FCGX_GetParam, FCGX_GetStr, FCGX_PutStr, FCGX_GetError work on the
// request record the library fills in); it never reads or writes a socket.
// A connection record is in exactly one state, owned by one party: HEAD and
// DRAIN (the main loop), QUEUED (the run queue), RUNNING (one worker),
// IDLE (the workers' epoll set, or the main loop's when that set cannot
// take it), DEFERRED (the service).  Every move goes through
// fcgi_connection_move, which also does what leaving and entering a state
// mean.  The context keeps every record in a set, so that release finds
// each one.
//
// Contents, in the order a connection travels:
//   Constants, Ownership vocabulary, Records, Error domain and texts,
//     Limits, Counters, libfcgi set-up
//   Connection records and the state mover
//   Stages declared ahead: the few entry points called before they are
//     defined
//   Intake: accept4 on the listener, and the back-off while descriptors or
//     memory run out
//   Request-head gate: the head read into the connection's buffer and
//     checked (by framing.h's scan), a small body with it
//   Waiting on the main loop: heads, drains and the idle connections the
//     workers' set could not take, under their deadlines
//   Queue: the run queue, the queue rule, and waking a worker for it
//   The worker: the pool's task, accepting when it frees up
//   Serving a request: the request record, its checks, the callback
//   Request body: the callback's body stream
//   The answer: the callback's STDOUT stream, framed as libfcgi frames it
//   Finishing a request: the end of the answer, then serve again, hand
//     back, drain or close
//   Draining an unread body
//   Idle kept connections: the workers' epoll set
//   Deferred requests
//   Release: ending what is served
//   Sockets, Sockets passed by systemd
//   Context lifecycle: creation, and the teardown both release and a
//     failed creation use
//   The exported functions: lifecycle, paths, handler services, limits,
//     counters and the status page, deferred answers, versions

#include "dovrik.h"

#include <fastcgi.h>
#include <fcgiapp.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "framing.h"

namespace {

// ---- Constants ---------------------------------------------------------------
// Every number the library works by, in one place: the settable limits with
// their defaults and ranges, then the fixed ones, each with why it is fixed.

// The last of the DovrikLimit and DovrikCounter values: new ones are added
// at the end.
#define DOVRIK_LIMIT_LAST DOVRIK_LIMIT_SLOW_CALLBACK_MS
#define DOVRIK_COUNTER_LAST DOVRIK_COUNTER_CONNECTIONS_OPEN

struct LimitInfo {
  DovrikLimit limit;
  const char *name;  // as the status page and the errors name it
  gint64 default_value;
  gint64 min;
  gint64 max;
};

// Indexed by DovrikLimit, and the only place a limit's default lives.
constexpr LimitInfo limit_info[] = {
  {DOVRIK_LIMIT_BACKLOG, "backlog", 10, 1, 65535},
  // A new connection is dropped when more than this many already wait in
  // the queue for a worker (see fcgi_admit_connection).
  {DOVRIK_LIMIT_QUEUED_REQUESTS, "queued-requests", 8, 0, G_MAXINT},
  {DOVRIK_LIMIT_MAX_BODY, "max-body", 10485760, 0, G_MAXUINT32},
  // The most bytes a request's head may take: BEGIN_REQUEST and the
  // parameter records through the empty one, and any GET_VALUES records
  // before them.  nginx puts all parameters into one PARAMS record of at
  // most 65535 bytes, so its largest head is 65568 bytes (with
  // large_client_header_buffers raised to 64k); 72 KiB holds it with room
  // for the GET_VALUES records a web server may send first.
  {DOVRIK_LIMIT_HEAD_BYTES, "head-bytes", 73728, 1024, 1048576},
  // How long a connection may take to deliver its whole head, counted from
  // its acceptance (or, on a kept connection, from the first byte of the
  // next request).  One deadline for the head, not one per read: a peer
  // that trickles holds a descriptor and a main-loop watch for this long,
  // never a worker.
  {DOVRIK_LIMIT_HEAD_TIMEOUT_MS, "head-timeout-ms", 5 * 1000, 1, 3600 * 1000},
  // How long a read or write inside a callback may make no progress before
  // it fails: the web server's own default for both directions.
  {DOVRIK_LIMIT_IO_TIMEOUT_MS, "io-timeout-ms", 60 * 1000, 1, 24 * 3600 * 1000},
  // No default of its own: it is dovrik_create's argument, and also takes
  // -1 (no limit).
  {DOVRIK_LIMIT_MAX_THREADS, "max-threads", 0, 1, G_MAXINT},
  // How much of a body the main loop reads before the request takes a
  // worker: nginx's own client body buffer (16 KiB) four times over, so
  // that the forms and small uploads a web server passes on never wait on
  // a worker.  A body within it is read for as long as it keeps to the
  // rate below (with a rate of 0, until io-timeout-ms pass without a
  // byte), past the head deadline if need be, and is cut there otherwise.
  {DOVRIK_LIMIT_BODY_BUFFER, "body-buffer", 65536, 0, 16 * 1024 * 1024},
  // A body must average this many bytes per second, once the grace has
  // passed: on the main loop over the body since its head was whole, and
  // on a worker that streams it over what the worker read since it took
  // the body, with a grace of its own.  A peer that trickles holds a
  // worker for the grace plus what its bytes buy, never for as long as it
  // likes.  Any real upload (nginx passes bodies at the client's pace when
  // its request buffering is off) is far faster.
  {DOVRIK_LIMIT_BODY_MIN_RATE, "body-min-rate", 500, 0, G_MAXINT},
  {DOVRIK_LIMIT_BODY_GRACE_MS, "body-grace-ms", 20000, 0, 24 * 3600 * 1000},
  // Requests a service may have deferred at once.  Each holds a connection
  // and its buffers (about 20 KiB) until the service answers it.
  {DOVRIK_LIMIT_DEFERRED_REQUESTS, "deferred-requests", 1024, 0, G_MAXINT},
  // What the main loop's buffers may hold, all connections together, for
  // heads and bodies that are still arriving (HEAD and DRAIN): each
  // connection's bound alone does not bound thousands of them.  nginx
  // bounds the same thing as worker_connections times its buffers (Debian
  // runs 768 connections per worker).  Here each head takes its share
  // before its first byte is read, what it may come to hold: head-bytes
  // plus body-buffer plus a chunk, 144 KiB by default, so 128 MiB lets some
  // 900 heads and buffered bodies arrive at once.  A web server has far
  // fewer arriving at any moment (nginx writes a head and a buffered body
  // at once, and a request whole in its first chunk needs no share), and
  // past the budget new heads are not read: their bytes wait in the kernel.
  {DOVRIK_LIMIT_LOOP_BUFFERS, "loop-buffers", 128 * 1024 * 1024, 65536, G_GINT64_CONSTANT (1) << 40},
  // Framed bytes a deferred request may have waiting for its web server
  // before a write is refused as one that would block.  Behind the socket's
  // own buffer (about 200 KiB for a Unix socket on Linux), eight records
  // keep a web server that reads busy between two turns of the main loop,
  // and a full deferred-requests limit of them stays at 64 MiB.
  {DOVRIK_LIMIT_OUTPUT_QUEUE, "output-queue", 65536, 1, 1 << 30},
  // How long a callback may run before it counts as slow and is named in a
  // warning.  Five seconds is far past what a page of a web service takes
  // and well inside the minute a web server waits for an answer, so the
  // warning comes while the client may still be waiting.
  {DOVRIK_LIMIT_SLOW_CALLBACK_MS, "slow-callback-ms", 5000, 0, 24 * 3600 * 1000},
};
static_assert (G_N_ELEMENTS (limit_info) == DOVRIK_LIMIT_LAST + 1, "one entry per DovrikLimit");

constexpr bool
limit_info_in_order () noexcept
{
  for (gsize i = 0; i < G_N_ELEMENTS (limit_info); i++)
    if (limit_info[i].limit != (DovrikLimit) i)
      return false;
  return true;
}
static_assert (limit_info_in_order (), "limit_info is indexed by DovrikLimit");

// Indexed by DovrikCounter: the names the status page gives them.
constexpr const char *counter_names[] = {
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
static_assert (G_N_ELEMENTS (counter_names) == DOVRIK_COUNTER_LAST + 1,
               "one name per DovrikCounter");

// How long the library reads and discards a body the callback left unread,
// after the answer has gone out, before it closes the connection instead.
// Fixed: the answer is out by then, so this only bounds how long a
// connection the web server is done with holds a descriptor and a watch.
constexpr gint64 DOVRIK_DRAIN_TIMEOUT_SECONDS = 5;
// How long the intake stops watching the listener when accept fails for
// want of descriptors or memory.  It resumes earlier as soon as one of the
// context's own connections closes, which is what usually ends the want.
constexpr gint64 DOVRIK_ACCEPT_BACKOFF_MS = 100;
// How long a worker that frees up waits for a new connection on the
// listener, or for the head of a connection it just accepted, before it
// goes back to sleep.  A web server under load connects and sends within a
// round trip; serving on the same thread saves the main loop's hand-off and
// a thread wake-up.  (A kept connection's next request is waited for
// without a timer: see fcgi_park.)
constexpr long DOVRIK_LINGER_MICROSECONDS = 100;
// With no limit on threads, how many workers may wait on their kept
// connections at once: past this, idle kept connections go to the main
// loop rather than each keeping a thread of its own.
constexpr guint DOVRIK_MAX_PARKED_UNLIMITED = 64;
// How long release gives the output deferred requests have queued (and
// the ends of finished ones still going out) to reach their web servers,
// all of them together, before it drops what is left and closes them.
constexpr gint64 DOVRIK_RELEASE_SEND_GRACE_MS = 500;
// How long release waits for the heads of connections already accepted.
// The web server writes a head right after it connects; a peer that has not
// within this time is closed.
constexpr gint64 DOVRIK_RELEASE_HEAD_GRACE_MS = 200;
// How often, at most, the listen queue's depth is sampled after accepting
// for its high-water mark: each look is a netlink round trip for a Unix
// socket, too dear for every accept of a busy service, and a queue that
// builds up stays for longer than this.
constexpr gint64 DOVRIK_LISTEN_SAMPLE_MS = 50;

// Keepalive on accepted TCP connections: the first probe after 60 s of
// silence, then every 10 s, the connection given up after 6 unanswered
// (nginx's kept upstream connections are quiet between requests, so only
// a host that is gone fails them).
constexpr int DOVRIK_TCP_KEEPIDLE_S = 60;
constexpr int DOVRIK_TCP_KEEPINTVL_S = 10;
constexpr int DOVRIK_TCP_KEEPCNT = 6;

// Bytes a connection's buffer starts with: enough for nginx's usual head
// and the first STDIN record behind it, so one read takes a whole GET.
constexpr gsize DOVRIK_READ_CHUNK = 8192;
// The main loop watches every connection it waits for through one epoll
// set, which the main context polls as one descriptor: with thousands of
// silent peers an iteration costs the same as with none.  Up to this many
// ready connections are handled per dispatch; the rest are there at the
// next iteration.
constexpr int DOVRIK_LOOP_EVENTS = 64;
// After a burst the freed buffers stay in the allocator's arenas, resident,
// until they are handed back.  malloc_trim walks every arena and costs
// milliseconds on a large heap, so the main loop calls it only once the
// sum of its buffers, having reached DOVRIK_TRIM_AFTER, has fallen below
// DOVRIK_TRIM_BELOW again, and at most once per DOVRIK_TRIM_INTERVAL_MS:
// below those sizes what the arenas keep is small beside the process.
constexpr guint64 DOVRIK_TRIM_AFTER = 16 * 1024 * 1024;
constexpr guint64 DOVRIK_TRIM_BELOW = 4 * 1024 * 1024;
constexpr gint64 DOVRIK_TRIM_INTERVAL_MS = 10 * 1000;

// What a whole-body read asks for at a time when the body declares no
// length (or has passed it): the body buffer's default, so that a body that
// came whole before the callback is usually taken in one read.
constexpr gsize DOVRIK_BODY_CHUNK = 65536;

// The socket's directory and the socket itself, as the API promises them.
constexpr mode_t DOVRIK_SOCKET_DIR_MODE = 0751;
constexpr mode_t DOVRIK_SOCKET_MODE = 0770;

// ---- Ownership vocabulary ------------------------------------------------
// GFreeDeleter, which the framing uses too, is framing.h's.

struct HashTableUnref {
  void operator() (GHashTable *t) const noexcept { g_hash_table_unref (t); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;

// A descriptor that is closed unless ownership is passed on with release ().
class UniqueFd {
public:
  explicit UniqueFd (int fd = -1) noexcept : fd_ (fd) {}
  ~UniqueFd () { reset (); }
  UniqueFd (const UniqueFd &) = delete;
  UniqueFd &operator= (const UniqueFd &) = delete;
  int get () const noexcept { return fd_; }
  int release () noexcept { int fd = fd_; fd_ = -1; return fd; }
  void reset () noexcept
  {
    if (fd_ >= 0) {
      int saved = errno;  // the caller's error text must survive the close
      close (fd_);
      errno = saved;
    }
    fd_ = -1;
  }

private:
  int fd_;
};

// A socket file this call bound, removed again unless kept.
class BoundFile {
public:
  explicit BoundFile (const gchar *path) noexcept : path_ (path) {}
  ~BoundFile () { if (path_) g_unlink (path_); }
  BoundFile (const BoundFile &) = delete;
  BoundFile &operator= (const BoundFile &) = delete;
  void keep () noexcept { path_ = nullptr; }

private:
  const gchar *path_;
};

// Scoped holders for the two GLib locks.
class RecLock {
public:
  explicit RecLock (GRecMutex *m) noexcept : m_ (m) { g_rec_mutex_lock (m_); }
  ~RecLock () { g_rec_mutex_unlock (m_); }
  RecLock (const RecLock &) = delete;
  RecLock &operator= (const RecLock &) = delete;

private:
  GRecMutex *m_;
};

class Lock {
public:
  explicit Lock (GMutex *m) noexcept : m_ (m) { g_mutex_lock (m_); }
  ~Lock () { g_mutex_unlock (m_); }
  Lock (const Lock &) = delete;
  Lock &operator= (const Lock &) = delete;

private:
  GMutex *m_;
};

}  // namespace

// Precondition checks that name the bare function, as GLib's own do in C:
// in C++ G_STRFUNC would print the whole signature.
#define dovrik_return_val_if_fail(expr, val)                            \
  G_STMT_START {                                                        \
    if (G_LIKELY (expr)) {                                              \
    } else {                                                            \
      g_return_if_fail_warning (G_LOG_DOMAIN, __func__, #expr);         \
      return (val);                                                     \
    }                                                                   \
  } G_STMT_END

#define dovrik_return_if_fail(expr)                                     \
  G_STMT_START {                                                        \
    if (G_LIKELY (expr)) {                                              \
    } else {                                                            \
      g_return_if_fail_warning (G_LOG_DOMAIN, __func__, #expr);         \
      return;                                                           \
    }                                                                   \
  } G_STMT_END

// Every line the library logs while serving: warning level, no domain.
#define fcgi_warning(format, ...) \
  g_log (nullptr, G_LOG_LEVEL_WARNING, format, ##__VA_ARGS__)

// ---- Records -------------------------------------------------------------

namespace {

// Where a connection is.  Exactly one owner at a time: the main loop while
// it waits for its head (HEAD; a worker that accepted the connection itself
// has it until its first look at the head, and release during its grace
// for heads) or for the end of a body its callback left
// unread (DRAIN), the run queue, one worker, the service while it
// answers a deferred request (DEFERRED), or, between kept requests (IDLE),
// the workers' epoll set (the main loop's, when that set could not take
// it).  A deferred request's connection is also watched by the main loop,
// which sends its queued output and notices its web server leaving; once
// the service has finished it, the rest of its answer goes out from the
// main loop (SENDING) before the connection goes on.
enum class ConnState { HEAD, QUEUED, RUNNING, IDLE, DRAIN, DEFERRED, SENDING };

// What became of a connection the gate looked at (fcgi_gate).
enum class HeadStatus { READY, WAIT, CLOSED };

// What became of a connection once its request was finished.
enum class Finished { SERVE_AGAIN, HANDED_BACK, CLOSED };

struct RequestCtx;

// A TCP peer's address, as accepted.
union PeerAddress {
  struct sockaddr sa;
  struct sockaddr_in in;
  struct sockaddr_in6 in6;
};

// One entry of a TCP context's allowed clients: the first `prefix` bits of
// `bytes` (4 of them for AF_INET, 16 for AF_INET6).
struct AllowedNet {
  int family;
  guint prefix;
  guint8 bytes[16];
};

// One connection from the web server, with the request record it carries
// and the bytes read from it that nobody has used yet.
struct FcgiConnection {
  // The record callbacks reach through DovrikRequestCtx: the parameters,
  // the body stream and the answer stream, all filled in by the library.
  FCGX_Request request;
  int fd;
  DovrikCtx *ctx;
  ConnState state;
  gboolean watched;      // HEAD and IDLE: in the main loop's epoll set
  GList deadline_link;   // HEAD and DRAIN: its place in the context's deadline queue
  GList queue_link;      // QUEUED: its place in the context's run queue
  gint64 deadline;       // HEAD and DRAIN: monotonic time by which the wait ends
  gsize head_consumed;   // bytes of this head already answered (GET_VALUES)
  HeadScan head;         // QUEUED and RUNNING: the checked head in buf
  gboolean head_complete;  // HEAD: whole, and the body is being read
  gint64 head_whole_at;  // when it was (the main loop's body rate counts from then)
  gint64 body_last_at;   // HEAD, head whole: when body bytes last came

  // The main loop's buffers have a budget (loop-buffers).  A connection
  // the budget could not give room to is paused: out of the main loop's
  // epoll set, in the context's queue of paused ones, until the sum falls.
  gboolean starved;      // refused room: pause it rather than watch it
  gboolean paused;       // HEAD: in ctx->paused
  gboolean pause_extended;  // its head's deadline got its one extension
  gint64 deadline_left;  // paused with nothing read: its deadline, stopped (0: none)
  GList pause_link;
  gsize reserved;        // HEAD and DRAIN: its share of the budget

  // Bytes read from the socket: buf[start, end) are not used yet.
  guint8 *buf;
  gsize buf_size;
  gsize start;
  gsize end;

  // The body, read by the library itself so that nothing but the request's
  // own STDIN records reaches a reader; libfcgi's input stream is set aside
  // while the callback runs.
  FCGX_Stream body;
  gsize content_left;     // of the current STDIN record
  gsize padding_left;
  guint64 body_read;      // bytes the callback has been given
  gint64 body_started;    // when the worker took the body (monotonic)
  guint64 body_arrived;   // bytes the worker read from the socket since
  gboolean body_eof;      // the empty STDIN record was read
  gboolean body_cut;      // the body can never be read to its end
  gboolean buffered_only; // the body stream may not read the socket now
  gboolean peer_keeps;    // the web server asked to keep the connection
  guint served;           // requests read from it so far
  gint64 send_timeout_ms;  // the send timeout the socket has, 0 for none
  // RUNNING: when its callback began (atomic; 0 for none, or one of the
  // DOVRIK_SLOW_ marks), and its path, for the slow-callback warning.
  gint64 callback_since;
  const char *callback_path;

  // Workers find idle kept connections through the context's epoll set,
  // by this number: an event may still be in a worker's hands after the
  // record is gone, so the set never holds a pointer.  The debug lines name
  // the connection by it, and by its peer: the TCP address (an IPv4 peer
  // on an IPv6 listener as IPv4), family AF_UNSPEC on a Unix socket.
  guint64 serial;
  PeerAddress peer;
  gboolean in_epoll;     // registered in the set (edge-triggered)
  gboolean pending;      // an event came while a worker had it
  gboolean idle_counted; // counted in ctx->idle: idle with the workers

  // The request's parameters, "NAME=value" strings behind the NULL-ended
  // pointer array that request.envp points to; kept for the connection's
  // next request.
  gchar *params;
  gsize params_size;

  // The answer: a STDOUT stream whose buffer is one record.
  FCGX_Stream out;
  guint8 *out_buf;
  gboolean out_closed;    // END_REQUEST has gone out (or could not)
  gboolean out_sent;      // some of the answer has gone out
  guint out_status;       // the status its header lines give, 200 without one

  // A deferred request's answer never waits on the peer: its framed
  // records queue here and the main loop sends them as the socket takes
  // them.  All under conn_lock.
  gboolean out_queued;    // the answer goes through the queue
  GByteArray *out_queue;  // framed bytes, [out_queue_sent, len) not sent yet
  gsize out_queue_sent;
  gboolean out_armed;     // EPOLLOUT is in its registration in the main loop's set
  int out_error;          // the send that failed (errno), 0 while sound
  RequestCtx *priv;       // DEFERRED: the request, until it is finished or ended
};

}  // namespace

struct _DovrikCtx {
  // References (dovrik_ctx_ref): the record lives until the last goes.
  // `stopped` is set once by whoever stops the context first: release, or
  // the stop the last reference hands to the default main context.
  gint refs;
  gint stopped;
  gint gone;  // the stop is over: a holder's calls are refused
  GIOChannel *channel;
  guint watch_id;
  GThreadPool *thread_pool;
  GHashTable *paths;     // exact paths -> PathEntry
  GHashTable *prefixes;  // prefixes -> PathEntry
  // The distinct lengths of the registered prefixes, longest first, so that
  // a path is looked up once per length rather than once per prefix.
  GArray *prefix_lengths;
  GRecMutex lock;
  gchar *socket_file;
  // The file this context bound at socket_file (device and inode), so
  // that release removes that file only, never one another context put
  // there since.
  dev_t socket_dev;
  ino_t socket_ino;
  gchar *socket_path;
  guint lock_initialized;
  gboolean created_socket_dir;
  // The inherited descriptor of a socket systemd passed, or 0 when the
  // context made its own.  The context listens on a duplicate of it.
  int adopted_fd;
  // The listener's family: AF_UNIX, or AF_INET or AF_INET6 for TCP, whose
  // peers are checked against `allowed` (AllowedNet) as they are accepted.
  // `address` is what dovrik_get_address gives.  Set before the watch,
  // never changed.
  int family;
  GArray *allowed;
  gchar *address;

  // Every connection the context holds, whichever of the main loop, the
  // queue or a worker has it.  Guarded by conn_lock, as are `stopping`, the
  // deadline queue and the deadline source's ready time.
  GMutex conn_lock;
  GHashTable *connections;
  gboolean stopping;
  GQueue deadlines;         // HEAD and DRAIN connections, earliest deadline first
  GSource *deadline_source;  // wakes the main loop at the first deadline
  int loop_epfd;            // the connections the main loop watches
  GSource *loop_set;        // polls loop_epfd from the main context
  // What the main loop's buffers hold (HEAD and DRAIN connections) is the
  // loop-buffered gauge.  Each such connection takes its share of the
  // budget first (`loop_reserved`, atomic): what it may come to hold, so
  // that one let in can always finish and none waits on another.  Those
  // the budget has no share for wait in `paused`, nothing of them read;
  // the loop set's source is woken (`loop_wake_at`) to read them again when
  // shares come back, and to hand freed memory back (`trim_at`) after a
  // burst.  Under conn_lock, but `trim_armed` (atomic).
  guint64 loop_reserved;
  GQueue paused;
  gboolean resume_wanted;
  gint64 loop_wake_at;
  gint64 trim_at;
  gint trim_armed;
  gint64 trimmed_at;

  // Workers accept too, from the listener's descriptor.  Release waits
  // until none is inside accept4 (`accepting`, under conn_lock) before the
  // descriptor is closed, so no worker ever uses a number reused since.
  int listen_fd;
  guint accepting;
  GCond accept_done;

  // Accepting pauses while the process is out of descriptors or memory.
  // Main-loop thread, but `exhausted` is read by any thread (atomic).
  gint exhausted;
  gint64 exhausted_since;
  guint exhausted_retries;
  GSource *accept_retry;    // wakes the main loop to watch the listener again

  // The one run queue: every connection whose request is ready for a
  // worker (a new one whose head is whole, a kept one whose next request
  // came, a deferred one finished with its next request behind it), oldest
  // first.  The library keeps it rather than GLib's pool queue so that the
  // idle kept connections' set, the queue rule and release see the same
  // order under the same lock; the pool only provides threads, each of
  // which takes the oldest connection whenever it is free.  `workers`: pool
  // tasks pushed and not yet returned (at most max-threads), `starting` of
  // them not yet begun: counted when pushed, so that a thread GLib has not
  // started yet is never mistaken for a missing one.
  GQueue run_queue;
  guint queued_new;  // of them, new connections: what the queue rule counts
  guint workers;
  guint starting;

  // Idle kept connections wait in one epoll set (`epfd`, edge-triggered,
  // `idle` of them), on which workers with nothing else to do wait
  // (`parked`): whichever connection sends its next request is taken by
  // one of them, with no timer and no hand-off.  A parked worker is asked
  // to give up its wait (`cuts` outstanding, a semaphore eventfd in the
  // set) when work is queued and no other thread will look at the queue.
  // While no worker is parked the main loop watches the set (it is one
  // descriptor in the main loop's set, armed one-shot: `set_watched`), so
  // that a request that comes while every worker is busy joins the queue
  // when it comes, not when a worker next looks.  All under conn_lock.
  GHashTable *deferred;  // RequestCtx of every deferred request not yet finished
  guint finishing;       // dovrik_request_finish calls taken out of it, still running
  GCond finish_done;     // signalled when the last of those is done
  int epfd;
  int wake_fd;
  GHashTable *by_serial;  // serial -> connection, for the set's events
  guint64 next_serial;
  guint idle;
  guint parked;
  guint cuts;
  gboolean set_watched;

  // The settable limits, indexed by DovrikLimit; read and written with
  // atomic loads and stores from any thread.
  gint64 limits[DOVRIK_LIMIT_LAST + 1];

  // The counters, indexed by DovrikCounter: relaxed atomic adds from any
  // thread.  The gauges of connection states (and connections-open, and
  // the high-water marks of the states) change only under conn_lock, in
  // fcgi_connection_new, fcgi_connection_move and fcgi_connection_close;
  // dovrik_get_counter reads them without it, dovrik_get_counters in one
  // hold of it, which is what makes its gauges add up.
  guint64 counters[DOVRIK_COUNTER_LAST + 1];
  gint64 created_at;  // monotonic, for the status page's uptime
  gint64 started_at;  // wall-clock time of creation, for the status page
  gint64 listen_sampled_at;  // atomic: when the listen queue was last sampled
  GSource *slow_check;  // the main loop's look at callbacks running too long
};

// ---- Error domain and texts ----------------------------------------------

extern "C" GQuark
dovrik_error_quark (void)
{
  // Racing first calls store the same value: interning one static string
  // always gives the same quark.  Atomic only so that the race is a benign
  // one on paper too.
  static std::atomic<GQuark> quark {0};
  GQuark value = quark.load (std::memory_order_relaxed);
  if (G_UNLIKELY (value == 0)) {
    value = g_quark_from_static_string ("libdovrik");
    quark.store (value, std::memory_order_relaxed);
  }
  return value;
}

// ---- Debug lines
// The causes behind the counters go under a log domain of their own, so
// that G_MESSAGES_DEBUG=dovrik shows them without every other library's
// debug output; the warnings keep their texts and no domain.  A line about
// a connection names it by its serial number and its peer, so that the
// lines of one connection can be told from another's.

#define DOVRIK_DEBUG_DOMAIN "dovrik"
#define fcgi_debug_ctx(format, ...) \
  g_log (DOVRIK_DEBUG_DOMAIN, G_LOG_LEVEL_DEBUG, format, ##__VA_ARGS__)

// "ADDRESS:PORT", an IPv6 address in brackets.
static void
fcgi_peer_text (const PeerAddress &peer, gchar *out, gsize size) noexcept
{
  char host[INET6_ADDRSTRLEN] = "?";
  if (peer.sa.sa_family == AF_INET) {
    inet_ntop (AF_INET, &peer.in.sin_addr, host, sizeof host);
    g_snprintf (out, size, "%s:%u", host, (guint) ntohs (peer.in.sin_port));
  } else {
    inet_ntop (AF_INET6, &peer.in6.sin6_addr, host, sizeof host);
    g_snprintf (out, size, "[%s]:%u", host, (guint) ntohs (peer.in6.sin6_port));
  }
}

// A connection's peer for its debug lines: its TCP address, or "unix" and
// the peer's pid, asked of the socket only when a line is logged.
static void
fcgi_connection_peer_text (const FcgiConnection *conn, gchar *out, gsize size) noexcept
{
  if (conn->peer.sa.sa_family != AF_UNSPEC) {
    fcgi_peer_text (conn->peer, out, size);
    return;
  }
  struct ucred cred = {};
  socklen_t length = sizeof cred;
  if (conn->fd >= 0 && getsockopt (conn->fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
      cred.pid > 0)
    g_snprintf (out, size, "unix pid %d", (int) cred.pid);
  else
    g_strlcpy (out, "unix", size);
}

static void fcgi_debug (const FcgiConnection *conn, const gchar *format, ...) noexcept
    G_GNUC_PRINTF (2, 3);

static void
fcgi_debug (const FcgiConnection *conn, const gchar *format, ...) noexcept
{
  int saved = errno;  // a caller may still report it
  va_list args;
  va_start (args, format);
  GCharPtr text (g_strdup_vprintf (format, args));
  va_end (args);
  gchar peer[INET6_ADDRSTRLEN + 16];
  fcgi_connection_peer_text (conn, peer, sizeof peer);
  g_log (DOVRIK_DEBUG_DOMAIN, G_LOG_LEVEL_DEBUG, "connection %" G_GUINT64_FORMAT " (%s): %s",
         conn->serial, peer, text.get ());
  errno = saved;
}

static const gchar *
fcgi_error_to_string (int fcgi_error) noexcept
{
  if (fcgi_error >= 0)
    return g_strerror (fcgi_error);
  switch (fcgi_error) {
    case FCGX_UNSUPPORTED_VERSION:
      return "FCGI unsupported version (-2)";
    case FCGX_PROTOCOL_ERROR:
      return "FCGI protocol error (-3)";
    case FCGX_PARAMS_ERROR:
      return "FCGI parameter error (-4)";
    case FCGX_CALL_SEQ_ERROR:
      return "FCGI call sequence error (-5)";
    default:
      return "FCGI unknown error";
  }
}

// ---- Limits --------------------------------------------------------------

static gint64
fcgi_limit (DovrikCtx *ctx, DovrikLimit limit) noexcept
{
  return __atomic_load_n (&ctx->limits[limit], __ATOMIC_RELAXED);
}

static void
fcgi_limits_init (DovrikCtx *ctx, gint max_threads) noexcept
{
  for (gsize i = 0; i < G_N_ELEMENTS (limit_info); i++)
    __atomic_store_n (&ctx->limits[i], limit_info[i].default_value, __ATOMIC_RELAXED);
  __atomic_store_n (&ctx->limits[DOVRIK_LIMIT_MAX_THREADS], (gint64) max_threads,
                    __ATOMIC_RELAXED);
}

static gint64
fcgi_limit_us (DovrikCtx *ctx, DovrikLimit limit) noexcept
{
  return fcgi_limit (ctx, limit) * 1000;
}

// When a head begun at `since` (monotonic) must be whole.
static gint64
fcgi_head_deadline (DovrikCtx *ctx, gint64 since) noexcept
{
  return since + fcgi_limit_us (ctx, DOVRIK_LIMIT_HEAD_TIMEOUT_MS);
}

// ---- Counters ----------------------------------------------------------------

static void
fcgi_count (DovrikCtx *ctx, DovrikCounter counter, gint64 delta = 1) noexcept
{
  __atomic_add_fetch (&ctx->counters[counter], (guint64) delta, __ATOMIC_RELAXED);
}

// An answer whose end went out, counted by its status's class.
static void
fcgi_count_answer (DovrikCtx *ctx, guint status) noexcept
{
  if (status >= 200 && status <= 599)
    fcgi_count (ctx, (DovrikCounter) (DOVRIK_COUNTER_ANSWERS_2XX + (int) (status / 100 - 2)));
}

// Raises a high-water mark to `value` if it is below; any thread.
static void
fcgi_count_max (DovrikCtx *ctx, DovrikCounter counter, guint64 value) noexcept
{
  guint64 seen = __atomic_load_n (&ctx->counters[counter], __ATOMIC_RELAXED);
  while (seen < value &&
         !__atomic_compare_exchange_n (&ctx->counters[counter], &seen, value, TRUE,
                                       __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
}

// The gauge that counts connections in a state.
static DovrikCounter
fcgi_state_gauge (ConnState state) noexcept
{
  switch (state) {
    case ConnState::HEAD:
      return DOVRIK_COUNTER_WAITING_FOR_HEAD;
    case ConnState::QUEUED:
      return DOVRIK_COUNTER_QUEUED;
    case ConnState::RUNNING:
      return DOVRIK_COUNTER_RUNNING;
    case ConnState::IDLE:
      return DOVRIK_COUNTER_IDLE_KEPT;
    case ConnState::DRAIN:
      return DOVRIK_COUNTER_DRAINING;
    case ConnState::DEFERRED:
      return DOVRIK_COUNTER_DEFERRED;
    case ConnState::SENDING:
      return DOVRIK_COUNTER_SENDING;
  }
  return DOVRIK_COUNTER_RUNNING;
}

// The high-water mark a state's gauge raises, or the gauge itself when it
// has none.
static DovrikCounter
fcgi_state_mark (ConnState state) noexcept
{
  switch (state) {
    case ConnState::QUEUED:
      return DOVRIK_COUNTER_MAX_QUEUED;
    case ConnState::RUNNING:
      return DOVRIK_COUNTER_MAX_RUNNING;
    case ConnState::DEFERRED:
      return DOVRIK_COUNTER_MAX_DEFERRED;
    default:
      return fcgi_state_gauge (state);
  }
}

// A connection entering a state: its gauge, and the state's high-water
// mark.  conn_lock held, so the mark is the gauge's true maximum.
static void
fcgi_count_enter (DovrikCtx *ctx, ConnState state) noexcept
{
  DovrikCounter gauge = fcgi_state_gauge (state);
  guint64 now = __atomic_add_fetch (&ctx->counters[gauge], 1, __ATOMIC_RELAXED);
  DovrikCounter mark = fcgi_state_mark (state);
  if (mark != gauge && __atomic_load_n (&ctx->counters[mark], __ATOMIC_RELAXED) < now)
    __atomic_store_n (&ctx->counters[mark], now, __ATOMIC_RELAXED);
}

// ---- libfcgi set-up -------------------------------------------------------

// libfcgi's first FCGX_Init is not thread-safe, and it takes over SIGTERM
// and SIGUSR1 (a service left at the default would no longer stop on
// SIGTERM).  Run it once, under a lock, and give the service its own
// dispositions back.  Its no-op SIGPIPE handler stays: a web server that
// hangs up while a callback writes must fail the write, not kill the
// process.
static int
fcgi_library_init () noexcept
{
  static GMutex init_lock;
  static gboolean initialized = FALSE;

  Lock hold (&init_lock);
  if (initialized)
    return 0;

  struct sigaction saved_term, saved_usr1;
  sigaction (SIGTERM, nullptr, &saved_term);
  sigaction (SIGUSR1, nullptr, &saved_usr1);
  int result = FCGX_Init ();
  sigaction (SIGTERM, &saved_term, nullptr);
  sigaction (SIGUSR1, &saved_usr1, nullptr);

  if (result == 0)
    initialized = TRUE;
  return result;
}

// ---- Connection records and the state mover --------------------------------

// A record for a freshly accepted connection; it joins the context's set
// at once.
static FcgiConnection *
fcgi_connection_new (DovrikCtx *ctx, int fd) noexcept
{
  FcgiConnection *conn = g_new0 (FcgiConnection, 1);
  conn->fd = fd;
  conn->ctx = ctx;
  conn->state = ConnState::HEAD;
  conn->deadline_link.data = conn;
  conn->queue_link.data = conn;
  conn->pause_link.data = conn;
  Lock hold (&ctx->conn_lock);
  g_hash_table_add (ctx->connections, conn);
  conn->serial = ++ctx->next_serial;
  g_hash_table_insert (ctx->by_serial, &conn->serial, conn);
  fcgi_count (ctx, DOVRIK_COUNTER_CONNECTIONS_ACCEPTED);
  fcgi_count (ctx, DOVRIK_COUNTER_CONNECTIONS_OPEN);
  fcgi_count_enter (ctx, ConnState::HEAD);
  return conn;
}

namespace {

// The legal moves between owners, kMoves[from][to], in ConnState's order:
// HEAD, QUEUED, RUNNING, IDLE, DRAIN, DEFERRED, SENDING.
constexpr bool kMoves[7][7] = {
  // to:  HEAD   QUEUED RUNNING IDLE   DRAIN  DEFERRED SENDING
  /* HEAD */     {true, true, true, false, false, false, false},   // more head; whole: queued or served
  /* QUEUED */   {false, false, true, false, false, false, false}, // a worker takes it
  /* RUNNING */  {true, true, false, true, true, true, false},     // after its request
  /* IDLE */     {true, true, true, false, false, false, false},   // its next request comes
  /* DRAIN */    {true, true, false, true, false, false, false},   // its body has ended
  /* DEFERRED */ {false, false, true, false, false, false, true},  // the service finishes it
  /* SENDING */  {false, false, true, false, false, false, false}, // the end of its answer is out
};

// Who waits on a connection's peer while it is in a state: nobody (the
// queue, a worker or the service has it), the main loop through its epoll
// set, or the workers through theirs.  AS_STATE: the state's own, below.
enum class Waiter { AS_STATE, NOBODY, LOOP, WORKERS };

// What being in a state holds, kStates[state]: who waits on the peer, and
// whether a deadline bounds the wait.  The mover takes what the old state
// held and gives what the new one needs.
struct StateHolds {
  Waiter waiter;
  gboolean deadline;
};
constexpr StateHolds kStates[7] = {
  /* HEAD */     {Waiter::LOOP, TRUE},      // the head's deadline
  /* QUEUED */   {Waiter::NOBODY, FALSE},
  /* RUNNING */  {Waiter::NOBODY, FALSE},
  /* IDLE */     {Waiter::WORKERS, FALSE},  // as long as the web server keeps it
  /* DRAIN */    {Waiter::LOOP, TRUE},      // the drain's deadline
  /* DEFERRED */ {Waiter::LOOP, FALSE},     // its output and its web server leaving; the service ends it
  /* SENDING */  {Waiter::LOOP, TRUE},      // io-timeout-ms without progress
};

}  // namespace

static void
fcgi_deadlines_update (DovrikCtx *ctx) noexcept
{
  // Called with conn_lock held.  The source is woken at the earliest
  // deadline, and sleeps (no ready time) while no head is awaited.
  GList *first = g_queue_peek_head_link (&ctx->deadlines);
  auto *conn = first ? static_cast<FcgiConnection *> (first->data) : nullptr;
  g_source_set_ready_time (ctx->deadline_source, conn ? conn->deadline : -1);
}

// Takes a connection off the deadline queue; conn_lock held.
static void
fcgi_deadline_unlink (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  if (conn->deadline == 0)
    return;
  gboolean was_first = g_queue_peek_head_link (&ctx->deadlines) == &conn->deadline_link;
  g_queue_unlink (&ctx->deadlines, &conn->deadline_link);
  conn->deadline = 0;
  if (was_first)
    fcgi_deadlines_update (ctx);
}

// Puts a connection on the deadline queue, in deadline order; conn_lock
// held.  Deadlines nearly always come in order, so the walk is short.
static void
fcgi_deadline_link (DovrikCtx *ctx, FcgiConnection *conn, gint64 deadline) noexcept
{
  fcgi_deadline_unlink (ctx, conn);
  conn->deadline = deadline;
  GList *after = g_queue_peek_tail_link (&ctx->deadlines);
  while (after != nullptr && static_cast<FcgiConnection *> (after->data)->deadline > deadline)
    after = after->prev;
  if (after == nullptr)
    g_queue_push_head_link (&ctx->deadlines, &conn->deadline_link);
  else
    g_queue_insert_after_link (&ctx->deadlines, after, &conn->deadline_link);
  if (ctx->deadlines.head == &conn->deadline_link)
    fcgi_deadlines_update (ctx);
}

// Adds a descriptor to an epoll set under a number (never a pointer: an
// event may still be in a thread's hands after its record is gone).  0 or
// -1 with errno, as epoll_ctl.
static int
fcgi_epoll_add (int epfd, int fd, guint32 events, guint64 number) noexcept
{
  struct epoll_event ev = {};
  ev.events = events;
  ev.data.u64 = number;
  return epoll_ctl (epfd, EPOLL_CTL_ADD, fd, &ev);
}

// ---- The main loop's buffers: one budget for them all

// The states whose buffers the main loop holds, for peers no worker has:
// heads (and the small bodies behind them) still arriving, and drains.  An
// idle kept connection keeps only its first chunk, outside the sum: the
// web server's own pool bounds how many there are.
static gboolean
fcgi_loop_holds (ConnState state) noexcept
{
  return state == ConnState::HEAD || state == ConnState::DRAIN;
}

// Asks the loop set's source to run its own work (resume, trim) at `when`
// (monotonic); conn_lock held, any thread.
static void
fcgi_loop_wake (DovrikCtx *ctx, gint64 when) noexcept
{
  if (ctx->loop_set == nullptr || (ctx->loop_wake_at != 0 && ctx->loop_wake_at <= when))
    return;
  ctx->loop_wake_at = when;
  g_source_set_ready_time (ctx->loop_set, when);
}

// What a connection may come to hold while the main loop reads its head
// and the body behind it: the gate reads up to this much.
static gsize
fcgi_loop_need (DovrikCtx *ctx) noexcept
{
  return (gsize) (fcgi_limit (ctx, DOVRIK_LIMIT_HEAD_BYTES) +
                  fcgi_limit (ctx, DOVRIK_LIMIT_BODY_BUFFER)) + DOVRIK_READ_CHUNK;
}

// Takes `bytes` of the budget for a connection, when they fit, or when
// nothing is taken (so that a budget smaller than one connection's need
// still serves them one at a time).  Any thread, no lock.
static gboolean
fcgi_loop_reserve (DovrikCtx *ctx, gsize bytes) noexcept
{
  const guint64 budget = (guint64) fcgi_limit (ctx, DOVRIK_LIMIT_LOOP_BUFFERS);
  guint64 taken = __atomic_load_n (&ctx->loop_reserved, __ATOMIC_RELAXED);
  do {
    if (taken != 0 && taken + bytes > budget)
      return FALSE;
  } while (!__atomic_compare_exchange_n (&ctx->loop_reserved, &taken, taken + bytes, TRUE,
                                         __ATOMIC_RELAXED, __ATOMIC_RELAXED));
  return TRUE;
}

// Makes a connection's share at least `need`, whether or not it fits: it
// holds bytes already (a kept connection's next head, a drain), which no
// refusal would give back.
static void
fcgi_loop_reserve_anyway (DovrikCtx *ctx, FcgiConnection *conn, gsize need) noexcept
{
  if (conn->reserved >= need)
    return;
  __atomic_add_fetch (&ctx->loop_reserved, (guint64) (need - conn->reserved), __ATOMIC_RELAXED);
  conn->reserved = need;
}

// Gives a connection's share of the budget back, when it leaves the main
// loop's hands; conn_lock held, which every pause holds too, so that a
// pause never misses the release that would resume it.  The paused
// connections are then read again, as many as the budget has room for.
static void
fcgi_loop_release (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  if (conn->reserved == 0)
    return;
  __atomic_sub_fetch (&ctx->loop_reserved, (guint64) conn->reserved, __ATOMIC_RELAXED);
  conn->reserved = 0;
  if (ctx->paused.length > 0 && !ctx->resume_wanted) {
    ctx->resume_wanted = TRUE;
    fcgi_loop_wake (ctx, g_get_monotonic_time ());
  }
}

// Adds to the sum; any thread, no lock: only the owner of a connection
// grows its buffer.
static void
fcgi_loop_charge (DovrikCtx *ctx, gsize bytes) noexcept
{
  guint64 held = __atomic_add_fetch (&ctx->counters[DOVRIK_COUNTER_LOOP_BUFFERED], (guint64) bytes,
                                     __ATOMIC_RELAXED);
  if (held >= DOVRIK_TRIM_AFTER && !g_atomic_int_get (&ctx->trim_armed))
    g_atomic_int_set (&ctx->trim_armed, TRUE);
}

// Takes from the sum; conn_lock held.  The fall after a burst hands
// freed memory back, at most once per interval.
static void
fcgi_loop_discharge (DovrikCtx *ctx, gsize bytes) noexcept
{
  if (bytes == 0)
    return;
  guint64 held = __atomic_sub_fetch (&ctx->counters[DOVRIK_COUNTER_LOOP_BUFFERED], (guint64) bytes,
                                     __ATOMIC_RELAXED);
  if (held < DOVRIK_TRIM_BELOW && g_atomic_int_get (&ctx->trim_armed)) {
    g_atomic_int_set (&ctx->trim_armed, FALSE);
    ctx->trim_at = MAX (g_get_monotonic_time (), ctx->trimmed_at + DOVRIK_TRIM_INTERVAL_MS * 1000);
    fcgi_loop_wake (ctx, ctx->trim_at);
  }
}

// Stops reading a connection the budget has no room for: its bytes wait
// in the kernel's socket buffer (and the peer's), out of the main loop's
// epoll set, until a share is given back.  A connection nothing of which
// was read has its head's deadline stopped: it holds nothing, and waits
// for nothing but the budget.  (One that holds part of a head only pauses
// when a limit was raised past what its share was taken for; it gets
// head-timeout-ms once more, once, since a deadline must still bound what
// it holds.)  conn_lock held.
static void
fcgi_loop_pause (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  if (conn->paused)
    return;
  if (conn->watched) {
    epoll_ctl (ctx->loop_epfd, EPOLL_CTL_DEL, conn->fd, nullptr);
    conn->watched = FALSE;
  }
  conn->paused = TRUE;
  g_queue_push_tail_link (&ctx->paused, &conn->pause_link);
  fcgi_count (ctx, DOVRIK_COUNTER_LOOP_PAUSED);
  if (conn->deadline != 0) {
    if (conn->buf == nullptr) {
      conn->deadline_left = MAX (conn->deadline - g_get_monotonic_time (), (gint64) 1);
      fcgi_deadline_unlink (ctx, conn);
    } else if (!conn->pause_extended) {
      conn->pause_extended = TRUE;
      fcgi_deadline_link (ctx, conn,
                          conn->deadline + fcgi_limit_us (ctx, DOVRIK_LIMIT_HEAD_TIMEOUT_MS));
    }
  }
  // A share may have been given back meanwhile, on another thread, before
  // this connection was in the queue.
  if (!ctx->resume_wanted) {
    ctx->resume_wanted = TRUE;
    fcgi_loop_wake (ctx, g_get_monotonic_time ());
  }
}

// Takes a connection out of the paused queue (it leaves the main loop, or
// is read again); conn_lock held.
static void
fcgi_loop_unpause (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  if (!conn->paused)
    return;
  g_queue_unlink (&ctx->paused, &conn->pause_link);
  conn->paused = FALSE;
  fcgi_count (ctx, DOVRIK_COUNTER_LOOP_PAUSED, -1);
}

// Puts a connection into the main loop's epoll set, or pauses it when the
// budget had no room for it; conn_lock held.
static void
fcgi_loop_watch (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  if (conn->watched || conn->paused)
    return;
  if (conn->starved) {
    fcgi_loop_pause (ctx, conn);
    return;
  }
  // Output a deferred request queued before the main loop watched it
  // (written before its callback returned) goes out as soon as it can.
  gboolean out = conn->out_queue != nullptr && conn->out_queue->len > conn->out_queue_sent;
  if (fcgi_epoll_add (ctx->loop_epfd, conn->fd, out ? EPOLLIN | EPOLLOUT : EPOLLIN,
                      conn->serial) != 0) {
    // Out of kernel memory for watches: the connection waits unwatched
    // until its deadline, or until release, which ends it.
    fcgi_warning ("Could not watch connection: %s", g_strerror (errno));
    return;
  }
  conn->watched = TRUE;
  conn->out_armed = out;
}

// Takes a connection out of the main loop's set, or out of the paused
// queue; conn_lock held.
static void
fcgi_loop_unwatch (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  fcgi_loop_unpause (ctx, conn);
  conn->starved = FALSE;
  conn->pause_extended = FALSE;
  conn->deadline_left = 0;
  if (!conn->watched)
    return;
  epoll_ctl (ctx->loop_epfd, EPOLL_CTL_DEL, conn->fd, nullptr);
  conn->watched = FALSE;
  conn->out_armed = FALSE;
}

// Reads paused connections again, in the order they were paused, as many
// as the budget has a share for, each with the rest of a stopped
// deadline.  conn_lock held, main-loop thread.
static void
fcgi_loop_resume (DovrikCtx *ctx) noexcept
{
  ctx->resume_wanted = FALSE;
  gint64 now = g_get_monotonic_time ();
  GList *link;
  while ((link = g_queue_peek_head_link (&ctx->paused)) != nullptr) {
    auto *conn = static_cast<FcgiConnection *> (link->data);
    gsize need = MAX (fcgi_loop_need (ctx), conn->buf_size);
    if (need > conn->reserved && !fcgi_loop_reserve (ctx, need - conn->reserved))
      break;
    conn->reserved = MAX (need, conn->reserved);
    fcgi_loop_unpause (ctx, conn);
    conn->starved = FALSE;
    if (conn->deadline_left > 0) {
      fcgi_deadline_link (ctx, conn, now + conn->deadline_left);
      conn->deadline_left = 0;
    }
    fcgi_loop_watch (ctx, conn);
  }
}

// Gives back a buffer grown past its first chunk once what it holds fits
// in one: the next head starts in the chunk, as a new connection's does,
// so a kept connection costs no allocation per request.  Nothing may point
// into the buffer (the body stream has handed out all it read).
static void
fcgi_buffer_give_back (FcgiConnection *conn) noexcept
{
  gsize used = conn->end - conn->start;
  if (conn->buf_size <= DOVRIK_READ_CHUNK || used > DOVRIK_READ_CHUNK)
    return;
  memmove (conn->buf, conn->buf + conn->start, used);
  conn->start = 0;
  conn->end = used;
  conn->buf_size = DOVRIK_READ_CHUNK;
  conn->buf = static_cast<guint8 *> (g_realloc (conn->buf, conn->buf_size));
}

// The number the workers' set goes by in the main loop's set (connections
// count from 1).
constexpr guint64 DOVRIK_IDLE_SET_NUMBER = 0;

// Whether this thread is one of the pool's, inside the worker's task.
static thread_local gboolean fcgi_on_worker;

// The connection whose request this worker is finishing (set around
// fcgi_finish_request), and whether the worker already counted itself as
// waiting on the idle set while it let that connection go (fcgi_park then
// takes the lock once less).
static thread_local FcgiConnection *fcgi_finishing_own;
static thread_local gboolean fcgi_parked_ahead;
// Whether this worker already counted itself as accepting when it found
// nothing to wait for on the idle set (fcgi_worker_accept comes next).
static thread_local gboolean fcgi_accepting_ahead;
// The oldest queued connection, RUNNING, that this worker took in the hold
// that let its own connection go (fcgi_park returns it).
static thread_local FcgiConnection *fcgi_taken_ahead;

static FcgiConnection *fcgi_queue_take_locked (DovrikCtx *ctx) noexcept;
static guint fcgi_park_most (DovrikCtx *ctx) noexcept;

// What a worker does once its own connection is no longer its own (idle
// in the set, or closed) is decided in the same hold of the lock, since
// every request passes here: take the oldest queued connection, else wait
// on the idle set, else look at the listener; fcgi_park and
// fcgi_worker_accept act on it without the lock.  The same choices, in the
// same order, as they make under it.  conn_lock held.
static void
fcgi_next_step_locked (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  if (fcgi_finishing_own != conn || ctx->stopping)
    return;
  fcgi_finishing_own = nullptr;
  if (ctx->run_queue.length > 0) {
    fcgi_taken_ahead = fcgi_queue_take_locked (ctx);
  } else if (ctx->idle > 0 && ctx->parked < fcgi_park_most (ctx)) {
    ctx->parked++;
    fcgi_parked_ahead = TRUE;
  } else if (!g_atomic_int_get (&ctx->exhausted)) {
    ctx->accepting++;
    fcgi_accepting_ahead = TRUE;
  }
}

// Whether a connection that sends on the idle set now would find nobody to
// take it: no worker waits on the set, and a thread more may be started
// for it.  With every thread busy there is nothing to start; the request
// keeps its place all the same, because whatever joins the queue is
// preceded by what the set has ready (fcgi_push), and a worker that frees
// up with the queue empty takes from the set.  conn_lock held.
static gboolean
fcgi_idle_set_unwatched_locked (DovrikCtx *ctx) noexcept
{
  if (ctx->stopping || ctx->parked > 0 || ctx->idle == 0)
    return FALSE;
  const gint64 max_threads = fcgi_limit (ctx, DOVRIK_LIMIT_MAX_THREADS);
  return max_threads < 0 || ctx->workers < (guint64) max_threads;
}

// Makes sure someone looks at the idle kept connections' set while a
// request that comes there could otherwise wait with a thread to spare: a
// parked worker, or else the main loop, whose one-shot watch of the set is
// armed here.  Called wherever the last parked worker may have gone (a
// worker that leaves its wait, takes queued work or returns to the pool),
// where a connection goes idle off the pool and where max-threads grows; a
// worker that idles a connection looks at the set itself right after.
// conn_lock held.
static void
fcgi_watch_idle_set_locked (DovrikCtx *ctx) noexcept
{
  if (ctx->set_watched || !fcgi_idle_set_unwatched_locked (ctx))
    return;
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = DOVRIK_IDLE_SET_NUMBER;
  // Re-arming reports a set that is ready already at once, so nothing that
  // came meanwhile is missed.
  if (epoll_ctl (ctx->loop_epfd, EPOLL_CTL_MOD, ctx->epfd, &ev) == 0)
    ctx->set_watched = TRUE;
}

// What leaving its state means: the deadline goes, a queued connection
// leaves the run queue, an idle connection that
// waited in the workers' set no longer counts there, and the main loop's
// watch goes unless the next owner is the main loop again (`unwatch`
// FALSE, or a connection being closed, whose close takes it out of both
// sets).  conn_lock held.
static void
fcgi_state_exit (DovrikCtx *ctx, FcgiConnection *conn, gboolean unwatch) noexcept
{
  fcgi_deadline_unlink (ctx, conn);
  if (conn->state == ConnState::QUEUED) {
    g_queue_unlink (&ctx->run_queue, &conn->queue_link);
    if (conn->served == 0)
      ctx->queued_new--;
  }
  // Counted by the move that made it idle with the workers, not read back
  // from the watch: an idle connection the main loop failed to watch is
  // neither watched nor counted.
  if (conn->idle_counted) {
    ctx->idle--;
    conn->idle_counted = FALSE;
  }
  if (unwatch)
    fcgi_loop_unwatch (ctx, conn);
}

// Every change of owner goes through here, under conn_lock, so that a
// record is never owned twice.  It does what leaving the old state and
// entering the new one mean: the gauges of the states, the deadline
// (`deadline`, for HEAD and DRAIN; 0 for none), and who waits on the peer
// (the state's own unless `waiter` says otherwise).  Any thread: the main
// loop's epoll set, the deadline queue and the deadline source's ready time
// are all guarded by conn_lock, and GLib lets a ready time be set from any
// thread.
static void
fcgi_connection_move (FcgiConnection *conn, ConnState to, gint64 deadline = 0,
                      Waiter waiter = Waiter::AS_STATE) noexcept
{
  DovrikCtx *ctx = conn->ctx;
  ConnState from = conn->state;
  g_assert (kMoves[(int) from][(int) to]);
  const StateHolds &holds = kStates[(int) to];
  if (waiter == Waiter::AS_STATE)
    waiter = holds.waiter;

  fcgi_state_exit (ctx, conn, waiter != Waiter::LOOP);
  if (from != to) {
    fcgi_count (ctx, fcgi_state_gauge (from), -1);
    fcgi_count_enter (ctx, to);
  }
  // An idle or draining connection has nothing of a head buffered: a
  // buffer grown for one goes back, the first chunk stays for the next.
  gsize held_before = fcgi_loop_holds (from) ? conn->buf_size : 0;
  if (to == ConnState::IDLE || to == ConnState::DRAIN)
    fcgi_buffer_give_back (conn);
  gsize held_after = fcgi_loop_holds (to) ? conn->buf_size : 0;
  if (held_after > held_before)
    fcgi_loop_charge (ctx, held_after - held_before);
  else
    fcgi_loop_discharge (ctx, held_before - held_after);
  // Its share of the budget: a head that goes on in the main loop may come
  // to hold the gate's whole need, a drain never more than its chunk.
  if (to == ConnState::HEAD && from != ConnState::HEAD)
    fcgi_loop_reserve_anyway (ctx, conn, MAX (fcgi_loop_need (ctx), conn->buf_size));
  else if (to == ConnState::DRAIN)
    fcgi_loop_reserve_anyway (ctx, conn, MAX (DOVRIK_READ_CHUNK, conn->buf_size));
  else if (!fcgi_loop_holds (to))
    fcgi_loop_release (ctx, conn);
  conn->state = to;

  if (holds.deadline && deadline != 0)
    fcgi_deadline_link (ctx, conn, deadline);
  if (to == ConnState::QUEUED) {
    g_queue_push_tail_link (&ctx->run_queue, &conn->queue_link);
    if (conn->served == 0)
      ctx->queued_new++;
  }
  if (waiter == Waiter::LOOP)
    fcgi_loop_watch (ctx, conn);
  else if (waiter == Waiter::WORKERS) {
    ctx->idle++;
    conn->idle_counted = TRUE;
    if (!fcgi_on_worker)
      fcgi_watch_idle_set_locked (ctx);
  }
}

// Ends a connection and frees its record.  The caller owns it; a watch it
// still has is destroyed (only the main loop owns connections that have
// one).  Anything libfcgi holds for it goes without a byte of output.
static void
fcgi_connection_close (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  g_clear_pointer (&conn->out_queue, g_byte_array_unref);
  {
    Lock hold (&ctx->conn_lock);
    g_hash_table_remove (ctx->connections, conn);
    g_hash_table_remove (ctx->by_serial, &conn->serial);
    fcgi_count (ctx, fcgi_state_gauge (conn->state), -1);
    fcgi_count (ctx, DOVRIK_COUNTER_CONNECTIONS_OPEN, -1);
    fcgi_state_exit (ctx, conn, FALSE);
    fcgi_loop_unpause (ctx, conn);
    if (fcgi_loop_holds (conn->state))
      fcgi_loop_discharge (ctx, conn->buf_size);
    fcgi_loop_release (ctx, conn);
    fcgi_next_step_locked (ctx, conn);
  }
  close (conn->fd);  // which takes it out of both epoll sets
  g_free (conn->buf);
  g_free (conn->params);
  g_free (conn->out_buf);
  g_free (conn);
  // A descriptor is free again: an intake paused for want of them retries now.
  if (g_atomic_int_get (&ctx->exhausted))
    g_source_set_ready_time (ctx->accept_retry, 0);
}

static gsize
fcgi_buffered (const FcgiConnection *conn) noexcept
{
  return conn->end - conn->start;
}

// The size a full buffer grows to, within `limit`, in whole chunks: at
// least what the socket holds already, so that a head or body sent at once
// takes one allocation of about its own size rather than a doubling's
// worth more, and at least half again, so that a peer that trickles costs
// few copies.
static gsize
fcgi_buffer_grown_size (const FcgiConnection *conn, gsize limit) noexcept
{
  int waiting = 0;
  if (ioctl (conn->fd, FIONREAD, &waiting) != 0 || waiting < 0)
    waiting = 0;
  gsize size = MAX (conn->buf_size + (gsize) waiting, conn->buf_size + conn->buf_size / 2);
  size = (size + DOVRIK_READ_CHUNK - 1) / DOVRIK_READ_CHUNK * DOVRIK_READ_CHUNK;
  return MIN (size, limit);
}

// Makes room after the unused bytes: moves them to the front when the
// buffer is full, and grows it while it stays below `limit` and, for a
// buffer the main loop holds, within the connection's share of the budget
// (which it tops up if a limit was raised since it was taken).  0 at the
// limit, or with `starved` set when the budget had no room.
static gsize
fcgi_buffer_room (FcgiConnection *conn, gsize limit) noexcept
{
  if (conn->end == conn->buf_size && conn->start > 0) {
    gsize used = fcgi_buffered (conn);
    memmove (conn->buf, conn->buf + conn->start, used);
    conn->start = 0;
    conn->end = used;
  } else if (conn->start == conn->end) {
    conn->start = conn->end = 0;
  }
  if (conn->end == conn->buf_size && conn->buf_size < limit) {
    gsize size = fcgi_buffer_grown_size (conn, limit);
    if (fcgi_loop_holds (conn->state)) {
      if (size > conn->reserved && !fcgi_loop_reserve (conn->ctx, size - conn->reserved)) {
        conn->starved = TRUE;
        return 0;
      }
      conn->reserved = MAX (conn->reserved, size);
      fcgi_loop_charge (conn->ctx, size - conn->buf_size);
    }
    conn->buf_size = size;
    conn->buf = static_cast<guint8 *> (g_realloc (conn->buf, conn->buf_size));
  }
  return conn->buf_size - conn->end;
}

// Whether what a new connection has sent, looked at in `bytes`, is
// something the gate is done with at once: a whole request with its small
// body, or a head it refuses.  Such a connection is read even when the
// budget is full, since its chunk leaves the main loop's hands within the
// same call: a small request is never kept waiting by peers that hold much.
static gboolean
fcgi_gate_done_at_once (DovrikCtx *ctx, const guint8 *bytes, gsize length) noexcept
{
  HeadScan scan;
  switch (fcgi_scan_head (bytes, length, (gsize) fcgi_limit (ctx, DOVRIK_LIMIT_HEAD_BYTES), &scan)) {
    case HeadVerdict::INCOMPLETE:
      return FALSE;
    case HeadVerdict::COMPLETE:
      return fcgi_body_ready (bytes + scan.head_end, length - scan.head_end, scan.request_id,
                              (gsize) fcgi_limit (ctx, DOVRIK_LIMIT_BODY_BUFFER));
    case HeadVerdict::BAD:
    case HeadVerdict::UNKNOWN_ROLE:
      return TRUE;
  }
  return TRUE;
}

// The first read of a connection that has no buffer yet: onto the stack,
// so that a peer that has sent nothing holds nothing, then into a chunk
// the connection keeps for its next requests.  A head the main loop reads
// takes its share of the budget first; when the budget has none the bytes
// are only looked at, and left in the socket (the connection `starved`)
// unless the gate is done with them at once.
static gssize
fcgi_read_first (FcgiConnection *conn) noexcept
{
  DovrikCtx *ctx = conn->ctx;
  const gboolean held = fcgi_loop_holds (conn->state);
  int flags = MSG_DONTWAIT;
  gboolean reserved_now = FALSE;
  if (held && conn->reserved == 0) {
    reserved_now = fcgi_loop_reserve (ctx, fcgi_loop_need (ctx));
    if (reserved_now)
      conn->reserved = fcgi_loop_need (ctx);
    else
      flags |= MSG_PEEK;
  }
  guint8 bytes[DOVRIK_READ_CHUNK];
  ssize_t n;
  do
    n = recv (conn->fd, bytes, sizeof bytes, flags);
  while (n < 0 && errno == EINTR);
  if (n < 0 && reserved_now) {
    // Nothing has come yet: a silent peer holds no share while it waits.
    int saved = errno;
    {
      Lock hold (&ctx->conn_lock);
      fcgi_loop_release (ctx, conn);
    }
    errno = saved;
  }
  if ((flags & MSG_PEEK) && n > 0) {
    if (!fcgi_gate_done_at_once (ctx, bytes, (gsize) n)) {
      conn->starved = TRUE;
      errno = EAGAIN;
      return -1;
    }
    do
      n = recv (conn->fd, bytes, sizeof bytes, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
  }
  if (n <= 0)
    return n;
  conn->buf_size = DOVRIK_READ_CHUNK;
  conn->buf = static_cast<guint8 *> (g_malloc (conn->buf_size));
  memcpy (conn->buf, bytes, (gsize) n);
  conn->start = 0;
  conn->end = (gsize) n;
  if (held)
    fcgi_loop_charge (ctx, conn->buf_size);
  return n;
}

// One read of what the socket holds, never waiting.  The number of bytes,
// 0 when the peer has closed, -1 with errno (EAGAIN: nothing there yet, or
// the main loop's budget has no room for it now: the connection is paused
// until it has).
static gssize
fcgi_read_some (FcgiConnection *conn, gsize limit) noexcept
{
  gssize n;
  if (conn->buf == nullptr) {
    n = fcgi_read_first (conn);
  } else {
    gsize room = fcgi_buffer_room (conn, limit);
    if (room == 0 && !conn->starved) {
      errno = ENOBUFS;
      return -1;
    }
    if (room == 0) {
      errno = EAGAIN;
      n = -1;
    } else {
      do
        n = recv (conn->fd, conn->buf + conn->end, room, MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      if (n > 0)
        conn->end += (gsize) n;
    }
  }
  if (n < 0 && conn->starved) {
    // A watched connection stops being read now, or the main loop would be
    // told at once that it is readable; one nobody watches yet is paused
    // when it would be.
    int saved = errno;
    DovrikCtx *ctx = conn->ctx;
    {
      Lock hold (&ctx->conn_lock);
      if (conn->watched)
        fcgi_loop_pause (ctx, conn);
    }
    errno = saved;
  }
  return n;
}

// ---- Stages declared ahead ---------------------------------------------------
// The sections below follow a connection; these are the stages' entry
// points that an earlier section calls.

static HeadStatus fcgi_gate (DovrikCtx *ctx, FcgiConnection *conn, gboolean read_socket) noexcept;
static void fcgi_admit_connection (DovrikCtx *ctx, FcgiConnection *conn) noexcept;
static void fcgi_read_request (FcgiConnection *conn) noexcept;
static gboolean fcgi_serve_request (DovrikCtx *ctx, FcgiConnection *conn) noexcept;
static void fcgi_body_begin (FcgiConnection *conn) noexcept;
static void fcgi_out_begin (FcgiConnection *conn) noexcept;
static Finished fcgi_finish_request (DovrikCtx *ctx, FcgiConnection *conn) noexcept;
static void fcgi_drain_some (DovrikCtx *ctx, FcgiConnection *conn) noexcept;
static gboolean fcgi_next_head (DovrikCtx *ctx, FcgiConnection *conn, gboolean idle_first) noexcept;
static void fcgi_listen_queue_sample (DovrikCtx *ctx) noexcept;
static FcgiConnection *fcgi_park (DovrikCtx *ctx) noexcept;
static void fcgi_loop_read_idle_set (DovrikCtx *ctx) noexcept;
static void fcgi_answer_ready (DovrikCtx *ctx, guint64 serial, guint32 events) noexcept;

// ---- Intake (main-loop thread) ---------------------------------------------

namespace {

// A source of the context's own that the main loop runs at a ready time
// (a deadline, a retry), and that sleeps while it has none.
struct ContextSource {
  GSource source;
  DovrikCtx *ctx;
};

}  // namespace

static GSource *
fcgi_context_source_new (DovrikCtx *ctx, GSourceFuncs *funcs) noexcept
{
  GSource *source = g_source_new (funcs, sizeof (ContextSource));
  reinterpret_cast<ContextSource *> (source)->ctx = ctx;
  g_source_set_ready_time (source, -1);
  g_source_attach (source, nullptr);
  return source;
}

// Detaches a source of the library's from the main context and lets go of
// it.
static void
fcgi_source_drop (GSource **source) noexcept
{
  if (*source == nullptr)
    return;
  g_source_destroy (*source);
  g_source_unref (*source);
  *source = nullptr;
}

// Whether `net` holds the address `bytes` of `family`.
static gboolean
fcgi_net_holds (const AllowedNet &net, int family, const guint8 *bytes) noexcept
{
  if (net.family != family)
    return FALSE;
  const guint whole = net.prefix / 8, rest = net.prefix % 8;
  if (memcmp (net.bytes, bytes, whole) != 0)
    return FALSE;
  const guint8 mask = (guint8) (0xff00 >> rest);
  return rest == 0 || ((net.bytes[whole] ^ bytes[whole]) & mask) == 0;
}

// Whether a TCP peer is among the context's allowed clients.
static gboolean
fcgi_peer_allowed (const DovrikCtx *ctx, const PeerAddress &peer) noexcept
{
  const int family = peer.sa.sa_family;
  const auto *bytes = family == AF_INET
                          ? reinterpret_cast<const guint8 *> (&peer.in.sin_addr)
                          : reinterpret_cast<const guint8 *> (&peer.in6.sin6_addr);
  for (guint i = 0; i < ctx->allowed->len; i++)
    if (fcgi_net_holds (g_array_index (ctx->allowed, AllowedNet, i), family, bytes))
      return TRUE;
  return FALSE;
}

// Accepts one connection from the listener, as accept4 does.  On a TCP
// listener a peer off the allowed list is closed at once, before a byte of
// it is read, and the call fails with ECONNABORTED, as for a peer that
// left before it was accepted: the listener stays readable while others
// wait.  An IPv4 peer on an IPv6 listener is kept as IPv4, so that it
// matches IPv4 entries and reads as it connected.
static int
fcgi_accept (DovrikCtx *ctx, int listen_fd, PeerAddress *peer) noexcept
{
  if (ctx->family == AF_UNIX) {
    peer->sa.sa_family = AF_UNSPEC;
    return accept4 (listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  socklen_t length = sizeof *peer;
  int fd = accept4 (listen_fd, &peer->sa, &length, SOCK_CLOEXEC);
  if (fd < 0)
    return fd;
  if (peer->sa.sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED (&peer->in6.sin6_addr)) {
    struct sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_port = peer->in6.sin6_port;
    memcpy (&v4.sin_addr, &peer->in6.sin6_addr.s6_addr[12], 4);
    peer->in = v4;
  }
  if (!fcgi_peer_allowed (ctx, *peer)) {
    close (fd);
    fcgi_count (ctx, DOVRIK_COUNTER_REFUSED_PEERS);
    // It gets a serial number as every accepted connection does, so that
    // the debug lines count every connection in the order it came.
    guint64 serial;
    {
      Lock hold (&ctx->conn_lock);
      serial = ++ctx->next_serial;
    }
    gchar text[INET6_ADDRSTRLEN + 16];
    fcgi_peer_text (*peer, text, sizeof text);
    fcgi_debug_ctx ("connection %" G_GUINT64_FORMAT " (%s): refused, not among the allowed clients",
                    serial, text);
    errno = ECONNABORTED;
    return -1;
  }
  // The end of an answer is a small write right after the last STDOUT
  // record; with Nagle's algorithm it would wait for the web server's
  // delayed ACK of that record, some 40 ms on every request.
  int on = 1;
  setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A web server's host that vanishes without a FIN (powered off, cut off)
  // would leave its kept connections idle here for ever; keepalive probes
  // end them within about two minutes, through the idle set's EPOLLERR.
  setsockopt (fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle_s = DOVRIK_TCP_KEEPIDLE_S, interval_s = DOVRIK_TCP_KEEPINTVL_S, probes = DOVRIK_TCP_KEEPCNT;
  setsockopt (fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  setsockopt (fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s);
  setsockopt (fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  return fd;
}

// Takes in one new connection.  A head that has arrived whole (nginx writes
// it at once) is admitted straight away; otherwise the main loop watches the
// connection until it is whole or its deadline passes.
static void
fcgi_take_connection (DovrikCtx *ctx, int fd, const PeerAddress &peer) noexcept
{
  gint64 accepted = g_get_monotonic_time ();
  FcgiConnection *conn = fcgi_connection_new (ctx, fd);
  conn->peer = peer;
  switch (fcgi_gate (ctx, conn, TRUE)) {
    case HeadStatus::CLOSED:
      return;
    case HeadStatus::READY:
      fcgi_admit_connection (ctx, conn);
      return;
    case HeadStatus::WAIT: {
      Lock hold (&ctx->conn_lock);
      fcgi_connection_move (conn, ConnState::HEAD, fcgi_head_deadline (ctx, accepted));
      return;
    }
  }
}

// Out of descriptors or memory: retrying at once would only spin.
static gboolean
fcgi_is_exhaustion (int error) noexcept
{
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Stops watching the listener for a short while.  One warning per episode,
// naming the cause; pending connections wait in the backlog meanwhile.
static void
fcgi_pause_accepting (DovrikCtx *ctx, int error) noexcept
{
  if (ctx->watch_id != 0) {
    g_source_remove (ctx->watch_id);
    ctx->watch_id = 0;
  }
  if (ctx->exhausted_since == 0) {
    fcgi_count (ctx, DOVRIK_COUNTER_ACCEPT_BACKOFFS);
    fcgi_debug_ctx ("accept4: %s", g_strerror (error));
    ctx->exhausted_since = g_get_monotonic_time ();
    ctx->exhausted_retries = 0;
    g_atomic_int_set (&ctx->exhausted, TRUE);
    fcgi_warning ("Failed to accept HTTP request: %s; new connections wait until it "
                  "passes (retrying every %d ms)",
                  g_strerror (error), (int) DOVRIK_ACCEPT_BACKOFF_MS);
  } else {
    ctx->exhausted_retries++;
  }
  g_source_set_ready_time (ctx->accept_retry,
                           g_get_monotonic_time () + DOVRIK_ACCEPT_BACKOFF_MS * 1000);
}

static void
fcgi_resume_accepting (DovrikCtx *ctx) noexcept
{
  gint64 lasted = g_get_monotonic_time () - ctx->exhausted_since;
  fcgi_warning ("Accepting HTTP requests again after %" G_GINT64_FORMAT " ms (%u retries)",
                lasted / 1000, ctx->exhausted_retries);
  ctx->exhausted_since = 0;
  g_atomic_int_set (&ctx->exhausted, FALSE);
}

static gboolean
fcgi_socket_watch_cb (GIOChannel *channel, GIOCondition condition,
                      gpointer user_data) noexcept
{
  auto *ctx = static_cast<DovrikCtx *> (user_data);

  if (condition & G_IO_ERR) {
    fcgi_warning ("Error occurred on the FCGI socket");
    return TRUE;
  }
  if (condition & G_IO_HUP) {
    fcgi_warning ("FCGI socket disconnected");
    return TRUE;
  }
  if (ctx == nullptr || ctx->thread_pool == nullptr) {
    fcgi_warning ("Request thread pool is NULL");
    return TRUE;
  }

  // One accept per report; further pending connections keep the socket
  // readable for the next iterations.  The listener is non-blocking, so a
  // connection that went away before we got to it costs one call.
  int listen_fd = g_io_channel_unix_get_fd (channel);
  PeerAddress peer;
  int fd = fcgi_accept (ctx, listen_fd, &peer);
  if (fd < 0) {
    int error = errno;
    if (fcgi_is_exhaustion (error))
      fcgi_pause_accepting (ctx, error);
    else if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR &&
             error != ECONNABORTED) {
      fcgi_debug_ctx ("accept4: %s", g_strerror (error));
      fcgi_warning ("Failed to accept HTTP request");
    }
    return TRUE;
  }
  if (ctx->exhausted_since != 0)
    fcgi_resume_accepting (ctx);

  fcgi_listen_queue_sample (ctx);
  fcgi_take_connection (ctx, fd, peer);
  return TRUE;
}

// Watches the listener from the default main context.  The watch's function
// never iterates the context, so it may recurse: GLib then leaves its
// descriptor in the poll set around each dispatch instead of taking it out
// and putting it back.
static void
fcgi_watch_listener (DovrikCtx *ctx) noexcept
{
  GSource *source = g_io_create_watch (ctx->channel,
                                       (GIOCondition) (G_IO_IN | G_IO_ERR | G_IO_HUP));
  g_source_set_can_recurse (source, TRUE);
  g_source_set_callback (source, (GSourceFunc) (void (*) ()) fcgi_socket_watch_cb, ctx, nullptr);
  ctx->watch_id = g_source_attach (source, nullptr);
  g_source_unref (source);
}

static gboolean
fcgi_accept_retry_dispatch (GSource *source, GSourceFunc, gpointer) noexcept
{
  DovrikCtx *ctx = reinterpret_cast<ContextSource *> (source)->ctx;
  g_source_set_ready_time (source, -1);
  if (ctx->watch_id == 0 && ctx->channel != nullptr)
    fcgi_watch_listener (ctx);
  return G_SOURCE_CONTINUE;
}

namespace {

GSourceFuncs accept_retry_funcs = {
  nullptr, nullptr, fcgi_accept_retry_dispatch, nullptr, nullptr, nullptr,
};

}  // namespace

// ---- Request-head gate ----------------------------------------------------
// libfcgi trusts the lengths a peer declares (it allocates them before a
// byte arrives, and aborts on the largest), leaks on management records and
// overflows its GET_VALUES answer.  So before it reads a request, the
// library reads the whole head into its own buffer and checks it; libfcgi
// is then given exactly the checked bytes.

// A head the cap refused that is otherwise sound so far, with its
// BEGIN_REQUEST read: the web server gets the 400 page for it (and shows
// its client a 400, not a bad gateway), then the connection closes.  A head
// that breaks the rules gets nothing.
static gboolean
fcgi_answer_over_cap (FcgiConnection *conn, gsize cap) noexcept
{
  HeadScan unbounded;
  const guint8 *head = conn->buf + conn->start;
  HeadVerdict verdict = fcgi_scan_head (head, fcgi_buffered (conn), G_MAXSIZE / 4, &unbounded);
  gboolean sound = (verdict == HeadVerdict::INCOMPLETE || verdict == HeadVerdict::COMPLETE) &&
                   unbounded.request_id != 0;  // not still in the GET_VALUES in front
  // What the records read so far declare, the one that crossed the cap
  // included.
  gsize declared = 0;
  while (declared + FCGI_HEADER_LEN <= fcgi_buffered (conn))
    declared += fcgi_record_size (fcgi_record_header (head + declared));
  declared += conn->head_consumed;
  if (declared > cap)
    fcgi_debug (conn, "head of %" G_GSIZE_FORMAT " bytes is over head-bytes %" G_GSIZE_FORMAT, declared,
             cap);
  else
    fcgi_debug (conn, "head declares a parameter longer than fits in head-bytes %" G_GSIZE_FORMAT, cap);
  if (!sound)
    return FALSE;
  const gsize length = sizeof (HTTP_400_PAGE) - 1;
  const gsize padding = (8 - length % 8) % 8;
  guint8 answer[FCGI_HEADER_LEN + sizeof (HTTP_400_PAGE) + 8 + DOVRIK_OUT_CLOSE] = {};
  guint8 *p = answer;
  fcgi_put_header (p, FCGI_STDOUT, unbounded.request_id, (guint16) length, (guint8) padding);
  memcpy (p + FCGI_HEADER_LEN, HTTP_400_PAGE, length);
  p += FCGI_HEADER_LEN + length + padding;
  p = fcgi_put_close (p, unbounded.request_id);
  fcgi_send_small (conn->fd, answer, (gsize) (p - answer));
  return TRUE;
}

// The debug line that says why a head was refused.
static void
fcgi_debug_fault (const FcgiConnection *conn, const HeadScan &scan) noexcept
{
  switch (scan.fault) {
    case HeadFault::VERSION:
      fcgi_debug (conn, "record of version %u", scan.fault_value);
      break;
    case HeadFault::BEFORE_BEGIN:
      fcgi_debug (conn, "record type %u before BEGIN_REQUEST", scan.fault_value);
      break;
    case HeadFault::BAD_BEGIN:
      fcgi_debug (conn, "BEGIN_REQUEST for request id 0, or not 8 bytes without padding");
      break;
    case HeadFault::IN_PARAMS:
      fcgi_debug (conn, "record type %u among the parameters", scan.fault_value);
      break;
    case HeadFault::PAIR_CUT:
      fcgi_debug (conn, "parameters end inside a name-value pair");
      break;
    case HeadFault::GET_VALUES_PAIRS:
      fcgi_debug (conn, "GET_VALUES record whose pairs do not fit in it");
      break;
    case HeadFault::OVER_CAP:
    case HeadFault::NONE:
      break;
  }
}

// Reads what the socket holds (when `read_socket`) and checks the head in
// the connection's buffer.  READY: a whole head that passed is buffered,
// described by conn->head.  WAIT: more bytes are needed.  CLOSED: the
// connection was ended and its record freed.  Never waits: at most one read
// of up to the head's size.
static HeadStatus
fcgi_gate (DovrikCtx *ctx, FcgiConnection *conn, gboolean read_socket) noexcept
{
  const gsize cap = (gsize) fcgi_limit (ctx, DOVRIK_LIMIT_HEAD_BYTES);
  const gsize body_buffer = (gsize) fcgi_limit (ctx, DOVRIK_LIMIT_BODY_BUFFER);
  if (read_socket) {
    gssize n = fcgi_read_some (conn, cap + body_buffer + DOVRIK_READ_CHUNK);
    if (n > 0 && conn->head_complete)
      conn->body_last_at = g_get_monotonic_time ();
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      // A whole request whose body was cut: its callback finds out, as it
      // would have reading the body itself.
      if (conn->head_complete)
        return HeadStatus::READY;
      // A peer that leaves before its first byte asked for nothing (an idle
      // kept connection the web server retires, or a probe).
      if (fcgi_buffered (conn) > 0 || conn->head_consumed > 0) {
        fcgi_count (ctx, DOVRIK_COUNTER_HEADS_BAD_RECORD);
        if (n == 0)
          fcgi_debug (conn, "peer closed the connection inside its head, after %" G_GSIZE_FORMAT " bytes",
                   conn->head_consumed + fcgi_buffered (conn));
        else
          fcgi_debug (conn, "recv inside the head: %s", g_strerror (errno));
        fcgi_warning ("Failed to accept HTTP request");
      }
      fcgi_connection_close (ctx, conn);
      return HeadStatus::CLOSED;
    }
  }

  for (;;) {
    HeadScan scan;
    HeadVerdict verdict = fcgi_scan_head (conn->buf + conn->start, fcgi_buffered (conn),
                                          cap - conn->head_consumed, &scan);
    if (scan.begin > 0) {
      // Answer the GET_VALUES records in front, then look again without them.
      const guint8 *record = conn->buf + conn->start;
      if (!fcgi_answer_get_values (conn->fd, record)) {
        fcgi_count (ctx, DOVRIK_COUNTER_HEADS_BAD_RECORD);
        fcgi_debug (conn, "GET_VALUES could not be answered: %s", g_strerror (errno));
        fcgi_warning ("Failed to accept HTTP request");
        fcgi_connection_close (ctx, conn);
        return HeadStatus::CLOSED;
      }
      gsize size = fcgi_record_size (fcgi_record_header (record));
      conn->start += size;
      conn->head_consumed += size;
      continue;
    }
    switch (verdict) {
      case HeadVerdict::COMPLETE: {
        conn->head = scan;
        const gboolean just_whole = !conn->head_complete;
        if (just_whole) {
          conn->head_complete = TRUE;
          conn->head_whole_at = conn->body_last_at = g_get_monotonic_time ();
        }
        // A body within the body buffer is read here too, before a worker
        // is taken, for as long as it keeps to its bound
        // (fcgi_body_wait_deadline); a longer one goes to a worker once
        // that much of it has come.
        if (fcgi_body_ready (conn->buf + conn->start + scan.head_end,
                             fcgi_buffered (conn) - scan.head_end, scan.request_id, body_buffer))
          return HeadStatus::READY;
        // The head alone decides a 413: its page goes out now, and the body
        // is drained behind it.  Looked at once per head, when it is whole.
        if (just_whole &&
            fcgi_head_over_max_body (conn->buf + conn->start, scan,
                                     (guint64) fcgi_limit (ctx, DOVRIK_LIMIT_MAX_BODY)))
          return HeadStatus::READY;
        return HeadStatus::WAIT;
      }
      case HeadVerdict::INCOMPLETE:
        return HeadStatus::WAIT;
      case HeadVerdict::UNKNOWN_ROLE:
        fcgi_count (ctx, DOVRIK_COUNTER_HEADS_UNKNOWN_ROLE);
        fcgi_debug (conn, "role %u is not RESPONDER", fcgi_head_role (conn->buf + conn->start));
        fcgi_answer_unknown_role (conn->fd, scan.request_id);
        break;
      case HeadVerdict::BAD:
        if (scan.fault == HeadFault::OVER_CAP) {
          fcgi_count (ctx, DOVRIK_COUNTER_HEADS_OVER_CAP);
          if (fcgi_answer_over_cap (conn, cap)) {
            fcgi_count (ctx, DOVRIK_COUNTER_REFUSED_BAD_HEAD);
            fcgi_count_answer (ctx, 400);
          }
        } else {
          fcgi_count (ctx, DOVRIK_COUNTER_HEADS_BAD_RECORD);
          fcgi_debug_fault (conn, scan);
        }
        break;
    }
    fcgi_warning ("Failed to accept HTTP request");
    fcgi_connection_close (ctx, conn);
    return HeadStatus::CLOSED;
  }
}

// ---- Waiting on the main loop (main-loop thread) ---------------------------

// A connection the main loop watches turned readable: more of its head, the
// next request of a kept connection, more of a body it drains, or the
// peer's close.
static void
fcgi_connection_readable (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  if (conn->state == ConnState::DRAIN) {
    fcgi_drain_some (ctx, conn);
    return;
  }
  switch (fcgi_gate (ctx, conn, TRUE)) {
    case HeadStatus::CLOSED:
      return;
    case HeadStatus::WAIT:
      if (conn->state == ConnState::IDLE) {
        // The first bytes of the next request: from now on its head has a
        // deadline like a new connection's.
        Lock hold (&ctx->conn_lock);
        fcgi_connection_move (conn, ConnState::HEAD,
                              fcgi_head_deadline (ctx, g_get_monotonic_time ()));
      }
      return;
    case HeadStatus::READY:
      break;
  }
  fcgi_admit_connection (ctx, conn);
}

// When the main loop gives up on a body it buffers behind a whole head:
// after io-timeout-ms without a byte, and, with a minimum rate, once the
// body is slower on average than body-min-rate since the head was whole,
// after body-grace-ms.  The same rule a worker's reads keep to, so that a
// trickling peer is cut here, never handed to a worker.  With a rate of 0
// only the silence bounds it; either way it holds at most the body buffer.
// The head's own deadline comes first: the wait ends at whichever is later.
static gint64
fcgi_body_wait_deadline (DovrikCtx *ctx, const FcgiConnection *conn) noexcept
{
  gint64 due = conn->body_last_at + fcgi_limit_us (ctx, DOVRIK_LIMIT_IO_TIMEOUT_MS);
  gint64 rate = fcgi_limit (ctx, DOVRIK_LIMIT_BODY_MIN_RATE);
  if (rate > 0) {
    guint64 arrived = fcgi_buffered (conn) - conn->head.head_end;
    due = MIN (due, conn->head_whole_at + fcgi_limit_us (ctx, DOVRIK_LIMIT_BODY_GRACE_MS) +
                        (gint64) (arrived * G_USEC_PER_SEC / (guint64) rate));
  }
  return due;
}

// Ends a connection whose whole head waited on the main loop for a body
// that did not come in time, after the debug line that says why.  No
// callback saw the request and nothing answers it: the web server answers
// its client with an error of its own.
static void
fcgi_close_waiting_body (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  fcgi_count (ctx, DOVRIK_COUNTER_BODIES_CUT);
  fcgi_warning ("Failed to accept HTTP request");
  fcgi_connection_close (ctx, conn);
}

// The deadline of a whole head passed while its body is still coming: what
// the socket holds is read first, then the wait goes on for as long as the
// body keeps to its bound (the deadline moves later as bytes come, so it
// is looked at again only when it may have run out), or it is cut.
static void
fcgi_body_wait_expired (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  switch (fcgi_gate (ctx, conn, TRUE)) {
    case HeadStatus::CLOSED:
      return;
    case HeadStatus::READY:
      fcgi_admit_connection (ctx, conn);
      return;
    case HeadStatus::WAIT:
      break;
  }
  gint64 now = g_get_monotonic_time ();
  gint64 due = fcgi_body_wait_deadline (ctx, conn);
  if (due > now) {
    Lock hold (&ctx->conn_lock);
    fcgi_connection_move (conn, ConnState::HEAD, due);
    return;
  }
  const gsize arrived = fcgi_buffered (conn) - conn->head.head_end;
  if (now - conn->body_last_at >= fcgi_limit_us (ctx, DOVRIK_LIMIT_IO_TIMEOUT_MS))
    fcgi_debug (conn, "no body byte for %" G_GINT64_FORMAT " ms (io-timeout-ms), after %" G_GSIZE_FORMAT
             " bytes",
             fcgi_limit (ctx, DOVRIK_LIMIT_IO_TIMEOUT_MS), arrived);
  else
    fcgi_debug (conn, "body of %" G_GSIZE_FORMAT " bytes in %" G_GINT64_FORMAT " ms is slower than %"
             G_GINT64_FORMAT " bytes/s (body-min-rate) after %" G_GINT64_FORMAT
             " ms (body-grace-ms)",
             arrived, (now - conn->head_whole_at) / 1000,
             fcgi_limit (ctx, DOVRIK_LIMIT_BODY_MIN_RATE),
             fcgi_limit (ctx, DOVRIK_LIMIT_BODY_GRACE_MS));
  fcgi_close_waiting_body (ctx, conn);
}

// Runs out the deadlines that have passed: a head that did not arrive in
// time is ended, a whole head's body is judged by its own bound, and a
// drain that ran out is closed.
static gboolean
fcgi_deadlines_dispatch (GSource *source, GSourceFunc, gpointer) noexcept
{
  DovrikCtx *ctx = reinterpret_cast<ContextSource *> (source)->ctx;
  GSList *expired = nullptr;
  {
    Lock hold (&ctx->conn_lock);
    gint64 now = g_get_monotonic_time ();
    GList *link;
    while ((link = g_queue_peek_head_link (&ctx->deadlines)) != nullptr &&
           static_cast<FcgiConnection *> (link->data)->deadline <= now) {
      auto *conn = static_cast<FcgiConnection *> (link->data);
      g_queue_unlink (&ctx->deadlines, link);
      conn->deadline = 0;
      expired = g_slist_prepend (expired, conn);
    }
    fcgi_deadlines_update (ctx);
  }
  for (GSList *l = expired; l != nullptr; l = l->next) {
    auto *conn = static_cast<FcgiConnection *> (l->data);
    if (conn->state == ConnState::HEAD && conn->head_complete) {
      // A body within the body buffer that is slow to come stays on the
      // main loop: a worker is taken only once it is whole or fills the
      // buffer.
      fcgi_body_wait_expired (ctx, conn);
      continue;
    }
    // A drain that runs out has answered its request already.
    if (conn->state == ConnState::HEAD) {
      fcgi_count (ctx, DOVRIK_COUNTER_HEADS_TIMED_OUT);
      fcgi_debug (conn, "head not complete after %" G_GINT64_FORMAT " ms (head-timeout-ms)",
               fcgi_limit (ctx, DOVRIK_LIMIT_HEAD_TIMEOUT_MS));
      fcgi_warning ("Failed to accept HTTP request");
    }
    fcgi_connection_close (ctx, conn);
  }
  g_slist_free (expired);
  return G_SOURCE_CONTINUE;
}

namespace {

GSourceFuncs deadline_funcs = {
  nullptr, nullptr, fcgi_deadlines_dispatch, nullptr, nullptr, nullptr,
};

}  // namespace

// The loop set's own work, when its source was woken for it: paused
// connections are read again as shares of the budget come back (before
// the set is polled, so that their waiting bytes are read in this dispatch),
// and freed memory goes back to the system after a burst.  malloc_trim
// runs outside the lock: it takes milliseconds on a large heap.
static void
fcgi_loop_wake_dispatch (DovrikCtx *ctx) noexcept
{
  gboolean trim = FALSE;
  {
    Lock hold (&ctx->conn_lock);
    gint64 now = g_get_monotonic_time ();
    if (ctx->loop_wake_at == 0 || ctx->loop_wake_at > now)
      return;  // the set's descriptor woke it, the work is for later
    ctx->loop_wake_at = 0;
    if (ctx->resume_wanted)
      fcgi_loop_resume (ctx);
    if (ctx->trim_at != 0 && ctx->trim_at <= now) {
      ctx->trim_at = 0;
      ctx->trimmed_at = now;
      trim = TRUE;
    }
    ctx->loop_wake_at = ctx->trim_at;
    g_source_set_ready_time (ctx->loop_set, ctx->trim_at != 0 ? ctx->trim_at : -1);
  }
#ifdef __GLIBC__
  if (trim)
    malloc_trim (0);
#endif
}

static gboolean
fcgi_loop_set_dispatch (GSource *source, GSourceFunc, gpointer) noexcept
{
  DovrikCtx *ctx = reinterpret_cast<ContextSource *> (source)->ctx;
  if (g_source_get_ready_time (source) != -1)
    fcgi_loop_wake_dispatch (ctx);
  struct epoll_event events[DOVRIK_LOOP_EVENTS];
  int n;
  do
    n = epoll_wait (ctx->loop_epfd, events, DOVRIK_LOOP_EVENTS, 0);
  while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; i++) {
    if (events[i].data.u64 == DOVRIK_IDLE_SET_NUMBER) {
      fcgi_loop_read_idle_set (ctx);
      continue;
    }
    FcgiConnection *conn;
    gboolean answer = FALSE;
    {
      // Looked up by number: one handled before may have ended it.
      Lock hold (&ctx->conn_lock);
      conn = static_cast<FcgiConnection *> (
          g_hash_table_lookup (ctx->by_serial, &events[i].data.u64));
      if (conn != nullptr && !conn->watched)
        conn = nullptr;
      // A deferred request's connection is the service's too, which may
      // finish it on another thread at any moment: it is looked up again
      // by number under the lock, never held by pointer.
      answer = conn != nullptr &&
               (conn->state == ConnState::DEFERRED || conn->state == ConnState::SENDING);
    }
    if (answer)
      fcgi_answer_ready (ctx, events[i].data.u64, events[i].events);
    else if (conn != nullptr)
      fcgi_connection_readable (ctx, conn);
  }
  return G_SOURCE_CONTINUE;
}

namespace {

GSourceFuncs loop_set_funcs = {
  nullptr, nullptr, fcgi_loop_set_dispatch, nullptr, nullptr, nullptr,
};

}  // namespace

// ---- Queue (any thread, conn_lock) -----------------------------------------
// Every ready connection joins the one run queue, in the order the library
// saw it become ready, and a free worker always takes the oldest.  The
// order lives here, under conn_lock, rather than in GLib's pool queue:
// the workers' set of idle kept connections, the queue rule and release
// need to see the same queue under the lock their own moves take, and a
// kept connection's request must be able to join it at its place without a
// second queue that only some threads read.

// Starts one more pool task, which takes the oldest queued connection as
// soon as its thread runs.  Counted at once, before GLib has a thread for
// it.  A push that fails to start a thread still queues the task (a thread
// of the pool takes it when one frees up), so it counts all the same.
// FALSE only when the pool refused it outright (it is being freed, which
// the lock and `stopping` rule out).  conn_lock held.
static gboolean
fcgi_start_worker_locked (DovrikCtx *ctx) noexcept
{
  GError *push_error = nullptr;
  if (!g_thread_pool_push (ctx->thread_pool, ctx, &push_error)) {
    if (push_error == nullptr) {
      fcgi_warning ("Could not push request: %s", "the worker pool is stopping");
      return FALSE;
    }
    fcgi_warning ("Could not push request: %s", push_error->message);
    g_clear_error (&push_error);
  }
  ctx->workers++;
  ctx->starting++;
  return TRUE;
}

// Makes sure that every queued connection has a thread on its way to it,
// as far as max-threads allows: a parked worker is cut short, else a new
// task started.  Workers that are busy take queued work when they free up
// and need no call; threads already on their way (a cut not yet taken, a
// task not yet begun) each take one.  So a worker is woken for exactly the
// work that waits.  TRUE when max-threads left queued work with no thread
// on its way to it: it waits for a busy worker to free up.  conn_lock held.
static gboolean
fcgi_wake_for_queue_locked (DovrikCtx *ctx) noexcept
{
  const gint64 max_threads = fcgi_limit (ctx, DOVRIK_LIMIT_MAX_THREADS);
  while (ctx->starting + ctx->cuts < ctx->run_queue.length) {
    if (ctx->parked > ctx->cuts) {
      ctx->cuts++;
      eventfd_write (ctx->wake_fd, 1);
      continue;
    }
    if (max_threads >= 0 && ctx->workers >= (guint64) max_threads)
      return TRUE;
    if (!fcgi_start_worker_locked (ctx))
      return FALSE;
  }
  return FALSE;
}

// Wakes workers for `joined` requests that have just joined the queue, and
// counts those of them that found the thread limit reached: every allowed
// worker busy, none on its way to them, as a pool's "most children
// reached" counts.  It is what raising max-threads would have served
// sooner.  conn_lock held.
static void
fcgi_wake_for_joined_locked (DovrikCtx *ctx, guint joined) noexcept
{
  if (!fcgi_wake_for_queue_locked (ctx))
    return;
  guint waiting = ctx->run_queue.length - (ctx->starting + ctx->cuts);
  fcgi_count (ctx, DOVRIK_COUNTER_THREAD_LIMIT_REACHED, MIN (joined, waiting));
}

// The oldest queued connection, now RUNNING on the calling worker, or NULL
// when none waits.  The worker goes busy: if it was the last that looked at
// the idle set, the main loop looks instead.  conn_lock held.
static FcgiConnection *
fcgi_queue_take_locked (DovrikCtx *ctx) noexcept
{
  GList *link = g_queue_peek_head_link (&ctx->run_queue);
  if (link == nullptr)
    return nullptr;
  auto *conn = static_cast<FcgiConnection *> (link->data);
  fcgi_connection_move (conn, ConnState::RUNNING);
  fcgi_watch_idle_set_locked (ctx);
  return conn;
}

// Who may join the queue, and when.
enum class Admit {
  NEW,         // a new connection: the queue rule may drop it
  KEPT,        // a kept connection's next request: never dropped
  AT_RELEASE,  // release's own: the context is stopping, the pool still runs
};

static void fcgi_read_idle_set (DovrikCtx *ctx) noexcept;

// Moves a connection the caller owns into the run queue, or closes it: when
// the queue rule drops it, or when release has begun (except release's
// own).  The check and the push are made under the one lock release marks
// the context stopping under, so no push can follow release's freeing of
// the pool.  TRUE when it was queued.
static gboolean
fcgi_push (DovrikCtx *ctx, FcgiConnection *conn, Admit admit) noexcept
{
  gboolean dropped = FALSE;
  if (admit == Admit::NEW || admit == Admit::KEPT) {
    // Kept requests that came while no worker waited on the idle set came
    // before this one: they join the queue first.
    gboolean unwatched;
    {
      Lock hold (&ctx->conn_lock);
      unwatched = !ctx->stopping && ctx->parked == 0 && ctx->idle > 0;
    }
    if (unwatched)
      fcgi_read_idle_set (ctx);
  }
  {
    Lock hold (&ctx->conn_lock);
    const gint64 queued_limit = fcgi_limit (ctx, DOVRIK_LIMIT_QUEUED_REQUESTS);
    if (admit != Admit::AT_RELEASE && ctx->stopping) {
      // Falls through to the close.
    } else if (admit == Admit::NEW && ctx->queued_new > (guint64) queued_limit) {
      dropped = TRUE;
    } else {
      fcgi_connection_move (conn, ConnState::QUEUED);
      fcgi_wake_for_joined_locked (ctx, 1);
      return TRUE;
    }
  }
  if (dropped) {
    fcgi_count (ctx, DOVRIK_COUNTER_DROPPED_QUEUE_FULL);
    fcgi_debug (conn, "more than %" G_GINT64_FORMAT " connections wait for a worker (queued-requests)",
             fcgi_limit (ctx, DOVRIK_LIMIT_QUEUED_REQUESTS));
    fcgi_warning ("Too many unprocessed HTTP requests, dropping request");
  }
  fcgi_connection_close (ctx, conn);
  return FALSE;
}

// Gives a connection whose head is whole to the workers.  The queue rule: a
// new connection is dropped, with no output, when more than the
// queued-requests limit of new connections already wait, so one more than
// the limit may wait.  Requests that workers run do not count, and neither
// do kept connections' requests waiting beside them: the web server's pool
// bounds those, and counting them would drop new connections for requests
// that waited before outside the queue.  A kept connection's next request
// is never dropped: the web server's pool bounds how many there are, and
// dropping one only turns its request into an error page.  It waits for a
// worker instead.
static void
fcgi_admit_connection (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  fcgi_push (ctx, conn, conn->served == 0 ? Admit::NEW : Admit::KEPT);
}

// A worker's connection whose next request is whole: served on the same
// thread unless older work waits, in which case it joins the queue behind
// that work and the worker takes the oldest.  Once release has begun it is
// closed instead.  The connection to serve now, RUNNING, or NULL.
static FcgiConnection *
fcgi_serve_next (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  // Most of the time nothing waits: the queued gauge says so without the
  // lock that every worker takes for every request.  A push that races
  // this read came no earlier than this request, which may go first.
  if (!__atomic_load_n (&ctx->stopping, __ATOMIC_ACQUIRE) &&
      __atomic_load_n (&ctx->counters[DOVRIK_COUNTER_QUEUED], __ATOMIC_RELAXED) == 0)
    return conn;
  {
    Lock hold (&ctx->conn_lock);
    if (!ctx->stopping) {
      if (ctx->run_queue.length == 0)
        return conn;
      fcgi_connection_move (conn, ConnState::QUEUED);
      return fcgi_queue_take_locked (ctx);
    }
  }
  fcgi_connection_close (ctx, conn);
  return nullptr;
}

// ---- The worker (pool threads) ---------------------------------------------

// Waits a round trip for a descriptor to turn readable: a worker that has
// just freed up, for a new connection or a head that follows its connect.
static gboolean
fcgi_linger (int fd) noexcept
{
  struct pollfd wait_for = {fd, POLLIN, 0};
  struct timespec linger = {0, DOVRIK_LINGER_MICROSECONDS * 1000};
  return ppoll (&wait_for, 1, &linger, nullptr) == 1 && (wait_for.revents & POLLIN);
}

static void
fcgi_accept_done_locked (DovrikCtx *ctx) noexcept
{
  if (--ctx->accepting == 0 && ctx->stopping)
    g_cond_broadcast (&ctx->accept_done);
}

static void
fcgi_accept_done (DovrikCtx *ctx) noexcept
{
  Lock hold (&ctx->conn_lock);
  fcgi_accept_done_locked (ctx);
}

// A worker that frees up takes a new connection itself when no work waits
// in the queue, instead of going back to sleep while the main loop accepts
// and wakes it again.  A connection whose head is whole at once is returned
// to be served on this thread, never queued (so the queue rule does not
// apply to it); one still arriving goes to the main loop.  NULL when there
// is nothing to take, when work waits, or once release has begun.
static FcgiConnection *
fcgi_worker_accept (DovrikCtx *ctx) noexcept
{
  gboolean lingered = FALSE;
  for (;;) {
    if (fcgi_accepting_ahead) {
      // Counted as accepting by the hold that found nothing to wait for.
      fcgi_accepting_ahead = FALSE;
    } else {
      Lock hold (&ctx->conn_lock);
      if (ctx->stopping || g_atomic_int_get (&ctx->exhausted) || ctx->run_queue.length > 0)
        return nullptr;
      ctx->accepting++;
    }
    gint64 accepted = g_get_monotonic_time ();
    PeerAddress peer;
    int fd = fcgi_accept (ctx, ctx->listen_fd, &peer);
    if (fd < 0 && errno == EAGAIN && !lingered) {
      // A web server that just got its answer often connects again within
      // a round trip: wait that long before going back to sleep, while
      // counted as accepting (release waits at most this long for it).
      lingered = TRUE;
      if (fcgi_linger (ctx->listen_fd))
        fd = fcgi_accept (ctx, ctx->listen_fd, &peer);
    }
    if (fd < 0) {
      // EAGAIN: the main loop or another worker was first.  Exhaustion is
      // the main loop's to handle, with its back-off.
      fcgi_accept_done (ctx);
      return nullptr;
    }

    // Still counted as accepting until the connection is in the context's
    // hands (served here, or watched for its head), so that release, which
    // serves every connection already accepted, finds it.  The listener is
    // still open for the sample for the same reason.
    fcgi_listen_queue_sample (ctx);
    FcgiConnection *conn = fcgi_connection_new (ctx, fd);
    conn->peer = peer;
    HeadStatus gate = fcgi_gate (ctx, conn, TRUE);
    // A connect is usually followed by its head within a round trip.
    if (gate == HeadStatus::WAIT && fcgi_buffered (conn) == 0 && fcgi_linger (fd))
      gate = fcgi_gate (ctx, conn, TRUE);
    switch (gate) {
      case HeadStatus::READY: {
        Lock hold (&ctx->conn_lock);
        fcgi_connection_move (conn, ConnState::RUNNING);
        fcgi_accept_done_locked (ctx);
        return conn;
      }
      case HeadStatus::WAIT: {
        Lock hold (&ctx->conn_lock);
        fcgi_connection_move (conn, ConnState::HEAD, fcgi_head_deadline (ctx, accepted));
        fcgi_accept_done_locked (ctx);
        continue;
      }
      case HeadStatus::CLOSED:
        break;
    }
    fcgi_accept_done (ctx);
  }
}

// Serves one connection for as long as this worker keeps it, and then
// whatever the queue gave it in exchange.
static void
fcgi_serve_connection (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  while (conn != nullptr) {
    fcgi_read_request (conn);
    if (!fcgi_serve_request (ctx, conn))
      return;  // deferred: the service ends it
    fcgi_finishing_own = conn;
    Finished finished = fcgi_finish_request (ctx, conn);
    fcgi_finishing_own = nullptr;
    if (finished != Finished::SERVE_AGAIN)
      return;
    conn = fcgi_serve_next (ctx, conn);
  }
}

// The pool's task: one worker, which serves the oldest queued connection,
// then the next, then waits on the idle kept connections' set, then looks
// at the listener, and returns to the pool only when none of them has
// anything for it.  The task's data is the context; which connection it
// serves is the queue's to say when the thread runs.
static void
fcgi_request_worker (gpointer, gpointer user_data) noexcept
{
  auto *ctx = static_cast<DovrikCtx *> (user_data);
  FcgiConnection *conn;
  {
    Lock hold (&ctx->conn_lock);
    ctx->starting--;
    conn = fcgi_queue_take_locked (ctx);
  }
  fcgi_on_worker = TRUE;

  // Work still queued when release begins is served all the same: its
  // connection was accepted, and under socket activation a restart loses
  // nothing else.  It is not kept, and the worker takes nothing new after.
  for (;;) {
    if (conn == nullptr)
      conn = fcgi_park (ctx);
    if (conn == nullptr)
      conn = fcgi_worker_accept (ctx);
    if (conn == nullptr) {
      // Leaving is decided under the lock that every push takes: a push
      // that comes after it sees one worker fewer and starts another.
      Lock hold (&ctx->conn_lock);
      conn = fcgi_queue_take_locked (ctx);
      if (conn == nullptr) {
        ctx->workers--;
        fcgi_watch_idle_set_locked (ctx);
        break;
      }
    }
    fcgi_serve_connection (ctx, conn);
    conn = nullptr;
  }
  fcgi_on_worker = FALSE;
}

// ---- Slow callbacks (pool threads and the main loop) ------------------------
// A callback's worker stamps its start on the connection (callback_since,
// atomic) and its path (callback_path, the request's own copy, valid while
// the callback runs).  The main loop looks at running callbacks from a
// timer of its own, every quarter of slow-callback-ms (at most a second),
// so that one that hangs is counted and named while it hangs, not when it
// returns; a callback that returns past the limit before the main loop
// saw it is counted by its worker.  Each is counted once: whoever moves
// the stamp first wins.  The request path pays two uncontended atomic
// operations on its own connection and no lock; the main loop, which
// holds conn_lock while it walks the connections (so none is freed under
// it), marks the stamp while it copies the path, and the worker waits for
// that copy before the path may go.

constexpr gint64 DOVRIK_SLOW_NOTING = -1;  // the main loop is copying the path
constexpr gint64 DOVRIK_SLOW_NOTED = -2;   // counted and warned about already

static void
fcgi_slow_warn (const char *path, guint64 serial, gint64 ran_ms, gint64 limit_ms,
                gboolean running) noexcept
{
  fcgi_warning ("The callback for %s %s %" G_GINT64_FORMAT " ms, more than slow-callback-ms "
                "(%" G_GINT64_FORMAT "), on connection %" G_GUINT64_FORMAT,
                path, running ? "has been running for" : "ran for", ran_ms, limit_ms, serial);
}

// Before the callback runs; its path stays valid until fcgi_slow_end.
static void
fcgi_slow_begin (FcgiConnection *conn, const char *path) noexcept
{
  if (fcgi_limit (conn->ctx, DOVRIK_LIMIT_SLOW_CALLBACK_MS) == 0)
    return;
  conn->callback_path = path;
  __atomic_store_n (&conn->callback_since, g_get_monotonic_time (), __ATOMIC_RELEASE);
}

// After the callback returned: counts it if it ran too long and the main
// loop has not counted it already.
static void
fcgi_slow_end (FcgiConnection *conn) noexcept
{
  gint64 since;
  for (;;) {
    since = __atomic_load_n (&conn->callback_since, __ATOMIC_ACQUIRE);
    if (since == 0)
      return;
    if (since == DOVRIK_SLOW_NOTING) {
      g_thread_yield ();  // the main loop copies a path: a few hundred nanoseconds
      continue;
    }
    if (__atomic_compare_exchange_n (&conn->callback_since, &since, 0, FALSE, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
      break;
  }
  if (since == DOVRIK_SLOW_NOTED)
    return;
  const gint64 limit_ms = fcgi_limit (conn->ctx, DOVRIK_LIMIT_SLOW_CALLBACK_MS);
  const gint64 ran_ms = (g_get_monotonic_time () - since) / 1000;
  if (limit_ms == 0 || ran_ms <= limit_ms)
    return;
  fcgi_count (conn->ctx, DOVRIK_COUNTER_SLOW_CALLBACKS);
  fcgi_slow_warn (conn->callback_path, conn->serial, ran_ms, limit_ms, FALSE);
}

namespace {

struct SlowSeen {
  gchar *path;
  guint64 serial;
  gint64 ran_ms;
};

}  // namespace

// The main loop's look: every callback running past the limit that nobody
// counted yet is counted and named, the warnings written once conn_lock is
// let go.
static void
fcgi_slow_check (DovrikCtx *ctx, gint64 limit_ms) noexcept
{
  if (__atomic_load_n (&ctx->counters[DOVRIK_COUNTER_CALLBACKS_RUNNING], __ATOMIC_RELAXED) == 0)
    return;
  const gint64 now = g_get_monotonic_time ();
  GArray *seen = g_array_new (FALSE, FALSE, sizeof (SlowSeen));
  {
    Lock hold (&ctx->conn_lock);
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init (&iter, ctx->connections);
    while (g_hash_table_iter_next (&iter, &key, nullptr)) {
      auto *conn = static_cast<FcgiConnection *> (key);
      if (conn->state != ConnState::RUNNING)
        continue;
      gint64 since = __atomic_load_n (&conn->callback_since, __ATOMIC_ACQUIRE);
      if (since <= 0 || now - since <= limit_ms * 1000)
        continue;
      if (!__atomic_compare_exchange_n (&conn->callback_since, &since, DOVRIK_SLOW_NOTING, FALSE,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        continue;
      SlowSeen one = {g_strdup (conn->callback_path), conn->serial, (now - since) / 1000};
      __atomic_store_n (&conn->callback_since, DOVRIK_SLOW_NOTED, __ATOMIC_RELEASE);
      g_array_append_val (seen, one);
    }
  }
  for (guint i = 0; i < seen->len; i++) {
    SlowSeen &one = g_array_index (seen, SlowSeen, i);
    fcgi_count (ctx, DOVRIK_COUNTER_SLOW_CALLBACKS);
    fcgi_slow_warn (one.path, one.serial, one.ran_ms, limit_ms, TRUE);
    g_free (one.path);
  }
  g_array_free (seen, TRUE);
}

// When the main loop looks next: a quarter of the limit (so a callback is
// named within a quarter past it), 10 ms at the least, a second at most;
// never while the limit is off.
static void
fcgi_slow_check_arm (DovrikCtx *ctx, GSource *source) noexcept
{
  const gint64 limit_ms = fcgi_limit (ctx, DOVRIK_LIMIT_SLOW_CALLBACK_MS);
  if (limit_ms == 0) {
    g_source_set_ready_time (source, -1);
    return;
  }
  const gint64 period_ms = CLAMP (limit_ms / 4, 10, 1000);
  g_source_set_ready_time (source, g_get_monotonic_time () + period_ms * 1000);
}

static gboolean
fcgi_slow_check_dispatch (GSource *source, GSourceFunc, gpointer) noexcept
{
  DovrikCtx *ctx = reinterpret_cast<ContextSource *> (source)->ctx;
  const gint64 limit_ms = fcgi_limit (ctx, DOVRIK_LIMIT_SLOW_CALLBACK_MS);
  if (limit_ms > 0)
    fcgi_slow_check (ctx, limit_ms);
  fcgi_slow_check_arm (ctx, source);
  return G_SOURCE_CONTINUE;
}

namespace {

GSourceFuncs slow_check_funcs = {
  nullptr, nullptr, fcgi_slow_check_dispatch, nullptr, nullptr, nullptr,
};

}  // namespace

// ---- Serving a request (pool threads) --------------------------------------

// The callback's writes may wait on a peer that does not read; they fail
// after the same inactivity as reads.  Set once per connection, and again
// when the limit changed.  The cache holds what the socket has: a refused
// setting leaves it as it was, so that the next request tries again.
static void
fcgi_set_send_timeout (FcgiConnection *conn) noexcept
{
  gint64 ms = fcgi_limit (conn->ctx, DOVRIK_LIMIT_IO_TIMEOUT_MS);
  if (conn->send_timeout_ms == ms)
    return;
  struct timeval tv = {};
  tv.tv_sec = (time_t) (ms / 1000);
  tv.tv_usec = (suseconds_t) (ms % 1000 * 1000);
  if (setsockopt (conn->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    fcgi_debug (conn, "SO_SNDTIMEO of %" G_GINT64_FORMAT " ms: %s", ms, g_strerror (errno));
    return;
  }
  conn->send_timeout_ms = ms;
}

// Fills in the request record from the checked head in the connection's
// buffer: its id, role and parameters, the body stream and the answer
// stream.  The head is used up; the body starts behind it.
static void
fcgi_read_request (FcgiConnection *conn) noexcept
{
  const HeadScan &head = conn->head;
  FCGX_Request *request = &conn->request;
  memset (request, 0, sizeof *request);
  request->requestId = head.request_id;
  request->role = FCGI_RESPONDER;
  request->envp =
      fcgi_build_params (&conn->params, &conn->params_size, conn->buf + conn->start, head);
  fcgi_out_begin (conn);
  request->out = &conn->out;

  conn->peer_keeps = head.keep_conn;
  conn->head_complete = FALSE;
  conn->start += head.head_end;
  fcgi_body_begin (conn);
  request->in = &conn->body;
  conn->head_consumed = 0;
  conn->served++;
  fcgi_set_send_timeout (conn);
}

static const gchar *
fcgi_output_error_text (FCGX_Stream *out) noexcept
{
  // The socket blocks, so a write that could not go on is the send timeout.
  int error = FCGX_GetError (out);
  if (error == EAGAIN || error == EWOULDBLOCK)
    error = ETIMEDOUT;
  return fcgi_error_to_string (error);
}

static void
fcgi_send_error_response (FCGX_Stream *out, int status) noexcept
{
  const char *page = status == 413   ? HTTP_413_PAGE
                     : status == 503 ? HTTP_503_PAGE
                                     : HTTP_400_PAGE;
  if (FCGX_PutS (page, out) < 0)
    fcgi_warning ("Failed to send HTTP %d response: %s", status, fcgi_output_error_text (out));
}

namespace {

// A registration: the public record first, then what the library needs to
// let go of its user data at the right time.  The table holds one
// reference and each running callback another; the last one out runs the
// notify, so a running callback never sees its user data freed.
// A request waiting for a main-context callback holds a reference too.
struct PathEntry {
  DovrikPathEntry pub;
  GDestroyNotify notify;
  gint refs;
  GMainContext *context;  // where the callback runs; NULL: on the pool
};

}  // namespace

static PathEntry *
fcgi_path_entry_new (DovrikRequestCallback callback, gpointer user_data,
                     GDestroyNotify notify, GMainContext *context) noexcept
{
  PathEntry *entry = g_new0 (PathEntry, 1);
  entry->pub.callback = callback;
  entry->pub.user_data = user_data;
  entry->notify = notify;
  entry->refs = 1;
  entry->context = context != nullptr ? g_main_context_ref (context) : nullptr;
  return entry;
}

// Lets go of one reference; the last runs the notify, on whichever thread
// that is, with no library lock held.
static void
fcgi_path_entry_unref (gpointer data) noexcept
{
  auto *entry = static_cast<PathEntry *> (data);
  if (!g_atomic_int_dec_and_test (&entry->refs))
    return;
  if (entry->notify != nullptr)
    entry->notify (entry->pub.user_data);
  if (entry->context != nullptr)
    g_main_context_unref (entry->context);
  g_free (entry);
}

static gboolean fcgi_status_page (DovrikRequest *request, gpointer user_data) noexcept;

// Whether a registration is a status page.
static gboolean
fcgi_path_is_status (const PathEntry *entry) noexcept
{
  return entry != nullptr && entry->pub.callback == fcgi_status_page;
}

// The registration that serves a path: the exact one, else the longest
// prefix that begins it; `matched` is how much of the key it matched (all
// of it for an exact path).  With `callbacks_only`, status pages are passed
// over as if they were not registered.  Called with the context's lock
// held.
static PathEntry *
fcgi_path_lookup (DovrikCtx *ctx, const gchar *key, gsize *matched,
                  gboolean callbacks_only = FALSE) noexcept
{
  const gsize length = strlen (key);
  *matched = length;
  auto *entry = static_cast<PathEntry *> (g_hash_table_lookup (ctx->paths, key));
  if (callbacks_only && fcgi_path_is_status (entry))
    entry = nullptr;
  if (entry != nullptr || ctx->prefix_lengths->len == 0)
    return entry;
  GCharPtr copy;
  for (guint i = 0; i < ctx->prefix_lengths->len; i++) {
    gsize n = g_array_index (ctx->prefix_lengths, gsize, i);
    if (n > length)
      continue;
    if (n == length)
      entry = static_cast<PathEntry *> (g_hash_table_lookup (ctx->prefixes, key));
    else {
      if (!copy)
        copy.reset (g_strdup (key));
      char saved = copy.get ()[n];
      copy.get ()[n] = '\0';
      entry = static_cast<PathEntry *> (g_hash_table_lookup (ctx->prefixes, copy.get ()));
      copy.get ()[n] = saved;
    }
    if (callbacks_only && fcgi_path_is_status (entry))
      entry = nullptr;
    if (entry != nullptr) {
      *matched = n;
      return entry;
    }
  }
  return nullptr;
}

// Finds the registration for a request's path and takes a reference on
// it, which the caller drops with fcgi_path_entry_unref once the callback
// has returned.  NULL when nothing serves the path.  `rest_at` is where in
// `path` the part after the matched prefix begins (its end for an exact
// path), counted in the path as it was looked up, so that a "//name"
// request's rest is the same as "/name"'s.
static PathEntry *
fcgi_path_get_callback (DovrikCtx *ctx, const gchar *path, gsize *rest_at = nullptr) noexcept
{
  dovrik_return_val_if_fail (ctx, nullptr);
  dovrik_return_val_if_fail (path, nullptr);
  dovrik_return_val_if_fail (*path, nullptr);

  // Web servers pass "//name" through unchanged; one leading slash of such
  // a path is dropped, never more.  Not for a status page, which is
  // matched exactly as sent: a web server that keeps "/status" private
  // with a rule for that path would otherwise hand it out at "//status".
  const gboolean doubled = g_str_has_prefix (path, "//");
  const gchar *key = doubled ? path + 1 : path;

  RecLock hold (&ctx->lock);
  gsize matched = 0;
  PathEntry *entry = nullptr;
  if (doubled) {
    entry = static_cast<PathEntry *> (g_hash_table_lookup (ctx->paths, path));
    if (fcgi_path_is_status (entry)) {
      key = path;
      matched = strlen (path);
    } else {
      entry = fcgi_path_lookup (ctx, key, &matched, TRUE);
    }
  } else {
    entry = fcgi_path_lookup (ctx, key, &matched);
  }
  if (entry == nullptr || entry->pub.callback == nullptr)
    return nullptr;
  g_atomic_int_inc (&entry->refs);
  if (rest_at != nullptr)
    *rest_at = (gsize) (key - path) + matched;
  return entry;
}

namespace {

// Whether a deferred request can take a write now, for the sources that
// dovrik_request_create_writable_source makes: an eventfd that is readable
// exactly while a write would not be refused for a full queue (it has
// room, or the request can no longer be written at all, which the write
// then reports).  Shared by the request and its sources, each with a
// reference, so that a source outliving its request polls a descriptor
// that is still open.  `writable` changes under conn_lock while the
// request has its connection, and is left TRUE once it has not.
struct WritableRoom {
  gint refs;
  int fd;
  gboolean writable;
};

// The private side of a request, behind the public record callers see.
// `lock` lets one thread at a time use it, and keeps release from ending a
// deferred request under a thread that writes to it.
struct RequestCtx {
  DovrikRequestCtx pub;    // pub.fcgx_request is &fcgx
  FCGX_Request fcgx;       // the connection's, copied: release may empty it
  FcgiConnection *conn;
  GMutex lock;
  gint refs;               // the library's or the service's, and a binding's copies
  gboolean finished;       // its end is done: a copy that outlives it fails every call
  gboolean dispatching;    // its main-context callback is running
  gboolean kept;           // that callback deferred it again: the service finishes it
  GSource *dispatch;       // the source that runs its main-context callback, until it runs
  GBytes *held_body;       // the body a main-context callback reads, read by the worker
  FCGX_Stream held_in;     // fcgx.in then: a stream over held_body
  gboolean deferred;       // dovrik_request_defer said yes
  gboolean callback_done;  // its callback has returned
  gboolean finish_asked;   // dovrik_request_finish came before that
  gboolean released;       // release ended it: every call fails
  gboolean hung_up;        // its web server left while it was deferred: every call fails
  gboolean release_frees;  // its finish came while release (or the main loop ending a
                           // request whose web server left) held it: that one frees it
  const gchar *path_rest;  // in the public path: what follows the prefix it matched
  GCancellable *cancellable;  // made when asked for; cancelled when the request ends unfinished
  WritableRoom *room;      // made when a writable source is first asked for
  FCGX_Stream dead_in;     // what fcgx's streams are then
  FCGX_Stream dead_out;
};

// A request the library makes: the public record, and behind it the
// private side its `ctx` points to.
struct LibRequest {
  DovrikRequest pub;
  RequestCtx priv;
};

// The private side of a request the library made; NULL for a record a
// caller built by hand (its ctx points elsewhere).  Compared as addresses
// only: nothing behind a hand-built record is read.
static RequestCtx *
fcgi_request_ctx (DovrikRequest *request) noexcept
{
  auto candidate = reinterpret_cast<guintptr> (request) + offsetof (LibRequest, priv);
  if (reinterpret_cast<guintptr> (request->ctx) != candidate)
    return nullptr;
  return reinterpret_cast<RequestCtx *> (request->ctx);
}

// Holds a request's lock for a call on it, when the library made the
// request (a record built by hand has none).
class RequestLock {
public:
  explicit RequestLock (DovrikRequest *request) noexcept : priv_ (fcgi_request_ctx (request))
  {
    if (priv_ != nullptr)
      g_mutex_lock (&priv_->lock);
  }
  ~RequestLock ()
  {
    if (priv_ != nullptr)
      g_mutex_unlock (&priv_->lock);
  }
  RequestLock (const RequestLock &) = delete;
  RequestLock &operator= (const RequestLock &) = delete;
  // Whether release has ended the request: calls on it fail.
  gboolean released () const noexcept { return priv_ != nullptr && priv_->released; }
  // Whether its web server left while it was deferred: calls on it fail.
  gboolean hung_up () const noexcept { return priv_ != nullptr && priv_->hung_up; }

private:
  RequestCtx *priv_;
};

}  // namespace

static WritableRoom *
fcgi_room_new (gboolean writable) noexcept
{
  int fd = eventfd (writable ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return nullptr;
  WritableRoom *room = g_new0 (WritableRoom, 1);
  room->refs = 1;
  room->fd = fd;
  room->writable = writable;
  return room;
}

static void
fcgi_room_unref (WritableRoom *room) noexcept
{
  if (g_atomic_int_dec_and_test (&room->refs)) {
    close (room->fd);
    g_free (room);
  }
}

// Makes the room's descriptor readable exactly while `writable`; the
// caller serializes the changes (conn_lock, or the request's lock once it
// has no connection).
static void
fcgi_room_set (WritableRoom *room, gboolean writable) noexcept
{
  if (room == nullptr || room->writable == writable)
    return;
  if (writable) {
    eventfd_write (room->fd, 1);
  } else {
    eventfd_t value;
    eventfd_read (room->fd, &value);
  }
  room->writable = writable;
}

namespace {

// Lets go of a request record's reference.  The library's (or the
// service's, for a deferred request) is the one the request's life ends
// with: a copy a binding still holds then keeps only the record, cut off
// from the connection, which goes on without it.
static void
fcgi_request_unref (DovrikRequest *request) noexcept
{
  RequestCtx *priv = &reinterpret_cast<LibRequest *> (request)->priv;
  if (g_atomic_int_dec_and_test (&priv->refs)) {
    g_free (request->method);
    g_free (request->path);
    g_free (request->content_type);
    g_clear_object (&priv->cancellable);
    if (priv->room != nullptr)
      fcgi_room_unref (priv->room);
    g_clear_pointer (&priv->held_body, g_bytes_unref);
    g_mutex_clear (&priv->lock);
    g_free (request);
  }
}

// Ends a request's life for the library (or the service): a copy that
// outlives this finds it ended, as one whose context was released.
static void
fcgi_request_end_life (DovrikRequest *request) noexcept
{
  RequestCtx *priv = &reinterpret_cast<LibRequest *> (request)->priv;
  if (g_atomic_int_get (&priv->refs) > 1) {
    static char *no_params[] = {nullptr};
    Lock hold (&priv->lock);
    priv->finished = TRUE;
    priv->released = TRUE;
    priv->conn = nullptr;
    priv->dead_in.isReader = TRUE;
    priv->dead_in.isClosed = TRUE;
    priv->dead_out.isClosed = TRUE;
    priv->fcgx.envp = no_params;
    priv->fcgx.in = &priv->dead_in;
    priv->fcgx.out = &priv->dead_out;
    fcgi_room_set (priv->room, TRUE);
  }
  fcgi_request_unref (request);
}

struct RequestFree {
  void operator() (DovrikRequest *request) const noexcept { fcgi_request_end_life (request); }
};
using RequestPtr = std::unique_ptr<DovrikRequest, RequestFree>;

// What the checks found, for the step that builds the request.
struct CheckedRequest {
  const char *method;
  const char *uri;
  guint64 content_length;
};

}  // namespace

// A declared length is digits and nothing else: no sign, no blank.
static gboolean
fcgi_all_digits (const char *text) noexcept
{
  if (*text == '\0')
    return FALSE;
  for (const char *p = text; *p != '\0'; p++)
    if (!g_ascii_isdigit (*p))
      return FALSE;
  return TRUE;
}

// The checks a request must pass before any callback sees it.  Returns the
// status of the page to refuse it with, or 0 with what was checked.
static int
fcgi_check_request (DovrikCtx *ctx, FCGX_Request *request, CheckedRequest *checked) noexcept
{
  checked->method = FCGX_GetParam ("REQUEST_METHOD", request->envp);
  if (checked->method == nullptr || *checked->method == '\0') {
    fcgi_warning ("HTTP request does not contain a request method");
    return 400;
  }
  checked->uri = FCGX_GetParam ("REQUEST_URI", request->envp);
  if (checked->uri == nullptr || *checked->uri == '\0') {
    fcgi_warning ("HTTP request does not contain a request URI");
    return 400;
  }

  checked->content_length = 0;
  const char *length = FCGX_GetParam ("CONTENT_LENGTH", request->envp);
  if (length == nullptr || *length == '\0')
    return 0;

  // A declared length of 0 is an empty body, which is how lighttpd (and
  // nginx, for an empty POST) declares every request without one; only text
  // that is not a whole decimal number is malformed.
  if (!fcgi_all_digits (length)) {
    fcgi_warning ("Failed to parse content length in HTTP request");
    return 400;
  }
  guint64 value = g_ascii_strtoull (length, nullptr, 10);
  guint64 limit = (guint64) fcgi_limit (ctx, DOVRIK_LIMIT_MAX_BODY);
  if (value > limit) {
    fcgi_warning ("The content length of the HTTP request is too big: Max content length "
                  "allowed is %u the request has %" G_GUINT64_FORMAT,
                  (guint32) limit, value);
    return 413;
  }
  checked->content_length = value;
  return 0;
}

static RequestPtr
fcgi_build_request (FcgiConnection *conn, const CheckedRequest &checked) noexcept
{
  FCGX_Request *fcgx = &conn->request;
  LibRequest *made = g_new0 (LibRequest, 1);
  RequestPtr request (&made->pub);
  const char *query = strchr (checked.uri, '?');

  request->method = g_strdup (checked.method);
  request->path = query ? g_strndup (checked.uri, query - checked.uri) : g_strdup (checked.uri);
  request->content_type = g_strdup (FCGX_GetParam ("CONTENT_TYPE", fcgx->envp));
  request->content_length = checked.content_length;
  RequestCtx *priv = &made->priv;
  priv->fcgx = *fcgx;
  priv->pub.fcgx_request = &priv->fcgx;
  priv->conn = conn;
  g_mutex_init (&priv->lock);
  priv->refs = 1;
  request->ctx = &priv->pub;
  return request;
}

static void fcgi_out_unqueue_locked (FcgiConnection *conn) noexcept;
static void fcgi_out_send_unqueued (FcgiConnection *conn) noexcept;
static gboolean fcgi_defer (RequestCtx *priv) noexcept;

// Takes a deferred request out of the context's set; conn_lock held.
static void
fcgi_deferred_forget (DovrikCtx *ctx, RequestCtx *priv) noexcept
{
  g_hash_table_remove (ctx->deferred, priv);
}

// ---- Main-context callbacks ----
// A registration with a main context has its callback run there, not on
// the worker: the worker reads the body into memory, defers the request
// and attaches a source to that context that runs the callback.  The
// source is the request's owner until it runs (it finishes the request
// after the callback, unless the callback deferred it again); release
// destroys a source still waiting, so a context that nobody iterates
// keeps nothing, and its finalize then ends the request.

namespace {

// What a main-context callback's source carries: an idle source at the
// default priority, whose callback data this is, so that a source that
// is destroyed before it runs lets go of it too.
struct Dispatch {
  DovrikRequest *request;  // finishing it is this source's job, until done
  PathEntry *entry;        // a reference, for the callback and its user data
};

}  // namespace

// What a main-context callback's body reads once the held bytes are out:
// the end.
static void
fcgi_held_body_end (FCGX_Stream *stream) noexcept
{
  stream->isClosed = TRUE;
}

// Reads the whole body on the worker, as a callback's reads would (the
// same bounds, a cut body refused), and puts a stream over the bytes in
// the body stream's place.  FALSE when the body was cut or went past the
// max-body limit.
static gboolean
fcgi_hold_body (DovrikCtx *ctx, DovrikRequest *request) noexcept
{
  RequestCtx *priv = fcgi_request_ctx (request);
  const guint64 cap = (guint64) fcgi_limit (ctx, DOVRIK_LIMIT_MAX_BODY);
  GByteArray *bytes = g_byte_array_new ();
  gchar chunk[DOVRIK_READ_CHUNK];
  for (;;) {
    gssize n = dovrik_read_request_body (request, chunk, (gint) sizeof chunk);
    if (n < 0 || bytes->len + (guint64) n > cap) {
      g_byte_array_unref (bytes);
      return FALSE;
    }
    g_byte_array_append (bytes, reinterpret_cast<const guint8 *> (chunk), (guint) n);
    if ((gsize) n < sizeof chunk)
      break;
  }
  priv->held_body = g_byte_array_free_to_bytes (bytes);
  gsize length;
  auto *data = static_cast<unsigned char *> (
      const_cast<gpointer> (g_bytes_get_data (priv->held_body, &length)));
  FCGX_Stream *in = &priv->held_in;
  memset (in, 0, sizeof *in);
  in->isReader = TRUE;
  in->rdNext = in->stopUnget = data;
  in->stop = in->wrNext = data + length;
  in->fillBuffProc = fcgi_held_body_end;
  priv->fcgx.in = in;
  return TRUE;
}

static gboolean
fcgi_dispatch_run (gpointer data) noexcept
{
  auto *self = static_cast<Dispatch *> (data);
  DovrikRequest *request = self->request;
  PathEntry *entry = self->entry;
  self->request = nullptr;
  self->entry = nullptr;
  if (request == nullptr)
    return G_SOURCE_REMOVE;
  RequestCtx *priv = fcgi_request_ctx (request);
  GSource *held;
  gboolean live;
  {
    Lock hold (&priv->lock);
    // Release, from here on, finds no source to drop: this one has the
    // request, and release's end of it shows in the calls it makes.
    held = priv->dispatch;
    priv->dispatch = nullptr;
    live = !priv->released && !priv->hung_up;
    priv->dispatching = live;
  }
  if (held != nullptr)
    g_source_unref (held);  // GLib holds the source while it dispatches

  gboolean answered = TRUE;
  if (live)
    answered = entry->pub.callback (request, entry->pub.user_data);

  gboolean keep;
  {
    Lock hold (&priv->lock);
    priv->dispatching = FALSE;
    keep = priv->kept && !priv->finish_asked;
    if (!answered && !keep && !priv->released && !priv->hung_up)
      fcgi_send_error_response (priv->fcgx.out, 400);
  }
  // The callback has returned: its user data may go.
  fcgi_path_entry_unref (entry);
  if (!keep)
    dovrik_request_finish (request);
  return G_SOURCE_REMOVE;
}

// The source is gone.  When it never ran, its request is ended here:
// release destroyed it (and has ended the request, so finishing only
// frees it), or its main context was freed with it attached (the request
// then ends unanswered).
static void
fcgi_dispatch_free (gpointer data) noexcept
{
  auto *self = static_cast<Dispatch *> (data);
  if (self->request != nullptr) {
    RequestCtx *priv = fcgi_request_ctx (self->request);
    GSource *held;
    {
      Lock hold (&priv->lock);
      held = priv->dispatch;
      priv->dispatch = nullptr;
    }
    dovrik_request_finish (self->request);
    if (held != nullptr)
      g_source_unref (held);
  }
  if (self->entry != nullptr)
    fcgi_path_entry_unref (self->entry);
  g_free (self);
}

// Hands a request for a main-context callback over to its context.  FALSE
// when handed over (the service has the connection, as after a callback
// that deferred); TRUE when it was answered here instead: the 400 page for
// a cut body, the 503 page when it cannot be deferred.
static gboolean
fcgi_hand_over (DovrikCtx *ctx, FcgiConnection *conn, RequestPtr &request,
                PathEntry *entry) noexcept
{
  int refusal = 0;
  if (!fcgi_hold_body (ctx, request.get ())) {
    refusal = 400;
  } else {
    RequestCtx *priv = fcgi_request_ctx (request.get ());
    Lock hold (&priv->lock);
    if (fcgi_defer (priv)) {
      priv->callback_done = TRUE;
      Dispatch *dispatch = g_new0 (Dispatch, 1);
      dispatch->request = request.get ();
      dispatch->entry = entry;
      GSource *source = g_idle_source_new ();
      g_source_set_priority (source, G_PRIORITY_DEFAULT);
      g_source_set_name (source, "dovrik main-context callback");
      g_source_set_callback (source, fcgi_dispatch_run, dispatch, fcgi_dispatch_free);
      priv->dispatch = source;  // the reference g_idle_source_new gave
      {
        Lock conns (&ctx->conn_lock);
        fcgi_connection_move (conn, ConnState::DEFERRED);
      }
      // Under the request's lock: the source may run at once on another
      // thread, and must find the request deferred and moved.
      g_source_attach (source, entry->context);
      request.release ();
      return FALSE;
    }
    refusal = 503;
  }
  fcgi_path_entry_unref (entry);
  fcgi_send_error_response (conn->request.out, refusal);
  return TRUE;
}

// Serves one request on its connection.  FALSE when its callback deferred
// it: the service has the connection from then on.
static gboolean
fcgi_serve_request (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  FCGX_Request *fcgx = &conn->request;
  CheckedRequest checked;
  int refusal = fcgi_check_request (ctx, fcgx, &checked);
  if (refusal != 0) {
    fcgi_count (ctx, refusal == 413 ? DOVRIK_COUNTER_REFUSED_TOO_LARGE
                                    : DOVRIK_COUNTER_REFUSED_BAD_REQUEST);
    fcgi_send_error_response (fcgx->out, refusal);
    return TRUE;
  }

  RequestPtr request = fcgi_build_request (conn, checked);
  if (*request->path == '\0') {
    // "?x=1": there is nothing to look up.
    fcgi_count (ctx, DOVRIK_COUNTER_REFUSED_BAD_REQUEST);
    fcgi_warning ("HTTP request URI has an empty path");
    fcgi_send_error_response (fcgx->out, 400);
    return TRUE;
  }

  gsize rest_at = 0;
  PathEntry *entry = fcgi_path_get_callback (ctx, request->path, &rest_at);
  if (entry == nullptr) {
    fcgi_count (ctx, DOVRIK_COUNTER_REFUSED_UNKNOWN_PATH);
    fcgi_debug (conn, "no callback is registered for the path %s", request->path);
    fcgi_send_error_response (fcgx->out, 400);
    return TRUE;
  }

  fcgi_request_ctx (request.get ())->path_rest = request->path + rest_at;
  if (entry->context != nullptr)
    return fcgi_hand_over (ctx, conn, request, entry);

  // No lock is held here: callbacks run in parallel and may change the path
  // table themselves, their own path included.
  fcgi_count (ctx, DOVRIK_COUNTER_CALLBACKS_RUNNING);
  fcgi_slow_begin (conn, request->path);
  gboolean answered = entry->pub.callback (request.get (), entry->pub.user_data);
  fcgi_slow_end (conn);
  fcgi_count (ctx, DOVRIK_COUNTER_CALLBACKS_RUNNING, -1);
  fcgi_path_entry_unref (entry);

  RequestCtx *priv = fcgi_request_ctx (request.get ());
  {
    Lock hold (&priv->lock);
    priv->callback_done = TRUE;
    if (priv->deferred) {
      Lock conns (&ctx->conn_lock);
      if (!priv->finish_asked) {
        // From here on the service has the connection; this worker must
        // not touch it again.
        fcgi_connection_move (conn, ConnState::DEFERRED);
        request.release ();
        return FALSE;
      }
      // Finished before its callback returned: ended here, as any other,
      // and what it queued goes out on this worker.
      fcgi_deferred_forget (ctx, priv);
      fcgi_out_unqueue_locked (conn);
    }
  }
  fcgi_out_send_unqueued (conn);
  if (priv->deferred || answered) {
    fcgi_count (ctx, DOVRIK_COUNTER_REQUESTS_ANSWERED);
  } else {
    fcgi_count (ctx, DOVRIK_COUNTER_REFUSED_BY_CALLBACK);
    fcgi_send_error_response (fcgx->out, 400);
  }
  return TRUE;
}

// ---- Request body (pool threads) ------------------------------------------
// The callback reads the body through a stream of the library's own, filled
// from the connection's buffer: only STDIN records of the request pass;
// anything else, a peer that leaves, or a peer that stops sending for too
// long ends the stream with an error, which the body reader reports.

// A body that can never be read to its end, counted once.
static void
fcgi_body_mark_cut (FcgiConnection *conn) noexcept
{
  if (!conn->body_cut)
    fcgi_count (conn->ctx, DOVRIK_COUNTER_BODIES_CUT);
  conn->body_cut = TRUE;
}

// Ends what the body stream hands out, for now (buffered_only) or for good:
// libfcgi's readers then return what they have.
static void
fcgi_body_stop (FCGX_Stream *stream) noexcept
{
  stream->isClosed = TRUE;
  stream->rdNext = stream->stop = stream->wrNext = nullptr;
}

static void
fcgi_body_fail (FCGX_Stream *stream, FcgiConnection *conn, int error) noexcept
{
  if (stream->FCGI_errno == 0)
    stream->FCGI_errno = error;
  fcgi_body_stop (stream);
  fcgi_body_mark_cut (conn);
}

// Waits until the socket has more bytes and reads them.  FALSE with errno
// when the peer left, failed, or was silent past the deadline.
static gboolean
fcgi_body_read_more (FcgiConnection *conn) noexcept
{
  DovrikCtx *ctx = conn->ctx;
  // No progress for the io-timeout, and, after the grace, no slower on
  // average than the minimum rate since the worker took the body
  // (fcgi_body_begin).
  gint64 deadline = g_get_monotonic_time () + fcgi_limit_us (ctx, DOVRIK_LIMIT_IO_TIMEOUT_MS);
  gint64 rate = fcgi_limit (ctx, DOVRIK_LIMIT_BODY_MIN_RATE);
  if (rate > 0) {
    gint64 allowed = conn->body_started + fcgi_limit_us (ctx, DOVRIK_LIMIT_BODY_GRACE_MS) +
                     (gint64) (conn->body_arrived * G_USEC_PER_SEC / (guint64) rate);
    deadline = MIN (deadline, allowed);
  }
  for (;;) {
    gssize n = fcgi_read_some (conn, DOVRIK_READ_CHUNK);
    if (n > 0) {
      conn->body_arrived += (guint64) n;
      return TRUE;
    }
    if (n == 0) {
      errno = ECONNRESET;
      return FALSE;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return FALSE;
    gint64 left = deadline - g_get_monotonic_time ();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return FALSE;
    }
    struct pollfd wait_for = {conn->fd, POLLIN, 0};
    int rc = poll (&wait_for, 1, (int) MIN ((left + 999) / 1000, (gint64) G_MAXINT));
    if (rc < 0 && errno != EINTR)
      return FALSE;
  }
}

// Whether the web server gave up sending the rest of a body and began its
// next request on the kept connection instead: once it has the whole
// answer, END_REQUEST included, a web server may stop sending a body the
// answer came before (Apache's mod_proxy_fcgi does, with reused
// connections), and a BEGIN_REQUEST then follows the last STDIN record it
// sent.  The body ends there, unread, and the record is left for the gate
// as the next head.  Before the answer has ended the same record is a
// protocol error, as any other.
static gboolean
fcgi_body_abandoned (const FcgiConnection *conn, const RecordHeader &h) noexcept
{
  return conn->out_closed && conn->out.FCGI_errno == 0 && conn->peer_keeps &&
         h.version == FCGI_VERSION_1 && h.type == FCGI_BEGIN_REQUEST;
}

// The body stream's fill function, called by libfcgi's stream readers when
// the bytes handed out so far are used up.
static void
fcgi_body_fill (FCGX_Stream *stream) noexcept
{
  auto *conn = static_cast<FcgiConnection *> (stream->data);
  for (;;) {
    gsize available = fcgi_buffered (conn);
    if (conn->content_left > 0 && available > 0) {
      gsize n = MIN (conn->content_left, available);
      stream->rdNext = conn->buf + conn->start;
      stream->stop = stream->wrNext = stream->rdNext + n;
      conn->start += n;
      conn->content_left -= n;
      return;
    }
    if (conn->content_left == 0 && conn->padding_left > 0 && available > 0) {
      gsize n = MIN (conn->padding_left, available);
      conn->start += n;
      conn->padding_left -= n;
      continue;
    }
    if (conn->content_left == 0 && conn->padding_left == 0 && available >= FCGI_HEADER_LEN) {
      RecordHeader h = fcgi_record_header (conn->buf + conn->start);
      if (fcgi_body_abandoned (conn, h)) {
        conn->body_eof = TRUE;
        fcgi_body_stop (stream);
        return;
      }
      if (h.version != FCGI_VERSION_1 || h.type != FCGI_STDIN ||
          h.request_id != conn->head.request_id) {
        fcgi_body_fail (stream, conn, FCGX_PROTOCOL_ERROR);
        return;
      }
      conn->start += FCGI_HEADER_LEN;
      conn->content_left = h.content_length;
      conn->padding_left = h.padding_length;
      if (h.content_length == 0) {
        gsize n = MIN (conn->padding_left, fcgi_buffered (conn));
        conn->start += n;
        conn->padding_left -= n;
        conn->body_eof = TRUE;
        fcgi_body_stop (stream);
        return;
      }
      continue;
    }
    if (conn->buffered_only) {
      // Out of buffered bytes: the stream stops here for now.
      fcgi_body_stop (stream);
      return;
    }
    if (!fcgi_body_read_more (conn)) {
      fcgi_body_fail (stream, conn, errno);
      return;
    }
  }
}

static void
fcgi_body_begin (FcgiConnection *conn) noexcept
{
  FCGX_Stream *stream = &conn->body;
  memset (stream, 0, sizeof *stream);
  stream->isReader = TRUE;
  stream->fillBuffProc = fcgi_body_fill;
  stream->data = conn;
  conn->content_left = 0;
  conn->padding_left = 0;
  conn->body_read = 0;
  // The rate that holds a worker counts from when the worker takes the
  // body, and bytes the main loop buffered before buy it nothing: a peer
  // that sent a buffer's worth at once and then stalled would otherwise
  // hold the worker for what those bytes bought (130 s for 64 KiB at the
  // default rate).  The grace is the whole of body-grace-ms again, not
  // what is left of it since the head was whole: a body reaches a worker
  // either whole, never waiting, or with the buffer full, having kept to
  // the rate on the main loop, and a grace already spent there would cut
  // an upload that took its time to fill the buffer at the worker's first
  // read, before the web server sends on.  A worker is then held at most
  // the grace plus what the bytes it reads buy.
  conn->body_started = g_get_monotonic_time ();
  conn->body_arrived = 0;
  conn->body_eof = FALSE;
  conn->body_cut = FALSE;
}

static FcgiConnection *
fcgi_body_connection (FCGX_Stream *stream) noexcept
{
  if (stream != nullptr && stream->fillBuffProc == fcgi_body_fill)
    return static_cast<FcgiConnection *> (stream->data);
  return nullptr;
}

// Whether the rest of the body is in the buffer already, through its empty
// STDIN record (or up to something that cuts it, which the stream will
// report): nothing of it is still to come from the peer.
static gboolean
fcgi_body_all_buffered (const FcgiConnection *conn) noexcept
{
  if (conn->body_eof || conn->body_cut)
    return TRUE;
  gsize pos = conn->start;
  gsize rest = conn->content_left + conn->padding_left;
  if (conn->end - pos < rest)
    return FALSE;
  pos += rest;
  return fcgi_stdin_ends (conn->buf + pos, conn->end - pos, conn->head.request_id);
}

// Reads past what is already buffered of a body the callback left unread,
// without waiting for more.
static void
fcgi_body_skip_buffered (FcgiConnection *conn) noexcept
{
  if (conn->body_eof || conn->body_cut)
    return;
  conn->buffered_only = TRUE;
  char discard[DOVRIK_READ_CHUNK];
  while (FCGX_GetStr (discard, sizeof discard, &conn->body) > 0)
    ;
  conn->buffered_only = FALSE;
  if (!conn->body_eof && !conn->body_cut)
    conn->body.isClosed = FALSE;
}

// ---- The answer (pool threads; any thread for a deferred request) ----------

// Sends all of `length` bytes on a blocking socket, retrying a send that a
// signal interrupted.  FALSE with errno when the peer left or read nothing
// for the send timeout (EAGAIN).
static gboolean
fcgi_send_all (int fd, const guint8 *bytes, gsize length) noexcept
{
  while (length > 0) {
    ssize_t n = send (fd, bytes, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return FALSE;
    }
    bytes += n;
    length -= (gsize) n;
  }
  return TRUE;
}

// Bytes of a deferred request's answer still to send; conn_lock held.
static gsize
fcgi_out_pending (const FcgiConnection *conn) noexcept
{
  return conn->out_queue != nullptr ? conn->out_queue->len - conn->out_queue_sent : 0;
}

// Whether a write to a deferred request would be taken now: its queue is
// below the output-queue limit, or the write would fail anyway (and says
// why).  conn_lock held.
static gboolean
fcgi_out_has_room_locked (const FcgiConnection *conn) noexcept
{
  return conn->out_error != 0 ||
         (gint64) fcgi_out_pending (conn) < fcgi_limit (conn->ctx, DOVRIK_LIMIT_OUTPUT_QUEUE);
}

// Tells the request's writable sources, if it has any; conn_lock held.
static void
fcgi_out_room_update_locked (FcgiConnection *conn) noexcept;

// Asks the main loop for EPOLLOUT exactly while bytes wait and the socket
// is its to watch; conn_lock held.  Level-triggered: a socket that has
// room reports at once, so queueing is all a writer on another thread does
// to have its bytes sent.
static void
fcgi_out_arm_locked (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  gboolean want = fcgi_out_pending (conn) > 0 && conn->out_error == 0;
  if (!conn->watched || want == conn->out_armed)
    return;
  struct epoll_event ev = {};
  ev.events = want ? EPOLLIN | EPOLLOUT : EPOLLIN;
  ev.data.u64 = conn->serial;
  if (epoll_ctl (ctx->loop_epfd, EPOLL_CTL_MOD, conn->fd, &ev) == 0)
    conn->out_armed = want;
}

namespace {

// What a round of sending a deferred request's queue came to.
enum class Sent { ALL, SOME, FAILED };

}  // namespace

// Sends what the socket takes of a deferred request's queue, never
// waiting; conn_lock held (any thread: a send that does not wait is short).
// A finished request's end that is going out (SENDING) gets io-timeout-ms
// more from every send that made progress.
static Sent
fcgi_out_send_locked (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  if (conn->out_error != 0)
    return Sent::FAILED;
  gboolean progress = FALSE;
  gsize pending;
  while ((pending = fcgi_out_pending (conn)) > 0) {
    ssize_t n = send (conn->fd, conn->out_queue->data + conn->out_queue_sent, pending,
                      MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        break;
      // Nothing queued can reach the peer any more: it goes at once.
      conn->out_error = errno;
      fcgi_count (ctx, DOVRIK_COUNTER_WRITES_FAILED);
      g_clear_pointer (&conn->out_queue, g_byte_array_unref);
      conn->out_queue_sent = 0;
      fcgi_out_arm_locked (ctx, conn);
      fcgi_out_room_update_locked (conn);
      return Sent::FAILED;
    }
    conn->out_queue_sent += (gsize) n;
    progress = TRUE;
  }
  if (pending == 0 && conn->out_queue != nullptr) {
    // Memory goes back after a burst; a queue that stays small is reused.
    if (conn->out_queue->len > 2 * (DOVRIK_OUT_RECORD + DOVRIK_OUT_CLOSE))
      g_clear_pointer (&conn->out_queue, g_byte_array_unref);
    else
      g_byte_array_set_size (conn->out_queue, 0);
    conn->out_queue_sent = 0;
  } else if (conn->out_queue_sent >= DOVRIK_OUT_RECORD &&
             conn->out_queue_sent >= conn->out_queue->len / 2) {
    g_byte_array_remove_range (conn->out_queue, 0, (guint) conn->out_queue_sent);
    conn->out_queue_sent = 0;
  }
  if (progress && conn->state == ConnState::SENDING && pending > 0)
    fcgi_deadline_link (ctx, conn,
                        g_get_monotonic_time () + fcgi_limit_us (ctx, DOVRIK_LIMIT_IO_TIMEOUT_MS));
  fcgi_out_arm_locked (ctx, conn);
  fcgi_out_room_update_locked (conn);
  return pending == 0 ? Sent::ALL : Sent::SOME;
}

// Appends framed bytes to a deferred request's queue, for the main loop to
// send.  FALSE with errno when the connection can no longer be written.
static gboolean
fcgi_out_queue (FcgiConnection *conn, const guint8 *bytes, gsize length) noexcept
{
  DovrikCtx *ctx = conn->ctx;
  Lock hold (&ctx->conn_lock);
  if (conn->out_error != 0) {
    errno = conn->out_error;
    return FALSE;
  }
  if (conn->out_queue == nullptr)
    conn->out_queue = g_byte_array_sized_new ((guint) (DOVRIK_OUT_RECORD + DOVRIK_OUT_CLOSE));
  g_byte_array_append (conn->out_queue, bytes, (guint) length);
  // What the socket takes at once goes now, from the writer's thread (the
  // queue keeps the order, whoever sends from it); only the rest waits for
  // the main loop, so a web server that reads keeps its socket buffer
  // full and a full queue means a peer that does not keep up.
  if (fcgi_out_send_locked (ctx, conn) == Sent::FAILED) {
    errno = conn->out_error;
    return FALSE;
  }
  return TRUE;
}

// The answer stream's empty function, called by libfcgi's writers when the
// record is full, by FCGX_FFlush, and with `do_close` by FCGX_FClose and
// when the request ends.  It frames what was written exactly as libfcgi
// does: the content padded with zeros to a multiple of 8, no record for no
// content, and at the end an empty STDOUT record and END_REQUEST
// (application status 0, request complete).  A failed send ends the
// stream: every later write fails.
static void
fcgi_out_empty (FCGX_Stream *stream, int do_close) noexcept
{
  auto *conn = static_cast<FcgiConnection *> (stream->data);
  if (conn->out_closed)
    return;
  const guint16 id = conn->head.request_id;
  guint8 *record = conn->out_buf;
  guint8 *end = record;
  gsize content = (gsize) (stream->wrNext - (record + FCGI_HEADER_LEN));
  if (content > 0) {
    gsize padding = (8 - content % 8) % 8;
    memset (stream->wrNext, 0, padding);
    fcgi_put_header (record, FCGI_STDOUT, id, (guint16) content, (guint8) padding);
    end = record + FCGI_HEADER_LEN + content + padding;
  }
  if (do_close) {
    end = fcgi_put_close (end, id);
    conn->out_closed = TRUE;
  }
  if (content > 0 && !conn->out_sent)
    conn->out_status = fcgi_answer_status (record + FCGI_HEADER_LEN, content);
  if (content > 0)
    conn->out_sent = TRUE;
  // A deferred request's records queue for the main loop; a callback's
  // own go out on its worker, under the send timeout.
  gboolean sent = end == record ||
                  (conn->out_queued ? fcgi_out_queue (conn, record, (gsize) (end - record))
                                    : fcgi_send_all (conn->fd, record, (gsize) (end - record)));
  if (!sent) {
    // A queued answer's failed send was counted where it failed.
    if (!conn->out_queued)
      fcgi_count (conn->ctx, DOVRIK_COUNTER_WRITES_FAILED);
    if (stream->FCGI_errno == 0)
      stream->FCGI_errno = errno;
    stream->isClosed = TRUE;
    stream->wrNext = stream->stop;  // no room: every later write fails
    conn->out_closed = TRUE;
    return;
  }
  if (do_close)
    fcgi_count_answer (conn->ctx, conn->out_status);
  stream->wrNext = record + FCGI_HEADER_LEN;
}

static void
fcgi_out_begin (FcgiConnection *conn) noexcept
{
  if (conn->out_buf == nullptr)
    conn->out_buf = static_cast<guint8 *> (g_malloc (DOVRIK_OUT_RECORD + DOVRIK_OUT_CLOSE));
  FCGX_Stream *stream = &conn->out;
  memset (stream, 0, sizeof *stream);
  stream->wrNext = conn->out_buf + FCGI_HEADER_LEN;
  stream->stop = stream->stopUnget = conn->out_buf + DOVRIK_OUT_RECORD;
  stream->emptyBuffProc = fcgi_out_empty;
  stream->data = conn;
  conn->out_closed = FALSE;
  conn->out_sent = FALSE;
  conn->out_status = 200;
  conn->out_queued = FALSE;
}

// The connection behind an answer stream the library made; NULL for any
// other stream.
static FcgiConnection *
fcgi_out_connection (FCGX_Stream *stream) noexcept
{
  if (stream != nullptr && stream->emptyBuffProc == fcgi_out_empty)
    return static_cast<FcgiConnection *> (stream->data);
  return nullptr;
}

// Whether a write to a request must be refused because its queue is full.
// The caller holds the request's lock, under which alone `out_queued`
// changes (deferring sets it, a finish before the callback returned clears
// it): a callback's own answer, which never queues, needs no shared lock.
static gboolean
fcgi_out_would_block (FcgiConnection *conn) noexcept
{
  if (conn == nullptr || !conn->out_queued)
    return FALSE;
  Lock hold (&conn->ctx->conn_lock);
  return conn->out_queued && !fcgi_out_has_room_locked (conn);
}

// A request finished before its callback returned is answered by the
// callback's worker after all: its answer goes out directly again, and
// what it queued meanwhile is sent first, by fcgi_out_send_unqueued once
// the locks are let go.  conn_lock held.
static void
fcgi_out_unqueue_locked (FcgiConnection *conn) noexcept
{
  conn->out_queued = FALSE;
  conn->priv = nullptr;
}

// Sends, on the callback's worker and under the send timeout as its own
// writes are, what a request queued while it was deferred; no lock held,
// the worker owns the connection again.
static void
fcgi_out_send_unqueued (FcgiConnection *conn) noexcept
{
  if (conn->out_queued || fcgi_out_pending (conn) == 0)
    return;
  if (!fcgi_send_all (conn->fd, conn->out_queue->data + conn->out_queue_sent,
                      fcgi_out_pending (conn))) {
    fcgi_count (conn->ctx, DOVRIK_COUNTER_WRITES_FAILED);
    conn->out.FCGI_errno = errno;
    conn->out.isClosed = TRUE;
    conn->out.wrNext = conn->out.stop;
    conn->out_closed = TRUE;
  }
  g_clear_pointer (&conn->out_queue, g_byte_array_unref);
  conn->out_queue_sent = 0;
}

static void
fcgi_out_room_update_locked (FcgiConnection *conn) noexcept
{
  if (conn->priv != nullptr)
    fcgi_room_set (conn->priv->room, fcgi_out_has_room_locked (conn));
}

// ---- Finishing a request (pool threads; any thread for a deferred one) ------

// Ends the request towards the web server: the answer and END_REQUEST go
// out first, then a body the callback left unread is drained for a bounded
// time.  A kept connection whose stream is sound then has its next request
// whole (SERVE_AGAIN: the caller still has it, to serve or queue), idles, or
// is handed to the main loop; any other connection is closed.  After
// HANDED_BACK or CLOSED the record is no longer the caller's.
static Finished
fcgi_finish_request (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  // Bytes behind the request that came before its answer: a peer that
  // pipelines, which the protocol does not provide for.  It gets its answer
  // and then the connection closes, rather than waiting on a request that
  // might be taken for something else.
  fcgi_body_skip_buffered (conn);
  gboolean pipelined = conn->body_eof && fcgi_buffered (conn) > 0;
  // A write that already failed (the peer left, or read nothing for the
  // io-timeout) would only fail again, after as long: end it without one.
  // Otherwise the rest of the answer, the empty STDOUT record and
  // END_REQUEST go out in one send.
  if (conn->out.FCGI_errno == 0)
    fcgi_out_empty (&conn->out, TRUE);
  if (conn->out.FCGI_errno != 0 || conn->body_cut || pipelined) {
    fcgi_connection_close (ctx, conn);
    return Finished::CLOSED;
  }
  if (!conn->body_eof) {
    // The rest of a body the callback left unread is the main loop's to
    // read and discard, for a bounded time, so that the web server, which
    // may still be sending it, sees the answer and a clean end rather than
    // a reset.  A connection used once is also shut for writing: nginx
    // without kept connections stops sending the body once it has the
    // answer and then waits for the end of the connection, not for
    // END_REQUEST, so without it the answer reached its client only at
    // the drain's deadline.
    if (!conn->peer_keeps)
      shutdown (conn->fd, SHUT_WR);
    Lock hold (&ctx->conn_lock);
    if (!ctx->stopping) {
      fcgi_connection_move (conn, ConnState::DRAIN,
                            g_get_monotonic_time () + DOVRIK_DRAIN_TIMEOUT_SECONDS * G_USEC_PER_SEC);
      return Finished::HANDED_BACK;
    }
  }
  if (!conn->body_eof || !conn->peer_keeps) {
    fcgi_connection_close (ctx, conn);
    return Finished::CLOSED;
  }

  // Bytes read behind the request while draining are the next one (the web
  // server sends it once it has the answer, which went out before the
  // drain); otherwise the connection idles until it sends, and then joins
  // the queue or is taken by a parked worker.
  if (!fcgi_next_head (ctx, conn, TRUE))
    return Finished::HANDED_BACK;
  return Finished::SERVE_AGAIN;
}

// ---- Draining an unread body (main-loop thread) ----------------------------

// Reads and discards more of a body its callback left unread, on the main
// loop, never waiting.  At the body's end a kept connection goes on to its
// next request; any other connection closes.
static void
fcgi_drain_some (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  gssize n = fcgi_read_some (conn, DOVRIK_READ_CHUNK);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    fcgi_connection_close (ctx, conn);
    return;
  }
  fcgi_body_skip_buffered (conn);
  if (!conn->body_eof && !conn->body_cut)
    return;  // more to come, within the drain's deadline
  if (conn->body_cut || !conn->peer_keeps) {
    fcgi_connection_close (ctx, conn);
    return;
  }
  // The web server sends the next request only once it has the answer,
  // which went out before the drain: bytes behind the body are that.  The
  // drain's watch and deadline go with the connection's next move; until
  // then only this thread, the main loop's, could act on them.
  if (fcgi_next_head (ctx, conn, TRUE))
    fcgi_push (ctx, conn, Admit::KEPT);
}

// ---- Idle kept connections (the workers' epoll set) --------------------------

// Called by a worker once a kept connection's request is finished.  The
// main loop watches it from here on, unless release has begun.
static void
fcgi_connection_return_to_loop (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  {
    Lock hold (&ctx->conn_lock);
    if (!ctx->stopping) {
      fcgi_connection_move (conn, ConnState::IDLE, 0, Waiter::LOOP);
      return;
    }
  }
  fcgi_connection_close (ctx, conn);
}

// How many workers may wait on the idle set at once.
static guint
fcgi_park_most (DovrikCtx *ctx) noexcept
{
  const gint64 max_threads = fcgi_limit (ctx, DOVRIK_LIMIT_MAX_THREADS);
  return max_threads < 0 ? DOVRIK_MAX_PARKED_UNLIMITED : (guint) max_threads;
}

// Puts a kept connection whose request is finished into the epoll set, to
// wait there for its next request; the worker owns it until then.  An
// event that came while the worker had it (`pending`) may have been for
// bytes it has not read: it is not lost, the worker reads again (TRUE).
// When the set cannot take it (the kernel's watch limit), the main loop
// watches it instead.
static gboolean
fcgi_connection_idle (DovrikCtx *ctx, FcgiConnection *conn, gboolean *closed) noexcept
{
  *closed = FALSE;
  if (!conn->in_epoll) {
    conn->in_epoll =
        fcgi_epoll_add (ctx->epfd, conn->fd, EPOLLIN | EPOLLRDHUP | EPOLLET, conn->serial) == 0;
    if (!conn->in_epoll) {
      fcgi_connection_return_to_loop (ctx, conn);
      return FALSE;
    }
  }
  {
    Lock hold (&ctx->conn_lock);
    if (!ctx->stopping) {
      if (conn->pending) {
        conn->pending = FALSE;
        return TRUE;
      }
      // Someone looks at the set from here on: a parked worker, this one
      // (which looks as soon as it is done), or the main loop.
      fcgi_connection_move (conn, ConnState::IDLE);
      fcgi_next_step_locked (ctx, conn);
      return FALSE;
    }
  }
  fcgi_connection_close (ctx, conn);
  *closed = TRUE;
  return FALSE;
}

// Takes the connection an event of the epoll set is for, when it is idle
// there: it is RUNNING in the calling thread's hands from here on (a
// worker's, or whoever reads the set while no worker waits on it; never in
// a state release gathers, since release may begin on the main loop
// meanwhile).  One that another thread has, or that is queued, gets
// `pending` so that its owner reads again before it idles.  conn_lock
// held.
static FcgiConnection *
fcgi_take_idle (DovrikCtx *ctx, guint64 serial) noexcept
{
  auto *conn = static_cast<FcgiConnection *> (g_hash_table_lookup (ctx->by_serial, &serial));
  if (conn == nullptr)
    return nullptr;  // ended meanwhile
  if (conn->state != ConnState::IDLE || conn->watched) {
    conn->pending = TRUE;
    return nullptr;
  }
  fcgi_connection_move (conn, ConnState::RUNNING);
  conn->pending = FALSE;
  return conn;
}

// A wake-up through the eventfd; conn_lock held.  TRUE when the worker must
// give up its wait: release has begun, or work is queued.  A cut whose work
// another thread took meanwhile is used up and ignored.
static gboolean
fcgi_take_cut (DovrikCtx *ctx) noexcept
{
  if (ctx->stopping)
    return TRUE;  // the eventfd stays readable: every parked worker leaves
  eventfd_t one;
  if (eventfd_read (ctx->wake_fd, &one) != 0)
    return FALSE;  // another parked worker took it
  if (ctx->cuts > 0)
    ctx->cuts--;
  return ctx->run_queue.length > 0;
}

// Reads a kept connection's next head, after its request was finished or
// when the epoll set reports it.  With nothing buffered and `idle_first`
// the connection first goes into the set.  TRUE: the head is whole and the
// caller still has the connection; FALSE: it idles in the set, the main
// loop watches it for the rest of its head, or it was closed.
static gboolean
fcgi_next_head (DovrikCtx *ctx, FcgiConnection *conn, gboolean idle_first) noexcept
{
  gboolean closed;
  gboolean read_socket = fcgi_buffered (conn) == 0;
  if (read_socket && idle_first && !fcgi_connection_idle (ctx, conn, &closed))
    return FALSE;
  for (;;) {
    switch (fcgi_gate (ctx, conn, read_socket)) {
      case HeadStatus::READY:
        return TRUE;
      case HeadStatus::CLOSED:
        return FALSE;
      case HeadStatus::WAIT:
        break;
    }
    if (fcgi_buffered (conn) > 0 || conn->head_consumed > 0)
      break;
    // Nothing came after all: the event was for bytes already read.
    if (!fcgi_connection_idle (ctx, conn, &closed))
      return FALSE;
    read_socket = TRUE;
  }
  {
    // The first bytes of a head: the main loop waits for the rest, under
    // the head's deadline.
    Lock hold (&ctx->conn_lock);
    if (!ctx->stopping) {
      fcgi_connection_move (conn, ConnState::HEAD,
                            fcgi_head_deadline (ctx, g_get_monotonic_time ()));
      return FALSE;
    }
  }
  fcgi_connection_close (ctx, conn);
  return FALSE;
}

// A worker stops waiting on the set; if it was the last, the main loop
// looks at the set instead.  A worker that leaves for an idle connection
// may leave a cut behind that was meant for it (queued work came at the
// same moment): with fewer parked workers than cuts, nobody would take
// that cut, yet the queue would count it as a thread on its way and start
// none, so the work would wait for a busy worker with a thread free.  The
// leaving worker takes the cut back and the queue finds the work a thread.
// conn_lock held.
static void
fcgi_unpark_locked (DovrikCtx *ctx) noexcept
{
  ctx->parked--;
  if (ctx->cuts > ctx->parked && !ctx->stopping) {
    eventfd_t one;
    if (eventfd_read (ctx->wake_fd, &one) == 0)
      ctx->cuts--;
    fcgi_wake_for_queue_locked (ctx);
  }
  fcgi_watch_idle_set_locked (ctx);
}

// Waits on the epoll set until an idle connection sends (returned,
// RUNNING), the wait is cut short for queued work (the oldest returned,
// RUNNING, `*queued` set), or it ends for release or an error (NULL).
// Either way the worker is no longer counted as parked.
static FcgiConnection *
fcgi_park_wait (DovrikCtx *ctx, gboolean *queued) noexcept
{
  *queued = FALSE;
  for (;;) {
    struct epoll_event ev;
    int n = epoll_wait (ctx->epfd, &ev, 1, -1);
    if (n < 0 && errno == EINTR)
      continue;
    Lock hold (&ctx->conn_lock);
    if (n < 0 || ctx->stopping) {
      fcgi_unpark_locked (ctx);
      return nullptr;
    }
    if (n == 1 && ev.data.u64 == 0) {
      if (fcgi_take_cut (ctx)) {
        fcgi_unpark_locked (ctx);
        *queued = TRUE;
        return fcgi_queue_take_locked (ctx);
      }
    } else if (n == 1) {
      if (FcgiConnection *conn = fcgi_take_idle (ctx, ev.data.u64)) {
        fcgi_unpark_locked (ctx);
        return conn;
      }
    }
  }
}

// A worker with nothing queued waits on the epoll set of idle kept
// connections, with no timeout: the web server sends a kept connection's
// next request when it has one for this backend, at once or much later.
// A timer would cost every request a timer interrupt (and, when it runs
// out, a return through the main loop) if short, or keep queued work
// waiting if long; a kernel timeout also rounds up to its tick (a 100 µs
// receive timeout lasts milliseconds).  Whichever idle connection sends
// wakes one waiting worker, which serves it on the spot unless older work
// was queued meanwhile, so a worker never belongs to one idle connection.
// Queued work that no other thread will take cuts one wait short through
// the eventfd (fcgi_wake_for_queue_locked), and release ends them all.
// Returns a RUNNING connection whose head is whole, or NULL when the worker
// should go on without: release has begun, no connection idles, or enough
// workers wait already.
static FcgiConnection *
fcgi_park (DovrikCtx *ctx) noexcept
{
  const guint most = fcgi_park_most (ctx);
  if (FcgiConnection *taken = fcgi_taken_ahead) {
    fcgi_taken_ahead = nullptr;
    return taken;
  }
  if (fcgi_accepting_ahead)
    return nullptr;
  for (;;) {
    if (fcgi_parked_ahead) {
      // Counted as waiting when its connection idled: work queued since
      // then cuts this wait short as any other, and release ends it.
      fcgi_parked_ahead = FALSE;
    } else {
      Lock hold (&ctx->conn_lock);
      if (FcgiConnection *queued = fcgi_queue_take_locked (ctx))
        return queued;
      if (ctx->stopping || ctx->idle == 0 || ctx->parked >= most) {
        // Nothing to wait for here: the worker looks at the listener next,
        // counted as accepting in this same hold when it may.
        if (!ctx->stopping && !g_atomic_int_get (&ctx->exhausted)) {
          ctx->accepting++;
          fcgi_accepting_ahead = TRUE;
        }
        return nullptr;
      }
      ctx->parked++;
    }
    gboolean queued;
    FcgiConnection *conn = fcgi_park_wait (ctx, &queued);
    if (conn == nullptr || queued)
      return conn;
    if (fcgi_next_head (ctx, conn, FALSE))
      return fcgi_serve_next (ctx, conn);
  }
}

// Reads every idle connection the set reports as having sent, without
// waiting, while no worker waits on the set: the whole requests join the
// queue in the order the set reports them (a part of a head waits on the
// main loop under its deadline, as any other).  Events for the eventfd are
// the parked workers' and stay for them.  Any thread: the main loop, when
// its watch of the set fires, and whoever queues work, just before.
static void
fcgi_read_idle_set (DovrikCtx *ctx) noexcept
{
  struct epoll_event events[DOVRIK_LOOP_EVENTS];
  int n;
  do
    n = epoll_wait (ctx->epfd, events, DOVRIK_LOOP_EVENTS, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0)
    return;
  // One hold of the lock to take them all and one to queue the whole ones:
  // the workers take the same lock for every request.
  FcgiConnection *taken[DOVRIK_LOOP_EVENTS];
  int count = 0;
  {
    Lock hold (&ctx->conn_lock);
    for (int i = 0; i < n; i++)
      if (events[i].data.u64 != 0)
        if (FcgiConnection *conn = fcgi_take_idle (ctx, events[i].data.u64))
          taken[count++] = conn;
  }
  int ready = 0;
  for (int i = 0; i < count; i++)
    if (fcgi_next_head (ctx, taken[i], FALSE))
      taken[ready++] = taken[i];
  if (ready == 0)
    return;
  {
    Lock hold (&ctx->conn_lock);
    if (!ctx->stopping) {
      for (int i = 0; i < ready; i++)
        fcgi_connection_move (taken[i], ConnState::QUEUED);
      fcgi_wake_for_joined_locked (ctx, (guint) ready);
      return;
    }
  }
  for (int i = 0; i < ready; i++)
    fcgi_connection_close (ctx, taken[i]);
}

// The main loop's watch of the idle set fired: nobody else was looking.
// The watch is armed again if that is still so.
static void
fcgi_loop_read_idle_set (DovrikCtx *ctx) noexcept
{
  {
    Lock hold (&ctx->conn_lock);
    ctx->set_watched = FALSE;
  }
  fcgi_read_idle_set (ctx);
  Lock hold (&ctx->conn_lock);
  fcgi_watch_idle_set_locked (ctx);
}

// ---- Deferred requests (the service's threads) -------------------------------
// A deferred request's connection belongs to the service from the moment
// its callback returns until it finishes it, on any thread.

// Defers a request its callback has not deferred yet; priv->lock held.
static gboolean
fcgi_defer (RequestCtx *priv) noexcept
{
  FcgiConnection *conn = priv->conn;
  DovrikCtx *ctx = conn->ctx;
  // A deferred request holds no worker, so nobody could wait for the rest
  // of its body later: it may be deferred only once the body is all here.
  // A refusal leaves the body to the callback, untouched.
  if (!fcgi_body_all_buffered (conn))
    return FALSE;
  {
    Lock conns (&ctx->conn_lock);
    if (ctx->stopping || (gint64) g_hash_table_size (ctx->deferred) >=
                             fcgi_limit (ctx, DOVRIK_LIMIT_DEFERRED_REQUESTS))
      return FALSE;
    g_hash_table_add (ctx->deferred, priv);
    priv->deferred = TRUE;
    // From here on its writes queue, whichever thread makes them: the main
    // loop sends them once the callback has returned.
    conn->out_queued = TRUE;
    conn->priv = priv;
  }
  // What the callback left unread goes now.
  fcgi_body_skip_buffered (conn);
  return TRUE;
}

// Ends a deferred request whose callback has returned, on the caller's
// thread; priv->lock held, release has not ended it.  FALSE when release
// (or the main loop, for a web server that left) has taken it meanwhile:
// that one frees it then, not the caller.  The end of the answer joins the
// queue; when the socket takes all of it at once the connection goes on
// here as after any request, otherwise the main loop sends the rest
// (SENDING) and then does the same.
static gboolean
fcgi_finish_deferred (RequestCtx *priv) noexcept
{
  FcgiConnection *conn = priv->conn;
  DovrikCtx *ctx = conn->ctx;
  // Queueing never waits; what it appends to a request that is being taken
  // from the caller goes with its connection.
  if (conn->out.FCGI_errno == 0)
    fcgi_out_empty (&conn->out, TRUE);
  Sent sent;
  {
    Lock conns (&ctx->conn_lock);
    if (!g_hash_table_remove (ctx->deferred, priv)) {
      priv->release_frees = TRUE;
      return FALSE;
    }
    conn->priv = nullptr;
    fcgi_count (ctx, DOVRIK_COUNTER_REQUESTS_ANSWERED);
    sent = fcgi_out_send_locked (ctx, conn);
    // A writer's own send can find the web server gone before the main
    // loop does; it left before this finish all the same.
    if (sent == Sent::FAILED)
      fcgi_count (ctx, DOVRIK_COUNTER_DEFERRED_HANGUPS);
    if (sent == Sent::SOME) {
      fcgi_connection_move (conn, ConnState::SENDING,
                            g_get_monotonic_time () +
                                fcgi_limit_us (ctx, DOVRIK_LIMIT_IO_TIMEOUT_MS));
      return TRUE;
    }
    // Release, should it begin now, waits for this finish: it still
    // uses the context.
    ctx->finishing++;
    fcgi_connection_move (conn, ConnState::RUNNING);
  }
  if (sent == Sent::FAILED && conn->out.FCGI_errno == 0)
    conn->out.FCGI_errno = conn->out_error;
  if (fcgi_finish_request (ctx, conn) == Finished::SERVE_AGAIN)
    fcgi_push (ctx, conn, Admit::KEPT);
  Lock conns (&ctx->conn_lock);
  if (--ctx->finishing == 0)
    g_cond_broadcast (&ctx->finish_done);
  return TRUE;
}

// Whether the bytes a deferred request's web server sent say it gave up
// on the request: any whole record (ABORT_REQUEST, or anything else, which
// a web server does not send before the answer's end).
static gboolean
fcgi_deferred_peer_spoke (const FcgiConnection *conn) noexcept
{
  gsize len = fcgi_buffered (conn);
  if (len < FCGI_HEADER_LEN)
    return FALSE;
  RecordHeader h = fcgi_record_header (conn->buf + conn->start);
  return len >= fcgi_record_size (h);
}

// Ends a deferred request whose connection is gone or going: closes the
// connection, leaves the request only its finish, and lets anything still
// waiting on it know; priv->lock held, the request taken out of the
// deferred set by the caller.
static void
fcgi_deferred_detach (DovrikCtx *ctx, RequestCtx *priv) noexcept
{
  static char *no_params[] = {nullptr};
  FcgiConnection *conn = priv->conn;
  {
    Lock conns (&ctx->conn_lock);
    conn->priv = nullptr;
  }
  fcgi_connection_close (ctx, conn);
  priv->conn = nullptr;
  // Anything that still reaches the libfcgi record finds it empty.
  priv->dead_in.isReader = TRUE;
  priv->dead_in.isClosed = TRUE;
  priv->dead_out.isClosed = TRUE;
  priv->fcgx.envp = no_params;
  priv->fcgx.in = &priv->dead_in;
  priv->fcgx.out = &priv->dead_out;
  // A writer waiting for room learns from its next write that there is
  // no connection any more.
  fcgi_room_set (priv->room, TRUE);
}

// The web server left a deferred request (it closed, broke the
// connection, or sent ABORT_REQUEST): the connection goes now, the
// request's cancellable is cancelled here on the main loop, and the
// request waits only for its finish.  Main-loop thread, no lock held.
static void
fcgi_deferred_hang_up (DovrikCtx *ctx, guint64 serial) noexcept
{
  RequestCtx *priv;
  gchar peer[INET6_ADDRSTRLEN + 16];
  {
    Lock hold (&ctx->conn_lock);
    auto *conn = static_cast<FcgiConnection *> (g_hash_table_lookup (ctx->by_serial, &serial));
    // A finish that took it out of the set meanwhile has it.
    if (conn == nullptr || conn->state != ConnState::DEFERRED || conn->priv == nullptr ||
        !g_hash_table_remove (ctx->deferred, conn->priv))
      return;
    priv = conn->priv;
    fcgi_connection_peer_text (conn, peer, sizeof peer);
    fcgi_loop_unwatch (ctx, conn);
  }
  GCancellable *cancellable;
  gboolean frees;
  {
    // A thread that writes to it now finishes its write first; a finish
    // that comes meanwhile leaves the freeing to this.
    Lock hold (&priv->lock);
    fcgi_deferred_detach (ctx, priv);
    priv->hung_up = TRUE;
    fcgi_count (ctx, DOVRIK_COUNTER_DEFERRED_HANGUPS);
    frees = priv->release_frees;
    cancellable = priv->cancellable != nullptr ? G_CANCELLABLE (g_object_ref (priv->cancellable))
                                               : nullptr;
  }
  fcgi_debug_ctx ("connection %" G_GUINT64_FORMAT " (%s): the web server left a deferred request",
                  serial, peer);
  if (frees) {
    RequestFree () (&reinterpret_cast<LibRequest *> (reinterpret_cast<guintptr> (priv) -
                                                     offsetof (LibRequest, priv))->pub);
  } else if (cancellable != nullptr) {
    // No lock is held: the handlers may write, finish, or free the request.
    g_cancellable_cancel (cancellable);
  }
  g_clear_object (&cancellable);
}

// The main loop's epoll set reported a deferred request's connection, or
// one whose finished answer is going out: the socket took more of the
// queue, or the web server sent or left.  Main-loop thread.
static void
fcgi_answer_ready (DovrikCtx *ctx, guint64 serial, guint32 events) noexcept
{
  FcgiConnection *conn;
  gboolean hang_up = FALSE;
  gboolean close_it = FALSE;
  gboolean sent_all = FALSE;
  {
    Lock hold (&ctx->conn_lock);
    conn = static_cast<FcgiConnection *> (g_hash_table_lookup (ctx->by_serial, &serial));
    if (conn == nullptr || !conn->watched)
      return;
    Sent sent = fcgi_out_send_locked (ctx, conn);
    gboolean peer = (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0;
    if (conn->state == ConnState::SENDING) {
      // Nothing the web server sends before the answer's end is anything
      // but its leaving; once the end is out the connection goes on.
      if (sent == Sent::ALL)
        sent_all = TRUE;
      else if (sent == Sent::FAILED || peer)
        close_it = TRUE;
      if (sent_all || close_it) {
        fcgi_connection_move (conn, ConnState::RUNNING);
      }
    } else if (conn->state == ConnState::DEFERRED) {
      hang_up = sent == Sent::FAILED;
      if (!hang_up && peer) {
        // The service writes and finishes on its own threads, but the
        // connection's read side is the main loop's alone while it is
        // deferred.
        gssize n = fcgi_read_some (conn, (gsize) fcgi_limit (ctx, DOVRIK_LIMIT_HEAD_BYTES));
        hang_up = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                  fcgi_deferred_peer_spoke (conn);
      }
    }
  }
  if (hang_up) {
    fcgi_deferred_hang_up (ctx, serial);
  } else if (close_it) {
    fcgi_connection_close (ctx, conn);
  } else if (sent_all) {
    // The main loop now owns it as a worker would after a request.
    if (fcgi_finish_request (ctx, conn) == Finished::SERVE_AGAIN)
      fcgi_push (ctx, conn, Admit::KEPT);
  }
}

// ---- Release: ending what is served (main-loop thread) ---------------------

// The connections in the given state, gathered under conn_lock; release
// runs on the main-loop thread, so HEAD and IDLE ones stay so meanwhile.
static GPtrArray *
fcgi_connections_in (DovrikCtx *ctx, ConnState state) noexcept
{
  GPtrArray *found = g_ptr_array_new ();
  Lock hold (&ctx->conn_lock);
  GHashTableIter iter;
  gpointer key;
  g_hash_table_iter_init (&iter, ctx->connections);
  while (g_hash_table_iter_next (&iter, &key, nullptr))
    if (static_cast<FcgiConnection *> (key)->state == state)
      g_ptr_array_add (found, key);
  return found;
}

// Ends every connection release finds in the given state.
static void
fcgi_close_connections (DovrikCtx *ctx, ConnState state) noexcept
{
  GPtrArray *victims = fcgi_connections_in (ctx, state);
  for (guint i = 0; i < victims->len; i++)
    fcgi_connection_close (ctx, static_cast<FcgiConnection *> (g_ptr_array_index (victims, i)));
  g_ptr_array_free (victims, TRUE);
}

// Queues every connection whose head, and body up to the body buffer, is
// whole within the grace, and closes the others.  Runs on the main-loop
// thread, which owns them and does not dispatch their watches meanwhile.
// A head exists only once the listening watch or a worker accepted it,
// both of which come after the pool, so the pool is there to push into.
static void
fcgi_finish_heads (DovrikCtx *ctx) noexcept
{
  GPtrArray *heads = fcgi_connections_in (ctx, ConnState::HEAD);
  gint64 deadline = g_get_monotonic_time () + DOVRIK_RELEASE_HEAD_GRACE_MS * 1000;
  while (heads->len > 0) {
    // Look at every head once (its bytes may be there already), then wait
    // for any of the rest to turn readable.
    for (guint i = 0; i < heads->len;) {
      auto *conn = static_cast<FcgiConnection *> (g_ptr_array_index (heads, i));
      HeadStatus gate = fcgi_gate (ctx, conn, TRUE);
      if (gate == HeadStatus::WAIT) {
        i++;
        continue;
      }
      g_ptr_array_remove_index_fast (heads, i);
      if (gate == HeadStatus::READY)
        fcgi_push (ctx, conn, Admit::AT_RELEASE);
    }
    gint64 left = deadline - g_get_monotonic_time ();
    if (heads->len == 0 || left <= 0)
      break;
    std::unique_ptr<struct pollfd[]> fds (new struct pollfd[heads->len]);
    for (guint i = 0; i < heads->len; i++)
      fds[i] = {static_cast<FcgiConnection *> (g_ptr_array_index (heads, i))->fd,
                POLLIN, 0};
    poll (fds.get (), heads->len, (int) ((left + 999) / 1000));
  }
  for (guint i = 0; i < heads->len; i++) {
    // A whole head whose body is still coming within the body buffer is
    // cut like the others: pushed, its worker would wait on the body, and
    // release on the worker, for as long as the body's rate allows.
    auto *conn = static_cast<FcgiConnection *> (g_ptr_array_index (heads, i));
    if (conn->head_complete) {
      fcgi_debug (conn, "body not whole within %" G_GINT64_FORMAT " ms of release, after %" G_GSIZE_FORMAT
               " bytes",
               DOVRIK_RELEASE_HEAD_GRACE_MS, fcgi_buffered (conn) - conn->head.head_end);
      fcgi_close_waiting_body (ctx, conn);
    } else {
      fcgi_connection_close (ctx, conn);
    }
  }
  g_ptr_array_free (heads, TRUE);
}

// Ends the idle kept connections, except those that have sent a request
// meanwhile: while every worker was busy, nobody read it yet.  A whole one
// is queued like any other, one still arriving gets the heads' grace.
// Workers take no idle connection once the context is stopping, so the
// main-loop thread has them all.
static void
fcgi_end_idle (DovrikCtx *ctx) noexcept
{
  GPtrArray *idle = fcgi_connections_in (ctx, ConnState::IDLE);
  for (guint i = 0; i < idle->len; i++) {
    auto *conn = static_cast<FcgiConnection *> (g_ptr_array_index (idle, i));
    {
      // Release reads it itself from here on, on this thread: nobody
      // watches it.
      Lock hold (&ctx->conn_lock);
      fcgi_connection_move (conn, ConnState::HEAD, 0, Waiter::NOBODY);
    }
    switch (fcgi_gate (ctx, conn, TRUE)) {
      case HeadStatus::READY:
        fcgi_push (ctx, conn, Admit::AT_RELEASE);
        break;
      case HeadStatus::WAIT:
        if (fcgi_buffered (conn) == 0 && conn->head_consumed == 0)
          fcgi_connection_close (ctx, conn);
        break;  // fcgi_finish_heads gives it the grace
      case HeadStatus::CLOSED:
        break;
    }
  }
  g_ptr_array_free (idle, TRUE);
}

// The first step of release, after the listener's watch is gone: workers
// take nothing new from here on (and none is inside accept4 once it
// returns, so the listener may be closed).  Idle kept connections end at
// once (the web server sends their next request again on a new one);
// connections still sending their head get a short grace, and those that
// complete it are served before release returns.
static void
fcgi_stop_serving (DovrikCtx *ctx) noexcept
{
  {
    Lock hold (&ctx->conn_lock);
    __atomic_store_n (&ctx->stopping, TRUE, __ATOMIC_RELEASE);
    while (ctx->accepting > 0)
      g_cond_wait (&ctx->accept_done, &ctx->conn_lock);
  }
  // Workers parked on kept connections leave them; the eventfd stays
  // readable from here on.
  eventfd_write (ctx->wake_fd, 1);
  g_atomic_int_set (&ctx->exhausted, FALSE);
  // The two sources are detached here but kept until the pool is gone:
  // workers may still set their ready times (a connection they close, a
  // head they hand back), which on a detached source does nothing.
  if (ctx->accept_retry != nullptr)
    g_source_destroy (ctx->accept_retry);
  if (ctx->slow_check != nullptr)
    g_source_destroy (ctx->slow_check);
  fcgi_end_idle (ctx);
  // Drains end here: their answers are out.
  fcgi_close_connections (ctx, ConnState::DRAIN);
  fcgi_finish_heads (ctx);
  if (ctx->deadline_source != nullptr)
    g_source_destroy (ctx->deadline_source);
  if (ctx->loop_set != nullptr)
    g_source_destroy (ctx->loop_set);
}

// Sends what deferred requests (and finished ones whose end is still
// going out) have queued, as fast as their web servers take it, for at
// most DOVRIK_RELEASE_SEND_GRACE_MS altogether: release must end, and a
// web server that reads nothing would otherwise hold it.  What is left
// then is dropped with the connection.  No worker runs any more.
static void
fcgi_flush_at_release (DovrikCtx *ctx) noexcept
{
  const gint64 until = g_get_monotonic_time () + DOVRIK_RELEASE_SEND_GRACE_MS * 1000;
  GArray *fds = g_array_new (FALSE, FALSE, sizeof (struct pollfd));
  for (;;) {
    g_array_set_size (fds, 0);
    {
      Lock hold (&ctx->conn_lock);
      GHashTableIter iter;
      gpointer key;
      g_hash_table_iter_init (&iter, ctx->connections);
      while (g_hash_table_iter_next (&iter, &key, nullptr)) {
        auto *conn = static_cast<FcgiConnection *> (key);
        if ((conn->state == ConnState::DEFERRED || conn->state == ConnState::SENDING) &&
            fcgi_out_send_locked (ctx, conn) == Sent::SOME) {
          struct pollfd pfd = {conn->fd, POLLOUT, 0};
          g_array_append_val (fds, pfd);
        }
      }
    }
    gint64 left_ms = (until - g_get_monotonic_time ()) / 1000;
    if (fds->len == 0 || left_ms <= 0)
      break;
    poll (reinterpret_cast<struct pollfd *> (fds->data), fds->len, (int) left_ms);
  }
  g_array_free (fds, TRUE);
}

// Ends deferred requests the service has not finished, once no callback
// runs, and the ends of finished ones that are still going out.  The end
// of each answer that has something written joins its queue, the queues
// get DOVRIK_RELEASE_SEND_GRACE_MS to go out, and then every such
// connection closes; a request with nothing written is closed without
// output.  Each request stays allocated until the service finishes it, and
// every call on it fails from the moment release takes it; its
// cancellable, if it has one, is cancelled.
static void
fcgi_end_deferred (DovrikCtx *ctx) noexcept
{
  GPtrArray *left = g_ptr_array_new ();
  {
    // What is in the set is release's from here on; a finish that took its
    // request out before is waited for, as it still uses the context.
    Lock hold (&ctx->conn_lock);
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init (&iter, ctx->deferred);
    while (g_hash_table_iter_next (&iter, &key, nullptr))
      g_ptr_array_add (left, key);
    g_hash_table_remove_all (ctx->deferred);
    while (ctx->finishing > 0)
      g_cond_wait (&ctx->finish_done, &ctx->conn_lock);
  }
  for (guint i = 0; i < left->len; i++) {
    auto *priv = static_cast<RequestCtx *> (g_ptr_array_index (left, i));
    Lock hold (&priv->lock);
    FcgiConnection *conn = priv->conn;
    if (conn->out_sent || conn->out.wrNext != conn->out_buf + FCGI_HEADER_LEN)
      fcgi_out_empty (&conn->out, TRUE);
    priv->released = TRUE;
  }
  fcgi_flush_at_release (ctx);
  for (guint i = 0; i < left->len; i++) {
    auto *priv = static_cast<RequestCtx *> (g_ptr_array_index (left, i));
    GCancellable *cancellable;
    gboolean frees;
    GSource *dispatch;
    {
      Lock hold (&priv->lock);
      fcgi_deferred_detach (ctx, priv);
      frees = priv->release_frees;
      cancellable = priv->cancellable != nullptr
                        ? G_CANCELLABLE (g_object_ref (priv->cancellable))
                        : nullptr;
      dispatch = priv->dispatch;
      priv->dispatch = nullptr;
    }
    if (frees)
      RequestFree () (&reinterpret_cast<LibRequest *> (reinterpret_cast<guintptr> (priv) -
                                                       offsetof (LibRequest, priv))->pub);
    else if (cancellable != nullptr)
      g_cancellable_cancel (cancellable);
    g_clear_object (&cancellable);
    if (dispatch != nullptr) {
      // Its main context may never run it: dropped here, its finalize
      // frees the request (now, or once a dispatch under way is done).
      g_source_destroy (dispatch);
      g_source_unref (dispatch);
    }
  }
  g_ptr_array_free (left, TRUE);
  fcgi_close_connections (ctx, ConnState::SENDING);
  g_clear_pointer (&ctx->deferred, g_hash_table_destroy);
}

// ---- Sockets ---------------------------------------------------------------

namespace {

struct Owner {
  uid_t uid;
  gid_t gid;
};

}  // namespace

// The reentrant lookups: a service may create contexts, or read the user
// database itself, on several threads at once.  Gives the entry, or NULL
// with *failure set to the lookup's error number (0: there is no entry).
template <typename Entry>
static Entry *
fcgi_lookup_entry (int (*lookup) (const char *, Entry *, char *, size_t, Entry **),
                   const gchar *name, Entry *entry, GCharPtr *buffer, int *failure) noexcept
{
  for (size_t size = 16384;; size *= 2) {
    buffer->reset (static_cast<gchar *> (g_malloc (size)));
    Entry *result = nullptr;
    int rc = lookup (name, entry, buffer->get (), size, &result);
    if (rc == ERANGE && size < (size_t) 1 << 24)
      continue;
    *failure = rc;
    return rc == 0 ? result : nullptr;
  }
}

// Looks up the id of a user or group given by name (NULL: keep *id).  The
// texts are those of the lookup they are for.
template <typename Entry, typename Id>
static gboolean
fcgi_resolve_id (int (*lookup) (const char *, Entry *, char *, size_t, Entry **), Id Entry::*field,
                 const gchar *name, const char *kind, const char *Kind_name,
                 const char *missing, DovrikError code, Id *id, GError **error) noexcept
{
  if (name == nullptr)
    return TRUE;
  if (*name == '\0') {
    g_set_error (error, DOVRIK_ERROR, code, "%s string is empty", Kind_name);
    return FALSE;
  }
  Entry entry;
  GCharPtr buffer;
  int failure = 0;
  Entry *found = fcgi_lookup_entry (lookup, name, &entry, &buffer, &failure);
  if (found == nullptr) {
    g_set_error (error, DOVRIK_ERROR, code, "Failed to get %s %s: %s", kind, name,
                 failure != 0 ? strerror (failure) : missing);
    return FALSE;
  }
  if (found->*field != (Id) -1)
    *id = found->*field;
  return TRUE;
}

static gboolean
fcgi_resolve_owner (const gchar *username, const gchar *groupname, Owner *owner,
                    GError **error) noexcept
{
  owner->uid = getuid ();
  owner->gid = getgid ();

  return fcgi_resolve_id (getpwnam_r, &passwd::pw_uid, username, "user", "Username",
                          "User doesn't exist", DOVRIK_ERROR_USER, &owner->uid, error) &&
         fcgi_resolve_id (getgrnam_r, &group::gr_gid, groupname, "group", "Groupname",
                          "Group doesn't exist", DOVRIK_ERROR_GROUP, &owner->gid, error);
}

static gboolean
fcgi_prepare_socket_dir (DovrikCtx *ctx, const Owner &owner, GError **error) noexcept
{
  const gchar *dir = ctx->socket_path;

  if (g_file_test (dir, G_FILE_TEST_EXISTS)) {
    if (!g_file_test (dir, G_FILE_TEST_IS_DIR)) {
      g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_SOCKET_DIR,
                   "Socket path exists, but not as a directory");
      return FALSE;
    }
    return TRUE;  // someone else's directory: used as it is, never removed
  }

  errno = 0;
  if (g_mkdir_with_parents (dir, DOVRIK_SOCKET_DIR_MODE) != 0) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_SOCKET_DIR,
                 "Failed to create directory path %s: %s", dir, g_strerror (errno));
    return FALSE;
  }

  // From here on, a failed creation's rollback removes the directory, as
  // release does.
  ctx->created_socket_dir = TRUE;
  errno = 0;
  // lchown: should the new directory have been swapped for a symbolic link,
  // the link's target keeps its owner.
  if (lchown (dir, owner.uid, owner.gid) != 0) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_SOCKET_DIR_OWNERSHIP,
                 "Failed to set ownership uid=%u gid=%u of socket directory %s: %s",
                 (guint) owner.uid, (guint) owner.gid, dir, g_strerror (errno));
    return FALSE;
  }
  return TRUE;
}

// Every failure to open or adopt the socket: "Failed to open socket for
// the FastCGI: " and the reason, formatted once here.
static void fcgi_socket_open_error (GError **error, const gchar *format, ...) noexcept
    G_GNUC_PRINTF (2, 3);

static void
fcgi_socket_open_error (GError **error, const gchar *format, ...) noexcept
{
  va_list args;
  va_start (args, format);
  GCharPtr reason (g_strdup_vprintf (format, args));
  va_end (args);
  g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_SOCKET_OPEN,
               "Failed to open socket for the FastCGI: %s", reason.get ());
}

// Why the file at `address` must stay, or NULL when it may be replaced: a
// socket left over from a process that no longer listens on it (`stale`
// set), or nothing at all.
static const gchar *
fcgi_socket_in_the_way (const struct sockaddr_un &address, gboolean *stale = nullptr) noexcept
{
  if (stale != nullptr)
    *stale = FALSE;
  struct stat st;
  if (lstat (address.sun_path, &st) != 0)
    return errno == ENOENT ? nullptr : g_strerror (errno);
  if (!S_ISSOCK (st.st_mode))
    return "a file that is not a socket is in the way";
  UniqueFd probe (socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (probe.get () < 0)
    return g_strerror (errno);
  if (connect (probe.get (), (const struct sockaddr *) &address, sizeof address) == 0 ||
      errno == EAGAIN)
    return "another process is listening on it";
  if (errno != ECONNREFUSED)
    return g_strerror (errno);
  if (stale != nullptr)
    *stale = TRUE;
  return nullptr;
}

// Renames the bound socket into place.  Onto an empty path it never
// replaces what another creator put there meanwhile (two contexts, or two
// starts of one service, racing for the path): that one is looked at again
// and replaced only when it is stale.  A stale socket is replaced in one
// step.
static int
fcgi_rename_socket (const gchar *temp, const struct sockaddr_un &address, gboolean stale,
                    const gchar **reason) noexcept
{
  *reason = nullptr;
  if (!stale) {
    if (renameat2 (AT_FDCWD, temp, AT_FDCWD, address.sun_path, RENAME_NOREPLACE) == 0)
      return 0;
    // A file system without the flag is renamed onto as before.
    if (errno != EEXIST && errno != EINVAL && errno != ENOSYS)
      return -1;
    if (errno == EEXIST && (*reason = fcgi_socket_in_the_way (address)) != nullptr)
      return -1;
  }
  return rename (temp, address.sun_path);
}

// Gives the socket file its mode without following a symbolic link, so that
// a link put in its place in a directory others can write to never gives
// some other file the socket's mode.  Where the kernel cannot change a mode
// without following (no /proc for the C library's fallback), the path is
// checked to be a socket right before.
static int
fcgi_chmod_socket (const gchar *socket_file) noexcept
{
  if (fchmodat (AT_FDCWD, socket_file, DOVRIK_SOCKET_MODE, AT_SYMLINK_NOFOLLOW) == 0)
    return 0;
  if (errno != EOPNOTSUPP && errno != ENOTSUP)
    return -1;
  struct stat st;
  if (lstat (socket_file, &st) != 0)
    return -1;
  if (!S_ISSOCK (st.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return chmod (socket_file, DOVRIK_SOCKET_MODE);
}

// A name for the socket to be bound under before it is renamed to
// `socket_file`: hidden, in the same directory (so that the rename is one
// step on one file system), as long as a Unix socket address allows.
// FALSE when the path leaves no room for one that could not collide with
// another context's.
static gboolean
fcgi_temporary_socket_name (const gchar *socket_file, struct sockaddr_un *temp) noexcept
{
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const gchar *slash = strrchr (socket_file, '/');
  const gsize dir_length = slash != nullptr ? (gsize) (slash - socket_file) + 1 : 0;
  // After the directory: a dot, then at least 4 random letters, and the
  // terminating NUL.
  if (dir_length + 1 + 4 >= sizeof temp->sun_path)
    return FALSE;
  const gsize random = MIN (sizeof temp->sun_path - 1 - dir_length - 1, (gsize) 10);
  *temp = {};
  temp->sun_family = AF_UNIX;
  memcpy (temp->sun_path, socket_file, dir_length);
  gchar *p = temp->sun_path + dir_length;
  *p++ = '.';
  for (gsize i = 0; i < random; i++)
    *p++ = letters[g_random_int_range (0, (gint32) sizeof letters - 1)];
  return TRUE;
}

// Binds a new Unix-domain socket that appears at the path whole: bound
// under a temporary name beside it, given its owner and mode, listening,
// and only then renamed into place.  A web server never meets it with the
// umask's mode or the wrong owner, and a stale socket it replaces is
// replaced in one step, so the path is never missing meanwhile.  A file
// already at the path is replaced only when it is a stale socket.  Every
// failure leaves the process running, reports why under the path's own
// name, and removes what it bound.
static int
fcgi_make_socket (const gchar *socket_file, uid_t uid, gid_t gid, struct stat *made,
                  GError **error) noexcept
{
  dovrik_return_val_if_fail (*socket_file, -1);

  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  size_t length = strlen (socket_file);
  if (length >= sizeof address.sun_path) {
    fcgi_socket_open_error (error, "the path is %zu bytes long, a Unix socket path holds at most %zu",
                           length, sizeof address.sun_path - 1);
    return -1;
  }
  memcpy (address.sun_path, socket_file, length + 1);

  UniqueFd fd (socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get () < 0) {
    fcgi_socket_open_error (error, "%s: %s", socket_file, g_strerror (errno));
    return -1;
  }

  // Where it is bound first.  A path too long for a temporary name beside
  // it is bound in place, as the one way it can be bound at all.
  struct sockaddr_un temp;
  const gboolean renamed = fcgi_temporary_socket_name (socket_file, &temp);
  gboolean stale = FALSE;
  int rc;
  if (renamed) {
    // What is in the way is looked at on the path itself, before anything
    // is bound: the rename would replace it whatever it is.
    if (const gchar *reason = fcgi_socket_in_the_way (address, &stale)) {
      fcgi_socket_open_error (error, "%s: %s", socket_file, reason);
      return -1;
    }
    // Another context may be binding its own temporary name beside us.
    for (int attempt = 0;; attempt++) {
      rc = bind (fd.get (), (const struct sockaddr *) &temp, sizeof temp);
      if (rc == 0 || errno != EADDRINUSE || attempt == 8)
        break;
      fcgi_temporary_socket_name (socket_file, &temp);
    }
  } else {
    temp = address;
    rc = bind (fd.get (), (const struct sockaddr *) &address, sizeof address);
    if (rc != 0 && errno == EADDRINUSE) {
      if (const gchar *reason = fcgi_socket_in_the_way (address)) {
        fcgi_socket_open_error (error, "%s: %s", socket_file, reason);
        return -1;
      }
      g_unlink (socket_file);
      rc = bind (fd.get (), (const struct sockaddr *) &address, sizeof address);
    }
  }
  if (rc != 0) {
    fcgi_socket_open_error (error, "%s: %s", socket_file, g_strerror (errno));
    return -1;
  }

  // The file we bound goes again if any later step fails.  Listening comes
  // before the rename, so that a web server that connects the moment the
  // path appears is never refused.
  BoundFile bound (temp.sun_path);
  errno = 0;
  if (lchown (temp.sun_path, uid, gid) != 0) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_SOCKET_OWNERSHIP,
                 "Failed to set ownership uid=%u gid=%u for socket %s: %s", (guint) uid,
                 (guint) gid, socket_file, g_strerror (errno));
    return -1;
  }
  if (fcgi_chmod_socket (temp.sun_path) != 0) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_SOCKET_PERMISSIONS,
                 "Failed to set 770 file permissions for socket %s: %s", socket_file,
                 g_strerror (errno));
    return -1;
  }
  if (listen (fd.get (), (int) limit_info[DOVRIK_LIMIT_BACKLOG].default_value) != 0) {
    fcgi_socket_open_error (error, "%s: %s", socket_file, g_strerror (errno));
    return -1;
  }
  if (lstat (temp.sun_path, made) != 0) {
    fcgi_socket_open_error (error, "%s: %s", socket_file, g_strerror (errno));
    return -1;
  }
  const gchar *in_the_way = nullptr;
  if (renamed && fcgi_rename_socket (temp.sun_path, address, stale, &in_the_way) != 0) {
    fcgi_socket_open_error (error, "%s: %s", socket_file,
                            in_the_way != nullptr ? in_the_way : g_strerror (errno));
    return -1;
  }
  bound.keep ();
  return fd.release ();
}

// ---- Sockets passed by systemd --------------------------------------------

// The inherited descriptors that a live context has adopted.  Two contexts
// on one listener would take each other's connections, so a second one is
// refused, as a second context on a socket this library made is.
static GMutex adopted_lock;
static GHashTable *adopted_fds;  // fd -> fd, while a context uses it

static gboolean
fcgi_claim_adopted_fd (int fd) noexcept
{
  Lock hold (&adopted_lock);
  if (adopted_fds == nullptr)
    adopted_fds = g_hash_table_new (g_direct_hash, g_direct_equal);
  if (g_hash_table_contains (adopted_fds, GINT_TO_POINTER (fd)))
    return FALSE;
  g_hash_table_add (adopted_fds, GINT_TO_POINTER (fd));
  return TRUE;
}

static void
fcgi_unclaim_adopted_fd (int fd) noexcept
{
  Lock hold (&adopted_lock);
  if (adopted_fds != nullptr)
    g_hash_table_remove (adopted_fds, GINT_TO_POINTER (fd));
}

static gboolean
fcgi_same_socket_file (const gchar *a, const gchar *b) noexcept
{
  struct stat sa, sb;
  return stat (a, &sa) == 0 && stat (b, &sb) == 0 && S_ISSOCK (sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

static const gchar *
fcgi_socket_type_name (int family, int type) noexcept
{
  if (family == AF_INET || family == AF_INET6)
    return type == SOCK_STREAM ? "a TCP socket" : type == SOCK_DGRAM ? "a UDP socket"
                                                                     : "an IP socket";
  if (family == AF_UNIX)
    return type == SOCK_DGRAM ? "a datagram socket"
           : type == SOCK_SEQPACKET ? "a sequenced-packet socket" : "a stream socket";
  return "a socket of another family";
}

// Why a passed descriptor that is not a listening Unix stream socket bound
// to exactly `socket_file` is meant for that path all the same, or NULL
// when it is for something else.  It is meant for the path when it is bound
// to it, under that spelling or another one of the same file (systemd binds
// the path as the socket unit spells it, and that spelling is what is
// compared), or when LISTEN_FDNAMES gives it the path as its name.
static GCharPtr
fcgi_passed_socket_misfit (int fd, const gchar *socket_file, const gchar *name) noexcept
{
  const gboolean named = g_strcmp0 (name, socket_file) == 0;
  struct sockaddr_storage address = {};
  socklen_t length = sizeof address;
  if (getsockname (fd, (struct sockaddr *) &address, &length) != 0) {
    if (!named)
      return nullptr;
    return GCharPtr (g_strdup_printf ("%s: descriptor %d passed by systemd under that name is "
                                      "not a socket (%s)",
                                      socket_file, fd, g_strerror (errno)));
  }
  int type = 0, listening = 0;
  socklen_t size = sizeof type;
  getsockopt (fd, SOL_SOCKET, SO_TYPE, &type, &size);
  size = sizeof listening;
  getsockopt (fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);

  if (address.ss_family != AF_UNIX) {
    if (!named)
      return nullptr;
    return GCharPtr (g_strdup_printf ("%s: descriptor %d passed by systemd under that name is "
                                      "%s, not a Unix-domain socket",
                                      socket_file, fd,
                                      fcgi_socket_type_name (address.ss_family, type)));
  }

  const auto &un = reinterpret_cast<const struct sockaddr_un &> (address);
  const size_t offset = offsetof (struct sockaddr_un, sun_path);
  GCharPtr bound (length > offset && un.sun_path[0] != '\0'
                      ? g_strndup (un.sun_path, length - offset)
                      : g_strdup (""));
  if (strcmp (bound.get (), socket_file) != 0) {
    if (!named && !fcgi_same_socket_file (bound.get (), socket_file))
      return nullptr;
    return GCharPtr (g_strdup_printf ("%s: descriptor %d passed by systemd for it is bound as "
                                      "\"%s\"; give the path exactly as the socket unit does",
                                      socket_file, fd, bound.get ()));
  }
  if (type != SOCK_STREAM)
    return GCharPtr (g_strdup_printf ("%s: descriptor %d passed by systemd is %s, not a stream "
                                      "socket",
                                      socket_file, fd, fcgi_socket_type_name (AF_UNIX, type)));
  if (!listening)
    return GCharPtr (g_strdup_printf ("%s: descriptor %d passed by systemd is not listening",
                                      socket_file, fd));
  return GCharPtr (g_strdup_printf ("%s: descriptor %d passed by systemd cannot be used",
                                    socket_file, fd));
}

// Finds the socket systemd passed for `socket_file`.  Returns the inherited
// descriptor, -1 when none was passed for it (the socket is made as
// without activation), or -2 with `error` set when one was passed but does
// not fit.  The environment stays as it is: a later context on the same
// path, or on another passed path, finds its socket again.
static int
fcgi_find_passed_socket (const gchar *socket_file, GError **error) noexcept
{
  // Also 0 when LISTEN_PID names another process: its variables were
  // inherited, not meant for us.  Malformed variables count as none.
  const int count = sd_listen_fds (0);
  if (count <= 0)
    return -1;

  for (int i = 0; i < count; i++) {
    if (sd_is_socket_unix (SD_LISTEN_FDS_START + i, SOCK_STREAM, 1, socket_file, 0) > 0)
      return SD_LISTEN_FDS_START + i;
  }

  // Names are used only when there is one for every descriptor, as
  // sd_listen_fds_with_names () requires.
  GStrv names = nullptr;
  const gchar *fdnames = g_getenv ("LISTEN_FDNAMES");
  if (fdnames != nullptr) {
    names = g_strsplit (fdnames, ":", -1);
    if (g_strv_length (names) != (guint) count)
      g_clear_pointer (&names, g_strfreev);
  }
  int result = -1;
  for (int i = 0; i < count && result == -1; i++) {
    GCharPtr reason (fcgi_passed_socket_misfit (SD_LISTEN_FDS_START + i, socket_file,
                                                names != nullptr ? names[i] : nullptr));
    if (reason != nullptr) {
      fcgi_socket_open_error (error, "%s", reason.get ());
      result = -2;
    }
  }
  g_strfreev (names);
  return result;
}

// Takes over a socket systemd passed: the context listens on a duplicate,
// which release closes, while the inherited descriptor stays open for the
// process, so that another context can adopt it again after release.  The
// socket unit has set its owner, mode and backlog; nothing here changes
// them.
static int
fcgi_adopt_passed_socket (int passed_fd, const gchar *socket_file, GError **error) noexcept
{
  // The flags live on the shared socket, so the inherited descriptor is
  // non-blocking too; sd_listen_fds has already made it close-on-exec, and
  // it is made so again here so as not to depend on it.
  int flags = fcntl (passed_fd, F_GETFL);
  gboolean set = flags >= 0 && fcntl (passed_fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
                 fcntl (passed_fd, F_SETFD, FD_CLOEXEC) == 0;
  UniqueFd fd (set ? fcntl (passed_fd, F_DUPFD_CLOEXEC, SD_LISTEN_FDS_START) : -1);
  if (fd.get () < 0) {
    fcgi_socket_open_error (error, "%s: descriptor %d passed by systemd: %s", socket_file,
                           passed_fd, g_strerror (errno));
    return -1;
  }
  if (!fcgi_claim_adopted_fd (passed_fd)) {
    fcgi_socket_open_error (error,
                           "%s: another context of this process already serves the socket "
                           "systemd passed for it",
                           socket_file);
    return -1;
  }
  return fd.release ();
}

// What the kernel's socket diagnostics report for a listening Unix socket
// (what `ss -xl` shows): as its read queue the connections waiting to be
// accepted, as its write queue the backlog it was made with.  FALSE when
// they cannot be told.
static gboolean
fcgi_unix_listen_diag (int fd, struct unix_diag_rqlen *out) noexcept
{
  struct stat st;
  if (fstat (fd, &st) != 0)
    return FALSE;
  UniqueFd nl (socket (AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get () < 0)
    return FALSE;
  struct {
    struct nlmsghdr header;
    struct unix_diag_req request;
  } ask = {};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = 1u << 10;  // TCP_LISTEN
  ask.request.udiag_ino = (guint32) st.st_ino;
  ask.request.udiag_show = UDIAG_SHOW_RQLEN;
  ask.request.udiag_cookie[0] = ask.request.udiag_cookie[1] = ~0u;
  if (send (nl.get (), &ask, sizeof ask, 0) != (ssize_t) sizeof ask)
    return FALSE;
  // One answer is a few dozen bytes; a timeout keeps a kernel that never
  // answers from holding creation.
  struct timeval tv = {1, 0};
  setsockopt (nl.get (), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  alignas (struct nlmsghdr) guint8 answer[1024];
  ssize_t n = recv (nl.get (), answer, sizeof answer, 0);
  for (auto *h = reinterpret_cast<struct nlmsghdr *> (answer); n > 0 && NLMSG_OK (h, (guint) n);
       h = NLMSG_NEXT (h, n)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
      return FALSE;
    auto *msg = static_cast<struct unix_diag_msg *> (NLMSG_DATA (h));
    int left = (int) (h->nlmsg_len - NLMSG_LENGTH (sizeof *msg));
    for (auto *a = reinterpret_cast<struct rtattr *> (msg + 1); RTA_OK (a, left);
         a = RTA_NEXT (a, left))
      if (a->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD (a) >= sizeof (struct unix_diag_rqlen)) {
        memcpy (out, RTA_DATA (a), sizeof *out);
        return TRUE;
      }
  }
  return FALSE;
}

// The listen backlog a passed socket was made with (the socket unit's
// Backlog=).  -1 when it cannot be told.
static gint64
fcgi_listen_backlog (int fd) noexcept
{
  struct unix_diag_rqlen queues;
  return fcgi_unix_listen_diag (fd, &queues) ? (gint64) queues.udiag_wqueue : -1;
}

// Connections the kernel holds in a listener's queue, not yet accepted:
// for a Unix socket from the socket diagnostics, for a TCP one from
// TCP_INFO (whose unacked field a listener uses for its accept queue).
// -1 where the kernel does not say.
static gint64
fcgi_listen_queue (int fd) noexcept
{
  struct sockaddr_storage address;
  socklen_t length = sizeof address;
  if (fd < 0 || getsockname (fd, reinterpret_cast<struct sockaddr *> (&address), &length) != 0)
    return -1;
  if (address.ss_family == AF_UNIX) {
    struct unix_diag_rqlen queues;
    return fcgi_unix_listen_diag (fd, &queues) ? (gint64) queues.udiag_rqueue : -1;
  }
  if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
    struct tcp_info info;
    socklen_t info_length = sizeof info;
    if (getsockopt (fd, IPPROTO_TCP, TCP_INFO, &info, &info_length) == 0)
      return (gint64) info.tcpi_unacked;
  }
  return -1;
}

// ---- TCP listeners and allowed clients ------------------------------------

// The "systemd:NAME" spelling of an address: the socket systemd passed under
// FileDescriptorName=NAME.
constexpr char DOVRIK_SYSTEMD_PREFIX[] = "systemd:";

// A TCP address as dovrik_create_for_address takes it.  `any`: "*", every
// address of the host, on IPv6 with IPv4 too where the host has IPv6.
namespace {

struct ListenAddress {
  PeerAddress where;
  socklen_t length;
  gboolean any;
};

}  // namespace

static void fcgi_address_error (GError **error, const gchar *what, const gchar *text,
                                const gchar *format, ...) noexcept G_GNUC_PRINTF (4, 5);

// Every address that does not parse: what it is, quoted, and why.
static void
fcgi_address_error (GError **error, const gchar *what, const gchar *text, const gchar *format,
                    ...) noexcept
{
  va_list args;
  va_start (args, format);
  GCharPtr reason (g_strdup_vprintf (format, args));
  va_end (args);
  g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_ADDRESS, "Invalid %s \"%s\": %s", what, text,
               reason.get ());
}

// A decimal number of at most `max`, digits only: no sign, no spaces, no
// hexadecimal, which strtoul would take.
static gboolean
fcgi_parse_decimal (const gchar *text, guint max, guint *value) noexcept
{
  if (*text == '\0' || strlen (text) > 5)
    return FALSE;
  guint v = 0;
  for (const gchar *p = text; *p != '\0'; p++) {
    if (!g_ascii_isdigit (*p))
      return FALSE;
    v = v * 10 + (guint) (*p - '0');
  }
  if (v > max)
    return FALSE;
  *value = v;
  return TRUE;
}

// Parses "IPV4:PORT", "[IPV6]:PORT", "*:PORT" or "localhost:PORT".  Names
// other than localhost are refused rather than looked up: creation never
// waits on DNS, and a name that resolves to several addresses would leave
// it unsaid which one is served.
static gboolean
fcgi_parse_address (const gchar *address, ListenAddress *out, GError **error) noexcept
{
  const gchar *what = "address";
  const gchar *colon = strrchr (address, ':');
  if (*address == '\0') {
    fcgi_address_error (error, what, address, "it is empty; give HOST:PORT, [IPV6]:PORT, "
                                              "*:PORT or systemd:NAME");
    return FALSE;
  }
  if (colon == nullptr || (address[0] == '[' && colon < strchr (address, ']'))) {
    fcgi_address_error (error, what, address, "there is no port (HOST:PORT, [IPV6]:PORT, *:PORT "
                                              "or systemd:NAME)");
    return FALSE;
  }
  guint port = 0;
  if (!fcgi_parse_decimal (colon + 1, 65535, &port)) {
    fcgi_address_error (error, what, address, "the port is not a number from 0 to 65535");
    return FALSE;
  }
  GCharPtr host (g_strndup (address, (gsize) (colon - address)));
  *out = {};
  if (host.get ()[0] == '[') {
    gsize length = strlen (host.get ());
    if (length < 2 || host.get ()[length - 1] != ']') {
      fcgi_address_error (error, what, address, "the IPv6 address is not closed by ']'");
      return FALSE;
    }
    host.get ()[length - 1] = '\0';
    if (inet_pton (AF_INET6, host.get () + 1, &out->where.in6.sin6_addr) != 1) {
      fcgi_address_error (error, what, address, "\"%s\" is not a numeric IPv6 address",
                          host.get () + 1);
      return FALSE;
    }
    out->where.in6.sin6_family = AF_INET6;
    out->where.in6.sin6_port = htons ((guint16) port);
    out->length = sizeof out->where.in6;
    return TRUE;
  }
  out->where.in.sin_family = AF_INET;
  out->where.in.sin_port = htons ((guint16) port);
  out->length = sizeof out->where.in;
  if (strcmp (host.get (), "*") == 0) {
    out->any = TRUE;
    out->where.in.sin_addr.s_addr = htonl (INADDR_ANY);
    return TRUE;
  }
  if (strcmp (host.get (), "localhost") == 0) {
    out->where.in.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    return TRUE;
  }
  if (inet_pton (AF_INET, host.get (), &out->where.in.sin_addr) != 1) {
    fcgi_address_error (error, what, address,
                        "\"%s\" is not a numeric IPv4 address, \"*\" or \"localhost\" (an IPv6 "
                        "address goes in brackets)",
                        host.get ());
    return FALSE;
  }
  return TRUE;
}

// Parses one allowed-clients entry, "ADDRESS" or "ADDRESS/PREFIXLEN".  An
// IPv4-mapped IPv6 entry is kept as the IPv4 network it names, as peers
// are.
static gboolean
fcgi_parse_allowed_net (const gchar *entry, AllowedNet *net, GError **error) noexcept
{
  const gchar *what = "allowed client";
  const gchar *slash = strchr (entry, '/');
  GCharPtr host (slash != nullptr ? g_strndup (entry, (gsize) (slash - entry)) : g_strdup (entry));
  *net = {};
  if (inet_pton (AF_INET, host.get (), net->bytes) == 1) {
    net->family = AF_INET;
    net->prefix = 32;
  } else if (inet_pton (AF_INET6, host.get (), net->bytes) == 1) {
    net->family = AF_INET6;
    net->prefix = 128;
  } else {
    fcgi_address_error (error, what, entry,
                        "\"%s\" is not a numeric IPv4 or IPv6 address (a network is "
                        "ADDRESS/PREFIXLEN)",
                        host.get ());
    return FALSE;
  }
  if (slash != nullptr) {
    guint prefix = 0;
    if (!fcgi_parse_decimal (slash + 1, net->prefix, &prefix)) {
      fcgi_address_error (error, what, entry, "the prefix length is not a number from 0 to %u",
                          net->prefix);
      return FALSE;
    }
    net->prefix = prefix;
  }
  if (net->family == AF_INET6 && net->prefix >= 96 &&
      IN6_IS_ADDR_V4MAPPED (reinterpret_cast<const struct in6_addr *> (net->bytes))) {
    memmove (net->bytes, net->bytes + 12, 4);
    memset (net->bytes + 4, 0, 12);
    net->family = AF_INET;
    net->prefix -= 96;
  }
  return TRUE;
}

// The allowed clients of a TCP context: the list given, or loopback alone.
static GArray *
fcgi_parse_allowed (const gchar *const *entries, GError **error) noexcept
{
  GArray *nets = g_array_new (FALSE, TRUE, sizeof (AllowedNet));
  if (entries == nullptr || entries[0] == nullptr) {
    AllowedNet loopback = {};
    loopback.family = AF_INET;
    loopback.prefix = 8;
    loopback.bytes[0] = 127;
    g_array_append_val (nets, loopback);
    loopback = {};
    loopback.family = AF_INET6;
    loopback.prefix = 128;
    loopback.bytes[15] = 1;
    g_array_append_val (nets, loopback);
    return nets;
  }
  for (const gchar *const *entry = entries; *entry != nullptr; entry++) {
    AllowedNet net;
    if (!fcgi_parse_allowed_net (*entry, &net, error)) {
      g_array_unref (nets);
      return nullptr;
    }
    g_array_append_val (nets, net);
  }
  return nets;
}

// What a listening socket is bound to, as dovrik_get_address tells it:
// "ADDRESS:PORT", an IPv6 address in brackets, or a Unix socket's path.
static gchar *
fcgi_listener_name (int fd) noexcept
{
  struct sockaddr_storage address = {};
  socklen_t length = sizeof address;
  if (getsockname (fd, (struct sockaddr *) &address, &length) != 0)
    return g_strdup ("?");
  if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
    PeerAddress peer;
    memcpy (&peer, &address, MIN ((gsize) length, sizeof peer));
    gchar text[INET6_ADDRSTRLEN + 16];
    fcgi_peer_text (peer, text, sizeof text);
    return g_strdup (text);
  }
  const auto &un = reinterpret_cast<const struct sockaddr_un &> (address);
  const size_t offset = offsetof (struct sockaddr_un, sun_path);
  return length > offset && un.sun_path[0] != '\0' ? g_strndup (un.sun_path, length - offset)
                                                   : g_strdup ("");
}

// Binds and listens; the descriptor on success, -1 with `error` set.
static int
fcgi_bind_tcp_socket (const gchar *address, UniqueFd &fd, const PeerAddress &bind_to,
                      socklen_t length, gboolean any, GError **error) noexcept
{
  if (fd.get () < 0) {
    fcgi_socket_open_error (error, "%s: %s", address, g_strerror (errno));
    return -1;
  }
  // A restart binds again at once, whatever connections of the last run
  // are still in TIME_WAIT.  An explicit IPv6 address is served on IPv6
  // alone, as it says.
  int on = 1;
  setsockopt (fd.get (), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind_to.sa.sa_family == AF_INET6 && !any)
    setsockopt (fd.get (), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind (fd.get (), &bind_to.sa, length) != 0 ||
      listen (fd.get (), (int) limit_info[DOVRIK_LIMIT_BACKLOG].default_value) != 0) {
    fcgi_socket_open_error (error, "%s: %s", address, g_strerror (errno));
    return -1;
  }
  return fd.release ();
}

// An IPv6 socket that takes IPv4 connections too, or -1 where the kernel
// has no IPv6.
static int
fcgi_dual_stack_socket () noexcept
{
  UniqueFd fd (socket (AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int off = 0;
  if (fd.get () < 0 || setsockopt (fd.get (), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
    return -1;
  return fd.release ();
}

// A new TCP listener on `where`; "*" on both families where it can.
static int
fcgi_make_tcp_socket (const gchar *address, const ListenAddress &where, GError **error) noexcept
{
  PeerAddress bind_to = where.where;
  socklen_t length = where.length;
  UniqueFd fd (where.any ? fcgi_dual_stack_socket () : -1);
  if (fd.get () >= 0) {
    struct sockaddr_in6 any6 = {};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = where.where.in.sin_port;
    bind_to.in6 = any6;
    length = sizeof any6;
  }
  UniqueFd fresh (fd.get () < 0 ? socket (bind_to.sa.sa_family,
                                          SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)
                                : fd.release ());
  return fcgi_bind_tcp_socket (address, fresh, bind_to, length, where.any, error);
}

// Whether a passed descriptor is a listening TCP socket bound to exactly
// `where`: the same address (for "*", the IPv6 or the IPv4 any address)
// and port.  Port 0 asks for a new port, so nothing passed is it.
static gboolean
fcgi_passed_socket_is (int fd, const ListenAddress &where) noexcept
{
  const guint16 port = ntohs (where.where.in.sin_port);  // the same place in both families
  if (port == 0 || sd_is_socket_inet (fd, AF_UNSPEC, SOCK_STREAM, 1, port) <= 0)
    return FALSE;
  PeerAddress bound = {};
  socklen_t length = sizeof bound;
  if (getsockname (fd, &bound.sa, &length) != 0)
    return FALSE;
  if (where.any)
    return bound.sa.sa_family == AF_INET6
               ? IN6_IS_ADDR_UNSPECIFIED (&bound.in6.sin6_addr)
               : bound.sa.sa_family == AF_INET && bound.in.sin_addr.s_addr == htonl (INADDR_ANY);
  if (bound.sa.sa_family != where.where.sa.sa_family)
    return FALSE;
  return bound.sa.sa_family == AF_INET
             ? bound.in.sin_addr.s_addr == where.where.in.sin_addr.s_addr
             : memcmp (&bound.in6.sin6_addr, &where.where.in6.sin6_addr, 16) == 0;
}

static gboolean
fcgi_adopted_fd_taken (int fd) noexcept
{
  Lock hold (&adopted_lock);
  return adopted_fds != nullptr && g_hash_table_contains (adopted_fds, GINT_TO_POINTER (fd));
}

// The socket systemd passed under FileDescriptorName=`name`: the first
// listening stream socket of that name no live context serves (a socket
// unit may give one name to several sockets, one per context).  -1 with
// `error` set when there is none.
static int
fcgi_find_named_socket (const gchar *address, const gchar *name, GError **error) noexcept
{
  char **names = nullptr;
  const int count = sd_listen_fds_with_names (0, &names);
  int found = -1, taken = -1, misfit = -1;
  for (int i = 0; i < count && found < 0; i++) {
    const int fd = SD_LISTEN_FDS_START + i;
    if (names == nullptr || g_strcmp0 (names[i], name) != 0)
      continue;
    if (sd_is_socket (fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0)
      misfit = fd;
    else if (fcgi_adopted_fd_taken (fd))
      taken = fd;
    else
      found = fd;
  }
  if (names != nullptr)
    g_strfreev (names);
  if (found >= 0)
    return found;
  if (taken >= 0)
    fcgi_socket_open_error (error,
                           "%s: another context of this process already serves the socket "
                           "systemd passed under that name",
                           address);
  else if (misfit >= 0)
    fcgi_socket_open_error (error,
                           "%s: descriptor %d passed by systemd under that name is not a "
                           "listening stream socket",
                           address, misfit);
  else
    fcgi_socket_open_error (error, "%s: systemd passed no socket named \"%s\"", address, name);
  return -1;
}

// The listening socket of a new TCP context, or of one that takes a
// socket systemd passed by name: that socket, a passed TCP socket bound to
// exactly the address, or a new one.
static int
fcgi_open_tcp_listener (DovrikCtx *ctx, const gchar *address, GError **error) noexcept
{
  int passed_fd = -1;
  ListenAddress where;
  if (g_str_has_prefix (address, DOVRIK_SYSTEMD_PREFIX)) {
    const gchar *name = address + strlen (DOVRIK_SYSTEMD_PREFIX);
    // systemd's own rule for FileDescriptorName=: 1-255 characters, no
    // colon (LISTEN_FDNAMES is colon-separated).
    if (*name == '\0' || strlen (name) > 255 || strchr (name, ':') != nullptr) {
      fcgi_address_error (error, "address", address,
                          "a socket systemd passes is named by 1 to 255 characters, no colon");
      return -1;
    }
    passed_fd = fcgi_find_named_socket (address, name, error);
    if (passed_fd < 0)
      return -1;
  } else {
    if (!fcgi_parse_address (address, &where, error))
      return -1;
    const int count = sd_listen_fds (0);
    for (int i = 0; i < count && passed_fd < 0; i++)
      if (fcgi_passed_socket_is (SD_LISTEN_FDS_START + i, where))
        passed_fd = SD_LISTEN_FDS_START + i;
  }
  if (passed_fd >= 0) {
    int fd = fcgi_adopt_passed_socket (passed_fd, address, error);
    if (fd >= 0)
      ctx->adopted_fd = passed_fd;
    return fd;
  }
  return fcgi_make_tcp_socket (address, where, error);
}

// The backlog a passed TCP listener was made with, which the kernel reports
// for a listener as TCP_INFO's tcpi_sacked.  -1 when it cannot be told.
static gint64
fcgi_tcp_listen_backlog (int fd) noexcept
{
  struct tcp_info info = {};
  socklen_t length = sizeof info;
  if (getsockopt (fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof (struct tcp_info, tcpi_sacked) + sizeof info.tcpi_sacked)
    return -1;
  return info.tcpi_sacked;
}

// ---- Passed sockets nobody serves
// A socket systemd passes that no context takes would queue its web
// server's connections for ever, with nothing in the log to say why.  The
// check runs once per process, the first time the default main context
// runs after a context was made: a service makes its contexts before it
// runs its loop, so by then every socket it means to serve is taken, and
// one left over is a unit file and a program that disagree.

static gint passed_check_scheduled;

static gboolean
fcgi_warn_unserved_sockets (gpointer) noexcept
{
  char **names = nullptr;
  const int count = sd_listen_fds_with_names (0, &names);
  for (int i = 0; i < count; i++) {
    const int fd = SD_LISTEN_FDS_START + i;
    if (fcgi_adopted_fd_taken (fd))
      continue;
    // Only listening sockets wait for a context: systemd also passes the
    // service's own stored descriptors (FileDescriptorStoreMax=) this way.
    if (fcntl (fd, F_GETFD) >= 0 && sd_is_socket (fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0)
      continue;
    GCharPtr bound (fcntl (fd, F_GETFD) >= 0 ? fcgi_listener_name (fd) : g_strdup ("closed"));
    fcgi_warning ("Socket %s passed by systemd as descriptor %d (named \"%s\") is served by no "
                  "context: its connections wait unanswered",
                  bound.get (), fd, names != nullptr && names[i] != nullptr ? names[i] : "");
  }
  if (names != nullptr)
    g_strfreev (names);
  return G_SOURCE_REMOVE;
}

static void
fcgi_schedule_passed_check () noexcept
{
  if (!g_atomic_int_compare_and_exchange (&passed_check_scheduled, 0, 1))
    return;
  if (sd_listen_fds (0) <= 0)
    return;
  GSource *source = g_idle_source_new ();
  g_source_set_priority (source, G_PRIORITY_DEFAULT);
  g_source_set_callback (source, fcgi_warn_unserved_sockets, nullptr, nullptr);
  g_source_attach (source, nullptr);
  g_source_unref (source);
}

// Reads the listen queue into its gauge and its high-water mark.
static void
fcgi_listen_queue_read (DovrikCtx *ctx) noexcept
{
  gint64 depth = fcgi_listen_queue (__atomic_load_n (&ctx->listen_fd, __ATOMIC_RELAXED));
  guint64 value = depth > 0 ? (guint64) depth : 0;
  __atomic_store_n (&ctx->counters[DOVRIK_COUNTER_LISTEN_QUEUE], value, __ATOMIC_RELAXED);
  fcgi_count_max (ctx, DOVRIK_COUNTER_MAX_LISTEN_QUEUE, value);
}

// After an accept: what still waits behind the connection just taken, at
// most once per DOVRIK_LISTEN_SAMPLE_MS over all threads, since each look
// is a question to the kernel (for a Unix socket a netlink round trip).
static void
fcgi_listen_queue_sample (DovrikCtx *ctx) noexcept
{
  const gint64 now = g_get_monotonic_time ();
  gint64 last = __atomic_load_n (&ctx->listen_sampled_at, __ATOMIC_RELAXED);
  if (now - last < DOVRIK_LISTEN_SAMPLE_MS * 1000 ||
      !__atomic_compare_exchange_n (&ctx->listen_sampled_at, &last, now, FALSE,
                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
    return;
  fcgi_listen_queue_read (ctx);
}

// ---- Context lifecycle -----------------------------------------------------

// Tears down whatever of the context is set, in an order that keeps every
// part alive while something may still use it.  Serves both release and
// the rollback of a failed creation.
static void
fcgi_context_release (DovrikCtx *ctx) noexcept
{
  // Stop accepting first: a readable socket must not push into a pool that
  // is going away.  Idle kept connections go with it, as their watches live
  // on the same main context.
  if (ctx->watch_id != 0) {
    g_source_remove (ctx->watch_id);
    ctx->watch_id = 0;
  }
  if (ctx->connections != nullptr)
    fcgi_stop_serving (ctx);

  if (ctx->channel != nullptr) {
    GError *shutdown_error = nullptr;
    if (g_io_channel_shutdown (ctx->channel, FALSE, &shutdown_error) != G_IO_STATUS_NORMAL &&
        shutdown_error != nullptr) {
      fcgi_warning ("Failed to shutdown IO channel: %s", shutdown_error->message);
    }
    g_clear_error (&shutdown_error);
    g_io_channel_unref (ctx->channel);
    ctx->channel = nullptr;
  }

  // A service thread may be finishing a deferred request right now, past
  // the check of `stopping` that keeps it from queueing: it still uses the
  // context, the pool included, until it is done.
  if (ctx->connections != nullptr) {
    Lock hold (&ctx->conn_lock);
    while (ctx->finishing > 0)
      g_cond_wait (&ctx->finish_done, &ctx->conn_lock);
  }

  // Serves what is queued and waits for running callbacks (nothing new is
  // accepted by now); they still find the path table and its lock.
  // Anything left in the queue all the same is ended below.
  if (ctx->thread_pool != nullptr) {
    g_thread_pool_free (ctx->thread_pool, FALSE, TRUE);
    ctx->thread_pool = nullptr;
  }
  if (ctx->deferred != nullptr)
    fcgi_end_deferred (ctx);
  if (ctx->connections != nullptr) {
    fcgi_close_connections (ctx, ConnState::QUEUED);
    // No worker is left to touch them.
    fcgi_source_drop (&ctx->accept_retry);
    fcgi_source_drop (&ctx->slow_check);
    fcgi_source_drop (&ctx->deadline_source);
    fcgi_source_drop (&ctx->loop_set);
    g_hash_table_destroy (ctx->connections);
    ctx->connections = nullptr;
    g_mutex_clear (&ctx->conn_lock);
    g_cond_clear (&ctx->accept_done);
    g_cond_clear (&ctx->finish_done);
  }
  if (ctx->wake_fd >= 0)
    close (ctx->wake_fd);
  if (ctx->epfd >= 0)
    close (ctx->epfd);
  if (ctx->loop_epfd >= 0)
    close (ctx->loop_epfd);
  ctx->wake_fd = ctx->epfd = ctx->loop_epfd = -1;
  g_clear_pointer (&ctx->by_serial, g_hash_table_destroy);

  if (ctx->lock_initialized) {
    GHashTable *tables[2];
    g_rec_mutex_lock (&ctx->lock);
    tables[0] = ctx->paths;
    tables[1] = ctx->prefixes;
    ctx->paths = ctx->prefixes = nullptr;
    g_clear_pointer (&ctx->prefix_lengths, g_array_unref);
    g_rec_mutex_unlock (&ctx->lock);
    // Every callback has returned: the notifies run here, once each.
    for (GHashTable *table : tables) {
      if (table == nullptr)
        continue;
      GHashTableIter iter;
      gpointer value;
      g_hash_table_iter_init (&iter, table);
      while (g_hash_table_iter_next (&iter, nullptr, &value))
        fcgi_path_entry_unref (value);
      g_hash_table_destroy (table);
    }
    g_rec_mutex_clear (&ctx->lock);
    ctx->lock_initialized = 0;
  }

  // libfcgi's shutdown flag is deliberately left alone: it is process-wide
  // and permanent, and would stop every other context from accepting.

  // An adopted socket stays as systemd made it, file and directory
  // included: the socket unit holds it, queues connections while no
  // context listens, and passes it to the next start.
  if (ctx->adopted_fd != 0) {
    fcgi_unclaim_adopted_fd (ctx->adopted_fd);
    ctx->adopted_fd = 0;
    g_clear_pointer (&ctx->socket_file, g_free);
  }

  errno = 0;
  struct stat now;
  if (ctx->socket_file != nullptr &&
      (lstat (ctx->socket_file, &now) != 0 || now.st_dev != ctx->socket_dev ||
       now.st_ino != ctx->socket_ino)) {
    // Gone already, or another context's since: not ours to remove.
    g_clear_pointer (&ctx->socket_file, g_free);
  }
  errno = 0;
  if (ctx->socket_file != nullptr) {
    if (g_unlink (ctx->socket_file) != 0 && errno != ENOENT)
      fcgi_warning ("Failed to remove socket file %s: %s", ctx->socket_file,
                    g_strerror (errno));
    g_clear_pointer (&ctx->socket_file, g_free);
  }

  if (ctx->created_socket_dir) {
    errno = 0;
    g_assert (ctx->socket_path);
    if (g_rmdir (ctx->socket_path) != 0 && errno != ENOENT)
      fcgi_warning ("Failed to remove socket directory %s: %s", ctx->socket_path,
                    g_strerror (errno));
    ctx->created_socket_dir = FALSE;
  }

  g_clear_pointer (&ctx->socket_path, g_free);
  g_clear_pointer (&ctx->address, g_free);
  g_clear_pointer (&ctx->allowed, g_array_unref);
}

namespace {

struct ContextRelease {
  void operator() (DovrikCtx *ctx) const noexcept
  {
    fcgi_context_release (ctx);
    g_free (ctx);
  }
};
using ContextPtr = std::unique_ptr<DovrikCtx, ContextRelease>;

}  // namespace

// The listening socket of a new context: the one systemd passed for the
// path, used as it is (the owner is not applied to it), or else a new one
// in a directory made when missing.
static int
fcgi_open_listener (DovrikCtx *ctx, const gchar *socket_file, const Owner &owner,
                    GError **error) noexcept
{
  const int passed_fd = fcgi_find_passed_socket (socket_file, error);
  if (passed_fd == -2)
    return -1;
  if (passed_fd >= 0) {
    int fd = fcgi_adopt_passed_socket (passed_fd, socket_file, error);
    if (fd >= 0)
      ctx->adopted_fd = passed_fd;
    return fd;
  }
  if (!fcgi_prepare_socket_dir (ctx, owner, error))
    return -1;
  struct stat made;
  int fd = fcgi_make_socket (socket_file, owner.uid, owner.gid, &made, error);
  if (fd >= 0) {
    ctx->socket_dev = made.st_dev;
    ctx->socket_ino = made.st_ino;
  }
  return fd;
}

// The two epoll sets: the one the main loop watches connections through,
// and the one idle kept connections wait in, with the eventfd that wakes
// the workers parked on it (number 0 in the set; connections count from
// 1).  A service that cannot make them could not serve, so the context is
// not made.
static gboolean
fcgi_open_idle_set (DovrikCtx *ctx) noexcept
{
  ctx->loop_epfd = epoll_create1 (EPOLL_CLOEXEC);
  if (ctx->loop_epfd < 0)
    return FALSE;
  ctx->epfd = epoll_create1 (EPOLL_CLOEXEC);
  if (ctx->epfd < 0)
    return FALSE;
  ctx->wake_fd = eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  if (ctx->wake_fd < 0)
    return FALSE;
  if (fcgi_epoll_add (ctx->epfd, ctx->wake_fd, EPOLLIN, 0) != 0)
    return FALSE;
  // The idle set itself, in the main loop's set: disarmed until no worker
  // waits on it (fcgi_watch_idle_set_locked).
  if (fcgi_epoll_add (ctx->loop_epfd, ctx->epfd, EPOLLONESHOT, DOVRIK_IDLE_SET_NUMBER) != 0)
    return FALSE;
  // And one descriptor more, for the first connection: a context that
  // could never accept one would only log its failures.
  int probe = fcntl (ctx->wake_fd, F_DUPFD_CLOEXEC, 0);
  if (probe < 0)
    return FALSE;
  close (probe);
  return TRUE;
}

// Makes a context on the Unix socket `socket_file`, or else on the TCP or
// passed socket `address` serving `allowed_clients`.
static DovrikCtx *
fcgi_create (const gchar *socket_file, const gchar *address,
             const gchar *const *allowed_clients, const gchar *username,
             const gchar *groupname, gint max_threads, GError **error) noexcept
{
  if (fcgi_library_init () != 0) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_FCGI_INIT,
                 "Failed to initialize the FastCGI library");
    return nullptr;
  }

  Owner owner;
  if (!fcgi_resolve_owner (username, groupname, &owner, error))
    return nullptr;

  // GLib takes 0 as a pool that never runs anything and refuses values
  // below -1 without an error: both would leave a service that never
  // answers, so refuse them before anything is made.
  if (max_threads == 0 || max_threads < -1) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_THREAD_POOL,
                 "Failed to create request thread pool: max_threads is %d, it must be -1 "
                 "(no limit) or at least 1",
                 max_threads);
    return nullptr;
  }

  ContextPtr ctx (g_new0 (DovrikCtx, 1));
  ctx->refs = 1;
  ctx->epfd = ctx->wake_fd = ctx->loop_epfd = -1;

  if (socket_file != nullptr)
    ctx->socket_path = g_path_get_dirname (socket_file);
  else
    // The list first: a wrong entry must not leave a port bound meanwhile.
    ctx->allowed = fcgi_parse_allowed (allowed_clients, error);
  if (socket_file == nullptr && ctx->allowed == nullptr)
    return nullptr;

  UniqueFd listen_fd (socket_file != nullptr
                          ? fcgi_open_listener (ctx.get (), socket_file, owner, error)
                          : fcgi_open_tcp_listener (ctx.get (), address, error));
  if (listen_fd.get () < 0)
    return nullptr;
  if (socket_file != nullptr) {
    ctx->socket_file = g_strdup (socket_file);
    ctx->family = AF_UNIX;
    ctx->address = g_strdup (socket_file);
  } else {
    PeerAddress bound = {};
    socklen_t length = sizeof bound;
    getsockname (listen_fd.get (), &bound.sa, &length);
    ctx->family = bound.sa.sa_family == AF_INET || bound.sa.sa_family == AF_INET6
                      ? bound.sa.sa_family
                      : AF_UNIX;
    ctx->address = fcgi_listener_name (listen_fd.get ());
    // A Unix socket passed by name is guarded by its file's mode.
    if (ctx->family == AF_UNIX)
      g_clear_pointer (&ctx->allowed, g_array_unref);
    else if (allowed_clients == nullptr || allowed_clients[0] == nullptr)
      g_log (nullptr, G_LOG_LEVEL_MESSAGE,
             "%s serves loopback peers only (127.0.0.0/8 and ::1): list the addresses of the "
             "web servers in allowed_clients to serve others",
             ctx->address);
  }

  g_rec_mutex_init (&ctx->lock);
  ctx->lock_initialized = 1;
  ctx->paths = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, nullptr);
  ctx->prefixes = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, nullptr);
  ctx->prefix_lengths = g_array_new (FALSE, FALSE, sizeof (gsize));

  fcgi_limits_init (ctx.get (), max_threads);
  ctx->created_at = g_get_monotonic_time ();
  ctx->started_at = g_get_real_time ();
  if (ctx->adopted_fd != 0) {
    // A passed socket keeps the backlog its unit gave it: report that one.
    gint64 backlog = ctx->family == AF_UNIX ? fcgi_listen_backlog (listen_fd.get ())
                                            : fcgi_tcp_listen_backlog (listen_fd.get ());
    if (backlog > 0)
      __atomic_store_n (&ctx->limits[DOVRIK_LIMIT_BACKLOG], backlog, __ATOMIC_RELAXED);
  }
  g_mutex_init (&ctx->conn_lock);
  ctx->connections = g_hash_table_new (g_direct_hash, g_direct_equal);
  ctx->deadline_source = fcgi_context_source_new (ctx.get (), &deadline_funcs);
  ctx->accept_retry = fcgi_context_source_new (ctx.get (), &accept_retry_funcs);
  ctx->slow_check = fcgi_context_source_new (ctx.get (), &slow_check_funcs);
  fcgi_slow_check_arm (ctx.get (), ctx->slow_check);
  g_cond_init (&ctx->accept_done);
  g_cond_init (&ctx->finish_done);
  ctx->by_serial = g_hash_table_new (g_int64_hash, g_int64_equal);
  ctx->deferred = g_hash_table_new (g_direct_hash, g_direct_equal);
  if (!fcgi_open_idle_set (ctx.get ())) {
    // Usually the process's descriptor limit: name the descriptors, not
    // the pool, so that "Too many open files" points at that limit.
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_THREAD_POOL,
                 "Failed to open the descriptors needed to serve connections: %s",
                 g_strerror (errno));
    return nullptr;
  }
  ctx->loop_set = fcgi_context_source_new (ctx.get (), &loop_set_funcs);
  g_source_add_unix_fd (ctx->loop_set, ctx->loop_epfd, G_IO_IN);

  GError *pool_error = nullptr;
  ctx->thread_pool = g_thread_pool_new (fcgi_request_worker, ctx.get (), max_threads, FALSE,
                                        &pool_error);
  if (pool_error != nullptr || ctx->thread_pool == nullptr) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_THREAD_POOL,
                 "Failed to create request thread pool: %s",
                 pool_error ? pool_error->message : "no pool was created");
    g_clear_error (&pool_error);
    return nullptr;  // listen_fd closes the descriptor
  }

  ctx->channel = g_io_channel_unix_new (listen_fd.release ());
  // The watch goes last: an intake running on another thread finds
  // everything it needs from its first call.
  ctx->listen_fd = g_io_channel_unix_get_fd (ctx->channel);
  fcgi_watch_listener (ctx.get ());
  fcgi_schedule_passed_check ();
  return ctx.release ();
}

// Whether a context's stop is over, for the calls a holder of another
// reference may still make.  Callbacks that run while release waits for
// them still register, as before there were references.
static gboolean
fcgi_released (DovrikCtx *ctx) noexcept
{
  return g_atomic_int_get (&ctx->gone) != 0;
}

// ---- Lifecycle (exported) --------------------------------------------------

extern "C" DovrikCtx *
dovrik_create (const gchar *socket_file, const gchar *username, const gchar *groupname,
               gint max_threads, GError **error)
{
  dovrik_return_val_if_fail (socket_file, nullptr);
  dovrik_return_val_if_fail (*socket_file, nullptr);
  return fcgi_create (socket_file, nullptr, nullptr, username, groupname, max_threads, error);
}

extern "C" DovrikCtx *
dovrik_create_for_address (const gchar *address, const gchar *const *allowed_clients,
                           gint max_threads, GError **error)
{
  dovrik_return_val_if_fail (address, nullptr);
  return fcgi_create (nullptr, address, allowed_clients, nullptr, nullptr, max_threads, error);
}

extern "C" gchar *
dovrik_get_address (DovrikCtx *ctx)
{
  dovrik_return_val_if_fail (ctx, nullptr);
  dovrik_return_val_if_fail (!fcgi_released (ctx), nullptr);
  return g_strdup (ctx->address);
}

// Stops the context, once: FALSE when it was stopped already.
static gboolean
fcgi_context_stop (DovrikCtx *ctx) noexcept
{
  if (!g_atomic_int_compare_and_exchange (&ctx->stopped, 0, 1))
    return FALSE;
  fcgi_context_release (ctx);
  g_atomic_int_set (&ctx->gone, 1);
  return TRUE;
}

// The stop the last reference handed to the default main context.
static gboolean
fcgi_context_stop_last (gpointer data) noexcept
{
  auto *ctx = static_cast<DovrikCtx *> (data);
  fcgi_context_stop (ctx);
  g_free (ctx);
  return G_SOURCE_REMOVE;
}

extern "C" void
dovrik_release (DovrikCtx *ctx)
{
  if (ctx == nullptr)
    return;
  fcgi_context_stop (ctx);
  dovrik_ctx_unref (ctx);
}

extern "C" DovrikCtx *
dovrik_ctx_ref (DovrikCtx *ctx)
{
  dovrik_return_val_if_fail (ctx, nullptr);
  g_atomic_int_inc (&ctx->refs);
  return ctx;
}

extern "C" void
dovrik_ctx_unref (DovrikCtx *ctx)
{
  dovrik_return_if_fail (ctx);
  if (!g_atomic_int_dec_and_test (&ctx->refs))
    return;
  if (g_atomic_int_get (&ctx->stopped)) {
    g_free (ctx);
    return;
  }
  // Never stopped here: this may be a callback's thread (stopping waits
  // for the callbacks), or a thread holding a lock a callback needs (a
  // binding's interpreter lock).  The default main context's thread is
  // where release belongs; it stops the context at its next iteration.
  GSource *idle = g_idle_source_new ();
  g_source_set_priority (idle, G_PRIORITY_HIGH);
  g_source_set_callback (idle, fcgi_context_stop_last, ctx, nullptr);
  g_source_set_name (idle, "dovrik stop");
  g_source_attach (idle, nullptr);
  g_source_unref (idle);
}

// A binding's copy of a request is a reference to the same record; a
// record built by hand has none and is passed through.
static DovrikRequest *
fcgi_request_copy (DovrikRequest *request) noexcept
{
  RequestCtx *priv = fcgi_request_ctx (request);
  if (priv != nullptr)
    g_atomic_int_inc (&priv->refs);
  return request;
}

static void
fcgi_request_free_copy (DovrikRequest *request) noexcept
{
  if (fcgi_request_ctx (request) != nullptr)
    fcgi_request_unref (request);
}

G_DEFINE_BOXED_TYPE (DovrikCtx, dovrik_ctx, dovrik_ctx_ref, dovrik_ctx_unref)
G_DEFINE_BOXED_TYPE (DovrikRequest, dovrik_request, fcgi_request_copy, fcgi_request_free_copy)

// ---- Paths (exported) ------------------------------------------------------

// Registers an entry under `key` in `table` (the exact paths or the
// prefixes).  On failure the caller keeps its user data: nothing is freed.
static gboolean
fcgi_register (DovrikCtx *ctx, gboolean prefix, const gchar *key, DovrikRequestCallback callback,
               gpointer user_data, GDestroyNotify notify, GMainContext *context,
               GError **error) noexcept
{
  RecLock hold (&ctx->lock);
  GHashTable *table = prefix ? ctx->prefixes : ctx->paths;
  if (g_hash_table_contains (table, key)) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_PATH_EXISTS,
                 "There is already a callback registered for the path %s", key);
    return FALSE;
  }
  g_hash_table_insert (table, g_strdup (key),
                       fcgi_path_entry_new (callback, user_data, notify, context));
  if (prefix) {
    // Keep the distinct lengths sorted, longest first.
    gsize length = strlen (key);
    guint at = 0;
    while (at < ctx->prefix_lengths->len && g_array_index (ctx->prefix_lengths, gsize, at) > length)
      at++;
    if (at == ctx->prefix_lengths->len || g_array_index (ctx->prefix_lengths, gsize, at) != length)
      g_array_insert_val (ctx->prefix_lengths, at, length);
  }
  return TRUE;
}

// Takes a registration out of its table; its reference is dropped once
// the lock is let go, so a notify never runs under it.
static void
fcgi_unregister (DovrikCtx *ctx, gboolean prefix, const gchar *key) noexcept
{
  gpointer stolen_key = nullptr, entry = nullptr;
  {
    RecLock hold (&ctx->lock);
    GHashTable *table = prefix ? ctx->prefixes : ctx->paths;
    if (!g_hash_table_steal_extended (table, key, &stolen_key, &entry))
      return;
    if (prefix) {
      // A length no other prefix has is dropped from the list.
      gsize length = strlen (key);
      gboolean shared = FALSE;
      GHashTableIter iter;
      gpointer other;
      g_hash_table_iter_init (&iter, table);
      while (!shared && g_hash_table_iter_next (&iter, &other, nullptr))
        shared = strlen (static_cast<const gchar *> (other)) == length;
      for (guint i = 0; !shared && i < ctx->prefix_lengths->len; i++)
        if (g_array_index (ctx->prefix_lengths, gsize, i) == length) {
          g_array_remove_index (ctx->prefix_lengths, i);
          break;
        }
    }
  }
  g_free (stolen_key);
  fcgi_path_entry_unref (entry);
}

extern "C" gboolean
dovrik_add_path (DovrikCtx *ctx, const gchar *path, DovrikRequestCallback callback,
                 gpointer user_data, GError **error)
{
  dovrik_return_val_if_fail (ctx, FALSE);
  dovrik_return_val_if_fail (path, FALSE);
  dovrik_return_val_if_fail (*path, FALSE);
  dovrik_return_val_if_fail (callback, FALSE);
  dovrik_return_val_if_fail (!fcgi_released (ctx), FALSE);
  return fcgi_register (ctx, FALSE, path, callback, user_data, nullptr, nullptr, error);
}

extern "C" gboolean
dovrik_add_path_full (DovrikCtx *ctx, const gchar *path, DovrikRequestCallback callback,
                      gpointer user_data, GDestroyNotify notify, GError **error)
{
  dovrik_return_val_if_fail (ctx, FALSE);
  dovrik_return_val_if_fail (path, FALSE);
  dovrik_return_val_if_fail (*path, FALSE);
  dovrik_return_val_if_fail (callback, FALSE);
  dovrik_return_val_if_fail (!fcgi_released (ctx), FALSE);
  return fcgi_register (ctx, FALSE, path, callback, user_data, notify, nullptr, error);
}

extern "C" gboolean
dovrik_add_prefix (DovrikCtx *ctx, const gchar *prefix, DovrikRequestCallback callback,
                   gpointer user_data, GDestroyNotify notify, GError **error)
{
  dovrik_return_val_if_fail (ctx, FALSE);
  dovrik_return_val_if_fail (prefix, FALSE);
  dovrik_return_val_if_fail (*prefix, FALSE);
  dovrik_return_val_if_fail (callback, FALSE);
  dovrik_return_val_if_fail (!fcgi_released (ctx), FALSE);
  return fcgi_register (ctx, TRUE, prefix, callback, user_data, notify, nullptr, error);
}

extern "C" void
dovrik_remove_path (DovrikCtx *ctx, const gchar *path)
{
  dovrik_return_if_fail (ctx);
  dovrik_return_if_fail (path);
  dovrik_return_if_fail (*path);
  dovrik_return_if_fail (!fcgi_released (ctx));
  fcgi_unregister (ctx, FALSE, path);
}

extern "C" void
dovrik_remove_prefix (DovrikCtx *ctx, const gchar *prefix)
{
  dovrik_return_if_fail (ctx);
  dovrik_return_if_fail (prefix);
  dovrik_return_if_fail (*prefix);
  dovrik_return_if_fail (!fcgi_released (ctx));
  fcgi_unregister (ctx, TRUE, prefix);
}

extern "C" gboolean
dovrik_add_handler (DovrikCtx *ctx, const gchar *path, DovrikHandlerFlags flags,
                    GMainContext *context, DovrikRequestCallback callback, gpointer user_data,
                    GDestroyNotify notify, GError **error)
{
  const guint known = DOVRIK_HANDLER_PREFIX | DOVRIK_HANDLER_MAIN_CONTEXT;
  dovrik_return_val_if_fail (ctx, FALSE);
  dovrik_return_val_if_fail (!fcgi_released (ctx), FALSE);
  dovrik_return_val_if_fail (path, FALSE);
  dovrik_return_val_if_fail (*path, FALSE);
  dovrik_return_val_if_fail ((flags & ~known) == 0, FALSE);
  dovrik_return_val_if_fail (context == nullptr || (flags & DOVRIK_HANDLER_MAIN_CONTEXT), FALSE);
  dovrik_return_val_if_fail (callback, FALSE);
  GMainContext *target = nullptr;
  if (flags & DOVRIK_HANDLER_MAIN_CONTEXT)
    target = context != nullptr ? g_main_context_ref (context)
                                : g_main_context_ref_thread_default ();
  gboolean added = fcgi_register (ctx, (flags & DOVRIK_HANDLER_PREFIX) != 0, path, callback,
                                  user_data, notify, target, error);
  if (target != nullptr)
    g_main_context_unref (target);
  return added;
}

extern "C" void
dovrik_remove_handler (DovrikCtx *ctx, const gchar *path, DovrikHandlerFlags flags)
{
  dovrik_return_if_fail (ctx);
  dovrik_return_if_fail (!fcgi_released (ctx));
  dovrik_return_if_fail (path);
  dovrik_return_if_fail (*path);
  fcgi_unregister (ctx, (flags & DOVRIK_HANDLER_PREFIX) != 0, path);
}

// ---- Handler services (exported) -------------------------------------------

extern "C" gchar *
dovrik_read_parameter (DovrikRequest *request, const gchar *parameter)
{
  dovrik_return_val_if_fail (request, nullptr);
  dovrik_return_val_if_fail (request->ctx, nullptr);
  dovrik_return_val_if_fail (request->ctx->fcgx_request, nullptr);
  dovrik_return_val_if_fail (parameter, nullptr);
  dovrik_return_val_if_fail (*parameter, nullptr);

  RequestLock hold (request);
  return g_strdup (FCGX_GetParam (parameter, request->ctx->fcgx_request->envp));
}

// One read of the body stream, with the request's lock held.
static gssize
fcgi_body_read (DovrikRequest *request, const RequestLock &hold, gchar *buffer,
                gint buffer_len) noexcept
{
  if (hold.released ())
    return -1;
  FCGX_Stream *in = request->ctx->fcgx_request->in;
  FcgiConnection *conn = fcgi_body_connection (in);
  if (conn == nullptr)
    return FCGX_GetStr (buffer, buffer_len, in);

  // A body that cannot be read to its end is reported, never passed off as
  // a short one: the caller must not take a cut upload for a whole one.
  if (conn->body_cut)
    return -1;
  int n = FCGX_GetStr (buffer, buffer_len, in);
  conn->body_read += (guint64) n;
  if (n < buffer_len && (FCGX_GetError (in) != 0 || conn->body_read < request->content_length)) {
    fcgi_body_mark_cut (conn);
    return -1;
  }
  return n;
}

extern "C" const gchar *
dovrik_request_get_path_rest (DovrikRequest *request)
{
  dovrik_return_val_if_fail (request, nullptr);
  dovrik_return_val_if_fail (request->ctx, nullptr);
  RequestCtx *priv = fcgi_request_ctx (request);
  // A record built by hand matched nothing.
  dovrik_return_val_if_fail (priv, nullptr);
  // Under the request's lock, as every call on a request: a deferred one
  // is handed between threads, and the lock is what orders them.
  Lock hold (&priv->lock);
  return priv->path_rest;
}

extern "C" gssize
dovrik_read_request_body (DovrikRequest *request, gchar *buffer, gint buffer_len)
{
  dovrik_return_val_if_fail (request, -1);
  dovrik_return_val_if_fail (request->ctx, -1);
  dovrik_return_val_if_fail (request->ctx->fcgx_request, -1);
  dovrik_return_val_if_fail (buffer, -1);
  dovrik_return_val_if_fail (buffer_len > 0, -1);

  RequestLock hold (request);
  return fcgi_body_read (request, hold, buffer, buffer_len);
}

// The body as one block, read to its end or not at all: a body over the
// caller's limit is refused before a byte is read when it says so, and at
// the first byte past the limit when it does not.  The buffer grows with
// what arrives, so a large limit costs nothing until a large body comes.
static GBytes *
fcgi_body_read_all (DovrikRequest *request, gsize max_bytes, GError **error) noexcept
{
  if (request->content_length > max_bytes) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_BODY,
                 "The request body is larger than %" G_GSIZE_FORMAT " bytes", max_bytes);
    return nullptr;
  }
  // One byte past the limit is asked for, so that a body exactly at the
  // limit is told from a longer one; and one past the declared length,
  // since only a short read says the body has ended.
  const gsize cap = MIN (max_bytes, (gsize) G_MAXSSIZE - 1) + 1;
  const gsize declared = (gsize) request->content_length;
  RequestLock hold (request);
  GCharPtr data;
  gsize allocated = 0;
  gsize length = 0;
  for (;;) {
    gsize want = declared > length ? declared - length + 1 : DOVRIK_BODY_CHUNK;
    want = MIN (MIN (want, cap - length), (gsize) G_MAXINT);
    if (length + want > allocated) {
      allocated = MIN (MAX (length + want, 2 * allocated), cap);
      data.reset (static_cast<gchar *> (g_realloc (data.release (), allocated)));
    }
    gssize n = fcgi_body_read (request, hold, data.get () + length, (gint) want);
    if (n < 0) {
      g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_BODY, "The request body was cut short");
      return nullptr;
    }
    length += (gsize) n;
    if (length > max_bytes) {
      g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_BODY,
                   "The request body is larger than %" G_GSIZE_FORMAT " bytes", max_bytes);
      return nullptr;
    }
    if ((gsize) n < want)
      break;
  }
  return g_bytes_new_take (data.release (), length);
}

extern "C" GBytes *
dovrik_request_read_body_bytes (DovrikRequest *request, gsize max_bytes, GError **error)
{
  dovrik_return_val_if_fail (request, nullptr);
  dovrik_return_val_if_fail (request->ctx, nullptr);
  dovrik_return_val_if_fail (request->ctx->fcgx_request, nullptr);
  return fcgi_body_read_all (request, max_bytes, error);
}

// Whether a request can still be written to: FALSE with the error when
// release ended it or its web server left.
static gboolean
fcgi_request_writable (const RequestLock &hold, GError **error) noexcept
{
  if (hold.released ()) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_WRITE,
                 "Failed to write HTTP response: the context was released");
    return FALSE;
  }
  if (hold.hung_up ()) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_WRITE,
                 "Failed to write HTTP response: the web server left");
    return FALSE;
  }
  return TRUE;
}

// Sends what was written so far, framed as any record, without ending the
// answer: on the callback's worker at once, for a deferred request by the
// main loop as soon as the socket takes it.
static gboolean
fcgi_request_flush (DovrikRequest *request, GError **error) noexcept
{
  RequestLock hold (request);
  if (!fcgi_request_writable (hold, error))
    return FALSE;
  FCGX_Stream *out = request->ctx->fcgx_request->out;
  if (FCGX_FFlush (out) < 0 || FCGX_GetError (out) != 0) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_WRITE, "Failed to write HTTP response: %s",
                 fcgi_output_error_text (out));
    return FALSE;
  }
  return TRUE;
}

// Appends bytes to an answer stream.  libfcgi takes an int count (and
// crashes on a negative one), so more than that goes out in pieces; usually
// this is one call.  The count written, or libfcgi's negative result with
// the error set.
static gssize
fcgi_put (FCGX_Stream *out, const gchar *bytes, gsize length, GError **error) noexcept
{
  gssize written = 0;
  do {
    int piece = length > (gsize) G_MAXINT ? G_MAXINT : (int) length;
    int result = FCGX_PutStr (bytes + written, piece, out);
    if (result < 0) {
      g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_WRITE, "Failed to write HTTP response: %s",
                   fcgi_output_error_text (out));
      return result;
    }
    written += result;
    length -= (gsize) result;
  } while (length > 0);
  return written;
}

extern "C" gssize
dovrik_write_response (DovrikRequest *request, const gchar *buffer, gint buffer_len,
                       GError **error)
{
  dovrik_return_val_if_fail (request, -1);
  dovrik_return_val_if_fail (request->ctx, -1);
  dovrik_return_val_if_fail (request->ctx->fcgx_request, -1);
  dovrik_return_val_if_fail (buffer, -1);
  dovrik_return_val_if_fail (buffer_len != 0, -1);
  dovrik_return_val_if_fail (buffer_len >= -1, -1);

  RequestLock hold (request);
  if (!fcgi_request_writable (hold, error))
    return -1;
  FCGX_Stream *out = request->ctx->fcgx_request->out;
  // A deferred request's output waits in a queue of bounded size: a write
  // that finds it full takes nothing, and says so.
  if (fcgi_out_would_block (fcgi_out_connection (out))) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_WOULD_BLOCK,
                 "Failed to write HTTP response: the output queue is full");
    return -1;
  }
  size_t remaining = buffer_len > 0 ? (size_t) buffer_len : strlen (buffer);
  return fcgi_put (out, buffer, remaining, error);
}

namespace {

// The reason phrases of the statuses a service commonly answers with.
struct ReasonPhrase {
  guint status;
  const char *phrase;
};

}  // namespace

constexpr ReasonPhrase reason_phrases[] = {
  {100, "Continue"}, {101, "Switching Protocols"}, {103, "Early Hints"},
  {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
  {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
  {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
  {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
  {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
  {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
  {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"},
  {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
  {413, "Content Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
  {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {421, "Misdirected Request"},
  {422, "Unprocessable Content"}, {425, "Too Early"}, {426, "Upgrade Required"},
  {428, "Precondition Required"}, {429, "Too Many Requests"},
  {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
  {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
  {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
  {507, "Insufficient Storage"}, {511, "Network Authentication Required"},
};

// A status's reason phrase; one without its own gets its class's name, so
// the line always has one, and a code past 599 (no class) "Unknown".
static const char *
fcgi_reason_phrase (guint status) noexcept
{
  for (const ReasonPhrase &r : reason_phrases)
    if (r.status == status)
      return r.phrase;
  static const char *const classes[] = {"Informational", "Successful", "Redirection",
                                        "Client Error", "Server Error"};
  return status >= 100 && status < 600 ? classes[status / 100 - 1] : "Unknown";
}

// Whether an answer with this status may have a body, and so a length:
// HTTP gives none to 1xx, 204 and 304 answers.
static gboolean
fcgi_status_has_body (guint status) noexcept
{
  return status >= 200 && status != 204 && status != 304;
}

// A header line's value must stay on its line.
static gboolean
fcgi_header_value_ok (const gchar *value) noexcept
{
  return *value != '\0' && strpbrk (value, "\r\n") == nullptr;
}

// Whether anything of the request's answer was written already, by any
// path: what is in the record buffer, what went out, or a stream that
// failed.  Unknown for a request whose stream is not the library's.
static gboolean
fcgi_answer_begun (FcgiConnection *conn) noexcept
{
  return conn != nullptr &&
         (conn->out_sent || conn->out_closed || conn->out.wrNext != conn->out_buf + FCGI_HEADER_LEN);
}

// Writes the head of a whole answer: the status line, the content type when
// there is one, and the length, which lets the web server tell a whole
// answer from one cut off and keep its client's connection without
// chunking.
static gboolean
fcgi_put_head (FCGX_Stream *out, guint status, const gchar *content_type, gsize length,
               GError **error) noexcept
{
  char line[96];
  int n = g_snprintf (line, sizeof line, "Status: %u %s\r\n", status, fcgi_reason_phrase (status));
  if (fcgi_put (out, line, (gsize) n, error) < 0)
    return FALSE;
  if (content_type != nullptr &&
      (fcgi_put (out, "Content-Type: ", 14, error) < 0 ||
       fcgi_put (out, content_type, strlen (content_type), error) < 0 ||
       fcgi_put (out, "\r\n", 2, error) < 0))
    return FALSE;
  n = fcgi_status_has_body (status)
          ? g_snprintf (line, sizeof line, "Content-Length: %" G_GSIZE_FORMAT "\r\n\r\n", length)
          : g_snprintf (line, sizeof line, "\r\n");
  return fcgi_put (out, line, (gsize) n, error) >= 0;
}

extern "C" gboolean
dovrik_request_respond (DovrikRequest *request, guint status, const gchar *content_type,
                        const void *body, gssize length, GError **error)
{
  dovrik_return_val_if_fail (request, FALSE);
  dovrik_return_val_if_fail (request->ctx, FALSE);
  dovrik_return_val_if_fail (request->ctx->fcgx_request, FALSE);
  dovrik_return_val_if_fail (status >= 100 && status <= 999, FALSE);
  dovrik_return_val_if_fail (content_type == NULL || fcgi_header_value_ok (content_type), FALSE);
  dovrik_return_val_if_fail (body != NULL || length == 0, FALSE);
  dovrik_return_val_if_fail (length >= -1, FALSE);
  const gsize size = length >= 0 ? (gsize) length : strlen (static_cast<const char *> (body));
  dovrik_return_val_if_fail (size == 0 || fcgi_status_has_body (status), FALSE);

  RequestLock hold (request);
  if (!fcgi_request_writable (hold, error))
    return FALSE;
  FCGX_Stream *out = request->ctx->fcgx_request->out;
  FcgiConnection *conn = fcgi_out_connection (out);
  // A second answer, or one behind a head the callback wrote itself, would
  // reach the client as part of the first one's body.
  dovrik_return_val_if_fail (!fcgi_answer_begun (conn), FALSE);
  // Nothing of this answer is queued yet (a connection's previous answer
  // has gone out before its next request is read), so a deferred request
  // takes the whole answer, however long, as one write that finds room.
  if (!fcgi_put_head (out, status, content_type, size, error))
    return FALSE;
  return size == 0 || fcgi_put (out, static_cast<const char *> (body), size, error) >= 0;
}

// Decodes one half of a query pair.  NULL for a cut or non-hexadecimal
// escape, or an escaped NUL.
static gchar *
fcgi_query_unescape (const gchar *start, const gchar *end) noexcept
{
  return g_uri_unescape_segment (start, end, nullptr);
}

extern "C" gboolean
dovrik_read_request_query_parameters (DovrikRequest *request, GHashTable **parameters)
{
  dovrik_return_val_if_fail (request, FALSE);
  dovrik_return_val_if_fail (request->ctx, FALSE);
  dovrik_return_val_if_fail (request->ctx->fcgx_request, FALSE);
  dovrik_return_val_if_fail (parameters, FALSE);

  HashTablePtr table (g_hash_table_new_full (g_str_hash, g_str_equal, g_free, g_free));
  RequestLock hold (request);
  const char *query = FCGX_GetParam ("QUERY_STRING", request->ctx->fcgx_request->envp);
  if (query == nullptr || *query == '\0') {
    *parameters = table.release ();
    return TRUE;
  }

  // Split at every "&" first and decode afterwards, so an escaped "&" or
  // "=" is an ordinary byte.  Empty pieces (leading, trailing or doubled
  // "&") and pieces without exactly one "=" make the whole query invalid;
  // no partial table ever reaches the caller.
  const gchar *piece = query;
  for (;;) {
    const gchar *piece_end = strchr (piece, '&');
    if (piece_end == nullptr)
      piece_end = piece + strlen (piece);

    const gchar *equals = static_cast<const gchar *> (memchr (piece, '=', piece_end - piece));
    if (equals == nullptr ||
        memchr (equals + 1, '=', piece_end - (equals + 1)) != nullptr) {
      *parameters = nullptr;
      return FALSE;
    }

    GCharPtr name (fcgi_query_unescape (piece, equals));
    GCharPtr value (fcgi_query_unescape (equals + 1, piece_end));
    if (!name || !value) {
      *parameters = nullptr;
      return FALSE;
    }
    // The table takes both strings, also when the name is there already.
    if (!g_hash_table_insert (table.get (), name.release (), value.release ())) {
      *parameters = nullptr;
      return FALSE;
    }

    if (*piece_end == '\0')
      break;
    piece = piece_end + 1;
  }

  *parameters = table.release ();
  return TRUE;
}

// ---- Limits (exported) ----------------------------------------------------

// Applies a limit that needs more than a store: the listener's backlog
// (Linux lets listen be called again) and the pool's thread count.
static gboolean
fcgi_apply_limit (DovrikCtx *ctx, DovrikLimit limit, gint64 value, GError **error) noexcept
{
  if (limit == DOVRIK_LIMIT_BACKLOG) {
    if (listen (ctx->listen_fd, (int) value) != 0) {
      g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_LIMIT,
                   "Failed to set limit backlog to %" G_GINT64_FORMAT ": %s", value,
                   g_strerror (errno));
      return FALSE;
    }
  } else if (limit == DOVRIK_LIMIT_MAX_THREADS) {
    GError *pool_error = nullptr;
    if (!g_thread_pool_set_max_threads (ctx->thread_pool, (gint) value, &pool_error)) {
      // GLib has taken the new limit even so; only starting a thread failed.
      g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_LIMIT,
                   "Failed to set limit max-threads to %" G_GINT64_FORMAT ": %s", value,
                   pool_error->message);
      g_clear_error (&pool_error);
      return FALSE;
    }
  }
  return TRUE;
}

extern "C" gboolean
dovrik_set_limit (DovrikCtx *ctx, DovrikLimit limit, gint64 value, GError **error)
{
  dovrik_return_val_if_fail (ctx, FALSE);
  dovrik_return_val_if_fail (!fcgi_released (ctx), FALSE);
  dovrik_return_val_if_fail (limit >= 0 && limit <= DOVRIK_LIMIT_SLOW_CALLBACK_MS, FALSE);

  const LimitInfo &info = limit_info[limit];
  gboolean in_range = value >= info.min && value <= info.max;
  if (limit == DOVRIK_LIMIT_MAX_THREADS && value == -1)
    in_range = TRUE;
  if (!in_range) {
    if (limit == DOVRIK_LIMIT_MAX_THREADS)
      g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_LIMIT,
                   "Failed to set limit %s to %" G_GINT64_FORMAT ": it must be -1 (no limit) "
                   "or between %" G_GINT64_FORMAT " and %" G_GINT64_FORMAT,
                   info.name, value, info.min, info.max);
    else
      g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_LIMIT,
                   "Failed to set limit %s to %" G_GINT64_FORMAT ": it must be between %"
                   G_GINT64_FORMAT " and %" G_GINT64_FORMAT,
                   info.name, value, info.min, info.max);
    return FALSE;
  }

  // One change at a time, so that the stored value and the applied one
  // (backlog, threads) never disagree.
  static GMutex set_lock;
  Lock hold (&set_lock);
  if (!fcgi_apply_limit (ctx, limit, value, error))
    return FALSE;
  __atomic_store_n (&ctx->limits[limit], value, __ATOMIC_RELAXED);
  // The main loop's look at running callbacks takes the new period (or
  // stops) at once.
  if (limit == DOVRIK_LIMIT_SLOW_CALLBACK_MS && ctx->slow_check != nullptr)
    g_source_set_ready_time (ctx->slow_check, 0);
  if (limit == DOVRIK_LIMIT_MAX_THREADS) {
    // Work that waited for a thread the old limit did not allow gets one.
    Lock conns (&ctx->conn_lock);
    if (!ctx->stopping) {
      fcgi_wake_for_queue_locked (ctx);
      fcgi_watch_idle_set_locked (ctx);
    }
  }
  return TRUE;
}

extern "C" gint64
dovrik_get_limit (DovrikCtx *ctx, DovrikLimit limit)
{
  dovrik_return_val_if_fail (ctx, -1);
  dovrik_return_val_if_fail (limit >= 0 && limit <= DOVRIK_LIMIT_SLOW_CALLBACK_MS, -1);
  return fcgi_limit (ctx, limit);
}

// ---- Counters and the status page (exported) --------------------------------

static guint64
fcgi_counter (DovrikCtx *ctx, DovrikCounter counter) noexcept
{
  return __atomic_load_n (&ctx->counters[counter], __ATOMIC_RELAXED);
}

// Every counter at once, into values[0..DOVRIK_COUNTER_LAST].  The gauges
// of the states (and connections-open, and the states' high-water marks)
// change only under conn_lock, inside moves that take it anyway, so one
// hold of it reads them as they stand together and they add up.  That
// adds nothing to any request's path: a seqlock-style generation would
// have spared the reader the lock, but then every move would have paid
// two more stores and the fences around them, for a reader that comes a
// few times a minute.  The totals counted outside the lock (answers,
// refusals, bodies cut) are each as fresh as one atomic load in the same
// hold.  The listen queue is asked of the kernel first, outside the hold,
// counted as a thread in accept so that release keeps the listener open
// meanwhile.
static void
fcgi_snapshot (DovrikCtx *ctx, guint64 *values) noexcept
{
  gboolean listening;
  {
    Lock hold (&ctx->conn_lock);
    listening = !ctx->stopping;
    if (listening)
      ctx->accepting++;
  }
  if (listening) {
    fcgi_listen_queue_read (ctx);
    fcgi_accept_done (ctx);
  }
  Lock hold (&ctx->conn_lock);
  for (int i = 0; i <= DOVRIK_COUNTER_LAST; i++)
    values[i] = fcgi_counter (ctx, (DovrikCounter) i);
}

extern "C" guint64
dovrik_get_counter (DovrikCtx *ctx, DovrikCounter counter)
{
  dovrik_return_val_if_fail (ctx, 0);
  dovrik_return_val_if_fail (counter >= 0 && counter <= DOVRIK_COUNTER_LAST, 0);
  // A released context a reference still holds keeps its last figures;
  // its listener and locks are gone, so the queue is not asked again.
  if (counter == DOVRIK_COUNTER_LISTEN_QUEUE && !fcgi_released (ctx)) {
    guint64 values[DOVRIK_COUNTER_LAST + 1];
    fcgi_snapshot (ctx, values);
    return values[counter];
  }
  return fcgi_counter (ctx, counter);
}

extern "C" gsize
dovrik_get_counters (DovrikCtx *ctx, guint64 *values, gsize n_values)
{
  dovrik_return_val_if_fail (ctx, 0);
  dovrik_return_val_if_fail (!fcgi_released (ctx), 0);
  dovrik_return_val_if_fail (values != nullptr || n_values == 0, 0);
  guint64 all[DOVRIK_COUNTER_LAST + 1];
  fcgi_snapshot (ctx, all);
  gsize n = MIN (n_values, G_N_ELEMENTS (all));
  if (n > 0)
    memcpy (values, all, n * sizeof *values);
  return n;
}

// Whether a query string has the piece `name`, alone or as a parameter
// ("json", "json=1", "a=1&json").
static gboolean
fcgi_query_has (const char *query, const char *name) noexcept
{
  if (query == nullptr)
    return FALSE;
  const gsize n = strlen (name);
  for (const char *piece = query; *piece != '\0';) {
    const char *end = strchr (piece, '&');
    gsize length = end ? (gsize) (end - piece) : strlen (piece);
    if ((length == n || (length > n && piece[n] == '=')) && strncmp (piece, name, n) == 0)
      return TRUE;
    if (end == nullptr)
      break;
    piece = end + 1;
  }
  return FALSE;
}

namespace {

enum class PageFormat { TEXT, JSON, OPENMETRICS };

// What the page says about the instance, so that pages fetched through one
// upstream tell their instances apart.
struct Instance {
  gint64 pid;
  gchar *version;
  gchar *address;     // valid UTF-8
  gchar *start_time;  // ISO 8601, UTC, to the second
  double start_seconds;
  gint64 uptime;
};

// How OpenMetrics names and explains each counter; a NULL family is a
// counter this build does not have.  Answers by class are one family with
// a label.
struct MetricInfo {
  const char *family;
  const char *label;  // class="…" value, or NULL
  bool gauge;
  const char *help;
};

constexpr MetricInfo metric_info[] = {
  {"dovrik_connections_accepted", nullptr, false, "Connections taken from the listening socket."},
  {"dovrik_requests_answered", nullptr, false, "Requests whose callback returned TRUE."},
  {"dovrik_refused_bad_head", nullptr, false, "400 pages for a head over head-bytes."},
  {"dovrik_refused_unknown_path", nullptr, false, "400 pages for a path nothing is registered for."},
  {"dovrik_refused_bad_request", nullptr, false,
   "400 pages for a missing method or URI, an empty path or a malformed length."},
  {"dovrik_refused_by_callback", nullptr, false, "400 pages after a callback returned FALSE."},
  {"dovrik_refused_too_large", nullptr, false, "413 pages for a body over max-body."},
  {"dovrik_dropped_queue_full", nullptr, false, "New connections dropped by queued-requests."},
  {"dovrik_heads_timed_out", nullptr, false, "Connections whose head was not whole in time."},
  {"dovrik_heads_over_cap", nullptr, false, "Heads over head-bytes."},
  {"dovrik_heads_bad_record", nullptr, false, "Heads refused for a record that breaks the protocol."},
  {"dovrik_heads_unknown_role", nullptr, false, "Requests refused for a role other than RESPONDER."},
  {"dovrik_bodies_cut", nullptr, false, "Request bodies that could not be read to their end."},
  {"dovrik_writes_failed", nullptr, false, "Answers that could not be written."},
  {"dovrik_accept_backoffs", nullptr, false, "Times accepting paused for want of descriptors or memory."},
  {"dovrik_waiting_for_head", nullptr, true, "Connections whose head or buffered body is still coming."},
  {"dovrik_queued", nullptr, true, "Connections waiting in the queue for a worker."},
  {"dovrik_running", nullptr, true, "Connections a worker has."},
  {"dovrik_idle_kept", nullptr, true, "Kept connections between requests."},
  {"dovrik_draining", nullptr, true, "Connections whose unread body is being discarded."},
  {"dovrik_callbacks_running", nullptr, true, "Callbacks running now."},
  {"dovrik_deferred", nullptr, true, "Deferred requests not finished yet."},
  {"dovrik_loop_buffered", nullptr, true, "Bytes of buffers the main loop holds for arriving heads."},
  {"dovrik_loop_paused", nullptr, true, "Connections not read because loop-buffers is reached."},
  {"dovrik_deferred_hangups", nullptr, false, "Deferred requests whose web server left first."},
  {"dovrik_sending", nullptr, true, "Finished deferred requests whose end is still going out."},
  {"dovrik_refused_peers", nullptr, false, "TCP peers closed because they are not among the allowed clients."},
  {"dovrik_answers", "2xx", false, "Answers by the class of their status."},
  {"dovrik_answers", "3xx", false, nullptr},
  {"dovrik_answers", "4xx", false, nullptr},
  {"dovrik_answers", "5xx", false, nullptr},
  {"dovrik_slow_callbacks", nullptr, false, "Callbacks that ran longer than slow-callback-ms."},
  {"dovrik_max_queued", nullptr, true, "The most connections queued at once."},
  {"dovrik_max_running", nullptr, true, "The most connections running at once."},
  {"dovrik_max_deferred", nullptr, true, "The most requests deferred at once."},
  {"dovrik_thread_limit_reached", nullptr, false,
   "Requests that joined the queue with every allowed worker busy."},
  {"dovrik_listen_queue", nullptr, true, "Connections waiting in the listening socket's queue."},
  {"dovrik_max_listen_queue", nullptr, true, "The most connections seen in the listen queue."},
  {"dovrik_connections_open", nullptr, true, "Connections the context holds."},
};
static_assert (G_N_ELEMENTS (metric_info) == DOVRIK_COUNTER_LAST + 1, "one entry per DovrikCounter");

}  // namespace

static void
fcgi_instance_init (DovrikCtx *ctx, Instance *instance) noexcept
{
  instance->pid = (gint64) getpid ();
  instance->version = g_strdup_printf ("%d.%d.%d", DOVRIK_MAJOR_VERSION, DOVRIK_MINOR_VERSION,
                                       DOVRIK_MICRO_VERSION);
  instance->address = g_utf8_make_valid (ctx->address, -1);
  GDateTime *start = g_date_time_new_from_unix_utc (ctx->started_at / G_USEC_PER_SEC);
  instance->start_time = start ? g_date_time_format (start, "%Y-%m-%dT%H:%M:%SZ")
                               : g_strdup ("1970-01-01T00:00:00Z");
  if (start != nullptr)
    g_date_time_unref (start);
  instance->start_seconds = (double) (ctx->started_at / G_USEC_PER_SEC);
  instance->uptime = (g_get_monotonic_time () - ctx->created_at) / G_USEC_PER_SEC;
}

static void
fcgi_instance_clear (Instance *instance) noexcept
{
  g_free (instance->version);
  g_free (instance->address);
  g_free (instance->start_time);
}

// A string as a JSON string: quotes, backslashes and control characters
// escaped; the text is valid UTF-8 already.
static void
fcgi_append_json_string (GString *page, const char *text) noexcept
{
  g_string_append_c (page, '"');
  for (const char *p = text; *p != '\0'; p++) {
    auto c = (guchar) *p;
    if (c == '"' || c == '\\')
      g_string_append_printf (page, "\\%c", c);
    else if (c < 0x20)
      g_string_append_printf (page, "\\u%04x", c);
    else
      g_string_append_c (page, (char) c);
  }
  g_string_append_c (page, '"');
}

// A text line's value: control characters (a newline in a socket's name)
// as \xNN, so that each line stays one "name: value".
static void
fcgi_append_text_value (GString *page, const char *text) noexcept
{
  for (const char *p = text; *p != '\0'; p++) {
    auto c = (guchar) *p;
    if (c < 0x20 || c == 0x7f || c == '\\')
      g_string_append_printf (page, "\\x%02x", c);
    else
      g_string_append_c (page, (char) c);
  }
}

// A label value as OpenMetrics writes one: backslash, quote and newline
// escaped.
static void
fcgi_append_label_value (GString *page, const char *text) noexcept
{
  for (const char *p = text; *p != '\0'; p++) {
    if (*p == '\\' || *p == '"')
      g_string_append_printf (page, "\\%c", *p);
    else if (*p == '\n')
      g_string_append (page, "\\n");
    else
      g_string_append_c (page, *p);
  }
}

static void
fcgi_page_json (DovrikCtx *ctx, GString *page, const guint64 *values,
                const Instance &instance) noexcept
{
  g_string_append_printf (page, "{\"uptime-seconds\": %" G_GINT64_FORMAT ", \"counters\": {",
                          instance.uptime);
  gboolean first = TRUE;
  for (int i = 0; i <= DOVRIK_COUNTER_LAST; i++) {
    if (counter_names[i] == nullptr)
      continue;
    g_string_append_printf (page, "%s\"%s\": %" G_GUINT64_FORMAT, first ? "" : ", ",
                            counter_names[i], values[i]);
    first = FALSE;
  }
  g_string_append (page, "}, \"limits\": {");
  for (int i = 0; i <= DOVRIK_LIMIT_LAST; i++)
    g_string_append_printf (page, "%s\"%s\": %" G_GINT64_FORMAT, i ? ", " : "",
                            limit_info[i].name, fcgi_limit (ctx, (DovrikLimit) i));
  g_string_append_printf (page, "}, \"instance\": {\"pid\": %" G_GINT64_FORMAT ", \"version\": ",
                          instance.pid);
  fcgi_append_json_string (page, instance.version);
  g_string_append (page, ", \"address\": ");
  fcgi_append_json_string (page, instance.address);
  g_string_append (page, ", \"start-time\": ");
  fcgi_append_json_string (page, instance.start_time);
  g_string_append (page, "}}\n");
}

static void
fcgi_page_text (DovrikCtx *ctx, GString *page, const guint64 *values,
                const Instance &instance) noexcept
{
  g_string_append_printf (page, "uptime-seconds: %" G_GINT64_FORMAT "\n", instance.uptime);
  for (int i = 0; i <= DOVRIK_COUNTER_LAST; i++)
    if (counter_names[i] != nullptr)
      g_string_append_printf (page, "%s: %" G_GUINT64_FORMAT "\n", counter_names[i], values[i]);
  for (int i = 0; i <= DOVRIK_LIMIT_LAST; i++)
    g_string_append_printf (page, "limit %s: %" G_GINT64_FORMAT "\n", limit_info[i].name,
                            fcgi_limit (ctx, (DovrikLimit) i));
  g_string_append_printf (page, "pid: %" G_GINT64_FORMAT "\nversion: %s\naddress: ", instance.pid,
                          instance.version);
  fcgi_append_text_value (page, instance.address);
  g_string_append_printf (page, "\nstart-time: %s\n", instance.start_time);
}

// The OpenMetrics text format: a family per counter (totals as counters,
// their samples "_total"; gauges and high-water marks as gauges), answers
// by class as one family with a "class" label, the limits as one gauge
// family with a "name" label, the uptime and the start time, and an info
// metric naming the instance.  Each family's # TYPE and # HELP come before
// its samples, and "# EOF" ends it.
static void
fcgi_page_openmetrics (DovrikCtx *ctx, GString *page, const guint64 *values,
                       const Instance &instance) noexcept
{
  g_string_append (page, "# TYPE dovrik_instance info\n"
                         "# HELP dovrik_instance The instance: process, version and address.\n"
                         "dovrik_instance_info{pid=\"");
  g_string_append_printf (page, "%" G_GINT64_FORMAT "\",version=\"", instance.pid);
  fcgi_append_label_value (page, instance.version);
  g_string_append (page, "\",address=\"");
  fcgi_append_label_value (page, instance.address);
  g_string_append_printf (page, "\",start_time=\"%s\"} 1\n", instance.start_time);
  g_string_append_printf (page,
                          "# TYPE dovrik_start_time_seconds gauge\n"
                          "# UNIT dovrik_start_time_seconds seconds\n"
                          "# HELP dovrik_start_time_seconds When the context was created, "
                          "in seconds since the epoch.\n"
                          "dovrik_start_time_seconds %.0f\n"
                          "# TYPE dovrik_uptime_seconds gauge\n"
                          "# UNIT dovrik_uptime_seconds seconds\n"
                          "# HELP dovrik_uptime_seconds Seconds since the context was created.\n"
                          "dovrik_uptime_seconds %" G_GINT64_FORMAT "\n",
                          instance.start_seconds, instance.uptime);
  for (int i = 0; i <= DOVRIK_COUNTER_LAST; i++) {
    const MetricInfo &m = metric_info[i];
    if (m.family == nullptr)
      continue;
    if (m.help != nullptr)
      g_string_append_printf (page, "# TYPE %s %s\n# HELP %s %s\n", m.family,
                              m.gauge ? "gauge" : "counter", m.family, m.help);
    g_string_append_printf (page, "%s%s", m.family, m.gauge ? "" : "_total");
    if (m.label != nullptr)
      g_string_append_printf (page, "{class=\"%s\"}", m.label);
    g_string_append_printf (page, " %" G_GUINT64_FORMAT "\n", values[i]);
  }
  g_string_append (page, "# TYPE dovrik_limit gauge\n"
                         "# HELP dovrik_limit The context's limits (-1: none).\n");
  for (int i = 0; i <= DOVRIK_LIMIT_LAST; i++)
    g_string_append_printf (page, "dovrik_limit{name=\"%s\"} %" G_GINT64_FORMAT "\n",
                            limit_info[i].name, fcgi_limit (ctx, (DovrikLimit) i));
  g_string_append (page, "# EOF\n");
}

// The status page: every counter from one snapshot, every limit and the
// instance, as "name: value" lines, one JSON object or OpenMetrics text.
// The names are fixed ASCII, so they need no escaping; the socket's name
// may need it.
static gboolean
fcgi_status_page (DovrikRequest *request, gpointer user_data) noexcept
{
  auto *ctx = static_cast<DovrikCtx *> (user_data);
  const char *query = FCGX_GetParam ("QUERY_STRING", request->ctx->fcgx_request->envp);
  PageFormat format = fcgi_query_has (query, "json")          ? PageFormat::JSON
                      : fcgi_query_has (query, "openmetrics") ? PageFormat::OPENMETRICS
                                                               : PageFormat::TEXT;
  const char *type = format == PageFormat::JSON ? "application/json"
                     : format == PageFormat::OPENMETRICS
                         ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                         : "text/plain; charset=utf-8";
  guint64 values[DOVRIK_COUNTER_LAST + 1];
  fcgi_snapshot (ctx, values);
  Instance instance;
  fcgi_instance_init (ctx, &instance);

  GString *page = g_string_new (nullptr);
  g_string_append_printf (page,
                          "Status: 200 OK\r\n"
                          "Content-Type: %s\r\n"
                          "Cache-Control: no-cache, no-store, must-revalidate\r\n"
                          "\r\n",
                          type);
  if (format == PageFormat::JSON)
    fcgi_page_json (ctx, page, values, instance);
  else if (format == PageFormat::OPENMETRICS)
    fcgi_page_openmetrics (ctx, page, values, instance);
  else
    fcgi_page_text (ctx, page, values, instance);
  fcgi_instance_clear (&instance);
  gboolean ok = dovrik_write_response (request, page->str, (gint) page->len, nullptr) >= 0;
  g_string_free (page, TRUE);
  return ok;
}

extern "C" gboolean
dovrik_add_status_path (DovrikCtx *ctx, const gchar *path, GError **error)
{
  dovrik_return_val_if_fail (ctx, FALSE);
  dovrik_return_val_if_fail (path, FALSE);
  dovrik_return_val_if_fail (*path, FALSE);
  return dovrik_add_path (ctx, path, fcgi_status_page, ctx, error);
}

// ---- Deferred answers (exported) -------------------------------------------

extern "C" gboolean
dovrik_request_defer (DovrikRequest *request)
{
  dovrik_return_val_if_fail (request, FALSE);
  dovrik_return_val_if_fail (request->ctx, FALSE);
  RequestCtx *priv = fcgi_request_ctx (request);
  dovrik_return_val_if_fail (priv, FALSE);

  Lock hold (&priv->lock);
  if (priv->dispatching) {
    // A main-context callback keeps the request it was handed: the
    // service finishes it.
    priv->kept = TRUE;
    return TRUE;
  }
  dovrik_return_val_if_fail (!priv->callback_done, FALSE);
  return priv->deferred || fcgi_defer (priv);
}

extern "C" void
dovrik_request_finish (DovrikRequest *request)
{
  dovrik_return_if_fail (request);
  dovrik_return_if_fail (request->ctx);
  RequestCtx *priv = fcgi_request_ctx (request);
  dovrik_return_if_fail (priv);

  {
    Lock hold (&priv->lock);
    dovrik_return_if_fail (priv->deferred);
    dovrik_return_if_fail (!priv->finished);
    if (!priv->callback_done || priv->dispatching) {
      // Still inside its callback: the worker (or the main-context
      // dispatch) ends it when that returns.
      priv->finish_asked = TRUE;
      return;
    }
    priv->finished = TRUE;
    if (priv->conn != nullptr) {
      if (priv->released) {
        // Release is sending its end right now, and frees it after.
        priv->release_frees = TRUE;
        return;
      }
      if (!fcgi_finish_deferred (priv))
        return;
    }
  }
  RequestFree () (request);
}

extern "C" gboolean
dovrik_request_flush (DovrikRequest *request, GError **error)
{
  dovrik_return_val_if_fail (request, FALSE);
  dovrik_return_val_if_fail (request->ctx, FALSE);
  dovrik_return_val_if_fail (request->ctx->fcgx_request, FALSE);
  dovrik_return_val_if_fail (error == nullptr || *error == nullptr, FALSE);
  return fcgi_request_flush (request, error);
}

namespace {

// A source that dispatches while a deferred request can take a write.
struct WritableSource {
  GSource source;
  WritableRoom *room;
  GPollFD poll;
};

}  // namespace

static gboolean
fcgi_writable_check (GSource *source) noexcept
{
  auto *self = reinterpret_cast<WritableSource *> (source);
  return (self->poll.revents & G_IO_IN) != 0;
}

static gboolean
fcgi_writable_dispatch (GSource *source, GSourceFunc callback, gpointer user_data) noexcept
{
  (void) source;
  if (callback == nullptr) {
    g_warning ("dovrik_request_create_writable_source: no callback set; use g_source_set_callback()");
    return G_SOURCE_REMOVE;
  }
  return callback (user_data);
}

static void
fcgi_writable_finalize (GSource *source) noexcept
{
  fcgi_room_unref (reinterpret_cast<WritableSource *> (source)->room);
}

namespace {

GSourceFuncs writable_funcs = {
  nullptr, fcgi_writable_check, fcgi_writable_dispatch, fcgi_writable_finalize, nullptr, nullptr,
};

}  // namespace

// The request's room, made when first asked for; priv->lock held.
static WritableRoom *
fcgi_request_room (RequestCtx *priv) noexcept
{
  if (priv->room != nullptr)
    return priv->room;
  FcgiConnection *conn = priv->conn;
  if (conn == nullptr) {
    priv->room = fcgi_room_new (TRUE);
    return priv->room;
  }
  Lock hold (&conn->ctx->conn_lock);
  priv->room = fcgi_room_new (!conn->out_queued || fcgi_out_has_room_locked (conn));
  return priv->room;
}

static GSource *
fcgi_writable_source_new (RequestCtx *priv) noexcept
{
  Lock hold (&priv->lock);
  WritableRoom *room = fcgi_request_room (priv);
  if (room == nullptr) {
    fcgi_warning ("Could not make a writable source: %s", g_strerror (errno));
    return nullptr;
  }
  GSource *source = g_source_new (&writable_funcs, sizeof (WritableSource));
  auto *self = reinterpret_cast<WritableSource *> (source);
  g_atomic_int_inc (&room->refs);
  self->room = room;
  self->poll.fd = room->fd;
  self->poll.events = G_IO_IN;
  g_source_add_poll (source, &self->poll);
  g_source_set_name (source, "dovrik writable source");
  return source;
}

extern "C" GSource *
dovrik_request_create_writable_source (DovrikRequest *request)
{
  dovrik_return_val_if_fail (request, nullptr);
  dovrik_return_val_if_fail (request->ctx, nullptr);
  RequestCtx *priv = fcgi_request_ctx (request);
  dovrik_return_val_if_fail (priv, nullptr);
  return fcgi_writable_source_new (priv);
}

// The request's cancellable, made when first asked for; one whose request
// has already ended unfinished is cancelled already.
static GCancellable *
fcgi_request_cancellable (RequestCtx *priv) noexcept
{
  Lock hold (&priv->lock);
  if (priv->cancellable == nullptr) {
    priv->cancellable = g_cancellable_new ();
    // Nobody can have connected to it yet, so cancelling it under the lock
    // runs no handler.
    if (priv->hung_up || priv->released)
      g_cancellable_cancel (priv->cancellable);
  }
  return priv->cancellable;
}

extern "C" GCancellable *
dovrik_request_get_cancellable (DovrikRequest *request)
{
  dovrik_return_val_if_fail (request, nullptr);
  dovrik_return_val_if_fail (request->ctx, nullptr);
  RequestCtx *priv = fcgi_request_ctx (request);
  dovrik_return_val_if_fail (priv, nullptr);
  return fcgi_request_cancellable (priv);
}

// ---- Versions (exported) ---------------------------------------------------

extern "C" const gchar *
dovrik_check_version (guint required_major, guint required_minor, guint required_micro)
{
  if (required_major != DOVRIK_MAJOR_VERSION)
    return required_major > DOVRIK_MAJOR_VERSION ? "libdovrik version too old (major mismatch)"
                                                 : "libdovrik version too new (major mismatch)";
  if (required_minor > DOVRIK_MINOR_VERSION)
    return "libdovrik version too old (minor mismatch)";
  if (required_minor == DOVRIK_MINOR_VERSION && required_micro > DOVRIK_MICRO_VERSION)
    return "libdovrik version too old (micro mismatch)";
  return nullptr;
}
