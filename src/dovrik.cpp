// libdovrik: FastCGI requests from a Unix-domain socket, served by a GLib
// service.  The one implementation unit; everything but the nine exported
// functions is static.
//
// How a connection travels:
//   main loop (listener readable) -> accept4 -> queue rule -> pool queue
//   -> worker: read the request's parameter records (bounded by a receive
//      timeout), check them, find the callback, run it, finish the request
//   -> closed, or, when the web server asked to keep it, the same worker
//      serves the next request if it comes within a round trip and nothing
//      else waits; otherwise the connection is handed back to the main
//      loop, which watches it and queues it again when it turns readable.
// A connection record is owned by exactly one of: the main loop (idle kept
// connection), the pool's queue, or one worker.  The context also keeps
// every record in a set, so that release can end the ones it would
// otherwise lose (queued work that the pool drops, idle kept connections).

#include "dovrik.h"

#include <fcgiapp.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <memory>

namespace {

// ---- Fixed limits --------------------------------------------------------

constexpr int DOVRIK_SOCKET_BACKLOG = 10;
constexpr guint DOVRIK_MAX_UNPROCESSED_REQUESTS = 8;
constexpr guint64 DOVRIK_MAX_CONTENT_LENGTH = 10485760;
// How long a peer may stay silent while a worker reads a request's
// parameter records (and, on a kept connection, the rest of a body the
// callback left unread): each read waits at most this long.  A silent or
// stalled peer holds a worker for that long and never the main loop; it
// never applies while a callback reads the body or writes the response.
constexpr int DOVRIK_RECEIVE_TIMEOUT_SECONDS = 5;
// How long a worker that finished a kept connection's request waits for the
// next one before it hands the connection back to the main loop.  A web
// server that keeps connections under load sends its next request within a
// round trip; serving it on the same thread saves two thread wake-ups and a
// new main-loop watch per request.
constexpr long DOVRIK_KEPT_LINGER_MICROSECONDS = 100;

constexpr mode_t DOVRIK_SOCKET_DIR_MODE = 0751;
constexpr mode_t DOVRIK_SOCKET_MODE = 0770;

constexpr char HTTP_400_PAGE[] =
    "Status: 400 Bad Request\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<HTML><HEAD><TITLE>400 Bad Request, The request had bad syntax or was "
    "inherently impossible to be satisfied.</TITLE></HEAD>\n"
    "<BODY><H1>400 Bad Request</H1>\n"
    "The request had bad syntax or was inherently impossible to be "
    "satisfied.\n"
    "</BODY></HTML>\n";

constexpr char HTTP_413_PAGE[] =
    "Status: 413 Request Entity Too Large\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<HTML><HEAD><TITLE>413 Request Entity Too Large.</TITLE></HEAD>\n"
    "<BODY><H1>413 Request Entity Too Large</H1>\n"
    "The server will not accept the request, because the request \n"
    "entity is too large.\n"
    "</BODY></HTML>\n";

static_assert (sizeof (HTTP_400_PAGE) - 1 == 295, "the 400 page is 295 bytes");
static_assert (sizeof (HTTP_413_PAGE) - 1 == 270, "the 413 page is 270 bytes");

// ---- Ownership vocabulary ------------------------------------------------

struct GFreeDeleter {
  void operator() (gpointer p) const noexcept { g_free (p); }
};
struct HashTableUnref {
  void operator() (GHashTable *t) const noexcept { g_hash_table_unref (t); }
};
struct ErrorFree {
  void operator() (GError *e) const noexcept { g_error_free (e); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using HashTablePtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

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

// Every line the library logs while serving: warning level, no domain, an
// empty prefix in front of the text.
#define DOVRIK_LOG_PREFIX ""
#define fcgi_warning(format, ...) \
  g_log (nullptr, G_LOG_LEVEL_WARNING, "%s" format, DOVRIK_LOG_PREFIX, ##__VA_ARGS__)

// ---- Records -------------------------------------------------------------

namespace {

enum class ConnState { IDLE, QUEUED, RUNNING };

// One connection from the web server, with libfcgi's record for the
// request it carries.
struct FcgiConnection {
  FCGX_Request request;  // ipcFd is the connection
  DovrikCtx *ctx;
  ConnState state;
  GSource *idle_source;  // while IDLE: the main loop's watch on it
  gboolean timeout_set;  // the receive timeout is armed
};

}  // namespace

struct _DovrikCtx {
  GIOChannel *channel;
  guint watch_id;
  GThreadPool *thread_pool;
  GHashTable *paths;
  GRecMutex lock;
  gchar *socket_file;
  gchar *socket_path;
  guint lock_initialized;
  gboolean created_socket_dir;
  // The inherited descriptor of a socket systemd passed, or 0 when the
  // context made its own.  The context listens on a duplicate of it.
  int adopted_fd;

  // Every connection the context holds, whichever of the main loop, the
  // queue or a worker has it.  Guarded by conn_lock, as is `stopping`.
  GMutex conn_lock;
  GHashTable *connections;
  gboolean stopping;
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

// ---- Connection records ---------------------------------------------------

static void
fcgi_set_receive_timeout (FcgiConnection *conn, gboolean on) noexcept
{
  if (conn->timeout_set == on)
    return;
  struct timeval tv = {};
  tv.tv_sec = on ? DOVRIK_RECEIVE_TIMEOUT_SECONDS : 0;
  setsockopt (conn->request.ipcFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  conn->timeout_set = on;
}

// A record for a freshly accepted connection.  libfcgi is given no listening
// socket (-1): should it ever drop the connection inside FCGX_Accept_r, its
// fall-back accept fails at once instead of accepting on some thread.
// keepConnection = 1 keeps the FCGX_Finish_r that FCGX_Accept_r begins with
// from closing the connection; the peer's BEGIN_REQUEST sets it afresh.
static FcgiConnection *
fcgi_connection_new (DovrikCtx *ctx, int fd) noexcept
{
  FcgiConnection *conn = g_new0 (FcgiConnection, 1);
  FCGX_InitRequest (&conn->request, -1, 0);
  conn->request.ipcFd = fd;
  conn->request.keepConnection = 1;
  conn->ctx = ctx;
  conn->state = ConnState::QUEUED;
  return conn;
}

// Ends a connection without a byte of output and frees its record.  Used for
// connections that no request was read from (dropped, queued at release) or
// whose request libfcgi has already freed.
static void
fcgi_connection_close (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  {
    Lock hold (&ctx->conn_lock);
    g_hash_table_remove (ctx->connections, conn);
  }
  FCGX_Free (&conn->request, FALSE);
  if (conn->request.ipcFd >= 0)
    close (conn->request.ipcFd);
  g_free (conn);
}

// ---- Connection intake (main-loop thread) ---------------------------------

// The queue rule: a connection is dropped, with no output, when more than
// DOVRIK_MAX_UNPROCESSED_REQUESTS already wait.  Requests that workers run
// do not count.
static void
fcgi_admit_connection (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  GThreadPool *pool = ctx->thread_pool;

  if (g_thread_pool_unprocessed (pool) > DOVRIK_MAX_UNPROCESSED_REQUESTS) {
    fcgi_warning ("Too many unprocessed HTTP requests, dropping request");
    fcgi_connection_close (ctx, conn);
    return;
  }

  {
    Lock hold (&ctx->conn_lock);
    conn->state = ConnState::QUEUED;
    g_hash_table_add (ctx->connections, conn);
  }

  // A push that fails to start a thread still queues the task, so the
  // connection now belongs to the pool either way.
  GError *push_error = nullptr;
  if (!g_thread_pool_push (pool, conn, &push_error)) {
    fcgi_warning ("Could not push request: %s", push_error->message);
    g_clear_error (&push_error);
  }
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
  int fd = accept4 (listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
        errno != ECONNABORTED)
      fcgi_warning ("Failed to accept HTTP request");
    return TRUE;
  }

  fcgi_admit_connection (ctx, fcgi_connection_new (ctx, fd));
  return TRUE;
}

// A kept connection turned readable: either the web server's next request,
// or its close, which ends the connection quietly.
static gboolean
fcgi_kept_connection_cb (gint fd, GIOCondition condition, gpointer user_data) noexcept
{
  auto *conn = static_cast<FcgiConnection *> (user_data);
  DovrikCtx *ctx = conn->ctx;

  {
    Lock hold (&ctx->conn_lock);
    conn->idle_source = nullptr;  // removed by returning G_SOURCE_REMOVE
  }

  char probe;
  ssize_t n = recv (fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ||
      ((condition & (G_IO_HUP | G_IO_ERR)) && n <= 0)) {
    fcgi_connection_close (ctx, conn);
    return G_SOURCE_REMOVE;
  }

  fcgi_admit_connection (ctx, conn);
  return G_SOURCE_REMOVE;
}

// Called by a worker once a kept connection's request is finished.  The
// main loop watches it from here on, unless release has begun.
static void
fcgi_connection_return_to_loop (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  Lock hold (&ctx->conn_lock);
  if (ctx->stopping) {
    g_hash_table_remove (ctx->connections, conn);
    close (conn->request.ipcFd);
    g_free (conn);
    return;
  }
  conn->state = ConnState::IDLE;
  GSource *source = g_unix_fd_source_new (conn->request.ipcFd,
                                          (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR));
  g_source_set_callback (source, (GSourceFunc) (void (*) ()) fcgi_kept_connection_cb,
                         conn, nullptr);
  conn->idle_source = source;
  g_source_attach (source, nullptr);
  g_source_unref (source);  // the default main context holds it now
}

// ---- Request worker (pool threads) ----------------------------------------

static void
fcgi_send_error_response (FCGX_Stream *out, int status) noexcept
{
  const char *page = status == 413 ? HTTP_413_PAGE : HTTP_400_PAGE;
  if (FCGX_PutS (page, out) < 0)
    fcgi_warning ("Failed to send HTTP %d response: %s", status,
                  fcgi_error_to_string (FCGX_GetError (out)));
}

static gboolean
fcgi_path_get_callback (DovrikCtx *ctx, const gchar *path,
                        DovrikRequestCallback *callback, gpointer *user_data) noexcept
{
  dovrik_return_val_if_fail (ctx, FALSE);
  dovrik_return_val_if_fail (path, FALSE);
  dovrik_return_val_if_fail (*path, FALSE);

  // Web servers pass "//name" through unchanged; one leading slash of such
  // a path is dropped, never more.
  const gchar *key = g_str_has_prefix (path, "//") ? path + 1 : path;

  DovrikRequestCallback found = nullptr;
  gpointer found_data = nullptr;
  {
    RecLock hold (&ctx->lock);
    auto *entry = static_cast<DovrikPathEntry *> (g_hash_table_lookup (ctx->paths, key));
    if (entry != nullptr) {
      found = entry->callback;
      found_data = entry->user_data;
    }
  }
  if (found == nullptr)
    return FALSE;
  *callback = found;
  *user_data = found_data;
  return TRUE;
}

// Reads the request's parameter records from the connection, bounded by
// the receive timeout.  FALSE when there is no request to serve; the
// connection is then closed and its record freed.
static gboolean
fcgi_read_request (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  FCGX_Request *request = &conn->request;
  fcgi_set_receive_timeout (conn, TRUE);

  // A peer that closes before sending anything asked for nothing: an idle
  // kept connection the web server retires, or a probe.  That is no failure.
  char probe;
  ssize_t n;
  do
    n = recv (request->ipcFd, &probe, 1, MSG_PEEK);
  while (n < 0 && errno == EINTR);
  if (n == 0) {
    fcgi_connection_close (ctx, conn);
    return FALSE;
  }

  // Marked detached while the parameters are read, so that libfcgi closes a
  // connection it gives up on at once: its usual close waits up to 2 s more
  // for the peer, which a broken or stalled peer does not deserve.
  request->detached = 1;
  if (n < 0 || FCGX_Accept_r (request) != 0) {
    fcgi_warning ("Failed to accept HTTP request");
    fcgi_connection_close (ctx, conn);
    return FALSE;
  }

  // libfcgi reports a peer that stopped in the middle of its parameter
  // records as a successful accept with partial parameters; only the input
  // stream's error shows it.  Such a request never reaches a callback.
  if (FCGX_GetError (request->in) != 0) {
    fcgi_warning ("Failed to accept HTTP request");
    FCGX_Free (request, TRUE);
    fcgi_connection_close (ctx, conn);
    return FALSE;
  }
  // A request that is answered gets libfcgi's orderly close, which lets the
  // web server finish sending before the connection goes.
  request->detached = 0;

  // The callback's own reads and writes are not cut short.
  fcgi_set_receive_timeout (conn, FALSE);
  return TRUE;
}

// Whether the worker that just finished a kept connection's request serves
// the next one itself.  Only while no other connection waits for a worker,
// so a busy kept connection never keeps queued work waiting, and never once
// release has begun.
static gboolean
fcgi_next_request_ready (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  if (g_thread_pool_unprocessed (ctx->thread_pool) > 0)
    return FALSE;
  struct pollfd wait_for = {conn->request.ipcFd, POLLIN, 0};
  struct timespec linger = {0, DOVRIK_KEPT_LINGER_MICROSECONDS * 1000};
  if (ppoll (&wait_for, 1, &linger, nullptr) != 1 || wait_for.revents != POLLIN)
    return FALSE;
  Lock hold (&ctx->conn_lock);
  return !ctx->stopping;
}

// Ends the request towards the web server.  A kept connection first has its
// unread body drained, or the stale records would meet the next request.
// Then either this worker serves its next request (TRUE), or the connection
// goes back to the main loop.
static gboolean
fcgi_finish_request (DovrikCtx *ctx, FcgiConnection *conn) noexcept
{
  FCGX_Request *request = &conn->request;
  gboolean keep = request->keepConnection;

  if (keep && request->in != nullptr && !FCGX_HasSeenEOF (request->in)) {
    // The answer goes out first: the web server may still be sending the
    // body, and it need not wait for that to see the response.
    FCGX_FFlush (request->out);
    fcgi_set_receive_timeout (conn, TRUE);
    char discard[8192];
    while (FCGX_GetStr (discard, sizeof discard, request->in) > 0)
      ;
  }

  FCGX_Finish_r (request);

  if (keep && request->ipcFd >= 0) {
    if (fcgi_next_request_ready (ctx, conn))
      return TRUE;
    fcgi_connection_return_to_loop (ctx, conn);
    return FALSE;
  }
  // libfcgi closed the connection (not kept, or broken).
  fcgi_connection_close (ctx, conn);
  return FALSE;
}

namespace {

struct RequestFree {
  void operator() (DovrikRequest *request) const noexcept
  {
    g_free (request->method);
    g_free (request->path);
    g_free (request->content_type);
    g_free (request->ctx);
    g_free (request);
  }
};
using RequestPtr = std::unique_ptr<DovrikRequest, RequestFree>;

}  // namespace

// The checks a request must pass before any callback sees it.  Returns the
// status of the page to refuse it with, or 0, with the declared length.
static int
fcgi_check_request (FCGX_Request *request, guint64 *content_length) noexcept
{
  const char *method = FCGX_GetParam ("REQUEST_METHOD", request->envp);
  if (method == nullptr || *method == '\0') {
    fcgi_warning ("HTTP request does not contain a request method");
    return 400;
  }
  const char *uri = FCGX_GetParam ("REQUEST_URI", request->envp);
  if (uri == nullptr || *uri == '\0') {
    fcgi_warning ("HTTP request does not contain a request URI");
    return 400;
  }

  *content_length = 0;
  const char *length = FCGX_GetParam ("CONTENT_LENGTH", request->envp);
  if (length == nullptr || *length == '\0')
    return 0;

  // A declared length of 0 is an empty body, which is how lighttpd (and
  // nginx, for an empty POST) declares every request without one; only text
  // that is not a whole decimal number is malformed.
  gchar *end = nullptr;
  guint64 value = g_ascii_strtoull (length, &end, 10);
  if (end == nullptr || end == length || *end != '\0') {
    fcgi_warning ("Failed to parse content length in HTTP request");
    return 400;
  }
  if (value > DOVRIK_MAX_CONTENT_LENGTH) {
    fcgi_warning ("The content length of the HTTP request is too big: Max content length "
                  "allowed is %u the request has %" G_GUINT64_FORMAT,
                  (guint32) DOVRIK_MAX_CONTENT_LENGTH, value);
    return 413;
  }
  *content_length = value;
  return 0;
}

static RequestPtr
fcgi_build_request (FCGX_Request *fcgx, guint64 content_length) noexcept
{
  RequestPtr request (g_new0 (DovrikRequest, 1));
  const char *uri = FCGX_GetParam ("REQUEST_URI", fcgx->envp);
  const char *query = strchr (uri, '?');

  request->method = g_strdup (FCGX_GetParam ("REQUEST_METHOD", fcgx->envp));
  request->path = query ? g_strndup (uri, query - uri) : g_strdup (uri);
  request->content_type = g_strdup (FCGX_GetParam ("CONTENT_TYPE", fcgx->envp));
  request->content_length = content_length;
  request->ctx = g_new0 (DovrikRequestCtx, 1);
  request->ctx->fcgx_request = fcgx;
  return request;
}

static void
fcgi_serve_request (DovrikCtx *ctx, FCGX_Request *fcgx) noexcept
{
  guint64 content_length = 0;
  int refusal = fcgi_check_request (fcgx, &content_length);
  if (refusal != 0) {
    fcgi_send_error_response (fcgx->out, refusal);
    return;
  }

  RequestPtr request = fcgi_build_request (fcgx, content_length);

  DovrikRequestCallback callback = nullptr;
  gpointer user_data = nullptr;
  if (!fcgi_path_get_callback (ctx, request->path, &callback, &user_data)) {
    fcgi_send_error_response (fcgx->out, 400);
    return;
  }

  // No lock is held here: callbacks run in parallel and may change the path
  // table themselves, their own path included.
  if (!callback (request.get (), user_data))
    fcgi_send_error_response (fcgx->out, 400);
}

static void
fcgi_request_worker (gpointer data, gpointer user_data) noexcept
{
  if (data == nullptr) {
    fcgi_warning ("FCGX request is NULL");
    return;
  }
  auto *conn = static_cast<FcgiConnection *> (data);
  auto *ctx = static_cast<DovrikCtx *> (user_data);

  // Once release has begun, work still in the queue is ended unanswered,
  // also when a worker frees up before the pool is stopped.
  gboolean stopping;
  {
    Lock hold (&ctx->conn_lock);
    stopping = ctx->stopping;
    conn->state = ConnState::RUNNING;
  }
  if (stopping) {
    fcgi_connection_close (ctx, conn);
    return;
  }

  do {
    if (!fcgi_read_request (ctx, conn))
      return;
    fcgi_serve_request (ctx, &conn->request);
  } while (fcgi_finish_request (ctx, conn));
}

// ---- Context lifecycle ----------------------------------------------------

namespace {

struct Owner {
  uid_t uid;
  gid_t gid;
};

// Removes the socket directory this call made, unless dismissed.
class MadeDirGuard {
public:
  explicit MadeDirGuard (const gchar *dir) noexcept : dir_ (dir) {}
  ~MadeDirGuard () { if (dir_) g_rmdir (dir_); }
  MadeDirGuard (const MadeDirGuard &) = delete;
  MadeDirGuard &operator= (const MadeDirGuard &) = delete;
  void dismiss () noexcept { dir_ = nullptr; }

private:
  const gchar *dir_;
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

static gboolean
fcgi_resolve_owner (const gchar *username, const gchar *groupname, Owner *owner,
                    GError **error) noexcept
{
  owner->uid = getuid ();
  owner->gid = getgid ();

  if (username != nullptr) {
    if (*username == '\0') {
      g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_USER, "Username string is empty");
      return FALSE;
    }
    struct passwd entry;
    GCharPtr buffer;
    int failure = 0;
    struct passwd *pw = fcgi_lookup_entry (getpwnam_r, username, &entry, &buffer, &failure);
    if (pw == nullptr) {
      g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_USER, "Failed to get user %s: %s",
                   username, failure != 0 ? strerror (failure) : "User doesn't exist");
      return FALSE;
    }
    if (pw->pw_uid != (uid_t) -1)
      owner->uid = pw->pw_uid;
  }

  if (groupname != nullptr) {
    if (*groupname == '\0') {
      g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_GROUP, "Groupname string is empty");
      return FALSE;
    }
    struct group entry;
    GCharPtr buffer;
    int failure = 0;
    struct group *gr = fcgi_lookup_entry (getgrnam_r, groupname, &entry, &buffer, &failure);
    if (gr == nullptr) {
      g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_GROUP, "Failed to get group %s: %s",
                   groupname, failure != 0 ? strerror (failure) : "Group doesn't exist");
      return FALSE;
    }
    if (gr->gr_gid != (gid_t) -1)
      owner->gid = gr->gr_gid;
  }
  return TRUE;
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

  MadeDirGuard made (dir);
  errno = 0;
  // lchown: should the new directory have been swapped for a symbolic link,
  // the link's target keeps its owner.
  if (lchown (dir, owner.uid, owner.gid) != 0) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_SOCKET_DIR_OWNERSHIP,
                 "Failed to set ownership uid=%u gid=%u of socket directory %s: %s",
                 (guint) owner.uid, (guint) owner.gid, dir, g_strerror (errno));
    return FALSE;
  }
  made.dismiss ();
  ctx->created_socket_dir = TRUE;
  return TRUE;
}

static void
set_socket_open_error (GError **error, const gchar *reason) noexcept
{
  g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_SOCKET_OPEN,
               "Failed to open socket for the FastCGI: %s", reason);
}

