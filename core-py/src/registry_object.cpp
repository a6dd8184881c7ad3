#include "registry_object.hpp"

#include <algorithm>
#include <stdexcept>

#include <Python.h>

namespace velmora::py {

SharedBorrow::SharedBorrow(PyRegistry& self) : self_(self) {
  if (self.exclusive_borrow) throw std::runtime_error("Already mutably borrowed");
  self.sharing_threads.push_back(PyThread_get_thread_ident());
}

SharedBorrow::~SharedBorrow() {
  auto& threads = self_.sharing_threads;
  auto it = std::find(threads.begin(), threads.end(), PyThread_get_thread_ident());
  if (it != threads.end()) threads.erase(it);
}

ExclusiveBorrow::ExclusiveBorrow(PyRegistry& self) : self_(self) {
  if (self.exclusive_borrow || !self.sharing_threads.empty()) throw std::runtime_error("Already borrowed");
  self.exclusive_borrow = true;
}

PolicyBorrow::PolicyBorrow(PyRegistry& self) : self_(self) {
  const auto& threads = self.sharing_threads;
  if (self.exclusive_borrow || std::find(threads.begin(), threads.end(), PyThread_get_thread_ident()) != threads.end()) {
    throw std::runtime_error("Already borrowed");
  }
  self.exclusive_borrow = true;
}

}  // namespace velmora::py
