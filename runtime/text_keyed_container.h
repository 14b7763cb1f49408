// A set of texts keyed by their bytes. The container does not own the bytes its keys point to:
// they must outlive it.
#pragma once

#include <string_view>
#include <unordered_set>

namespace quillmere {

class TextKeyedContainer {
 public:
  // True when `key` was not yet present (and is now).
  bool Insert(std::string_view key) { return keys_.insert(key).second; }
  size_t size() const { return keys_.size(); }

 private:
  std::unordered_set<std::string_view> keys_;
};

}  // namespace quillmere
