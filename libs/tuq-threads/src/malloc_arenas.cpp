#include "tuq/threads/malloc_arenas.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tuq::threads {

void share_malloc_arenas() noexcept {
#if defined(__GLIBC__)
  // Two, as measured: a folder's seal and open in rounds stay flat with two
  // and as quick as with one per thread.
  mallopt(M_ARENA_MAX, 2);
  // Blocks from 128 KiB up (an open's tables of 100,000 names, grown by
  // doubling) are mapped on their own and go back to the system when freed.
  // Left to itself, glibc raises that bound to the largest block freed so
  // far, so from the second open on those tables were cut from the heap,
  // where each doubling left its old block behind as free memory between
  // blocks still in use: every later open peaked 1.5 to 2.5 MiB above the
  // first. Fixing the bound also fixes the heap's trim threshold at its
  // default.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace tuq::threads
