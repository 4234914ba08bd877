/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Makes GLib's synchronisation visible to ThreadSanitizer.
 *
 * Debian's GLib is not built with ThreadSanitizer, and its mutexes and
 * condition variables are futex-based, not pthread ones, so TSan sees none
 * of the order they give: every record the library hands from one thread
 * to another under a GMutex, through the thread pool's queue or through the
 * main context would be reported as a race, real races drowned among them.
 *
 * Preloaded into the test processes of the TSan run (LD_PRELOAD), this
 * module stands in front of the GLib calls the library makes and tells TSan
 * what they guarantee, then calls the real function:
 *  - g_mutex_* and g_rec_mutex_*: acquire after locking, release before
 *    unlocking; g_cond_wait* releases and re-acquires the mutex around the
 *    wait;
 *  - g_thread_pool_push releases the task, which the pool's function
 *    acquires before it runs (the function is wrapped at g_thread_pool_new);
 *    g_thread_pool_free acquires everything the pool's runs released;
 *  - g_source_attach releases the source, and its callback (wrapped at
 *    g_source_set_callback) acquires it before it is dispatched.
 * Nothing else is hidden: the library's own accesses are all still
 * checked, only now against the real order.  Calls GLib makes inside
 * itself do not pass through here; tests/tsan.supp says what that leaves.
 *
 * Outside a TSan process the annotations are weak and absent, and the
 * wrappers only forward, so a preloaded helper program runs unchanged.
 */
#define _GNU_SOURCE
#include <glib.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

void __tsan_acquire (void *addr) __attribute__ ((weak));
void __tsan_release (void *addr) __attribute__ ((weak));

static void
acquire (const void *addr)
{
  if (__tsan_acquire)
    __tsan_acquire ((void *) addr);
}

static void
release (const void *addr)
{
  if (__tsan_release)
    __tsan_release ((void *) addr);
}

static void *
real (const char *name)
{
  void *fn = dlsym (RTLD_NEXT, name);
  if (fn == NULL)
    {
      fprintf (stderr, "tsan_glib_sync: %s not found\n", name);
      abort ();
    }
  return fn;
}

