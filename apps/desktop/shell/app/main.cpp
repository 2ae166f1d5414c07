// tuq-desktop: the program as tuq/desktop/program.hpp puts it together, in a
// process that keeps its memory out of core dumps.
#include <cstdio>
#include <cstdlib>

#include "tuq/threads/malloc_arenas.hpp"
#include "tuq/desktop/program.hpp"
#include "tuq/shell/process.hpp"

int main(int argc, char** argv) {
  tuq::threads::share_malloc_arenas();
  // Before anything secret is in memory.
  if (auto kept = tuq::shell::keep_memory_out_of_core_dumps(); !kept) {
    std::fprintf(stderr, "Quillora: %s\n", kept.error().message.c_str());
    return 2;
  }
  auto program = tuq::desktop::Program::start({});
  if (!program) {
    std::fprintf(stderr, "%s\n", program.error().message.c_str());
    return program.error().exit_status;
  }
  const int status = (*program)->run(argc, argv);
  std::fflush(nullptr);
  // Other commands may still wait for the user, the browser or the network;
  // every state file was written whole when it changed, so the process ends
  // here without waiting for them.
  std::_Exit(status);
}