// Why the file at `address` must stay, or NULL when it may be replaced: a
// socket left over from a process that no longer listens on it (or nothing
// at all any more).
static const gchar *
fcgi_socket_in_the_way (const struct sockaddr_un &address) noexcept
{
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
  return nullptr;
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

// Binds a new Unix-domain socket at the path and gives it its owner and
// mode before it listens, so no peer can ever connect under the umask's
// mode.  A file already at the path is replaced only when it is a stale
// socket.  Every failure leaves the process running and reports why.
static int
create_dovrik_socket (const gchar *socket_file, uid_t uid, gid_t gid, GError **error) noexcept
{
  dovrik_return_val_if_fail (*socket_file, -1);

  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  size_t length = strlen (socket_file);
  if (length >= sizeof address.sun_path) {
    GCharPtr reason (g_strdup_printf ("the path is %zu bytes long, a Unix socket path "
                                      "holds at most %zu",
                                      length, sizeof address.sun_path - 1));
    set_socket_open_error (error, reason.get ());
    return -1;
  }
  memcpy (address.sun_path, socket_file, length + 1);

  UniqueFd fd (socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get () < 0) {
    set_socket_open_error (error, g_strerror (errno));
    return -1;
  }

  int rc = bind (fd.get (), (const struct sockaddr *) &address, sizeof address);
  if (rc != 0 && errno == EADDRINUSE) {
    if (const gchar *reason = fcgi_socket_in_the_way (address)) {
      GCharPtr text (g_strdup_printf ("%s: %s", socket_file, reason));
      set_socket_open_error (error, text.get ());
      return -1;
    }
    g_unlink (socket_file);
    rc = bind (fd.get (), (const struct sockaddr *) &address, sizeof address);
  }
  if (rc != 0) {
    GCharPtr text (g_strdup_printf ("%s: %s", socket_file, g_strerror (errno)));
    set_socket_open_error (error, text.get ());
    return -1;
  }

  errno = 0;
  if (lchown (socket_file, uid, gid) != 0) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_SOCKET_OWNERSHIP,
                 "Failed to set ownership uid=%u gid=%u for socket %s: %s", (guint) uid,
                 (guint) gid, socket_file, g_strerror (errno));
    fd.reset ();
    g_unlink (socket_file);
    return -1;
  }
  if (fcgi_chmod_socket (socket_file) != 0) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_SOCKET_PERMISSIONS,
                 "Failed to set 770 file permissions for socket %s: %s", socket_file,
                 g_strerror (errno));
    fd.reset ();
    g_unlink (socket_file);
    return -1;
  }
  if (listen (fd.get (), DOVRIK_SOCKET_BACKLOG) != 0) {
    GCharPtr text (g_strdup_printf ("%s: %s", socket_file, g_strerror (errno)));
    set_socket_open_error (error, text.get ());
    fd.reset ();
    g_unlink (socket_file);
    return -1;
  }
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
      set_socket_open_error (error, reason.get ());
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
  if (flags < 0 || fcntl (passed_fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl (passed_fd, F_SETFD, FD_CLOEXEC) != 0) {
    GCharPtr text (g_strdup_printf ("%s: descriptor %d passed by systemd: %s", socket_file,
                                    passed_fd, g_strerror (errno)));
    set_socket_open_error (error, text.get ());
    return -1;
  }
  UniqueFd fd (fcntl (passed_fd, F_DUPFD_CLOEXEC, SD_LISTEN_FDS_START));
  if (fd.get () < 0) {
    GCharPtr text (g_strdup_printf ("%s: descriptor %d passed by systemd: %s", socket_file,
                                    passed_fd, g_strerror (errno)));
    set_socket_open_error (error, text.get ());
    return -1;
  }
  if (!fcgi_claim_adopted_fd (passed_fd)) {
    GCharPtr text (g_strdup_printf ("%s: another context of this process already serves the "
                                    "socket systemd passed for it",
                                    socket_file));
    set_socket_open_error (error, text.get ());
    return -1;
  }
  return fd.release ();
}

