/* SPDX-License-Identifier: LGPL-2.1-or-later */
// libdovrik's ownership vocabulary: the holders every part of the unit
// keeps memory, descriptors, bound files and locks in, and the
// precondition checks that name the bare function.  Apart because
// framing.h and sockets.h use them too: each includes this one rather than
// leaning on the unit to have defined them first.  Included into the
// implementation unit (and, through framing.h, into the head fuzzer),
// never installed; it defines types and macros only.

#ifndef DOVRIK_OWNERSHIP_H
#define DOVRIK_OWNERSHIP_H

#include <glib.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <unistd.h>

#include <memory>

namespace {

struct GFreeDeleter {
  void operator() (gpointer p) const noexcept { g_free (p); }
};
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

#endif /* DOVRIK_OWNERSHIP_H */
