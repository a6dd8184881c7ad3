#pragma once
// The results argument of merge_federated, read where it lies: each unit's
// rows are checked against the value bridge and taken over as the module's
// own objects once, on first use, and the merged documents are built from
// them as Python objects. The merge itself is the core's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "convert.hpp"
#include "types.hpp"

namespace velmora::py {

namespace nb = nanobind;

class PyResults {
 public:
  using Doc = PyObject*;  // borrowed; nullptr: none
  using Value = nb::object;
  using Key = nb::object;  // a str

  // A value that is not a list or tuple holds no results (it is still
  // checked against the bridge).
  explicit PyResults(nb::handle results);
  PyResults(const PyResults&) = delete;
  PyResults& operator=(const PyResults&) = delete;
  ~PyResults();

  Key key(std::string_view name) const;
  size_t results() const { return results_.size(); }
  std::optional<size_t> result_size(size_t unit) const;
  std::span<const Doc> rows(size_t unit);
  template <class F>
  void each_member(size_t unit, const Key& key, F&& visit) {
    using Fn = std::remove_reference_t<F>;
    own_rows(
        unit, key.ptr(), [](void* fn, size_t row, PyObject* value) { (*static_cast<Fn*>(fn))(row, value); },
        &visit);
  }

  Doc member(const Doc& doc, const Key& key) const;
  bool is_object(const Doc& doc) const { return doc != nullptr && PyDict_Check(doc); }
  std::optional<size_t> length(const Doc& doc) const;
  Doc item(const Doc& doc, size_t i) const { return PyList_GET_ITEM(doc, static_cast<Py_ssize_t>(i)); }
  std::optional<std::string_view> text(const Doc& doc) const {
    if (doc == nullptr || !PyUnicode_Check(doc)) return std::nullopt;
    return str_text(doc);
  }
  JsonValue json(const Doc& doc) const { return py_to_json(doc); }

  // Hands the reference the row is held by over: the row is not touched.
  Value take(size_t unit, size_t row, const Doc& doc) {
    taken_[unit][row] = true;
    --kept_[unit];
    return nb::steal(doc);
  }
  Value copy(const Doc& doc) const;
  Value null() const { return nb::none(); }
  Value array(std::vector<Value>&& items) const;
  Value list(size_t size) const;
  void place(const Doc& list, size_t i, Value&& value) const {
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), value.release().ptr());
  }
  Doc view(const Value& value) const { return value.ptr(); }
  void set(const Doc& parent, const Key& key, Value&& value) const;
  Value make_room(Value&& value, std::span<const Key> keys);

  // What the bridge makes of a flat dict with exact str keys and unchanged
  // scalars: the same dict, or one with the keys in ascending byte order.
  // Anything else it converts.
  enum class FlatDict { Unchanged, Reordered, Converted };

 private:
  // Each row as the bridge would give it back: a dict it would return
  // unchanged is copied, anything else is converted.
  PyObject* own(PyObject* row, int depth, PyObject** found);
  // `found`: the value of the wanted key, when the dict has it.
  FlatDict flat_dict(PyObject* dict, PyObject** found);
  void relayout(PyObject* dict, FlatDict verdict);
  // Calls visit(context, row, value of `want`) for each row as it is taken on.
  using Visit = void (*)(void* context, size_t row, PyObject* value);
  void own_rows(size_t unit, PyObject* want, Visit visit, void* context);

  std::vector<nb::object> results_;
  std::vector<std::optional<std::vector<PyObject*>>> rows_;  // strong references, once read
  std::vector<std::vector<bool>> taken_;  // rows whose reference went into the output
  std::vector<size_t> kept_;  // per unit, how many rows were not taken
  ToPy to_py_;
  std::vector<PyObject*> layout_keys_;  // of the last flat dict checked, borrowed
  FlatDict layout_ = FlatDict::Converted;
  PyObject* want_ = nullptr;  // the key whose values own_rows gathers, borrowed
  size_t want_at_ = SIZE_MAX;  // its position in the layout; SIZE_MAX: absent
  std::vector<std::pair<std::string_view, std::pair<PyObject*, PyObject*>>> members_;  // make_room's, borrowed
};

}  // namespace velmora::py
