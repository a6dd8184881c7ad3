#pragma once
// The fresh ids a host supplies for a batch or a nested write, handed out in
// order to the documents that need one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class IdCursor {
 public:
  explicit IdCursor(const std::vector<std::string>& ids) : ids_(ids) {}
  // The next id not yet handed out; fails when the list is used up.
  std::string_view next();

 private:
  const std::vector<std::string>& ids_;
  size_t next_ = 0;
};

}  // namespace velmora
