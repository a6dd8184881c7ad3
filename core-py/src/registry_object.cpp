#include "registry_object.hpp"

#include <stdexcept>

namespace velmora::py {
namespace {

// The innermost borrow of the calls this thread is running, linked to the
// ones around it (a call may wait in a compute callback while other
// threads run theirs).
thread_local SharedBorrow* innermost = nullptr;

}  // namespace

SharedBorrow::SharedBorrow(PyRegistry& self) : self_(self), outer_(innermost) {
  if (self.exclusive_borrow) throw std::runtime_error("Already mutably borrowed");
  ++self.shared_borrows;
  innermost = this;
}

SharedBorrow::~SharedBorrow() {
  --self_.shared_borrows;
  innermost = outer_;
}

ExclusiveBorrow::ExclusiveBorrow(PyRegistry& self) : self_(self) {
  if (self.exclusive_borrow || self.shared_borrows > 0) throw std::runtime_error("Already borrowed");
  self.exclusive_borrow = true;
}

PolicyBorrow::PolicyBorrow(PyRegistry& self) : self_(self) {
  bool held_here = false;
  for (const SharedBorrow* borrow = innermost; borrow != nullptr && !held_here; borrow = borrow->outer_) {
    held_here = &borrow->self_ == &self;
  }
  if (self.exclusive_borrow || held_here) throw std::runtime_error("Already borrowed");
  self.exclusive_borrow = true;
}

}  // namespace velmora::py
