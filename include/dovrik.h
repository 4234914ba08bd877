/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * SECTION:dovrik
 * @title: Overview
 * @short_description: answer FastCGI requests from a web server, from a
 *   GLib service
 * @include: dovrik.h
 *
 * libdovrik: answer FastCGI requests from a web server on a Unix-domain
 * socket, from a GLib service.
 *
 * A service creates a context on a socket path (or, since 0.4, on a TCP
 * address: dovrik_create_for_address()), registers one callback per
 * request path, and runs the GLib default main loop.  The thread that
 * iterates the default main context accepts connections, reads and checks
 * each request's head, reads a small body (up to the body-buffer limit)
 * before a worker is taken, and reads and discards a body a callback left
 * unread; it never blocks on a web server.  Each request is then handed to
 * its callback on a thread of the context's worker pool, which streams a
 * longer body to it.  Between requests the workers wait on the idle kept
 * connections, and a worker that frees up may accept a new connection
 * itself.  A request its callback deferred (dovrik_request_defer()) is the
 * service's until it finishes it, on any thread.  The callback reads what
 * it needs and writes the whole CGI response ("Status:" and
 * "Content-Type:" lines, a blank line, the body), in one call with
 * dovrik_request_respond() (since 0.4).
 *
 * A program is built with the flags `pkg-config --cflags --libs dovrik`
 * gives, and includes only `<dovrik.h>`, which includes `<glib.h>` and
 * `<gio/gio.h>` (for the #GCancellable of a deferred request, since 0.3).
 */
#ifndef DOVRIK_H
#define DOVRIK_H

#include <glib.h>
#include <glib-object.h>
#include <gio/gio.h>

G_BEGIN_DECLS

/**
 * DOVRIK_API:
 *
 * Marks a function the library exports.  With GCC and clang it gives the
 * declaration default symbol visibility; with other compilers it expands
 * to nothing.  Callers never need to use it.
 *
 * Since: 0.1
 */
#if defined(__GNUC__) || defined(__clang__)
#define DOVRIK_API __attribute__ ((visibility ("default")))
#else
#define DOVRIK_API
#endif

/* ---- Versions ------------------------------------------------------------ */

/**
 * SECTION:versions
 * @title: Versions
 * @short_description: the version of the headers and of the library
 * @include: dovrik.h
 *
 * The version of the headers a program is compiled against.  The library
 * it runs with may be newer: dovrik_check_version() asks it.
 */

/**
 * DOVRIK_MAJOR_VERSION:
 *
 * The major version of the headers a program is compiled against.  The
 * library it runs with may be newer: dovrik_check_version() asks it.
 *
 * Since: 0.2
 */
/**
 * DOVRIK_MINOR_VERSION:
 *
 * The minor version of the headers a program is compiled against.
 *
 * Since: 0.2
 */
/**
 * DOVRIK_MICRO_VERSION:
 *
 * The micro version of the headers a program is compiled against.
 *
 * Since: 0.2
 */
#define DOVRIK_MAJOR_VERSION 0
#define DOVRIK_MINOR_VERSION 4
#define DOVRIK_MICRO_VERSION 0

/**
 * DOVRIK_CHECK_VERSION:
 * @major: the major version to compare with
 * @minor: the minor version
 * @micro: the micro version
 *
 * Compares the version of the headers, at compile time, with the given
 * one: usable in `#if`.
 *
 * Returns: TRUE when the headers are at least version major.minor.micro.
 *
 * Since: 0.2
 */
#define DOVRIK_CHECK_VERSION(major, minor, micro)                         \
  (DOVRIK_MAJOR_VERSION > (major) ||                                      \
   (DOVRIK_MAJOR_VERSION == (major) && DOVRIK_MINOR_VERSION > (minor)) || \
   (DOVRIK_MAJOR_VERSION == (major) && DOVRIK_MINOR_VERSION == (minor) && \
    DOVRIK_MICRO_VERSION >= (micro)))

/**
 * dovrik_check_version:
 * @required_major: the major version a program needs
 * @required_minor: the minor version
 * @required_micro: the micro version
 *
 * Asks the library the program runs with whether it is compatible with the
 * given version: the same major version, and at least that minor.micro.
 * Any thread.
 *
 * Returns: (nullable): NULL when it is; otherwise a string that says why
 *   not, owned by the library.
 *
 * Since: 0.2
 */
DOVRIK_API const gchar *dovrik_check_version (guint required_major,
                                              guint required_minor,
                                              guint required_micro);

/* ---- Records ---------------------------------------------------------- */

/**
 * SECTION:records
 * @title: Contexts, requests and callbacks
 * @short_description: the records a service and its callbacks handle
 * @include: dovrik.h
 *
 * A #DovrikCtx serves one socket; each request it reads reaches the
 * #DovrikRequestCallback registered for its path as a #DovrikRequest.
 */

/**
 * DovrikCtx:
 *
 * One listening socket with its worker pool and path table.  Opaque: made
 * by dovrik_create(), stopped and let go by dovrik_release().
 * `g_autoptr (DovrikCtx)` releases it with dovrik_release() (since 0.2).
 *
 * Since 0.4 it is also a boxed type (#DOVRIK_TYPE_CTX) whose copy is a
 * reference (dovrik_ctx_ref()), so that language bindings can hold it; see
 * dovrik_ctx_unref() for what letting go of the last reference does.
 *
 * Since: 0.1
 */
typedef struct _DovrikCtx DovrikCtx;

/**
 * DovrikRequestCtx:
 * @fcgx_request: (skip): the libfcgi record whose parameters and streams
 *   the handler services read and write; the library's, not for callers
 *
 * The public head of a request's private part, which the library keeps
 * behind it.  Callbacks never look inside or change it.  Its layout has
 * been public since 0.1, and the handler services check it before
 * anything else: a request whose @ctx or @fcgx_request is NULL is refused
 * with a critical warning and the service's failure value.
 *
 * Since: 0.1
 */
typedef struct _DovrikRequestCtx {
  struct FCGX_Request *fcgx_request;
} DovrikRequestCtx;

/**
 * DovrikRequest:
 * @method: REQUEST_METHOD: never NULL, never empty
 * @path: REQUEST_URI up to its first "?", not decoded
 * @content_type: (nullable): CONTENT_TYPE, or NULL when the request had
 *   none
 * @content_length: declared CONTENT_LENGTH, 0 when absent; at most the
 *   max-body limit (10485760 unless set)
 * @ctx: private
 *
 * One request, as a callback receives it.  It is valid only while the
 * callback runs; do not keep the pointer.  The strings belong to the
 * library.  A request dovrik_request_defer() deferred stays valid until
 * dovrik_request_finish().
 *
 * Since 0.4 it is also a boxed type (#DOVRIK_TYPE_REQUEST), for language
 * bindings.  A callback's request is borrowed (transfer none): the
 * library ends it when the callback returns, unless the callback deferred
 * it, and then it is the service's until dovrik_request_finish().  A copy
 * (g_boxed_copy(), which some bindings make of every argument they keep)
 * is a reference to the same request, not a new one: it keeps the record
 * and its strings, never the request itself, so once the request has
 * ended every call on such a copy fails as on a request whose context was
 * released (writes with %DOVRIK_ERROR_WRITE, body reads with -1,
 * parameters as missing).
 *
 * Since: 0.1
 */
typedef struct _DovrikRequest {
  gchar *method;
  gchar *path;
  gchar *content_type;
  guint64 content_length;
  DovrikRequestCtx *ctx;
} DovrikRequest;

/**
 * DovrikRequestCallback:
 * @request: (transfer none): the request to answer; valid only while the
 *   callback runs, unless the callback defers it
 * @user_data: (closure): the data given with the registration
 *
 * Serves one request path.  Runs on a worker thread of the context's pool,
 * several at once for different requests; or, registered with
 * %DOVRIK_HANDLER_MAIN_CONTEXT, on the thread that iterates the
 * registration's #GMainContext, one at a time.
 *
 * Returns: TRUE when the callback wrote the whole response; FALSE makes
 *   the library append its 400 page to whatever was written.
 *
 * Since: 0.1
 */
typedef gboolean (*DovrikRequestCallback) (DovrikRequest *request,
                                           gpointer user_data);

/**
 * DovrikPathEntry:
 * @callback: the function that serves the path
 * @user_data: the data passed to every call of @callback
 *
 * What the path table holds for one registered path.
 *
 * Since: 0.1
 */
typedef struct _DovrikPathEntry {
  DovrikRequestCallback callback;
  gpointer user_data;
} DovrikPathEntry;

/**
 * DOVRIK_TYPE_CTX:
 *
 * The boxed #GType of #DovrikCtx: dovrik_ctx_get_type().
 *
 * Since: 0.4
 */
#define DOVRIK_TYPE_CTX (dovrik_ctx_get_type ())

/**
 * dovrik_ctx_get_type:
 *
 * Registers #DovrikCtx as a boxed type, copied with dovrik_ctx_ref() and
 * freed with dovrik_ctx_unref().  Any thread.
 *
 * Returns: the #GType.
 *
 * Since: 0.4
 */
DOVRIK_API GType dovrik_ctx_get_type (void) G_GNUC_CONST;

/**
 * DOVRIK_TYPE_REQUEST:
 *
 * The boxed #GType of #DovrikRequest: dovrik_request_get_type().
 *
 * Since: 0.4
 */
#define DOVRIK_TYPE_REQUEST (dovrik_request_get_type ())

/**
 * dovrik_request_get_type:
 *
 * Registers #DovrikRequest as a boxed type.  Its copy is a reference to
 * the same request, which keeps the record (not the request) alive, and
 * its free lets go of that reference: see #DovrikRequest.  Any thread.
 *
 * Returns: the #GType.
 *
 * Since: 0.4
 */
DOVRIK_API GType dovrik_request_get_type (void) G_GNUC_CONST;

/* ---- Errors ------------------------------------------------------------ */

/**
 * SECTION:errors
 * @title: Errors
 * @short_description: the #DOVRIK_ERROR error domain
 * @include: dovrik.h
 *
 * Every #GError the library sets is in the #DOVRIK_ERROR domain; its code
 * is a #DovrikError, and its message says what failed.  An invalid
 * argument (NULL where a pointer is needed, a value out of range) is a
 * programming error instead: it logs a critical warning, sets no error
 * and the function returns its failure value.
 */

/**
 * DovrikError:
 * @DOVRIK_ERROR_FCGI_INIT: the FastCGI library could not be initialized
 *   (dovrik_create())
 * @DOVRIK_ERROR_SOCKET_OPEN: the socket could not be made, bound, listened
 *   on or adopted: another process still listens on it, the file is not a
 *   stale socket, or a socket passed by systemd for that path is unusable
 *   (dovrik_create()); the port is taken, the address is not this host's,
 *   or no socket was passed under the name (dovrik_create_for_address())
 * @DOVRIK_ERROR_USER: the user to own the socket is empty or unknown
 *   (dovrik_create())
 * @DOVRIK_ERROR_GROUP: the group to own the socket is empty or unknown
 *   (dovrik_create())
 * @DOVRIK_ERROR_SOCKET_DIR: the socket's directory is not a directory or
 *   could not be made (dovrik_create())
 * @DOVRIK_ERROR_SOCKET_DIR_OWNERSHIP: the owner of a directory the library
 *   made could not be set (dovrik_create())
 * @DOVRIK_ERROR_SOCKET_OWNERSHIP: the owner of the socket could not be set
 *   (dovrik_create())
 * @DOVRIK_ERROR_SOCKET_PERMISSIONS: the socket's mode 0770 could not be
 *   set (dovrik_create())
 * @DOVRIK_ERROR_THREAD_POOL: the worker pool could not be made, or the
 *   descriptors it serves with could not be opened (two epoll sets, an
 *   eventfd and one for the first connection: usually the process's
 *   descriptor limit), or max_threads is neither -1 nor at least 1
 *   (dovrik_create(), dovrik_create_for_address())
 * @DOVRIK_ERROR_PATH_EXISTS: the path or prefix is registered already
 *   (dovrik_add_path(), dovrik_add_path_full(), dovrik_add_prefix(),
 *   dovrik_add_status_path())
 * @DOVRIK_ERROR_WRITE: the web server can no longer be written to, or the
 *   context of a deferred request was released (dovrik_write_response())
 * @DOVRIK_ERROR_LIMIT: a limit's value is out of range or could not be
 *   applied (dovrik_set_limit())
 * @DOVRIK_ERROR_WOULD_BLOCK: a deferred request's output queue is full
 *   (the output-queue limit): nothing was written; write again once the
 *   source dovrik_request_create_writable_source() makes dispatches
 *   (dovrik_write_response()).  Since: 0.3
 * @DOVRIK_ERROR_ADDRESS: an address, or an entry of the allowed clients,
 *   does not parse; the message quotes it (dovrik_create_for_address()).
 *   Since: 0.4
 * @DOVRIK_ERROR_BODY: the request body could not be read whole: it is
 *   longer than the caller's limit (declared so, or found so while
 *   reading), or it was cut short (dovrik_request_read_body_bytes()).
 *   Since: 0.4
 *
 * The codes of the #DOVRIK_ERROR domain.  Their values are part of the
 * ABI and never change.
 *
 * Since: 0.1
 */
typedef enum {
  DOVRIK_ERROR_FCGI_INIT = 0,
  DOVRIK_ERROR_SOCKET_OPEN = 1,
  DOVRIK_ERROR_USER = 2,
  DOVRIK_ERROR_GROUP = 3,
  DOVRIK_ERROR_SOCKET_DIR = 4,
  DOVRIK_ERROR_SOCKET_DIR_OWNERSHIP = 5,
  DOVRIK_ERROR_SOCKET_OWNERSHIP = 6,
  DOVRIK_ERROR_SOCKET_PERMISSIONS = 7,
  DOVRIK_ERROR_THREAD_POOL = 8,
  DOVRIK_ERROR_PATH_EXISTS = 9,
  DOVRIK_ERROR_WRITE = 10,
  DOVRIK_ERROR_LIMIT = 11,
  DOVRIK_ERROR_WOULD_BLOCK = 12,
  DOVRIK_ERROR_ADDRESS = 13,
  DOVRIK_ERROR_BODY = 14
} DovrikError;

/**
 * DOVRIK_ERROR:
 *
 * The error domain of every #GError the library sets, whose codes are
 * #DovrikError values: the quark dovrik_error_quark() returns.
 *
 * Since: 0.1
 */
#define DOVRIK_ERROR (dovrik_error_quark ())

/**
 * dovrik_error_quark:
 *
 * Gives the error domain of the library's errors; #DOVRIK_ERROR expands
 * to a call of it.
 *
 * Returns: the quark of the "libdovrik" error domain, the same on every
 * call.  Safe from any thread.
 *
 * Since: 0.1
 */
DOVRIK_API GQuark dovrik_error_quark (void);

/* ---- Limits ------------------------------------------------------------ */

/**
 * SECTION:limits
 * @title: Limits
 * @short_description: the bounds a context serves within
 * @include: dovrik.h
 *
 * Each context has its own limits, set with dovrik_set_limit() and read
 * with dovrik_get_limit().  Each #DovrikLimit value below gives the
 * limit's default, then the range dovrik_set_limit() accepts.
 */

/**
 * DovrikLimit:
 * @DOVRIK_LIMIT_BACKLOG: listen backlog of the socket: 10, or for a socket
 *   passed by systemd the backlog it was made with (its unit's Backlog=);
 *   1-65535 (the kernel caps it at net.core.somaxconn)
 * @DOVRIK_LIMIT_QUEUED_REQUESTS: a new connection is dropped, with no
 *   output, when more than this many new connections already wait in the
 *   queue for a worker, so at most one more than this waits (9 by
 *   default); a kept connection's next request is never dropped, and does
 *   not count: 8; 0-G_MAXINT
 * @DOVRIK_LIMIT_MAX_BODY: declared CONTENT_LENGTH above which the 413 page
 *   answers, as soon as the head is whole (the body is read and discarded
 *   after it): 10485760; 0-4294967295
 * @DOVRIK_LIMIT_HEAD_BYTES: most bytes of a request's head (its
 *   parameters): 73728 (nginx sends at most 65568); 1024-1048576
 * @DOVRIK_LIMIT_HEAD_TIMEOUT_MS: time a connection has to send its whole
 *   head: 5000; 1-3600000
 * @DOVRIK_LIMIT_IO_TIMEOUT_MS: time a callback's body read or response
 *   write may make no progress: 60000; 1-86400000
 * @DOVRIK_LIMIT_MAX_THREADS: most callbacks at once: dovrik_create()'s
 *   max_threads; -1 or 1-G_MAXINT
 * @DOVRIK_LIMIT_BODY_BUFFER: body bytes the main loop reads before a
 *   worker is taken: 65536; 0 (off)-16777216.  A body within it is read
 *   from memory, and no worker is taken until it is whole: the main loop
 *   waits for it past the head deadline for as long as it keeps to the
 *   body's rate (or, with the rate off, sends a byte within every
 *   io-timeout), and otherwise closes the connection unanswered.  A
 *   longer one is streamed once this much has arrived.  Since: 0.2
 * @DOVRIK_LIMIT_BODY_MIN_RATE: bytes per second a body must average after
 *   the grace: on the main loop over the body since the head was whole, on
 *   a worker that streams it over what that worker read since it took the
 *   body (bytes buffered before count for nothing there): 500; 0
 *   (off)-G_MAXINT.  With 0 a body on the main loop is bounded by the
 *   io-timeout alone.  Since: 0.2
 * @DOVRIK_LIMIT_BODY_GRACE_MS: time a body has before the rate counts,
 *   from when the head was whole on the main loop, and again in full from
 *   when a worker took the body: 20000; 0-86400000.  Since: 0.2
 * @DOVRIK_LIMIT_DEFERRED_REQUESTS: requests deferred at once, beyond which
 *   dovrik_request_defer() refuses: 1024; 0-G_MAXINT.  Since: 0.2
 * @DOVRIK_LIMIT_LOOP_BUFFERS: bytes of buffers the main loop may hold, all
 *   connections together, for heads and bodies still arriving: 134217728
 *   (128 MiB); 65536-1099511627776.  Each head takes its share (head-bytes
 *   plus body-buffer plus 8 KiB) before its first byte is read; past the
 *   budget a new connection is not read (its bytes wait in the socket, its
 *   head deadline stopped) until shares come back, unless its whole
 *   request came in its first 8 KiB.  Since: 0.3
 * @DOVRIK_LIMIT_OUTPUT_QUEUE: framed bytes a deferred request may have
 *   waiting for its web server before dovrik_write_response() refuses with
 *   %DOVRIK_ERROR_WOULD_BLOCK: 65536; 1-1073741824.  A write that finds
 *   the queue below it is taken whole, so the queue may pass it by that
 *   one write.  Since: 0.3
 * @DOVRIK_LIMIT_SLOW_CALLBACK_MS: time a callback may run before it counts
 *   as slow (%DOVRIK_COUNTER_SLOW_CALLBACKS) and one warning names its
 *   path and connection: 5000; 0 (off)-86400000.  A pool callback still
 *   running is noticed by the main loop within a quarter of the limit (at
 *   least 10 ms, at most a second) after it passes; one that returns past
 *   it before that is counted when it returns.  Each callback counts at
 *   most once.  Callbacks registered with %DOVRIK_HANDLER_MAIN_CONTEXT are
 *   not timed: they run on a main loop, whose own stall shows them.
 *   Since: 0.4
 *
 * The limits a service may set with dovrik_set_limit().  New limits may be
 * added at the end; the values of these never change.
 *
 * Since: 0.1
 */
typedef enum {
  DOVRIK_LIMIT_BACKLOG = 0,
  DOVRIK_LIMIT_QUEUED_REQUESTS = 1,
  DOVRIK_LIMIT_MAX_BODY = 2,
  DOVRIK_LIMIT_HEAD_BYTES = 3,
  DOVRIK_LIMIT_HEAD_TIMEOUT_MS = 4,
  DOVRIK_LIMIT_IO_TIMEOUT_MS = 5,
  DOVRIK_LIMIT_MAX_THREADS = 6,
  DOVRIK_LIMIT_BODY_BUFFER = 7,
  DOVRIK_LIMIT_BODY_MIN_RATE = 8,
  DOVRIK_LIMIT_BODY_GRACE_MS = 9,
  DOVRIK_LIMIT_DEFERRED_REQUESTS = 10,
  DOVRIK_LIMIT_LOOP_BUFFERS = 11,
  DOVRIK_LIMIT_OUTPUT_QUEUE = 12,
  DOVRIK_LIMIT_SLOW_CALLBACK_MS = 13
} DovrikLimit;

/* ---- Lifecycle --------------------------------------------------------- */

/**
 * SECTION:lifecycle
 * @title: Lifecycle
 * @short_description: creating and releasing a context
 * @include: dovrik.h
 *
 * dovrik_create() makes (or adopts) the socket and starts serving it from
 * the GLib default main context; dovrik_release() ends everything it
 * started.
 */

/**
 * dovrik_create:
 * @socket_file: path of the Unix-domain socket to create or adopt; not
 *   NULL, not empty, and short enough for a Unix socket address (107 bytes)
 * @username: (nullable): user to own the socket (and its directory when it
 *   has to be made); NULL keeps the process's real user id.  Checked, but
 *   not applied to a socket passed by systemd
 * @groupname: (nullable): group to own them; NULL keeps the process's real
 *   group id (never the user's primary group).  Checked, but not applied to
 *   a socket passed by systemd
 * @max_threads: most callbacks that run at once; -1 for no limit, otherwise
 *   at least 1
 * @error: (nullable): return location for a #DOVRIK_ERROR error
 *
 * Makes the socket's directory if it is missing (mode 0751 less the umask),
 * creates the socket with mode 0770 and the given owner, starts the worker
 * pool and watches the socket from the GLib default main context.  Requests
 * are served while a main loop iterates that context.
 *
 * The socket appears whole: it is bound under a temporary name in the
 * same directory, given its owner and mode, made to listen, and only then
 * renamed to @socket_file, so a web server never meets it with the
 * umask's mode or a wrong owner, and a stale socket it replaces is
 * replaced in one step (the path is never missing meanwhile).  A stale
 * socket file at @socket_file is replaced; any other file, or a socket
 * another process still listens on, is left alone and creation fails.
 * Of contexts made on a path where nothing is at the same moment (a
 * double start), one gets it and the others fail as for a live socket;
 * release removes the socket file only while it is still the one the
 * context made.  A path whose directory part leaves no room for a
 * temporary name beside it (over about 100 bytes) is bound in place, as
 * before: there the umask applies until the mode is set, and a stale
 * socket is removed first.  Call from any thread; no main loop needs to
 * run.
 *
 * @socket_file is always a file name: "127.0.0.1:9000" here is a socket
 * file of that name in the working directory, not a TCP address.  To
 * listen on TCP, use dovrik_create_for_address().
 *
 * Socket activation: when systemd started the process with listening
 * sockets (LISTEN_PID is this process, LISTEN_FDS counts them from
 * descriptor 3) and one of them is a listening Unix stream socket bound to
 * @socket_file, spelled exactly as given, that socket is adopted instead:
 * no directory, file, owner or mode is made or changed (the socket unit's
 * SocketUser=, SocketGroup=, SocketMode= and Backlog= apply), and it is
 * made non-blocking and close-on-exec.  A passed descriptor that is meant
 * for @socket_file (bound to it, or named so in LISTEN_FDNAMES) but is not
 * a listening Unix stream socket bound to that spelling fails with
 * %DOVRIK_ERROR_SOCKET_OPEN; so does a second context on a socket another
 * live context adopted.  Other paths are made as above.  The environment
 * is left as it is, and libsystemd marks every passed descriptor
 * close-on-exec.
 *
 * Signals: the first call initialises libfcgi, which leaves a handler that
 * does nothing installed for SIGPIPE in the whole process, so that a write
 * to a web server that went away fails with %DOVRIK_ERROR_WRITE instead of
 * killing the process.  libfcgi would also take over SIGTERM and SIGUSR1;
 * the library gives the service back whatever it had for those two.
 *
 * Returns: (transfer full): the new context, to be passed to
 *   dovrik_release(); NULL on failure, with @error set (except for a NULL or
 *   empty @socket_file, which only logs a critical warning).
 *
 * Since: 0.1
 */
DOVRIK_API DovrikCtx *dovrik_create (const gchar *socket_file,
                                     const gchar *username,
                                     const gchar *groupname,
                                     gint max_threads,
                                     GError **error) G_GNUC_WARN_UNUSED_RESULT;

/**
 * dovrik_create_for_address:
 * @address: where to listen: "IPV4:PORT" ("127.0.0.1:9000"),
 *   "[IPV6]:PORT" ("[::1]:9000"), "*:PORT" (every address of the host),
 *   "localhost:PORT" (127.0.0.1), or "systemd:NAME" (the socket systemd
 *   passed under FileDescriptorName=NAME); not NULL
 * @allowed_clients: (nullable) (array zero-terminated=1): the peers a TCP
 *   listener serves, each "ADDRESS" or "ADDRESS/PREFIXLEN", IPv4 or IPv6
 *   ("10.0.0.5", "192.168.10.0/24", "fd00::/8"); NULL or empty serves
 *   loopback peers only (127.0.0.0/8 and ::1).  Copied
 * @max_threads: most callbacks that run at once; -1 for no limit, otherwise
 *   at least 1
 * @error: (nullable): return location for a #DOVRIK_ERROR error
 *
 * Makes a context that listens on a TCP address, or on a socket systemd
 * passed by name, and serves it as dovrik_create() serves its Unix socket:
 * the same limits, counters, status page, callbacks, run queue and
 * release.  Only the listener and the accepting of connections differ.
 *
 * A new creation function rather than one that takes a descriptor or a
 * #GSocket: the library must know what it listens on to apply the allowed
 * clients, to adopt the matching socket systemd passed and to say what it
 * serves (dovrik_get_address()), and a caller gives it as text, as the
 * configuration of every other FastCGI service does.
 *
 * Addresses are numeric: no name but "localhost" is looked up, so creation
 * never waits on DNS.  PORT is 0-65535; 0 picks a free port, which
 * dovrik_get_address() tells.  "*:PORT" listens on an IPv6 socket that
 * takes IPv4 connections too, or on IPv4 alone where the host has no
 * IPv6; "[IPV6]:PORT" takes IPv6 alone.  The listener has SO_REUSEADDR, so
 * a restart never waits for the last one's connections to time out.
 * Accepted connections get TCP_NODELAY, and TCP keepalive (the first probe
 * after 60 s of silence, then every 10 s, given up after 6), so that the
 * kept connections of a web server whose host vanished end within about
 * two minutes.
 *
 * "systemd:NAME" names the socket by its socket unit's
 * FileDescriptorName=: a spelling no TCP address or port can take (an
 * address's port is numeric), the name systemd already gives the socket,
 * so one unit file says which context takes which socket.  It adopts the
 * first listening stream socket of that name (Unix or TCP) that no live
 * context of the process serves; none fails with
 * %DOVRIK_ERROR_SOCKET_OPEN.  A TCP address is adopted too when systemd
 * passed a listening TCP socket bound to exactly that address and port, as
 * dovrik_create() adopts a passed Unix socket bound to its path.  An
 * adopted socket keeps what its unit set (Backlog=, and for a Unix socket
 * its owner and mode) and stays open after release, for the next context.
 * A passed socket that no context took by the time the default main
 * context first runs after a context was created is warned about, once per
 * process: a service makes its contexts before it runs its loop, so a
 * socket left over then is one the socket unit and the program disagree
 * on, whose connections would otherwise wait unanswered without a word.
 *
 * Allowed clients: a TCP peer whose address is not on the list is closed
 * right after accept, before any byte is read, counted in
 * %DOVRIK_COUNTER_REFUSED_PEERS and logged at debug level with its address
 * (log domain "dovrik").  An IPv4 peer on an IPv6 listener matches IPv4
 * entries.  With no list, the context logs once that it serves loopback
 * peers only and how to allow others.  The list does not apply to a Unix
 * socket adopted by name: its file mode says who may connect.
 *
 * FastCGI carries no authentication and no encryption: whoever reaches the
 * port can send any request as the web server, and read the answers.  The
 * allowed clients only check addresses.  Between hosts, keep the traffic
 * on a private network or in a tunnel (WireGuard, IPsec).
 *
 * Returns: (transfer full): the new context, to be passed to
 *   dovrik_release(); NULL on failure, with @error set:
 *   %DOVRIK_ERROR_ADDRESS when @address or an entry of @allowed_clients
 *   does not parse, %DOVRIK_ERROR_SOCKET_OPEN when the socket cannot be
 *   made, bound, listened on or adopted, %DOVRIK_ERROR_THREAD_POOL as
 *   dovrik_create().  A NULL @address only logs a critical warning.
 *
 * Since: 0.4
 */
DOVRIK_API DovrikCtx *dovrik_create_for_address (const gchar *address,
                                                 const gchar *const *allowed_clients,
                                                 gint max_threads,
                                                 GError **error) G_GNUC_WARN_UNUSED_RESULT;

/**
 * dovrik_get_address:
 * @ctx: the context
 *
 * What the context listens on: "127.0.0.1:43117", "[::1]:9000" or "[::]:80"
 * for TCP (the port the kernel picked when 0 was asked for), or the path of
 * its Unix socket.  Any thread may call it between creation and
 * dovrik_release().
 *
 * Returns: (transfer full): a new string, to be freed with g_free(); NULL
 *   with a critical warning when @ctx is NULL, or has been released (a
 *   context another reference still holds).
 *
 * Since: 0.4
 */
DOVRIK_API gchar *dovrik_get_address (DovrikCtx *ctx) G_GNUC_WARN_UNUSED_RESULT;

/**
 * dovrik_release:
 * @ctx: (nullable) (transfer full): a context from dovrik_create()
 *
 * Stops accepting, ends idle kept connections, gives connections still
 * sending their head, or a body within the body-buffer limit, up to 200 ms
 * (then closes them unanswered), serves every request already accepted
 * (queued ones included) and waits for every running callback to return
 * (their body reads and writes are bounded by the io-timeout limit, but a
 * callback that blocks on anything else delays release until it returns),
 * ends the deferred requests the service has not finished, then removes
 * the socket file
 * and the directory if dovrik_create() made it (only when it is empty).  A
 * socket passed by systemd stays: its file, its directory and the inherited
 * descriptor are left as they were, connections keep queueing on it, and a
 * later dovrik_create() on the same path adopts it again.
 *
 * Call it on the thread that iterates the default main context, or while no
 * thread iterates it, and never from a callback: it waits for the callbacks,
 * its caller's own included, and would never return.  NULL is accepted and
 * ignored.
 *
 * Since 0.4 the context has references (dovrik_ctx_ref()): release stops
 * everything as above, at once, and lets go of the caller's reference.
 * Holders of other references may still pass the context to the
 * registration, limit and counter functions once release has returned,
 * which then refuse (with a critical warning) or read what it had; they
 * let go with dovrik_ctx_unref().  While release runs, only the callbacks
 * it waits for may still call them.
 *
 * Since: 0.1
 */
DOVRIK_API void dovrik_release (DovrikCtx *ctx);

/**
 * dovrik_ctx_ref:
 * @ctx: a context
 *
 * Takes a reference on @ctx: the record stays allocated until the last
 * reference goes.  A reference does not keep the context serving;
 * dovrik_release() stops it all the same.  Any thread.
 *
 * Returns: (transfer full): @ctx
 *
 * Since: 0.4
 */
DOVRIK_API DovrikCtx *dovrik_ctx_ref (DovrikCtx *ctx);

/**
 * dovrik_ctx_unref:
 * @ctx: (transfer full): a context
 *
 * Lets go of a reference on @ctx.  When it was the last one and
 * dovrik_release() has not stopped the context, the context is stopped as
 * dovrik_release() stops it, but never inside this call: the stop is
 * handed to the default main context, where it runs at the next
 * iteration, and the record is freed after it.  So a binding's garbage
 * collector may let go of a context on any thread, a callback's included,
 * or while it holds a lock of its own that a callback needs (Python's
 * interpreter lock), without waiting for the callbacks that release waits
 * for.  A service that wants the socket gone at a known moment calls
 * dovrik_release() itself.  Any thread.
 *
 * Since: 0.4
 */
DOVRIK_API void dovrik_ctx_unref (DovrikCtx *ctx);

/* ---- Paths ------------------------------------------------------------- */

/**
 * SECTION:paths
 * @title: Paths
 * @short_description: which callback serves which request path
 * @include: dovrik.h
 *
 * A request is served by the callback registered for its exact path, or
 * else by the one registered for the longest prefix that begins the path;
 * a path no registration serves gets the library's 400 page.
 */

/**
 * dovrik_add_path: (skip)
 * @ctx: the context
 * @path: request path to serve, matched byte for byte (no decoding, case
 *   counts); copied
 * @callback: function that serves it
 * @user_data: (nullable): passed to every call of @callback; the library
 *   never frees or reads it
 * @error: (nullable): return location for a #DOVRIK_ERROR error
 *
 * Registers @callback for @path.  Any thread may call it, a callback
 * included, between dovrik_create() and dovrik_release().  A request for
 * "//name" is looked up as "/name".
 *
 * Returns: TRUE when the path was added; FALSE when it is registered
 *   already (%DOVRIK_ERROR_PATH_EXISTS, the existing registration stays) or
 *   an argument is invalid (critical warning, @error untouched).
 *
 * Since: 0.1
 */
DOVRIK_API gboolean dovrik_add_path (DovrikCtx *ctx,
                                     const gchar *path,
                                     DovrikRequestCallback callback,
                                     gpointer user_data,
                                     GError **error);

/**
 * dovrik_add_path_full: (rename-to dovrik_add_path)
 * @ctx: the context
 * @path: request path to serve, as for dovrik_add_path()
 * @callback: (scope notified) (closure user_data) (destroy notify): function
 *   that serves it
 * @user_data: (nullable): passed to every call of @callback
 * @notify: (nullable): called with @user_data once the registration is
 *   gone: when dovrik_remove_path() removes it or dovrik_release() ends the
 *   context.  It runs once, never while a callback that received @user_data
 *   is still running (so on the thread of the last such callback, or of the
 *   removal), and never under a lock of the library's.
 * @error: (nullable): return location for a #DOVRIK_ERROR error
 *
 * dovrik_add_path() with a destroy notification.  When registration fails,
 * @notify is not called: @user_data stays the caller's.
 *
 * Returns: as dovrik_add_path().
 *
 * Since: 0.2
 */
DOVRIK_API gboolean dovrik_add_path_full (DovrikCtx *ctx,
                                          const gchar *path,
                                          DovrikRequestCallback callback,
                                          gpointer user_data,
                                          GDestroyNotify notify,
                                          GError **error) G_GNUC_WARN_UNUSED_RESULT;

/**
 * dovrik_add_prefix:
 * @ctx: the context
 * @prefix: beginning of the paths to serve, matched byte for byte; "/"
 *   serves every path (a default handler); copied
 * @callback: (scope notified) (closure user_data) (destroy notify): function
 *   that serves them
 * @user_data: (nullable): passed to every call of @callback
 * @notify: (nullable): as for dovrik_add_path_full()
 * @error: (nullable): return location for a #DOVRIK_ERROR error
 *
 * Registers @callback for every request path that begins with @prefix and
 * has no exact registration: an exact path always wins, and among prefixes
 * the longest that begins the path.  A path no registration serves gets the
 * 400 page.  Any thread may call it, a callback included.  A request for
 * "//name" is looked up as "/name"; the callback takes the part of the path
 * after @prefix from dovrik_request_get_path_rest() (since 0.4), which
 * counts it the same way.
 *
 * Returns: TRUE when the prefix was added; FALSE when it is registered
 *   already as a prefix (%DOVRIK_ERROR_PATH_EXISTS), or with a critical
 *   warning when an argument is invalid.
 *
 * Since: 0.2
 */
DOVRIK_API gboolean dovrik_add_prefix (DovrikCtx *ctx,
                                       const gchar *prefix,
                                       DovrikRequestCallback callback,
                                       gpointer user_data,
                                       GDestroyNotify notify,
                                       GError **error) G_GNUC_WARN_UNUSED_RESULT;

/**
 * dovrik_remove_prefix:
 * @ctx: the context
 * @prefix: a prefix given to dovrik_add_prefix()
 *
 * Unregisters @prefix, as dovrik_remove_path() does a path.
 *
 * Since: 0.2
 */
DOVRIK_API void dovrik_remove_prefix (DovrikCtx *ctx, const gchar *prefix);

/**
 * dovrik_remove_path:
 * @ctx: the context
 * @path: a path given to dovrik_add_path()
 *
 * Unregisters @path; nothing happens when it is not registered.  A request
 * that found the path before the call may still be running its callback
 * with the old @user_data after this returns.  Any thread may call it.
 *
 * Since: 0.1
 */
DOVRIK_API void dovrik_remove_path (DovrikCtx *ctx, const gchar *path);

/**
 * DovrikHandlerFlags:
 * @DOVRIK_HANDLER_NONE: an exact path, its callback on the pool
 * @DOVRIK_HANDLER_PREFIX: the path is a prefix, as for dovrik_add_prefix()
 * @DOVRIK_HANDLER_MAIN_CONTEXT: the callback runs on a #GMainContext, not
 *   on the pool: the one given to dovrik_add_handler(), or when that is
 *   NULL the thread-default main context of the registering thread
 *   (g_main_context_ref_thread_default())
 *
 * How dovrik_add_handler() registers a callback.  New flags may be added;
 * the values of these never change.
 *
 * Since: 0.4
 */
typedef enum /*< flags >*/ {
  DOVRIK_HANDLER_NONE = 0,
  DOVRIK_HANDLER_PREFIX = 1 << 0,
  DOVRIK_HANDLER_MAIN_CONTEXT = 1 << 1
} DovrikHandlerFlags;

/**
 * dovrik_add_handler:
 * @ctx: the context
 * @path: request path to serve, matched as dovrik_add_path()'s, or with
 *   %DOVRIK_HANDLER_PREFIX the beginning of the paths, as
 *   dovrik_add_prefix()'s; copied
 * @flags: a prefix or an exact path, and where the callback runs
 * @context: (nullable): with %DOVRIK_HANDLER_MAIN_CONTEXT, the main context
 *   the callback runs on, or NULL for the registering thread's
 *   thread-default one; NULL without the flag.  Referenced while the
 *   registration lasts.
 * @callback: (scope notified) (closure user_data) (destroy notify): function
 *   that serves the requests
 * @user_data: (nullable): passed to every call of @callback
 * @notify: (nullable): called with @user_data once the registration is gone
 *   and no call of @callback is running or waiting, as for
 *   dovrik_add_path_full()
 * @error: (nullable): return location for a #DOVRIK_ERROR error
 *
 * Registers @callback for @path: the one registration function that takes
 * every choice as an argument, in the same order as the others.
 * dovrik_add_path_full() and dovrik_add_prefix() are this function with
 * %DOVRIK_HANDLER_NONE and %DOVRIK_HANDLER_PREFIX.
 *
 * With %DOVRIK_HANDLER_MAIN_CONTEXT the worker that read the request reads
 * its whole body into memory (up to the max-body limit, under the same
 * bounds as a callback's reads), defers it (dovrik_request_defer()) and is
 * free at once; @callback then runs on the thread that iterates the main
 * context, which is what a runtime that allows callbacks on one thread
 * only needs (gjs), and what a single-threaded service wants.  There it
 * answers as a pool callback does, body reads included, and what it
 * returns means the same: when it returns, the library finishes the
 * request (after its 400 page for FALSE).  It may instead defer the
 * request again with dovrik_request_defer(), which then returns TRUE, and
 * finish it later on any thread.  Such a request counts against the
 * deferred-requests limit from when the worker hands it over; when the
 * limit is reached, or release has begun, the worker answers it with the
 * 503 page instead.  A request whose web server leaves before its turn is
 * finished without calling @callback.
 *
 * dovrik_release() does not wait for main contexts: callbacks still
 * waiting for theirs are dropped (their requests end as unanswered
 * deferred requests do at release, @callback is never called for them),
 * and one running on another thread meanwhile finds its request ended, as
 * any deferred request at release.  A main context that nobody iterates
 * holds nothing of the context's after release.
 *
 * Any thread may call it, a callback included, between dovrik_create()
 * and dovrik_release().
 *
 * Returns: TRUE when the path was added; FALSE when it is registered
 *   already (%DOVRIK_ERROR_PATH_EXISTS; @notify is not called, @user_data
 *   stays the caller's), or with a critical warning when an argument is
 *   invalid.
 *
 * Since: 0.4
 */
DOVRIK_API gboolean dovrik_add_handler (DovrikCtx *ctx,
                                        const gchar *path,
                                        DovrikHandlerFlags flags,
                                        GMainContext *context,
                                        DovrikRequestCallback callback,
                                        gpointer user_data,
                                        GDestroyNotify notify,
                                        GError **error);

/**
 * dovrik_remove_handler:
 * @ctx: the context
 * @path: a path or prefix given to dovrik_add_handler()
 * @flags: %DOVRIK_HANDLER_PREFIX when @path is a prefix; the other flags
 *   are ignored
 *
 * Unregisters @path, as dovrik_remove_path() (or dovrik_remove_prefix()
 * with %DOVRIK_HANDLER_PREFIX) does.  Requests already handed to a main
 * context still get their callback.
 *
 * Since: 0.4
 */
DOVRIK_API void dovrik_remove_handler (DovrikCtx *ctx, const gchar *path,
                                       DovrikHandlerFlags flags);

/* ---- Handler services: only from the callback that received @request --- */

/**
 * SECTION:requests
 * @title: Serving a request
 * @short_description: what a callback reads and writes
 * @include: dovrik.h
 *
 * These functions work on a #DovrikRequest only from the callback that
 * received it, on that callback's thread; a request dovrik_request_defer()
 * deferred is the exception its documentation describes.
 */

/**
 * dovrik_read_parameter:
 * @request: the request the callback received
 * @parameter: CGI parameter name as the web server sends it, such as
 *   "QUERY_STRING"; not empty
 *
 * Reads one of the CGI parameters the web server sent with @request.
 *
 * Returns: (transfer full) (nullable): a copy of the parameter's value, to
 *   be freed with g_free(); it stays valid after the request has ended.  An
 *   empty value gives "", a missing parameter NULL.  NULL with a critical
 *   warning when an argument is invalid.
 *
 * Since: 0.1
 */
DOVRIK_API gchar *dovrik_read_parameter (DovrikRequest *request,
                                         const gchar *parameter) G_GNUC_WARN_UNUSED_RESULT;

/**
 * dovrik_request_get_path_rest:
 * @request: the request the callback received, or a deferred one
 *
 * Gives the part of request->path after the prefix that matched it: "1"
 * for "/notes/1" served by the prefix "/notes/", "notes/1" under the
 * prefix "/", and "" when the path was matched exactly (or is the prefix
 * itself).  It is counted in the path as it was looked up, so a "//name"
 * request, looked up as "/name", gives the same rest as "/name": take it
 * from here rather than from request->path + strlen (prefix).  Not
 * decoded, no query string.  Any thread that may use @request.
 *
 * Returns: (transfer none): the rest, part of request->path, valid for as
 *   long as @request; NULL with a critical warning when an argument is
 *   invalid (a record the library did not make).
 *
 * Since: 0.4
 */
DOVRIK_API const gchar *dovrik_request_get_path_rest (DovrikRequest *request);

/**
 * dovrik_read_request_body:
 * @request: the request the callback received
 * @buffer: (out caller-allocates) (array length=buffer_len) (element-type guint8):
 *   where the bytes go
 * @buffer_len: most bytes to read, at least 1
 *
 * Reads the next bytes of the request body straight into @buffer, as sent
 * (NUL bytes included, no terminating NUL added).  Call it until it returns
 * fewer bytes than asked for; after that every call returns 0.  It delivers
 * what the web server sent, even beyond request->content_length.
 *
 * A body that cannot be read to its end is never passed off as a short
 * one: when the connection closes or breaks, the web server aborts the
 * request or sends something other than body records, no byte arrives for
 * the io-timeout limit (60 s), or the body ends before
 * request->content_length bytes, the call returns -1, and so does every
 * later call on the request.  The bytes of that last call are not counted.
 *
 * Returns: the number of bytes placed in @buffer (0 to @buffer_len); -1
 *   when the body was cut short (no warning); -1 with a critical warning
 *   when an argument is invalid.
 *
 * Since: 0.1
 */
DOVRIK_API gssize dovrik_read_request_body (DovrikRequest *request,
                                            gchar *buffer,
                                            gint buffer_len) G_GNUC_WARN_UNUSED_RESULT;

/**
 * dovrik_request_read_body_bytes:
 * @request: the request the callback received
 * @max_bytes: most bytes the body may have; 0 accepts only an empty body
 * @error: (nullable): return location for a #DOVRIK_ERROR error
 *
 * Reads the whole request body, as dovrik_read_request_body() would in a
 * loop, into one #GBytes.  It never returns part of a body: a body that
 * declares more than @max_bytes (request->content_length) fails at once,
 * before a byte is read, and one that turns out longer while it is read
 * (the web server sent more than it declared, or declared nothing) fails
 * once byte @max_bytes + 1 arrives.  Either way what is left of the body is
 * read and discarded by the library after the callback returns, and the
 * callback may still answer (a 413, say).  The read is bounded as the
 * body reads are: io-timeout-ms without a byte, and the body's rate.
 * Memory is taken as the body arrives (at most request->content_length up
 * front), never @max_bytes at once.
 *
 * Only from the callback, before dovrik_request_defer(); calling it again
 * after the body was read gives an empty #GBytes.
 *
 * Returns: (transfer full) (nullable): the body, to be released with
 *   g_bytes_unref() (an empty body is an empty #GBytes, not NULL); NULL
 *   with %DOVRIK_ERROR_BODY when the body is longer than @max_bytes ("The
 *   request body is larger than N bytes") or was cut short ("The request
 *   body was cut short": see dovrik_read_request_body()); NULL with a
 *   critical warning when an argument is invalid.
 *
 * Since: 0.4
 */
DOVRIK_API GBytes *dovrik_request_read_body_bytes (DovrikRequest *request,
                                                   gsize max_bytes,
                                                   GError **error) G_GNUC_WARN_UNUSED_RESULT;

/**
 * dovrik_write_response:
 * @request: the request the callback received
 * @buffer: (array length=buffer_len) (element-type guint8): bytes to append
 *   to the response
 * @buffer_len: number of bytes, or -1 when @buffer is a NUL-terminated
 *   string (the NUL is not written); 0 and values below -1 are invalid
 * @error: (nullable): return location for a #DOVRIK_ERROR error
 *
 * Appends bytes to the request's output, which the library sends on when
 * its buffer fills, when dovrik_request_flush() asks, and when the request
 * ends.  Writing the "Status:" and "Content-Type:" lines and the blank line
 * is the callback's job.  A successful call from the callback allocates
 * nothing.
 *
 * On a deferred request (from dovrik_request_defer() on, whichever thread
 * writes, the callback itself included) the call never waits on the web
 * server: the framed records join the request's output queue, which the
 * main loop sends as the socket takes them.  While that queue holds the
 * output-queue limit (65536 bytes) or more, the call takes nothing and
 * fails with %DOVRIK_ERROR_WOULD_BLOCK; a source from
 * dovrik_request_create_writable_source() dispatches once a write would be
 * taken again.  A write that finds the queue below the limit is taken
 * whole.  So no byte is ever dropped without the writer being told.
 *
 * A NUL-terminated string longer than G_MAXINT bytes is written in pieces
 * of at most G_MAXINT bytes, and the total is returned.
 *
 * Returns: the number of bytes written; -1 with a critical warning when an
 *   argument is invalid (@error untouched); a negative value with
 *   %DOVRIK_ERROR_WRITE when the web server can no longer be written to (it
 *   hung up, or read nothing for the io-timeout limit, 60 s: "Connection
 *   timed out"; for a deferred request: it left, or the context was
 *   released); -1 with %DOVRIK_ERROR_WOULD_BLOCK when a deferred request's
 *   queue is full and nothing was written.  A failed write is not retried.
 *
 * Since: 0.1
 */
DOVRIK_API gssize dovrik_write_response (DovrikRequest *request,
                                         const gchar *buffer,
                                         gint buffer_len,
                                         GError **error);

/**
 * dovrik_request_respond:
 * @request: the request the callback received, or a deferred one
 * @status: the HTTP status, 100 to 999
 * @content_type: (nullable): the Content-Type line's value, such as
 *   "text/plain; charset=utf-8"; NULL for no Content-Type line
 * @body: (nullable) (array length=length) (element-type guint8): the
 *   body's bytes, NUL bytes included when @length says so; NULL only with
 *   @length 0
 * @length: bytes of @body, or -1 when @body is a NUL-terminated string
 *   (the NUL is not written); 0 for no body
 * @error: (nullable): return location for a #DOVRIK_ERROR error
 *
 * Writes a whole answer in one call: the status line with its reason
 * phrase, the content type, the body's length, the blank line, then the
 * body.  For example dovrik_request_respond (request, 404, "text/plain",
 * "no such note\n", -1, NULL) writes, byte for byte:
 *
 * |[
 * Status: 404 Not Found\r\n
 * Content-Type: text/plain\r\n
 * Content-Length: 13\r\n
 * \r\n
 * no such note\n
 * ]|
 *
 * The reason phrase is HTTP's for the common statuses; another status
 * gets its class's name ("Successful", "Client Error", ...), and one past
 * 599 "Unknown".  A NULL @content_type writes no Content-Type line, which
 * suits an answer without a body (204, 304, a redirect); a body should say
 * its type.  "Content-Length:" is always written, except for the statuses
 * HTTP gives no body (1xx, 204, 304): with it the web server tells a whole
 * answer from one cut short and keeps its client's connection without
 * chunking.
 *
 * The answer goes the way dovrik_write_response()'s bytes go, with the
 * same thread rules: from the callback on its thread, and on a deferred
 * request from any thread, one at a time, never waiting on the web
 * server.  Being the answer's first write, it finds a deferred request's
 * output queue empty, so the whole answer is taken at once (never refused
 * with %DOVRIK_ERROR_WOULD_BLOCK) and the main loop sends it.  FALSE with
 * %DOVRIK_ERROR_WRITE means the web server could no longer be written to,
 * possibly part-way: some of the answer may have gone out, nothing more
 * can, and the Content-Length it was sent with tells the web server that
 * the answer was cut short.  Either way the callback returns TRUE after it
 * (FALSE would append the 400 page), and a deferred request is finished
 * as usual.
 *
 * One answer per request: a call on a request whose answer was begun (by
 * an earlier call, or by dovrik_write_response()) is a programming error:
 * it writes nothing and returns FALSE with a critical warning.  So is a
 * @status out of range, a @content_type that is empty or holds a line
 * break, and a body with a status that has none.  More lines (a Location,
 * a Cache-Control) need dovrik_write_response(), which writes the head
 * as the callback spells it.
 *
 * Returns: TRUE when the whole answer was written (it goes out when the
 *   request ends, or with dovrik_request_flush()); FALSE with
 *   %DOVRIK_ERROR_WRITE as said above (also for a deferred request whose
 *   web server left, or whose context was released), or with a critical
 *   warning on a programming error.
 *
 * Since: 0.4
 */
DOVRIK_API gboolean dovrik_request_respond (DovrikRequest *request,
                                            guint status,
                                            const gchar *content_type,
                                            const void *body,
                                            gssize length,
                                            GError **error);

/**
 * dovrik_read_request_query_parameters:
 * @request: the request the callback received
 * @parameters: (out) (transfer full) (element-type utf8 utf8) (nullable):
 *   where the table is stored
 *
 * Parses QUERY_STRING strictly: pairs split at "&", each exactly one "=",
 * names and values percent-decoded ("+" stays "+"; `%00` and a cut escape
 * are errors), no name twice.
 *
 * Returns: TRUE with a new table of decoded names to decoded values (empty
 *   when there is no query string), which outlives the request and is
 *   released with g_hash_table_unref(); FALSE with *@parameters set to NULL
 *   for a malformed query string; FALSE with *@parameters untouched and a
 *   critical warning when an argument is invalid.
 *
 * Since: 0.1
 */
DOVRIK_API gboolean dovrik_read_request_query_parameters (DovrikRequest *request,
                                                          GHashTable **parameters)
    G_GNUC_WARN_UNUSED_RESULT;

/* ---- Limits ------------------------------------------------------------ */

/**
 * dovrik_set_limit:
 * @ctx: the context
 * @limit: which limit
 * @value: its new value, in the range the #DovrikLimit list gives
 * @error: (nullable): return location for a #DOVRIK_ERROR error
 *
 * Changes one of the context's limits.  Any thread may call it, a callback
 * included, between dovrik_create() and dovrik_release().  The backlog and
 * the thread count change at once; the others apply to requests read (and
 * heads begun, reads and writes started) after the call.
 *
 * Returns: TRUE when the limit has the new value; FALSE with
 *   %DOVRIK_ERROR_LIMIT, naming the limit and the value, when the value is
 *   out of range or could not be applied (nothing changes then); FALSE with
 *   a critical warning when an argument is invalid.
 *
 * Since: 0.1
 */
DOVRIK_API gboolean dovrik_set_limit (DovrikCtx *ctx,
                                      DovrikLimit limit,
                                      gint64 value,
                                      GError **error);

/**
 * dovrik_get_limit:
 * @ctx: the context
 * @limit: which limit
 *
 * Any thread may call it between dovrik_create() and dovrik_release().
 *
 * Returns: the limit's current value; -1 with a critical warning when an
 *   argument is invalid (-1 is also max-threads' "no limit").
 *
 * Since: 0.1
 */
DOVRIK_API gint64 dovrik_get_limit (DovrikCtx *ctx, DovrikLimit limit);

/* ---- Deferred answers -------------------------------------------------- */

/**
 * SECTION:deferred
 * @title: Deferred answers
 * @short_description: answering a request after its callback returned
 * @include: dovrik.h
 *
 * A callback that cannot answer at once (it waits for another service, say)
 * defers its request with dovrik_request_defer(), returns, and frees its
 * worker; any thread answers the request later and ends it with
 * dovrik_request_finish().
 *
 * Nothing done to a deferred request waits on its web server, so it may be
 * answered from the main loop: writes queue, and the main loop sends them
 * as the socket takes them.  The queue is bounded (the output-queue limit);
 * a full one refuses the write with %DOVRIK_ERROR_WOULD_BLOCK and
 * dovrik_request_create_writable_source() says when to write again.  This
 * is the shape of g_pollable_output_stream_write_nonblocking() and
 * g_pollable_output_stream_create_source(), kept on the one write call
 * that callbacks use: a request is not an object with a reference count
 * (it ends at dovrik_request_finish()), and one call that either takes a
 * write whole or refuses it whole cannot lose part of a write that a
 * caller did not check.
 *
 * An answer that streams (Server-Sent Events, progress, long polling with
 * heartbeats) sends what it has with dovrik_request_flush().
 *
 * While a request is deferred the main loop watches its connection: when
 * the web server closes it, breaks it or sends ABORT_REQUEST (its client
 * left), the connection is closed at once, the request's #GCancellable
 * (dovrik_request_get_cancellable()) is cancelled on the main-loop thread,
 * and every later call on the request fails; it still needs its
 * dovrik_request_finish(), which then only frees it.  A #GCancellable,
 * rather than a callback of the library's own, because it is what GIO's
 * asynchronous calls take: passed to the call a deferred request waits on,
 * the client's leaving cancels that call too.
 */

/**
 * dovrik_request_defer:
 * @request: the request the callback received
 *
 * Called from the callback, marks @request to be answered later: when the
 * callback returns, its worker is free at once (its return value no longer
 * matters) and @request stays valid until dovrik_request_finish().  Until
 * then dovrik_write_response(), dovrik_request_flush(),
 * dovrik_read_parameter() and dovrik_read_request_query_parameters() work
 * on it from any thread, one thread at a time, and never wait on the web
 * server; what is written before the callback returns is sent once it has
 * returned.  The body must be read before: whatever of it is still
 * unread but already received is discarded, and the call refuses while
 * more of the body is still to come.
 *
 * Returns: TRUE when the request is deferred (or was already); FALSE when
 *   it is not (the body is still coming, the deferred-requests limit is
 *   reached, or release has begun) and the callback answers it as usual;
 *   FALSE with a critical warning when its callback has returned already.
 *
 * Since: 0.2
 */
DOVRIK_API gboolean dovrik_request_defer (DovrikRequest *request) G_GNUC_WARN_UNUSED_RESULT;

/**
 * dovrik_request_finish:
 * @request: a request dovrik_request_defer() deferred
 *
 * Ends @request towards the web server with what was written, and frees
 * it: @request must not be used after.  Any thread; from the callback
 * itself too, in which case the request ends when the callback returns.
 * On a request that was not deferred it only logs a critical warning.
 * It never waits on the web server: the end of the answer joins the queue,
 * and what the socket does not take at once the main loop sends (for at
 * most io-timeout-ms without progress) before the connection goes on.
 *
 * After dovrik_release() the library has ended every deferred request
 * already: release sends what was written, the queued output included,
 * with the end of the answer, for at most 500 ms for all of them together,
 * then drops what is left and closes the connections (a request with
 * nothing written is closed without output).  Writes on such a request fail
 * with %DOVRIK_ERROR_WRITE ("... the context was released"), body reads
 * return -1, parameters read as missing, its cancellable is cancelled, and
 * dovrik_request_finish() only frees it.  A request whose web server left
 * while it was deferred is the same, its writes failing with "... the web
 * server left".
 *
 * Since: 0.2
 */
DOVRIK_API void dovrik_request_finish (DovrikRequest *request);

/**
 * dovrik_request_flush:
 * @request: the request the callback received, or a deferred one
 * @error: (nullable): return location for a #DOVRIK_ERROR error
 *
 * Sends what was written to @request so far without ending it, framed as
 * any output (STDOUT records).  From a callback the record goes out at
 * once, on the callback's thread; for a deferred request it joins the
 * queue and the main loop sends it as soon as the socket takes it, so the
 * call never waits.  Flushing with nothing written sends nothing.  For
 * it to reach the client at once the web server must not buffer the
 * answer either (docs/deploying.md: nginx's `fastcgi_buffering off` or an
 * `X-Accel-Buffering: no` header line).
 *
 * Returns: TRUE when what was written is sent or queued; FALSE with
 *   %DOVRIK_ERROR_WRITE when the web server can no longer be written to (as
 *   dovrik_write_response()), or with a critical warning when an argument
 *   is invalid.
 *
 * Since: 0.3
 */
DOVRIK_API gboolean dovrik_request_flush (DovrikRequest *request, GError **error);

/**
 * dovrik_request_create_writable_source:
 * @request: a deferred request
 *
 * Makes a source that dispatches while dovrik_write_response() on @request
 * would not fail with %DOVRIK_ERROR_WOULD_BLOCK: its queue is below the
 * output-queue limit, or the request can no longer be written at all (its
 * web server left, or the context was released), which the next write
 * reports.  Like g_pollable_output_stream_create_source(), it keeps
 * dispatching while that holds, so its callback writes and returns
 * %G_SOURCE_CONTINUE to be called again, or %G_SOURCE_REMOVE when done.
 * Set its callback with g_source_set_callback() (a #GSourceFunc) and attach
 * it to any main context.  Any thread, one thread at a time with the
 * request's other calls.  The source may outlive @request, but must be
 * destroyed before or when @request is finished: dispatching after that
 * would hand its callback a freed request.
 *
 * Returns: (transfer full) (nullable): a new source, unattached; NULL with
 *   a warning when the process is out of descriptors, or with a critical
 *   warning when an argument is invalid.
 *
 * Since: 0.3
 */
DOVRIK_API GSource *dovrik_request_create_writable_source (DovrikRequest *request)
    G_GNUC_WARN_UNUSED_RESULT;

/**
 * dovrik_request_get_cancellable:
 * @request: the request the callback received, or a deferred one
 *
 * Gives the request's #GCancellable, made on the first call.  It is
 * cancelled, on the main-loop thread (the thread that iterates the default
 * main context), when the web server leaves the request while it is
 * deferred (it closes or breaks the connection, or sends ABORT_REQUEST),
 * and when dovrik_release() ends the request unfinished; asked for after
 * that, it is cancelled already.  It is never cancelled once the request
 * is finished.  Handlers connected with g_cancellable_connect() run on the
 * main-loop thread with no lock of the library's held: they may write to,
 * or finish, the request.  Pass it to the asynchronous calls the answer
 * waits on, so that they stop when the client has left.  Any thread.
 *
 * Returns: (transfer none): the cancellable, owned by the request until
 *   dovrik_request_finish() (take a reference to keep it longer); NULL with
 *   a critical warning when an argument is invalid.
 *
 * Since: 0.3
 */
DOVRIK_API GCancellable *dovrik_request_get_cancellable (DovrikRequest *request);

/* ---- Counters and the status page -------------------------------------- */

/**
 * SECTION:counters
 * @title: Counters and the status page
 * @short_description: what a context has served, and what it serves now
 * @include: dovrik.h
 *
 * dovrik_get_counter() reads one #DovrikCounter; dovrik_add_status_path()
 * registers a page that shows them all, with the limits and the uptime.
 */

/**
 * DovrikCounter:
 * @DOVRIK_COUNTER_CONNECTIONS_ACCEPTED: connections taken from the
 *   listening socket
 * @DOVRIK_COUNTER_REQUESTS_ANSWERED: requests whose callback returned TRUE
 *   (its answer, whatever its status)
 * @DOVRIK_COUNTER_REFUSED_BAD_HEAD: 400 pages for a head over the
 *   head-bytes limit
 * @DOVRIK_COUNTER_REFUSED_UNKNOWN_PATH: 400 pages for a path nothing is
 *   registered for
 * @DOVRIK_COUNTER_REFUSED_BAD_REQUEST: 400 pages for a missing method or
 *   URI, an empty path or a malformed CONTENT_LENGTH
 * @DOVRIK_COUNTER_REFUSED_BY_CALLBACK: 400 pages after a callback that
 *   returned FALSE
 * @DOVRIK_COUNTER_REFUSED_TOO_LARGE: 413 pages: CONTENT_LENGTH above
 *   max-body
 * @DOVRIK_COUNTER_DROPPED_QUEUE_FULL: new connections dropped, with no
 *   output, by the queued-requests limit
 * @DOVRIK_COUNTER_HEADS_TIMED_OUT: connections closed because their head
 *   was not whole within head-timeout-ms
 * @DOVRIK_COUNTER_HEADS_OVER_CAP: heads over head-bytes (answered with the
 *   400 page when their BEGIN_REQUEST was sound)
 * @DOVRIK_COUNTER_HEADS_BAD_RECORD: heads refused for a record that breaks
 *   the protocol (or a peer that left inside its head)
 * @DOVRIK_COUNTER_HEADS_UNKNOWN_ROLE: requests refused for a role other
 *   than RESPONDER
 * @DOVRIK_COUNTER_BODIES_CUT: request bodies that could not be read to
 *   their end: the callback's reads returned -1, or a body within the
 *   body buffer was too slow for its bound, or still coming at release,
 *   and its connection was closed unanswered before any callback ran
 * @DOVRIK_COUNTER_WRITES_FAILED: answers that could not be written (the
 *   web server left, or read nothing for io-timeout-ms)
 * @DOVRIK_COUNTER_ACCEPT_BACKOFFS: times accepting paused for want of
 *   descriptors or memory
 * @DOVRIK_COUNTER_WAITING_FOR_HEAD: gauge: connections whose head (or
 *   buffered body) is still coming
 * @DOVRIK_COUNTER_QUEUED: gauge: connections waiting in the queue for a
 *   worker
 * @DOVRIK_COUNTER_RUNNING: gauge: connections a worker has
 * @DOVRIK_COUNTER_IDLE_KEPT: gauge: kept connections between requests
 * @DOVRIK_COUNTER_DRAINING: gauge: connections whose unread body is being
 *   read and discarded
 * @DOVRIK_COUNTER_CALLBACKS_RUNNING: gauge: callbacks running now
 * @DOVRIK_COUNTER_DEFERRED: gauge: deferred requests the service has not
 *   finished, whose web server is still there
 * @DOVRIK_COUNTER_LOOP_BUFFERED: gauge: bytes of buffers the main loop
 *   holds for heads and bodies still arriving, which loop-buffers bounds.
 *   Since: 0.3
 * @DOVRIK_COUNTER_LOOP_PAUSED: gauge: connections the main loop has
 *   stopped reading because loop-buffers is reached.  Since: 0.3
 * @DOVRIK_COUNTER_DEFERRED_HANGUPS: deferred requests whose web server
 *   left (closed the connection, broke it, or sent ABORT_REQUEST) before
 *   the service finished them.  Since: 0.3
 * @DOVRIK_COUNTER_SENDING: gauge: finished deferred requests whose
 *   answer's end is still going out from the main loop.  Since: 0.3
 * @DOVRIK_COUNTER_REFUSED_PEERS: TCP peers closed right after accept,
 *   before any byte was read, because their address is not among the
 *   context's allowed clients (see dovrik_create_for_address()); they are
 *   not counted as connections accepted.  Since: 0.4
 * @DOVRIK_COUNTER_ANSWERS_2XX: answers whose end went out (or, for a
 *   deferred request, was queued) with a status from 200 to 299, read from
 *   the "Status:" line among the header lines the answer begins with; an
 *   answer without one is a 200.  The library's own 400 and 413 pages and
 *   the status page count in their classes too.  Since: 0.4
 * @DOVRIK_COUNTER_ANSWERS_3XX: the same, 300-399.  Since: 0.4
 * @DOVRIK_COUNTER_ANSWERS_4XX: the same, 400-499.  Since: 0.4
 * @DOVRIK_COUNTER_ANSWERS_5XX: the same, 500-599; a status outside 200-599
 *   (or one that is not three digits) counts in no class.  Since: 0.4
 * @DOVRIK_COUNTER_SLOW_CALLBACKS: callbacks that ran longer than
 *   slow-callback-ms, each counted once (see
 *   %DOVRIK_LIMIT_SLOW_CALLBACK_MS).  Since: 0.4
 * @DOVRIK_COUNTER_MAX_QUEUED: the most connections %DOVRIK_COUNTER_QUEUED
 *   has counted at once since dovrik_create().  Since: 0.4
 * @DOVRIK_COUNTER_MAX_RUNNING: the most %DOVRIK_COUNTER_RUNNING has
 *   counted at once.  Since: 0.4
 * @DOVRIK_COUNTER_MAX_DEFERRED: the most %DOVRIK_COUNTER_DEFERRED has
 *   counted at once.  Since: 0.4
 * @DOVRIK_COUNTER_THREAD_LIMIT_REACHED: requests that joined the queue and
 *   found no thread for them: max-threads workers were running, none of
 *   them waiting for work or already on its way to an earlier queued
 *   request, so the request waited for one to free up (a worker that is
 *   just finishing its request counts as busy).  Since: 0.4
 * @DOVRIK_COUNTER_LISTEN_QUEUE: gauge: connections the kernel holds in the
 *   listening socket's queue, not yet accepted (what `ss -l` shows as
 *   Recv-Q), read when the counters are read; 0 where the kernel does not
 *   report it.  Since: 0.4
 * @DOVRIK_COUNTER_MAX_LISTEN_QUEUE: the most %DOVRIK_COUNTER_LISTEN_QUEUE
 *   was seen at: sampled after accepting (at most every 50 ms) and at
 *   every read of the counters.  Since: 0.4
 * @DOVRIK_COUNTER_CONNECTIONS_OPEN: gauge: connections the context holds,
 *   whatever their state; in one dovrik_get_counters() snapshot it is the
 *   sum of the gauges of the states (waiting-for-head, queued, running,
 *   idle-kept, draining, deferred and sending).  Since: 0.4
 *
 * What a context counts while it serves.  Totals count from
 * dovrik_create(); gauges (marked so) are what holds at the moment of the
 * call; the high-water marks (MAX_) never go down.  New counters may be
 * added at the end; the values of these never change.  Each is read on
 * its own with dovrik_get_counter(): a counter is added without changing
 * any struct a caller has compiled against, and each read is one atomic
 * load (the listen queue's aside), cheap enough to poll.
 * dovrik_get_counters() reads them all at
 * once, so that the gauges add up.  Every value is new in 0.2 unless it
 * says otherwise.
 *
 * Since: 0.2
 */
typedef enum {
  DOVRIK_COUNTER_CONNECTIONS_ACCEPTED = 0,
  DOVRIK_COUNTER_REQUESTS_ANSWERED = 1,
  DOVRIK_COUNTER_REFUSED_BAD_HEAD = 2,
  DOVRIK_COUNTER_REFUSED_UNKNOWN_PATH = 3,
  DOVRIK_COUNTER_REFUSED_BAD_REQUEST = 4,
  DOVRIK_COUNTER_REFUSED_BY_CALLBACK = 5,
  DOVRIK_COUNTER_REFUSED_TOO_LARGE = 6,
  DOVRIK_COUNTER_DROPPED_QUEUE_FULL = 7,
  DOVRIK_COUNTER_HEADS_TIMED_OUT = 8,
  DOVRIK_COUNTER_HEADS_OVER_CAP = 9,
  DOVRIK_COUNTER_HEADS_BAD_RECORD = 10,
  DOVRIK_COUNTER_HEADS_UNKNOWN_ROLE = 11,
  DOVRIK_COUNTER_BODIES_CUT = 12,
  DOVRIK_COUNTER_WRITES_FAILED = 13,
  DOVRIK_COUNTER_ACCEPT_BACKOFFS = 14,
  DOVRIK_COUNTER_WAITING_FOR_HEAD = 15,
  DOVRIK_COUNTER_QUEUED = 16,
  DOVRIK_COUNTER_RUNNING = 17,
  DOVRIK_COUNTER_IDLE_KEPT = 18,
  DOVRIK_COUNTER_DRAINING = 19,
  DOVRIK_COUNTER_CALLBACKS_RUNNING = 20,
  DOVRIK_COUNTER_DEFERRED = 21,
  DOVRIK_COUNTER_LOOP_BUFFERED = 22,
  DOVRIK_COUNTER_LOOP_PAUSED = 23,
  DOVRIK_COUNTER_DEFERRED_HANGUPS = 24,
  DOVRIK_COUNTER_SENDING = 25,
  DOVRIK_COUNTER_REFUSED_PEERS = 26,
  DOVRIK_COUNTER_ANSWERS_2XX = 27,
  DOVRIK_COUNTER_ANSWERS_3XX = 28,
  DOVRIK_COUNTER_ANSWERS_4XX = 29,
  DOVRIK_COUNTER_ANSWERS_5XX = 30,
  DOVRIK_COUNTER_SLOW_CALLBACKS = 31,
  DOVRIK_COUNTER_MAX_QUEUED = 32,
  DOVRIK_COUNTER_MAX_RUNNING = 33,
  DOVRIK_COUNTER_MAX_DEFERRED = 34,
  DOVRIK_COUNTER_THREAD_LIMIT_REACHED = 35,
  DOVRIK_COUNTER_LISTEN_QUEUE = 36,
  DOVRIK_COUNTER_MAX_LISTEN_QUEUE = 37,
  DOVRIK_COUNTER_CONNECTIONS_OPEN = 38
} DovrikCounter;

/**
 * dovrik_get_counter:
 * @ctx: the context
 * @counter: which counter
 *
 * Any thread may call it between dovrik_create() and dovrik_release().
 * Each read is one atomic load, except %DOVRIK_COUNTER_LISTEN_QUEUE, which
 * asks the kernel and takes the counters' lock, as dovrik_get_counters()
 * does.  On a released context that another reference still holds it
 * reads the last figures (the listen queue as last read).
 *
 * Returns: the counter's value (see #DovrikCounter); 0 with a critical
 *   warning when an argument is invalid.
 *
 * Since: 0.2
 */
DOVRIK_API guint64 dovrik_get_counter (DovrikCtx *ctx, DovrikCounter counter);

/**
 * dovrik_get_counters:
 * @ctx: the context
 * @values: (array length=n_values) (out caller-allocates): where the
 *   counters go, values[i] for the #DovrikCounter i
 * @n_values: how many @values has room for
 *
 * Reads every counter at once, from one consistent snapshot: the gauges of
 * the connections' states are read under the lock their every change is
 * made under, so they add up to %DOVRIK_COUNTER_CONNECTIONS_OPEN, and a
 * total read after a gauge is never older than it.  Costs one short
 * hold of that lock and, for %DOVRIK_COUNTER_LISTEN_QUEUE, one question to
 * the kernel: cheap enough for a status page or a scraper, not for every
 * request.  Any thread may call it between dovrik_create() and
 * dovrik_release().
 *
 * Returns: how many values were filled: the smaller of @n_values and the
 *   number of counters this build has (the last #DovrikCounter plus one),
 *   so a caller compiled against an older header gets what it knows; 0
 *   with a critical warning when an argument is invalid or the context
 *   has been released (dovrik_get_counter() still reads its last figures).
 *
 * Since: 0.4
 */
DOVRIK_API gsize dovrik_get_counters (DovrikCtx *ctx, guint64 *values, gsize n_values);

/**
 * dovrik_add_status_path:
 * @ctx: the context
 * @path: request path of the status page, matched like dovrik_add_path()'s;
 *   copied
 * @error: (nullable): return location for a #DOVRIK_ERROR error
 *
 * Registers a path that answers the context's counters, its limits and its
 * uptime: plain text ("name: value" lines), or JSON when the query string
 * is "json" (or has a "json" parameter), or the OpenMetrics text format
 * (for Prometheus) when it is "openmetrics", never cached.  Each names the
 * instance too: its process id, the library's version, the socket it
 * listens on and its start time (ISO 8601, UTC), and every figure comes
 * from one dovrik_get_counters() snapshot.  Unlike a callback's path, the
 * status path is matched exactly as sent: "//status" is not the page
 * registered as "/status" (it is answered as any other path would be), so
 * a web server's rule for "/status" cannot be stepped around with a
 * doubled slash.  Anyone who can reach the path sees it: keep it private
 * in the web server (docs/errors.md).  Thread rules and failures are
 * dovrik_add_path()'s; dovrik_remove_path() removes it.
 *
 * Returns: TRUE when the path was added; FALSE with
 *   %DOVRIK_ERROR_PATH_EXISTS, or with a critical warning when an argument
 *   is invalid.
 *
 * Since: 0.2
 */
DOVRIK_API gboolean dovrik_add_status_path (DovrikCtx *ctx,
                                            const gchar *path,
                                            GError **error);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (DovrikCtx, dovrik_release)

G_END_DECLS

#endif /* DOVRIK_H */
