#pragma once

// OpenSSL's Poly1305 returns with the upper halves of the 256-bit vector
// registers still in use. Until something clears them, every 128-bit vector
// instruction the thread runs afterwards pays for them: the SHA-256 of the
// payload transcript, one serial stream that a whole pack or open waits on,
// ran a sixth slower on a thread that had sealed a chunk. Private to the
// library.

namespace tuq::crypto {

// Marks the upper halves unused (VZEROUPPER) where the processor has them; a
// call, so that no caller can hold a live 256-bit value across it.
[[gnu::noinline]] void clear_upper_vector_state() noexcept;

}  // namespace tuq::crypto