// Ends every connection release finds in the given state.
static void
fcgi_close_connections (DovrikCtx *ctx, ConnState state) noexcept
{
  GSList *victims = nullptr;
  {
    Lock hold (&ctx->conn_lock);
    GHashTableIter iter;
    gpointer key;
    g_hash_table_iter_init (&iter, ctx->connections);
    while (g_hash_table_iter_next (&iter, &key, nullptr)) {
      auto *conn = static_cast<FcgiConnection *> (key);
      if (conn->state != state)
        continue;
      if (conn->idle_source != nullptr) {
        g_source_destroy (conn->idle_source);
        conn->idle_source = nullptr;
      }
      victims = g_slist_prepend (victims, conn);
    }
  }
  for (GSList *l = victims; l != nullptr; l = l->next)
    fcgi_connection_close (ctx, static_cast<FcgiConnection *> (l->data));
  g_slist_free (victims);
}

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
  if (ctx->connections != nullptr) {
    {
      Lock hold (&ctx->conn_lock);
      ctx->stopping = TRUE;
    }
    fcgi_close_connections (ctx, ConnState::IDLE);
  }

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

  // Waits for running callbacks; they still find the path table and its
  // lock.  Queued connections are dropped by the pool and ended below.
  if (ctx->thread_pool != nullptr) {
    g_thread_pool_free (ctx->thread_pool, TRUE, TRUE);
    ctx->thread_pool = nullptr;
  }
  if (ctx->connections != nullptr) {
    fcgi_close_connections (ctx, ConnState::QUEUED);
    g_hash_table_destroy (ctx->connections);
    ctx->connections = nullptr;
    g_mutex_clear (&ctx->conn_lock);
  }

  if (ctx->lock_initialized) {
    g_rec_mutex_lock (&ctx->lock);
    if (ctx->paths != nullptr) {
      g_hash_table_destroy (ctx->paths);
      ctx->paths = nullptr;
    }
    g_rec_mutex_unlock (&ctx->lock);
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

  g_free (ctx->socket_path);
  g_free (ctx);
}

