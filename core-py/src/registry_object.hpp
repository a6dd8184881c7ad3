#pragma once
// The Python-side Registry object: the core registry, the table of compute
// callbacks, and the borrow state that keeps a call from changing the object
// while another call on it is still running.

#include <map>
#include <string>

#include <nanobind/nanobind.h>

#include "schema/registry.hpp"

namespace velmora::py {

namespace nb = nanobind;

struct PyRegistry {
  Registry core;
  std::map<std::string, nb::object, std::less<>> fns;
  size_t shared_borrows = 0;
  bool exclusive_borrow = false;
};

// Held by every method that only reads the object.
class SharedBorrow {
 public:
  explicit SharedBorrow(PyRegistry& self);
  ~SharedBorrow() { --self_.shared_borrows; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  PyRegistry& self_;
};

// Held by setters and registration: no other call may be running.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(PyRegistry& self);
  ~ExclusiveBorrow() { self_.exclusive_borrow = false; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  PyRegistry& self_;
};

}  // namespace velmora::py
