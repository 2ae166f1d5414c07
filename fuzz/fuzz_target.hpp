#pragma once

// The two functions every fuzz/<name>_fuzz.cpp defines. fuzz_main.cpp turns
// them into a program that replays files (the plain build, run by ctest over
// the seeds), writes its seeds, or runs under libFuzzer (scripts/fuzz).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

// Runs the code under test on one input and returns 0. A broken invariant
// must crash (`tuq_fuzz_require`), so that the fuzzer records the input.
int tuq_fuzz_one(const std::uint8_t* data, std::size_t size);

// Valid inputs made by the system's own writers: the start of the corpus.
std::vector<std::vector<std::uint8_t>> tuq_fuzz_seeds();

inline void tuq_fuzz_require(bool condition) {
  if (!condition) std::abort();
}
