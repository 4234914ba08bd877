/* SPDX-License-Identifier: LGPL-2.1-or-later */
// What the fault and soak tests read about their own process from /proc.
#pragma once

#include <fstream>
#include <string>

namespace faultfig {

// Resident set size of this process in KiB, or -1 when /proc cannot say.
inline long
rss_kib ()
{
  std::ifstream in ("/proc/self/status");
  std::string line;
  while (std::getline (in, line))
    if (line.rfind ("VmRSS:", 0) == 0)
      return std::stol (line.substr (6));
  return -1;
}

}  // namespace faultfig
