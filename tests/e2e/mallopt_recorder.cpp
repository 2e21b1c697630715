// Preloaded into velmora by the start-up allocator check: writes each
// mallopt call ("mallopt <param> <value>") to standard error, then makes it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

extern "C" int mallopt(int param, int value) {
  char line[64];
  const int n = std::snprintf(line, sizeof line, "mallopt %d %d\n", param, value);
  if (n > 0) (void)::write(2, line, static_cast<std::size_t>(n));
  using Mallopt = int (*)(int, int);
  auto real = reinterpret_cast<Mallopt>(::dlsym(RTLD_NEXT, "mallopt"));
  return real ? real(param, value) : 0;
}
