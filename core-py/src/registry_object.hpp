#pragma once
// The Python-side Registry object: the core registry, the table of compute
// callbacks, and the borrow state that keeps a call from changing the object
// while another call on it is still running.

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nanobind/nanobind.h>

#include "schema/registry.hpp"

namespace velmora::py {

namespace nb = nanobind;

struct PyRegistry {
  Registry core;
  std::map<std::string, nb::object, std::less<>> fns;
  // The threads whose calls are running on this object, once per call (a
  // call may wait in a compute callback while other threads run theirs).
  std::vector<std::thread::id> borrowers;
  bool exclusive_borrow = false;
};

// Held by every method that only reads the object.
class SharedBorrow {
 public:
  explicit SharedBorrow(PyRegistry& self);
  ~SharedBorrow();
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

// Held by set_rbac. A running call keeps the policy it started with, so the
// policy may be replaced while calls run on other threads: a revocation
// never fails under load. Only a call of this same thread still running (a
// compute callback that calls set_rbac) refuses it.
class PolicyBorrow {
 public:
  explicit PolicyBorrow(PyRegistry& self);
  ~PolicyBorrow() { self_.exclusive_borrow = false; }
  PolicyBorrow(const PolicyBorrow&) = delete;
  PolicyBorrow& operator=(const PolicyBorrow&) = delete;

 private:
  PyRegistry& self_;
};

}  // namespace velmora::py
