#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tuq/json/value.hpp"

namespace tuq::json::detail {

struct PlainKeyCompare {
  int operator()(std::string_view a, std::string_view b) const noexcept { return a.compare(b); }
};

// Finds a key given twice in one object. Linear search is cheapest for the
// small objects that dominate; past that an ordered index takes over, whose
// worst case does not depend on the keys. (A hash table with a fixed seed can
// be flooded with keys built to share one hash, and objects from outside reach
// this check before any signature is.)
template <class Compare = PlainKeyCompare>
class BasicKeyIndex {
 public:
  explicit BasicKeyIndex(Compare compare = {}) : index_(Less{compare}) {}

  // The position of an earlier member with this key, or nothing (then the key
  // is recorded as being at `members.size()`).
  std::optional<std::size_t> find_or_add(std::string_view key, const Object& members) {
    if (index_.empty() && members.size() < linear_limit) {
      for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].key == key) return i;
      return std::nullopt;
    }
    if (index_.empty())
      for (std::size_t i = 0; i < members.size(); ++i) index_.emplace(members[i].key, i);
    const auto at = index_.lower_bound(key);
    if (at != index_.end() && !index_.key_comp()(key, at->first)) return at->second;
    index_.emplace_hint(at, std::string(key), members.size());
    return std::nullopt;
  }

 private:
  static constexpr std::size_t linear_limit = 16;

  struct Less {
    using is_transparent = void;
    Compare compare;
    bool operator()(std::string_view a, std::string_view b) const { return compare(a, b) < 0; }
  };
  std::map<std::string, std::size_t, Less> index_;
};

using KeyIndex = BasicKeyIndex<>;

}  // namespace tuq::json::detail
