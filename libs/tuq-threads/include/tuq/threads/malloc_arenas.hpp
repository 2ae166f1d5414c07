#pragma once

namespace tuq::threads {

// Makes the process's threads share a few malloc arenas, before it starts
// any: glibc gives a thread that allocates while others are alive an arena
// of its own, up to eight per processor, and each keeps its free memory, so a
// process that works in many threads for days grows by memory it no longer
// uses. The work itself loses nothing measurable. Large blocks are also
// always mapped on their own, so that what one open's tables took goes back
// when they are freed rather than staying in the heap for the next. A no-op
// elsewhere.
void share_malloc_arenas() noexcept;

}  // namespace tuq::threads
