#pragma once

// Injected failures of read, write (writev too), fsync, syncfs and close, for the code under test
// in this process: the test program itself defines these calls, so that the
// libraries linked into it reach them before the C library's. An armed fault
// fails the calls on descriptors of files below a given folder (other
// descriptors, such as the test's own output, are never touched), from the
// given call on, with the given errno; everything else passes through.

#include <filesystem>

namespace tuq::test {

enum class FaultCall { write, fsync, syncfs, close, read };

class FaultShim {
 public:
  // Fails the `skip` + 1-th and every later call of `call` on a descriptor
  // below `folder`, until the shim is dropped.
  FaultShim(FaultCall call, const std::filesystem::path& folder, int error, unsigned skip = 0);
  ~FaultShim();
  FaultShim(const FaultShim&) = delete;
  FaultShim& operator=(const FaultShim&) = delete;

  // How many calls were failed.
  [[nodiscard]] unsigned failed() const noexcept;
};

}  // namespace tuq::test