namespace {

struct ContextRelease {
  void operator() (DovrikCtx *ctx) const noexcept { fcgi_context_release (ctx); }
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
  return create_dovrik_socket (socket_file, owner.uid, owner.gid, error);
}

static DovrikCtx *
fcgi_create (const gchar *socket_file, const gchar *username, const gchar *groupname,
             gint max_threads, GError **error) noexcept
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
  ctx->socket_path = g_path_get_dirname (socket_file);

  UniqueFd listen_fd (fcgi_open_listener (ctx.get (), socket_file, owner, error));
  if (listen_fd.get () < 0)
    return nullptr;
  ctx->socket_file = g_strdup (socket_file);

  g_rec_mutex_init (&ctx->lock);
  ctx->lock_initialized = 1;
  ctx->paths = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, g_free);

  g_mutex_init (&ctx->conn_lock);
  ctx->connections = g_hash_table_new (g_direct_hash, g_direct_equal);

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
  ctx->watch_id = g_io_add_watch (ctx->channel,
                                  (GIOCondition) (G_IO_IN | G_IO_ERR | G_IO_HUP),
                                  fcgi_socket_watch_cb, ctx.get ());
  return ctx.release ();
}

// ---- Exported functions ---------------------------------------------------

extern "C" DovrikCtx *
dovrik_create (const gchar *socket_file, const gchar *username, const gchar *groupname,
               gint max_threads, GError **error)
{
  dovrik_return_val_if_fail (socket_file, nullptr);
  dovrik_return_val_if_fail (*socket_file, nullptr);
  return fcgi_create (socket_file, username, groupname, max_threads, error);
}

