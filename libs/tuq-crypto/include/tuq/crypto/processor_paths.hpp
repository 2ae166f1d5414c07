#pragma once

#include <string>
#include <vector>

// The processor chooses how the hashes under the signatures and key
// encapsulations compress: SHA-256 four lanes at a time with its SHA
// instructions, SHA-512 eight at a time in 512-bit registers, Keccak with BMI,
// or each one at a time where it has none of them. Every path gives the same
// bytes. The program always takes the fastest that runs; the tests run the
// others that run here as well, so that a computer with the fast paths checks
// those of one without. Nothing a user sets reaches the choice.
namespace tuq::crypto {

struct ProcessorPath {
  std::string name;
  std::size_t sha256_form = 0;
  std::size_t sha512_form = 0;
  std::size_t keccak_form = 0;
};

// Every path this processor runs, the program's own first; last, where it
// differs, the path of a processor with none of the instructions.
std::vector<ProcessorPath> processor_paths_that_run_here();

// Runs the hashes by `path` until it goes, then by the program's own choice
// again. Not to be made while another thread hashes.
class UsingProcessorPath {
 public:
  explicit UsingProcessorPath(const ProcessorPath& path) noexcept;
  ~UsingProcessorPath();
  UsingProcessorPath(const UsingProcessorPath&) = delete;
  UsingProcessorPath& operator=(const UsingProcessorPath&) = delete;

 private:
  ProcessorPath before_;
};

}  // namespace tuq::crypto
