#pragma once
// Walks the members of a dict in order, as PyDict_Next does. On the
// interpreter whose table layout is known (3.11), a combined table is read
// where it lies: no call per member, which counts when every row of a large
// result is walked. Any other dict, or interpreter, goes through PyDict_Next.

#include <Python.h>

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define VELMORA_DICT_TABLE 1
#define Py_BUILD_CORE 1
#include <internal/pycore_dict.h>
#undef Py_BUILD_CORE
#endif

namespace velmora::py {

class DictWalk {
 public:
  // `dict` is a dict, borrowed, not changed while it is walked.
  explicit DictWalk(PyObject* dict) : dict_(dict) {
#ifdef VELMORA_DICT_TABLE
    const auto* object = reinterpret_cast<const PyDictObject*>(dict);
    const PyDictKeysObject* keys = object->ma_keys;
    if (object->ma_values != nullptr) return;  // split: the values lie apart
    const char* entries = &keys->dk_indices[size_t{1} << keys->dk_log2_index_bytes];
    end_ = keys->dk_nentries;
    if (keys->dk_kind == DICT_KEYS_UNICODE) {
      unicode_ = reinterpret_cast<const PyDictUnicodeEntry*>(entries);
    } else if (keys->dk_kind == DICT_KEYS_GENERAL) {
      general_ = reinterpret_cast<const PyDictKeyEntry*>(entries);
    }
#endif
  }

  // The next member; false after the last. An entry without a value is a
  // deleted member: skipped, as PyDict_Next skips it.
  bool next(PyObject** key, PyObject** value) {
#ifdef VELMORA_DICT_TABLE
    if (unicode_ != nullptr) {
      for (; at_ < end_; ++at_) {
        if (unicode_[at_].me_value == nullptr) continue;
        *key = unicode_[at_].me_key;
        *value = unicode_[at_].me_value;
        ++at_;
        return true;
      }
      return false;
    }
    if (general_ != nullptr) {
      for (; at_ < end_; ++at_) {
        if (general_[at_].me_value == nullptr) continue;
        *key = general_[at_].me_key;
        *value = general_[at_].me_value;
        ++at_;
        return true;
      }
      return false;
    }
#endif
    return PyDict_Next(dict_, &at_, key, value) != 0;
  }

 private:
  PyObject* dict_;
  Py_ssize_t at_ = 0;
#ifdef VELMORA_DICT_TABLE
  Py_ssize_t end_ = 0;
  const PyDictUnicodeEntry* unicode_ = nullptr;
  const PyDictKeyEntry* general_ = nullptr;
#endif
};

}  // namespace velmora::py
