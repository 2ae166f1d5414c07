#pragma once

// Files named on a command line, the program's own at start-up or a later
// start's handed to the running instance, become paths the same way. Only
// "/" separates; a relative argument is joined to the working folder of the
// start that received it (a leading "~" included: it names a file of that
// name there, not the home folder), and a file:// URI (as file managers pass)
// stands for its local path.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tuq::app {

// The first argument (the program path) is skipped; so is every argument
// beginning with "-". Nothing is tested on disk: the forwarding picks the
// protected files.
std::vector<std::filesystem::path> paths_from_arguments(const std::vector<std::string>& arguments,
                                                        const std::filesystem::path& folder);

// The shell's forwarding of the paths to the interface.
using ForwardOpenFiles = std::function<void(std::vector<std::filesystem::path>)>;

void handle_second_instance(const ForwardOpenFiles& forward, const std::vector<std::string>& arguments,
                            const std::string& folder);

}  // namespace tuq::app