extern "C" void
dovrik_release (DovrikCtx *ctx)
{
  if (ctx == nullptr)
    return;
  fcgi_context_release (ctx);
}

extern "C" gboolean
dovrik_add_path (DovrikCtx *ctx, const gchar *path, DovrikRequestCallback callback,
                 gpointer user_data, GError **error)
{
  dovrik_return_val_if_fail (ctx, FALSE);
  dovrik_return_val_if_fail (path, FALSE);
  dovrik_return_val_if_fail (*path, FALSE);
  dovrik_return_val_if_fail (callback, FALSE);

  RecLock hold (&ctx->lock);
  if (g_hash_table_contains (ctx->paths, path)) {
    g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_PATH_EXISTS,
                 "There is already a callback registered for the path %s", path);
    return FALSE;
  }
  DovrikPathEntry *entry = g_new0 (DovrikPathEntry, 1);
  entry->callback = callback;
  entry->user_data = user_data;
  g_hash_table_insert (ctx->paths, g_strdup (path), entry);
  return TRUE;
}

extern "C" void
dovrik_remove_path (DovrikCtx *ctx, const gchar *path)
{
  dovrik_return_if_fail (ctx);
  dovrik_return_if_fail (path);
  dovrik_return_if_fail (*path);

  RecLock hold (&ctx->lock);
  g_hash_table_remove (ctx->paths, path);
}

