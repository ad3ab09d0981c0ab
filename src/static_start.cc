// Start-up of the static Linux build, linked into that build alone.
//
// glibc's start-up code for a static program reads the link
// /proc/self/exe, so that a library it loads later could be found beside
// the program ($ORIGIN in a search path). pickline loads no library. That
// one look into /proc took 30 to 45 µs in the kernel, and leaving it out
// made a short run some 60 µs faster, nearly a tenth of its time from exec
// to exit (kernel tracepoints, 300 alternating runs pinned to one
// processor).
//
// A program's own definition takes the place of the archive's, which is
// then never linked in. Its answer, (char *) -1, is glibc's own for "not
// known", what the readlink gives where /proc is not mounted, and only a
// $ORIGIN would ever ask for it. The build links this only after a test
// link has shown the archive lets it take that place.

#include <cstdlib>  // tells __GLIBC__

#if defined(__GLIBC__)
extern "C" const char* _dl_get_origin() {
  return reinterpret_cast<const char*>(-1);
}
#endif
