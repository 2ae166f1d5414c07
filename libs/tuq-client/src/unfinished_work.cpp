/*
 * Defines two functions that do nothing and can't fail.
 */
#include "tuq/client/unfinished_work.hpp"

namespace tuq::client {

void discard_unfinished_work() noexcept {}

void remove_stale_work(const std::filesystem::path&) noexcept {}

}  // namespace tuq::client
