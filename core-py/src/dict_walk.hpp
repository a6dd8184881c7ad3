#pragma once
// Walks the members of a dict in order, as PyDict_Next does. On the
// interpreter whose table layout is known (3.11), a combined table is read
// where it lies: no call per member, which counts when every row of a large
// result is walked. Any other dict, or interpreter, goes through PyDict_Next;
// so does every dict when VELMORA_PORTABLE_DICT_WALK is defined (the
// sanitizer build does, so the suite runs both walks).

#include <cstddef>

#include <Python.h>

#if !defined(VELMORA_PORTABLE_DICT_WALK) && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define VELMORA_DICT_TABLE 1
#define Py_BUILD_CORE 1
#include <internal/pycore_dict.h>
#undef Py_BUILD_CORE
static_assert(offsetof(PyDictUnicodeEntry, me_value) == offsetof(PyDictUnicodeEntry, me_key) + sizeof(PyObject*));
static_assert(offsetof(PyDictKeyEntry, me_value) == offsetof(PyDictKeyEntry, me_key) + sizeof(PyObject*));
#endif

namespace velmora::py {

// Calls visit(key, value), borrowed, for each member of `dict` in order
// until it returns false; returns whether every member was visited. The
// dict must not change meanwhile.
template <class F>
bool walk_dict(PyObject* dict, F&& visit) {
#ifdef VELMORA_DICT_TABLE
  const auto* object = reinterpret_cast<const PyDictObject*>(dict);
  if (object->ma_values == nullptr && object->ma_keys->dk_kind != DICT_KEYS_SPLIT) {
    // Each entry is a key and its value, after a hash in a general table; a
    // deleted member's entry has no value and is skipped, as PyDict_Next does.
    const PyDictKeysObject* keys = object->ma_keys;
    const bool unicode = keys->dk_kind == DICT_KEYS_UNICODE;
    const size_t stride = (unicode ? sizeof(PyDictUnicodeEntry) : sizeof(PyDictKeyEntry)) / sizeof(PyObject*);
    PyObject* const* entry = reinterpret_cast<PyObject* const*>(&keys->dk_indices[size_t{1} << keys->dk_log2_index_bytes]);
    if (!unicode) entry += offsetof(PyDictKeyEntry, me_key) / sizeof(PyObject*);
    PyObject* const* const end = entry + stride * static_cast<size_t>(keys->dk_nentries);
    for (; entry != end; entry += stride) {
      if (entry[1] != nullptr && !visit(entry[0], entry[1])) return false;
    }
    return true;
  }
#endif
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!visit(key, value)) return false;
  }
  return true;
}

}  // namespace velmora::py
