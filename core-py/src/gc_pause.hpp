#pragma once
// Pauses the cyclic garbage collector while a call builds a large tree of
// new dicts and lists. The tree holds no cycles, yet every few hundred new
// containers would start a collection that walks all of them again; the
// collector's previous state is restored on every way out.

#include <Python.h>

namespace velmora::py {

class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace velmora::py