extern "C" gchar *
dovrik_read_parameter (DovrikRequest *request, const gchar *parameter)
{
  dovrik_return_val_if_fail (request, nullptr);
  dovrik_return_val_if_fail (request->ctx, nullptr);
  dovrik_return_val_if_fail (request->ctx->fcgx_request, nullptr);
  dovrik_return_val_if_fail (parameter, nullptr);
  dovrik_return_val_if_fail (*parameter, nullptr);

  return g_strdup (FCGX_GetParam (parameter, request->ctx->fcgx_request->envp));
}

extern "C" gssize
dovrik_read_request_body (DovrikRequest *request, gchar *buffer, gint buffer_len)
{
  dovrik_return_val_if_fail (request, -1);
  dovrik_return_val_if_fail (request->ctx, -1);
  dovrik_return_val_if_fail (request->ctx->fcgx_request, -1);
  dovrik_return_val_if_fail (buffer, -1);
  dovrik_return_val_if_fail (buffer_len > 0, -1);

  return FCGX_GetStr (buffer, buffer_len, request->ctx->fcgx_request->in);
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

  FCGX_Stream *out = request->ctx->fcgx_request->out;
  size_t remaining = buffer_len > 0 ? (size_t) buffer_len : strlen (buffer);
  gssize written = 0;

  // libfcgi takes an int count (and crashes on a negative one), so a string
  // longer than that goes out in pieces.  Usually this is one call.
  do {
    int piece = remaining > (size_t) G_MAXINT ? G_MAXINT : (int) remaining;
    int result = FCGX_PutStr (buffer + written, piece, out);
    if (result < 0) {
      g_set_error (error, DOVRIK_ERROR, DOVRIK_ERROR_WRITE, "Failed to write HTTP response: %s",
                   fcgi_error_to_string (FCGX_GetError (out)));
      return result;
    }
    written += result;
    remaining -= (size_t) result;
  } while (remaining > 0);
  return written;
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
