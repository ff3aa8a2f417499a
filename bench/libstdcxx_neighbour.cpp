// libstdcxx_neighbour - stands for the other C++ programs of a desktop session during the
// memory rows: it maps libstdc++ as any C++ program does, reads every page of it, prints
// "ready" and waits until it is killed.
//
// A page counts as a process's private memory (smaps_rollup) while no other process maps it.
// On a desktop libstdc++ is mapped by the C++ programs that run there (and by tpws's own
// desktop, through Qt); on a quiet benchmark machine nothing else may map it, and then every
// page of it the server touched reads as the server's own. peers.sh measures each server
// both ways.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

int main() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return 1;
  char line[512];
  unsigned long pages = 0;
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (!std::strstr(line, "/libstdc++")) continue;
    if (std::sscanf(line, "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r') continue;
    for (unsigned long at = from; at < to; at += 4096, ++pages)
      static_cast<void>(*reinterpret_cast<const volatile char*>(at));
  }
  std::fclose(maps);
  std::cout << "ready " << pages << " pages" << std::endl;  // through libstdc++ itself
  pause();
}
