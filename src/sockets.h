/* SPDX-License-Identifier: LGPL-2.1-or-later */
// libdovrik's sockets: the owner a socket file is given and its directory,
// binding a Unix socket under a hidden name beside its path and renaming it
// into place, what may already be at the path, the sockets systemd passes
// (found by path, by TCP address or by name, and the process's register of
// those a context has adopted), the listen queue and backlog the kernel
// reports, TCP addresses and listeners, the allowed clients and matching a
// peer against them, and what accepted TCP connections are set to.
// Functions of sockets, paths and addresses: none reads or changes a
// context, which passes in what they need and stores what they give back,
// so that what is asked of the kernel and the file system reads apart from
// the state machine.  Included once, into the implementation unit, and
// never installed.

#ifndef DOVRIK_SOCKETS_H
#define DOVRIK_SOCKETS_H

#include "dovrik.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include "ownership.h"

// ---- Modes, keepalive and addresses ------------------------------------

namespace {

// The socket's directory and the socket itself, as the API promises them.
constexpr mode_t DOVRIK_SOCKET_DIR_MODE = 0751;
constexpr mode_t DOVRIK_SOCKET_MODE = 0770;

// Keepalive on accepted TCP connections: the first probe after 60 s of
// silence, then every 10 s, the connection given up after 6 unanswered
// (nginx's kept upstream connections are quiet between requests, so only
// a host that is gone fails them).
constexpr int DOVRIK_TCP_KEEPIDLE_S = 60;
constexpr int DOVRIK_TCP_KEEPINTVL_S = 10;
constexpr int DOVRIK_TCP_KEEPCNT = 6;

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

}  // namespace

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

// Makes the socket's directory `dir` when it is missing, owned by `owner`.
// *created is set as soon as the directory is this call's own, before the
// step that may still fail, so that the caller's rollback removes it.
static gboolean
fcgi_prepare_socket_dir (const gchar *dir, const Owner &owner, gboolean *created,
                         GError **error) noexcept
{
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
  *created = TRUE;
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
fcgi_make_socket (const gchar *socket_file, uid_t uid, gid_t gid, int backlog,
                  struct stat *made, GError **error) noexcept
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
  if (listen (fd.get (), backlog) != 0) {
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

// Whether a TCP peer is among `allowed`, a context's allowed clients.
static gboolean
fcgi_peer_allowed (const GArray *allowed, const PeerAddress &peer) noexcept
{
  const int family = peer.sa.sa_family;
  const auto *bytes = family == AF_INET
                          ? reinterpret_cast<const guint8 *> (&peer.in.sin_addr)
                          : reinterpret_cast<const guint8 *> (&peer.in6.sin6_addr);
  for (guint i = 0; i < allowed->len; i++)
    if (fcgi_net_holds (g_array_index (allowed, AllowedNet, i), family, bytes))
      return TRUE;
  return FALSE;
}

// What every accepted TCP connection is set to.
static void
fcgi_set_tcp_options (int fd) noexcept
{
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
                      socklen_t length, gboolean any, int backlog, GError **error) noexcept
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
      listen (fd.get (), backlog) != 0) {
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
fcgi_make_tcp_socket (const gchar *address, const ListenAddress &where, int backlog,
                      GError **error) noexcept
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
  return fcgi_bind_tcp_socket (address, fresh, bind_to, length, where.any, backlog, error);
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
// exactly the address, or a new one listening with `backlog`.  A passed
// socket's inherited descriptor goes to *adopted_fd.
static int
fcgi_open_tcp_listener (const gchar *address, int backlog, int *adopted_fd,
                        GError **error) noexcept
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
      *adopted_fd = passed_fd;
    return fd;
  }
  return fcgi_make_tcp_socket (address, where, backlog, error);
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

#endif /* DOVRIK_SOCKETS_H */
