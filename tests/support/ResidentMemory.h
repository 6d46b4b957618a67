// The resident memory of this process, read from /proc/self/statm; 0 when
// it cannot be read.
#pragma once

#include <unistd.h>

#include <cstdio>

inline long residentBytes() {
  long pages = 0, resident = 0;
  if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * sysconf(_SC_PAGESIZE);
}
