#include "registry_object.hpp"

#include <stdexcept>

namespace velmora::py {

SharedBorrow::SharedBorrow(PyRegistry& self) : self_(self) {
  if (self.exclusive_borrow) throw std::runtime_error("Already mutably borrowed");
  ++self.shared_borrows;
}

ExclusiveBorrow::ExclusiveBorrow(PyRegistry& self) : self_(self) {
  if (self.exclusive_borrow || self.shared_borrows > 0) throw std::runtime_error("Already borrowed");
  self.exclusive_borrow = true;
}

}  // namespace velmora::py