#define REAL(name) \
  static __typeof__ (name) *real_fn; \
  if (__atomic_load_n (&real_fn, __ATOMIC_ACQUIRE) == NULL) \
    __atomic_store_n (&real_fn, (__typeof__ (name) *) real (#name), __ATOMIC_RELEASE); \
  __typeof__ (name) *fn = __atomic_load_n (&real_fn, __ATOMIC_ACQUIRE)

/* ---- Mutexes and condition variables ------------------------------------ */

void
g_mutex_lock (GMutex *mutex)
{
  REAL (g_mutex_lock);
  fn (mutex);
  acquire (mutex);
}

gboolean
g_mutex_trylock (GMutex *mutex)
{
  REAL (g_mutex_trylock);
  gboolean ok = fn (mutex);
  if (ok)
    acquire (mutex);
  return ok;
}

void
g_mutex_unlock (GMutex *mutex)
{
  REAL (g_mutex_unlock);
  release (mutex);
  fn (mutex);
}

void
g_rec_mutex_lock (GRecMutex *mutex)
{
  REAL (g_rec_mutex_lock);
  fn (mutex);
  acquire (mutex);
}

gboolean
g_rec_mutex_trylock (GRecMutex *mutex)
{
  REAL (g_rec_mutex_trylock);
  gboolean ok = fn (mutex);
  if (ok)
    acquire (mutex);
  return ok;
}

void
g_rec_mutex_unlock (GRecMutex *mutex)
{
  REAL (g_rec_mutex_unlock);
  release (mutex);
  fn (mutex);
}

void
g_cond_wait (GCond *cond, GMutex *mutex)
{
  REAL (g_cond_wait);
  release (mutex);
  fn (cond, mutex);
  acquire (mutex);
}

gboolean
g_cond_wait_until (GCond *cond, GMutex *mutex, gint64 end_time)
{
  REAL (g_cond_wait_until);
  release (mutex);
  gboolean ok = fn (cond, mutex, end_time);
  acquire (mutex);
  return ok;
}

/* ---- Thread pools -------------------------------------------------------- */

typedef struct PoolClosure {
  GFunc func;
  gpointer user_data;
  GThreadPool *pool;
  struct PoolClosure *next;
} PoolClosure;

static pthread_mutex_t pools_lock = PTHREAD_MUTEX_INITIALIZER;
static PoolClosure *pools;

static void
pool_trampoline (gpointer data, gpointer closure_ptr)
{
  PoolClosure *closure = closure_ptr;
  acquire (data);
  closure->func (data, closure->user_data);
  release (closure);
}

GThreadPool *
g_thread_pool_new (GFunc func, gpointer user_data, gint max_threads,
                   gboolean exclusive, GError **error)
{
  REAL (g_thread_pool_new);
  PoolClosure *closure = calloc (1, sizeof *closure);
  closure->func = func;
  closure->user_data = user_data;
  GThreadPool *pool = fn (pool_trampoline, closure, max_threads, exclusive, error);
  /* GLib returns the pool even when it reports an error; the caller frees
   * it then, so it is registered either way. */
  closure->pool = pool;
  pthread_mutex_lock (&pools_lock);
  closure->next = pools;
  pools = closure;
  pthread_mutex_unlock (&pools_lock);
  return pool;
}

gboolean
g_thread_pool_push (GThreadPool *pool, gpointer data, GError **error)
{
  REAL (g_thread_pool_push);
  release (data);
  return fn (pool, data, error);
}

void
g_thread_pool_free (GThreadPool *pool, gboolean immediate, gboolean wait_)
{
  REAL (g_thread_pool_free);
  PoolClosure *closure = NULL;
  pthread_mutex_lock (&pools_lock);
  for (PoolClosure **p = &pools; *p != NULL; p = &(*p)->next)
    if ((*p)->pool == pool)
      {
        closure = *p;
        *p = closure->next;
        break;
      }
  pthread_mutex_unlock (&pools_lock);

  fn (pool, immediate, wait_);
  if (closure != NULL)
    {
      acquire (closure);
      /* Without waiting, a worker may still be in the trampoline. */
      if (wait_)
        free (closure);
    }
}

/* ---- Sources ------------------------------------------------------------- */

typedef struct {
  gint ref;
  GSourceFunc func;
  gpointer data;
  GDestroyNotify notify;
} CallbackClosure;

static void
callback_ref (gpointer p)
{
  CallbackClosure *c = p;
  __atomic_add_fetch (&c->ref, 1, __ATOMIC_ACQ_REL);
}

static void
callback_unref (gpointer p)
{
  CallbackClosure *c = p;
  if (__atomic_sub_fetch (&c->ref, 1, __ATOMIC_ACQ_REL) == 0)
    {
      if (c->notify != NULL)
        c->notify (c->data);
      free (c);
    }
}

static void
callback_get (gpointer p, GSource *source, GSourceFunc *func, gpointer *data)
{
  CallbackClosure *c = p;
  acquire (source);
  *func = c->func;
  *data = c->data;
}

static GSourceCallbackFuncs callback_funcs = {
  callback_ref, callback_unref, callback_get,
};

void
g_source_set_callback (GSource *source, GSourceFunc func, gpointer data,
                       GDestroyNotify notify)
{
  REAL (g_source_set_callback_indirect);
  CallbackClosure *c = calloc (1, sizeof *c);
  c->ref = 1;
  c->func = func;
  c->data = data;
  c->notify = notify;
  fn (source, c, &callback_funcs);
}

guint
g_source_attach (GSource *source, GMainContext *context)
{
  REAL (g_source_attach);
  release (source);
  return fn (source, context);
}
