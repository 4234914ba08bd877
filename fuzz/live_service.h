/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* One live context for a whole fuzzing run.
 *
 * The targets reach the library only the way a web server does: through
 * the socket.  So the context is created once, on first use, and a thread
 * of our own runs the default main loop for the rest of the process; each
 * input then costs a connection, not a context.  The context is never
 * released: libFuzzer ends the process with exit(), and everything it holds
 * is still reachable from here, so the leak check at exit sees only what
 * the requests themselves lost.
 */
#ifndef DOVRIK_FUZZ_LIVE_SERVICE_H
#define DOVRIK_FUZZ_LIVE_SERVICE_H

#include <dovrik.h>

#include <sanitizer/allocator_interface.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzsvc {

struct Service {
  std::string dir;
  std::string socket;
  DovrikCtx *ctx = nullptr;
  GMainLoop *loop = nullptr;
  GThread *loop_thread = nullptr;
};

static gpointer
run_loop (gpointer data)
{
  g_main_loop_run (static_cast<GMainLoop *> (data));
  return nullptr;
}

/* Creates the context on first use and lets @register_paths add its paths
 * (with add() below); aborts on any failure, since a fuzzing run without a
 * service would only measure connect errors. */
inline Service &
start (void (*register_paths) (DovrikCtx *ctx))
{
  static Service svc;
  if (svc.ctx != nullptr)
    return svc;

  GError *error = nullptr;
  gchar *dir = g_dir_make_tmp ("dovrik-fuzz-XXXXXX", &error);
  if (dir == nullptr)
    {
      std::fprintf (stderr, "fuzz: no temporary directory: %s\n", error->message);
      std::abort ();
    }
  svc.dir = dir;
  g_free (dir);
  svc.socket = svc.dir + "/fuzz.sock";

  /* Four workers: enough that a request left waiting on a slow peer never
   * delays the next input's request, few enough to keep the run light. */
  svc.ctx = dovrik_create (svc.socket.c_str (), nullptr, nullptr, 4, &error);
  if (svc.ctx == nullptr)
    {
      std::fprintf (stderr, "fuzz: dovrik_create failed: %s\n",
                    error ? error->message : "(no error)");
      std::abort ();
    }
  register_paths (svc.ctx);

  /* Bad input makes the library log, by design, on every other request;
   * printing it all would only slow the run down. */
  g_log_set_handler (nullptr, static_cast<GLogLevelFlags> (G_LOG_LEVEL_MASK),
                     [] (const gchar *, GLogLevelFlags, const gchar *, gpointer) {},
                     nullptr);

  svc.loop = g_main_loop_new (nullptr, FALSE);
  svc.loop_thread = g_thread_new ("fuzz-main-loop", run_loop, svc.loop);
  return svc;
}

inline void
add (DovrikCtx *ctx, const char *path, DovrikRequestCallback cb)
{
  GError *error = nullptr;
  if (!dovrik_add_path (ctx, path, cb, nullptr, &error))
    {
      std::fprintf (stderr, "fuzz: dovrik_add_path %s failed: %s\n", path,
                    error ? error->message : "(no error)");
      std::abort ();
    }
}

/* The worker frees a request's records just after the peer has seen its
 * end, on its own thread.  libFuzzer runs a full leak check after every
 * input that allocated more than it freed, so an input that returns before
 * the worker is done costs a needless heap scan: wait, briefly, until the
 * heap is back where it was when the input began.  A real leak never gets
 * back there; after the wait libFuzzer checks it as usual. */
inline std::size_t
heap_in_use ()
{
  return __sanitizer_get_current_allocated_bytes ();
}

inline void
settle (std::size_t before)
{
  for (int i = 0; i < 200 && heap_in_use () > before; i++)
    g_usleep (100);
}

} // namespace fuzzsvc

#endif
