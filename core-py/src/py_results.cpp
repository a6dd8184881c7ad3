#include "py_results.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "dict_walk.hpp"

namespace velmora::py {
namespace {

// Where the bridge meets results and rows when it converts the argument.
constexpr int kResultDepth = 2;
constexpr int kRowDepth = 3;

// A value the bridge gives back as an equal object of the same type.
bool unchanged_scalar(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) {
    str_text(value);  // raises as converting would
    return true;
  }
  if (type == &PyFloat_Type) return std::isfinite(PyFloat_AS_DOUBLE(value));
  return value == Py_None || type == &PyBool_Type || (type == &PyLong_Type && fits_64_bits(value));
}

using FlatDict = PyResults::FlatDict;

FlatDict flat_dict_checked(PyObject* dict) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  std::string_view previous;
  bool sorted = true;
  for (bool first = true; PyDict_Next(dict, &pos, &key, &value); first = false) {
    if (!PyUnicode_CheckExact(key) || !unchanged_scalar(value)) return FlatDict::Converted;
    const std::string_view name = str_text(key);
    if (!first && !(previous < name)) sorted = false;
    previous = name;
  }
  return sorted ? FlatDict::Unchanged : FlatDict::Reordered;
}

}  // namespace

// The rows of a result mostly hold the same key objects in the same order:
// a row laid out like the last one checked needs only its values checked,
// and the wanted key's value is found at its place without a lookup.
FlatDict PyResults::flat_dict(PyObject* dict, PyObject** found) {
  *found = nullptr;
  const auto size = static_cast<size_t>(PyDict_GET_SIZE(dict));
  if (size == layout_keys_.size()) {
    size_t i = 0;
    bool converted = false;
    const bool same = walk_dict(dict, [&](PyObject* key, PyObject* value) {
      if (key != layout_keys_[i]) return false;
      if (!unchanged_scalar(value)) {
        converted = true;
        return false;
      }
      if (i == want_at_) *found = value;
      ++i;
      return true;
    });
    if (converted) return FlatDict::Converted;
    if (same) return layout_;
  }
  const FlatDict verdict = flat_dict_checked(dict);
  relayout(dict, verdict);
  if (want_at_ != SIZE_MAX) *found = PyDict_GetItem(dict, want_);
  return verdict;
}

void PyResults::relayout(PyObject* dict, FlatDict verdict) {
  layout_keys_.clear();
  want_at_ = SIZE_MAX;
  layout_ = verdict;
  if (verdict == FlatDict::Converted) return;
  // The layout holds borrowed keys: the dict is copied and the copy holds
  // them for as long as the results do.
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (want_ != nullptr && (key == want_ || str_text(key) == str_text(want_))) want_at_ = layout_keys_.size();
    layout_keys_.push_back(key);
  }
}

namespace {

// The keys of a flat dict in ascending byte order, in a new dict.
PyObject* reordered(PyObject* dict) {
  std::vector<std::pair<std::string_view, std::pair<PyObject*, PyObject*>>> members;
  members.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) members.push_back({str_text(key), {key, value}});
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  nb::object out = nb::steal(ToPy::new_dict(members.size()));
  for (const auto& [name, member] : members) {
    if (PyDict_SetItem(out.ptr(), member.first, member.second) != 0) throw nb::python_error();
  }
  return out.release().ptr();
}

PyObject* checked(PyObject* obj) {
  if (obj == nullptr) throw nb::python_error();
  return obj;
}

