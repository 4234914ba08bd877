/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "system.h"

#include <glib.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fcgitest {

TempDir::TempDir (mode_t mode)
{
  GError *error = nullptr;
  gchar *p = g_dir_make_tmp ("dovrik-test-XXXXXX", &error);
  // Failure ends the whole test process instead of throwing, so a constructed TempDir has a real
  // directory in path_ for its destructor to remove.
  if (!p)
    {
      fprintf (stderr, "g_dir_make_tmp: %s\n", error->message);
      abort ();
    }
  path_ = p;
  g_free (p);
  // GLib already creates the directory with 0700. Any other mode is set by chmod, which the umask
  // does not cut down.
  if (mode != 0700)
    chmod (path_.c_str (), mode);
}

TempDir::~TempDir ()
{
  remove_tree (path_);
}

static int
remove_entry (const char *path, const struct stat *, int, struct FTW *)
{
  ::remove (path);
  // A nonzero return would stop nftw, so an entry that cannot be removed is passed over and the
  // walk goes on.
  return 0;
}

void
remove_tree (const std::string &path)
{
  // FTW_DEPTH visits a directory after its contents, when it is empty enough to be removed.
  // FTW_PHYS keeps the walk from following symbolic links, so a link goes but its target stays.
  nftw (path.c_str (), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void
write_file (const std::string &path, const std::string &contents)
{
  std::ofstream out (path, std::ios::binary | std::ios::trunc);
  out << contents;
  if (!out)
    throw std::runtime_error ("cannot write " + path);
}

std::string
read_file (const std::string &path)
{
  std::ifstream in (path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf ();
  return s.str ();
}

bool
wait_until (const std::function<bool ()> &pred, int timeout_ms, int poll_ms)
{
  auto deadline = std::chrono::steady_clock::now () + std::chrono::milliseconds (timeout_ms);
  for (;;)
    {
      if (pred ())
        return true;
      // One last call at the deadline catches a condition that came true since the check above;
      // @pred may thus run twice even with a timeout of 0.
      if (std::chrono::steady_clock::now () >= deadline)
        return pred ();
      std::this_thread::sleep_for (std::chrono::milliseconds (poll_ms));
    }
}

/* The entries of /proc/<pid>/fd, or of /proc/self/fd for pid 0, the
 * directory stream's own descriptor left out; false when it cannot be
 * read. */
static bool
list_fds (pid_t pid, const std::function<void (int fd)> &fn)
{
  const std::string path = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string (pid) + "/fd";
  DIR *d = opendir (path.c_str ());
  if (!d)
    return false;
  // Another process's listing holds none of ours.
  const int own = pid == 0 ? dirfd (d) : -1;
  while (struct dirent *e = readdir (d))
    {
      // Skips "." and "..", which atoi would turn into descriptor 0.
      if (e->d_name[0] == '.')
        continue;
      const int fd = atoi (e->d_name);
      if (fd != own)
        fn (fd);
    }
  closedir (d);
  return true;
}

void
for_each_open_fd (const std::function<void (int fd)> &fn)
{
  list_fds (0, fn);
}

int
open_fd_count ()
{
  // Every descriptor, whatever it refers to: the library may keep none of
  // its own past release, pipes and eventfds included.
  int n = 0;
  return list_fds (0, [&n] (int) { n++; }) ? n : -1;
}

int
fd_count_of (pid_t pid)
{
  int n = 0;
  return list_fds (pid, [&n] (int) { n++; }) ? n : -1;
}

std::string
fd_target (int fd)
{
  char link[256] = "";
  const std::string path = "/proc/self/fd/" + std::to_string (fd);
  // readlink adds no terminator, so the string is built from n; a target over 255 bytes is cut
  // short.
  ssize_t n = readlink (path.c_str (), link, sizeof link - 1);
  return n < 0 ? std::string () : std::string (link, static_cast<std::size_t> (n));
}

void
fill_fd_holes ()
{
  int highest = -1;
  for_each_open_fd ([&highest] (int fd) { highest = fd > highest ? fd : highest; });
  // open takes the lowest free number. With 0, 1, 2 and 5 open, highest is 5 and the count 4, so
  // two opens fill 3 and 4 and the count reaches 6. The new descriptors stay open.
  while (open_fd_count () < highest + 1)
    if (open ("/dev/null", O_RDONLY | O_CLOEXEC) < 0)
      return;
}

/* A number field of /proc/self/status ("VmRSS:", "Threads:"); -1 when it
 * is not there. */
static long
status_field (const std::string &name)
{
  std::ifstream in ("/proc/self/status");
  std::string line;
  while (std::getline (in, line))
    if (line.rfind (name, 0) == 0)
      return std::stol (line.substr (name.size ()));
  return -1;
}

long
rss_kib ()
{
  return status_field ("VmRSS:");
}

int
thread_count ()
{
  return static_cast<int> (status_field ("Threads:"));
}

} // namespace fcgitest
