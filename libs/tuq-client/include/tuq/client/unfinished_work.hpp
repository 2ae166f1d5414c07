/*
 * Cleanup of unfinished work; neither call can report failure to its caller.
 */
#pragma once

#include <filesystem>

namespace tuq::client {

void discard_unfinished_work() noexcept;
void remove_stale_work(const std::filesystem::path& folder) noexcept;

}  // namespace tuq::client