// A deep copy of the module's own value: exact dicts and lists are copied,
// scalars shared.
PyObject* copy_own(PyObject* value) {
  if (PyDict_CheckExact(value)) {
    nb::object dict = nb::steal(checked(PyDict_Copy(value)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    // Replacing the value of a present key leaves the iteration intact.
    while (PyDict_Next(dict.ptr(), &pos, &key, &item)) {
      if (!PyDict_CheckExact(item) && !PyList_CheckExact(item)) continue;
      nb::object copied = nb::steal(copy_own(item));
      if (PyDict_SetItem(dict.ptr(), key, copied.ptr()) != 0) throw nb::python_error();
    }
    return dict.release().ptr();
  }
  if (PyList_CheckExact(value)) {
    const Py_ssize_t size = PyList_GET_SIZE(value);
    nb::object list = nb::steal(checked(PyList_New(size)));
    for (Py_ssize_t i = 0; i < size; ++i) PyList_SET_ITEM(list.ptr(), i, copy_own(PyList_GET_ITEM(value, i)));
    return list.release().ptr();
  }
  return Py_NewRef(value);
}

// The rows lie apart in memory and each is reached through a chain of
// pointers: list item, dict, the dict's table, its values. Following the
// chain in stages a few rows ahead lets those misses overlap the work on the
// current row instead of stalling it. Only reads: nothing ahead is checked.
void prefetch_ahead(PyObject* seq, Py_ssize_t i) {
  constexpr Py_ssize_t kDictAhead = 16;
  constexpr Py_ssize_t kTableAhead = 8;
  constexpr Py_ssize_t kValuesAhead = 4;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(seq);
  PyObject** items = PySequence_Fast_ITEMS(seq);
  if (i + kDictAhead < size) __builtin_prefetch(items[i + kDictAhead]);
  if (i + kTableAhead < size && PyDict_CheckExact(items[i + kTableAhead])) {
    // A row's small table, header and entries, spans up to three lines.
    const char* table = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(items[i + kTableAhead])->ma_keys);
    __builtin_prefetch(table);
    __builtin_prefetch(table + 56);
    __builtin_prefetch(table + 112);
  }
  if (i + kValuesAhead < size && PyDict_CheckExact(items[i + kValuesAhead])) {
    // Each value's header and, for a short str, its text.
    walk_dict(items[i + kValuesAhead], [](PyObject*, PyObject* value) {
      __builtin_prefetch(value);
      __builtin_prefetch(reinterpret_cast<const char*>(value) + 48);
      return true;
    });
  }
}

}  // namespace

PyResults::PyResults(nb::handle results) {
  if (results.is_none()) return;
  if (!PyList_Check(results.ptr()) && !PyTuple_Check(results.ptr())) {
    (void)py_to_json(results);  // for its errors: anything else holds no results
    return;
  }
  nb::object seq = nb::steal(checked(PySequence_Fast(results.ptr(), "expected a sequence")));
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(seq.ptr());
  results_.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) results_.push_back(nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i)));
  rows_.resize(results_.size());
  taken_.resize(results_.size());
  kept_.resize(results_.size());
}

PyResults::~PyResults() {
  for (size_t unit = 0; unit < rows_.size(); ++unit) {
    if (!rows_[unit] || kept_[unit] == 0) continue;
    const std::vector<PyObject*>& rows = *rows_[unit];
    for (size_t r = 0; r < rows.size(); ++r) {
      if (!taken_[unit][r]) Py_DECREF(rows[r]);
    }
  }
}

PyResults::Key PyResults::key(std::string_view name) const {
  return nb::steal(checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
}

std::optional<size_t> PyResults::result_size(size_t unit) const {
  PyObject* result = results_[unit].ptr();
  if (PyList_Check(result) || PyTuple_Check(result)) return static_cast<size_t>(Py_SIZE(result));
  (void)py_to_json(result, kResultDepth);  // for its errors
  return std::nullopt;
}

PyObject* PyResults::own(PyObject* row, int depth, PyObject** found) {
  *found = nullptr;
  if (PyDict_CheckExact(row)) {
    switch (flat_dict(row, found)) {
      case FlatDict::Unchanged:
        return checked(PyDict_Copy(row));
      case FlatDict::Reordered:
        return reordered(row);
      case FlatDict::Converted:
        break;
    }
  } else if (unchanged_scalar(row)) {
    return Py_NewRef(row);
  }
  PyObject* owned = to_py_.convert(py_to_json(row, depth));
  *found = want_ != nullptr && PyDict_CheckExact(owned) ? PyDict_GetItem(owned, want_) : nullptr;
  return owned;
}

// Takes the rows on and, with `want`, gathers that member of each in the
// same pass, while the row is in cache.
void PyResults::own_rows(size_t unit, PyObject* want, Visit visit, void* context) {
  if (rows_[unit]) {
    const Key key = nb::borrow(want);
    for (size_t r = 0; r < rows_[unit]->size(); ++r) visit(context, r, member((*rows_[unit])[r], key));
    return;
  }
  // The layout is learnt afresh from this unit's rows, which hold its keys
  // while they are read.
  layout_keys_.clear();
  want_ = want;
  want_at_ = SIZE_MAX;
  std::vector<PyObject*> held;
  // Every reference in `held` is released on the way out unless kept.
  struct Release {
    std::vector<PyObject*>& rows;
    ~Release() {
      for (PyObject* row : rows) Py_DECREF(row);
    }
  } release{held};
  nb::object seq = nb::steal(checked(PySequence_Fast(results_[unit].ptr(), "expected a sequence")));
  held.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())));
  // The size is re-read each turn: converting a row may run Python code.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
    prefetch_ahead(seq.ptr(), i);
    nb::object row = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    PyObject* found = nullptr;
    held.push_back(own(row.ptr(), kRowDepth, &found));
    if (want != nullptr) visit(context, held.size() - 1, found);
  }
  want_ = nullptr;
  want_at_ = SIZE_MAX;
  taken_[unit].assign(held.size(), false);
  kept_[unit] = held.size();
  rows_[unit] = std::move(held);
  held.clear();
}

