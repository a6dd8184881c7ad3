/*
 * Implements the borrow guards over the borrowers list and the exclusive flag. Shared borrows
 * record the calling thread once per call, an exclusive borrow needs nothing else running, and the
 * policy borrow refuses only the flag or a running call on this thread.
 */
#include "registry_object.hpp"

#include <algorithm>
#include <stdexcept>

namespace velmora::py {

SharedBorrow::SharedBorrow(PyRegistry& self) : self_(self) {
  if (self.exclusive_borrow) throw std::runtime_error("Already mutably borrowed");
  self.borrowers.push_back(std::this_thread::get_id());
}

SharedBorrow::~SharedBorrow() {
  // This thread's innermost call ends first: drop its last entry.
  const auto it = std::find(self_.borrowers.rbegin(), self_.borrowers.rend(), std::this_thread::get_id());
  // The reverse iterator's next base is this element's forward position: with [A, B, A], thread A
  // removes the last A.
  self_.borrowers.erase(std::next(it).base());
}

ExclusiveBorrow::ExclusiveBorrow(PyRegistry& self) : self_(self) {
  if (self.exclusive_borrow || !self.borrowers.empty()) throw std::runtime_error("Already borrowed");
  self.exclusive_borrow = true;
}

PolicyBorrow::PolicyBorrow(PyRegistry& self) : self_(self) {
  const bool held_here =
      std::find(self.borrowers.begin(), self.borrowers.end(), std::this_thread::get_id()) != self.borrowers.end();
  if (self.exclusive_borrow || held_here) throw std::runtime_error("Already borrowed");
  self.exclusive_borrow = true;
}

}  // namespace velmora::py