std::span<const PyResults::Doc> PyResults::rows(size_t unit) {
  if (!rows_[unit]) own_rows(unit, nullptr, nullptr, nullptr);
  return *rows_[unit];
}

PyResults::Doc PyResults::member(const Doc& doc, const Key& key) const {
  if (!is_object(doc)) return nullptr;
  PyObject* value = PyDict_GetItemWithError(doc, key.ptr());
  if (value == nullptr && PyErr_Occurred()) throw nb::python_error();
  return value;
}

std::optional<size_t> PyResults::length(const Doc& doc) const {
  if (doc == nullptr || !PyList_Check(doc)) return std::nullopt;
  return static_cast<size_t>(PyList_GET_SIZE(doc));
}

PyResults::Value PyResults::copy(const Doc& doc) const { return nb::steal(copy_own(doc)); }

PyResults::Value PyResults::array(std::vector<Value>&& items) const {
  nb::object list = nb::steal(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
  }
  return list;
}

PyResults::Value PyResults::list(size_t size) const {
  return nb::steal(checked(PyList_New(static_cast<Py_ssize_t>(size))));
}

// The module's dicts keep their keys in ascending byte order: a new member
// that sorts before the last one has the dict rebuilt in place.
void PyResults::set(const Doc& parent, const Key& key, Value&& value) const {
  const int present = PyDict_Contains(parent, key.ptr());
  if (present < 0) throw nb::python_error();
  PyObject* last = nullptr;
  if (!present) {
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(parent, &pos, &k, &v)) last = k;
  }
  const std::string_view name = str_text(key.ptr());
  if (present || last == nullptr || str_text(last) < name) {
    if (PyDict_SetItem(parent, key.ptr(), value.ptr()) != 0) throw nb::python_error();
    return;
  }
  std::vector<std::pair<nb::object, nb::object>> members;
  members.reserve(static_cast<size_t>(PyDict_GET_SIZE(parent)) + 1);
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(parent, &pos, &k, &v)) members.emplace_back(nb::borrow(k), nb::borrow(v));
  const auto at = std::lower_bound(members.begin(), members.end(), name, [](const auto& member, std::string_view n) {
    return str_text(member.first.ptr()) < n;
  });
  members.emplace(at, key, std::move(value));
  PyDict_Clear(parent);
  for (const auto& [k_ref, v_ref] : members) {
    if (PyDict_SetItem(parent, k_ref.ptr(), v_ref.ptr()) != 0) throw nb::python_error();
  }
}

// One new dict with the missing members as None in their sorted places,
// rather than a rebuild of the dict by each `set` of a member that sorts
// before its last key.
PyResults::Value PyResults::make_room(Value&& value, std::span<const Key> keys) {
  PyObject* dict = value.ptr();
  if (!PyDict_CheckExact(dict)) return std::move(value);
  members_.clear();
  for (const Key& key : keys) {
    const int present = PyDict_Contains(dict, key.ptr());
    if (present < 0) throw nb::python_error();
    const std::string_view name = str_text(key.ptr());
    if (present || std::any_of(members_.begin(), members_.end(), [&](const auto& m) { return m.first == name; })) {
      continue;
    }
    members_.push_back({name, {key.ptr(), Py_None}});
  }
  if (members_.empty()) return std::move(value);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* item = nullptr;
  while (PyDict_Next(dict, &pos, &key, &item)) members_.push_back({str_text(key), {key, item}});
  std::sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  nb::object out = nb::steal(ToPy::new_dict(members_.size()));
  for (const auto& [name, member] : members_) {
    if (PyDict_SetItem(out.ptr(), member.first, member.second) != 0) throw nb::python_error();
  }
  return out;
}

}  // namespace velmora::py
