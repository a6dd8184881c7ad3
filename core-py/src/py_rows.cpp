#include "py_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_map>

#include "convert.hpp"
#include "dialect/row.hpp"
#include "hash_slots.hpp"

namespace velmora::py {
namespace {

// Where the bridge meets rows and cells when it converts the argument.
constexpr int kRowDepth = 2;
constexpr int kCellDepth = 3;

// Exact types that convert without a check of their own; str needs one
// when it is not ASCII.
bool plain_value(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) return PyUnicode_IS_ASCII(value);
  return value == Py_None || type == &PyBool_Type || type == &PyFloat_Type ||
         (type == &PyLong_Type && fits_64_bits(value));
}

// None and the exact types the bridge converts itself: a host's conversion
// leaves them alone.
bool bridged_type(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  return value == Py_None || type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type ||
         type == &PyBool_Type;
}

// Raises what converting the value would raise.
void check_value(PyObject* value, int depth) {
  if (plain_value(value)) return;
  if (PyUnicode_CheckExact(value)) {
    utf8_text(value);
    return;
  }
  nb::object held = nb::borrow(value);
  (void)py_to_json(value, depth);
}

// A key as the bridge reads it: a str's own text, else str() of the key;
// returned as an exact str.
nb::object key_text(PyObject* key) {
  if (PyUnicode_CheckExact(key)) {
    utf8_text(key);
    return nb::borrow(key);
  }
  nb::object text = PyUnicode_Check(key) ? nb::borrow(key) : nb::steal(PyObject_Str(key));
  if (!text.is_valid()) throw nb::python_error();
  if (PyUnicode_CheckExact(text.ptr())) {
    utf8_text(text.ptr());
    return text;
  }
  const std::string_view bytes = utf8_text(text.ptr());
  nb::object exact = nb::steal(PyUnicode_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  if (!exact.is_valid()) throw nb::python_error();
  return exact;
}

// Documents are small and keyed by str: a dict made empty gets the table
// for str keys, which a presized one would not.
PyObject* new_dict() {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) throw nb::python_error();
  return dict;
}

constexpr uint32_t kUnread = UINT32_MAX;

// One pass over a row dict: checks every key and value as converting them
// would, and keeps the values under the aliases the shape reads.
class RowScanner {
 public:
  RowScanner(const RowShape* shape, std::vector<uint32_t>& cell_of_slot) {
    if (shape == nullptr) return;
    const auto add = [&](std::string_view alias) {
      const auto [it, inserted] = cells_.try_emplace(alias, static_cast<uint32_t>(cells_.size()));
      cell_of_slot.push_back(it->second);
    };
    for (const RowCol& col : shape->columns) add(col.alias);
    if (shape->present) add(*shape->present);
  }

  size_t width() const { return cells_.size(); }

  // The cell a column of that name fills, or kUnread.
  uint32_t cell_of(std::string_view name) const {
    const auto it = cells_.find(name);
    return it == cells_.end() ? kUnread : it->second;
  }

  // `block`: the row's cells, all nullptr on entry.
  void scan(PyObject* row, PyObject** block) {
    size_t checked = 0;
    if (scan_plain(row, block, checked, true)) return;
    // A key that is not an exact str: read the row by the keys' texts, as
    // the converted object would be (of two keys with one text the later
    // one wins).
    for (size_t i = 0; i < width(); ++i) Py_CLEAR(block[i]);
    nb::object keyed = nb::steal(ToPy::new_dict(static_cast<size_t>(PyDict_GET_SIZE(row))));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (size_t n = 0; PyDict_Next(row, &pos, &key, &value); ++n) {
      nb::object key_ref = nb::borrow(key);
      nb::object value_ref = nb::borrow(value);
      nb::object text = n < checked ? key_ref : key_text(key);
      if (n >= checked) check_value(value, kCellDepth);
      if (PyDict_SetItem(keyed.ptr(), text.ptr(), value_ref.ptr()) != 0) throw nb::python_error();
    }
    scan_plain(keyed.ptr(), block, checked, false);
  }

 private:
  // False at the first key that is not an exact str; `checked` counts the
  // items checked before it.
  bool scan_plain(PyObject* row, PyObject** block, size_t& checked, bool check) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (size_t k = 0; PyDict_Next(row, &pos, &key, &value); ++k) {
      if (!PyUnicode_CheckExact(key)) return false;
      // Rows of one result mostly share their key objects, position by position.
      if (k == by_position_.size()) by_position_.push_back({nb::object(), kUnread});
      Known& known = by_position_[k];
      if (known.key.ptr() != key) {
        if (check && !PyUnicode_IS_ASCII(key)) utf8_text(key);
        const auto it = cells_.find(str_text(key));
        known = {nb::borrow(key), it == cells_.end() ? kUnread : it->second};
      }
      if (check && !plain_value(value)) {
        // Checking may run Python code: hold the value meanwhile.
        nb::object held = nb::borrow(value);
        check_value(value, kCellDepth);
        if (known.cell != kUnread) Py_XSETREF(block[known.cell], held.release().ptr());
      } else if (known.cell != kUnread) {
        Py_XSETREF(block[known.cell], Py_NewRef(value));
      }
      ++checked;
    }
    return true;
  }

  struct Known {
    nb::object key;
    uint32_t cell;
  };
  std::unordered_map<std::string_view, uint32_t> cells_;  // alias texts (the shape's own) to cells
  std::vector<Known> by_position_;
};

// An object under construction. When the fold builds it in key order, its
// members go straight into a dict. Otherwise they are staged in ascending
// byte order of their keys (the order every dict of the module has) and
// become a dict when finished, so that a member that is still an object can
// be added to.
struct PyObj;
struct PyMember {
  std::string_view key;
  PyObject* key_str;  // borrowed from the key table or from `source`
  nb::object value;
  std::unique_ptr<PyObj> obj;  // instead of value, while still being added to
};
struct PyObj {
  bool in_order = false;
  nb::object dict;
  std::string_view last;  // the key set last, in key order
  std::unique_ptr<PyObj> last_child;  // the object under `last`, when child made it
  std::vector<PyMember> members;  // staged
  nb::object source;  // the dict a staged object was opened from: its keys back the members'
};

// One str per path segment of the shape, found by the segment's address:
// the fold names keys by the shape's own strings.
class KeyTable {
 public:
  explicit KeyTable(const RowShape& shape) {
    size_t count = 0;
    for (const RowCol& col : shape.columns) count += col.path.size();
    slots_.resize(slot_capacity(count));
    for (const RowCol& col : shape.columns) {
      for (const std::string& segment : col.path) {
        Slot& slot = slots_[find(&segment)];
        if (slot.segment == nullptr) slot = {&segment, interned(segment)};
      }
    }
  }

  // Borrowed; nullptr for a string that is not a segment of the shape.
  PyObject* get(const std::string* segment) const { return slots_[find(segment)].str.ptr(); }

 private:
  struct Slot {
    const std::string* segment = nullptr;
    nb::object str;
  };

  static nb::object interned(const std::string& text) {
    PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (str == nullptr) throw nb::python_error();
    PyUnicode_InternInPlace(&str);
    return nb::steal(str);
  }

  size_t find(const std::string* segment) const {
    return probe(slots_.size(), hash_word(reinterpret_cast<uintptr_t>(segment) >> 3), [&](size_t i) {
      return slots_[i].segment == nullptr || slots_[i].segment == segment;
    });
  }

  std::vector<Slot> slots_;
};

// The host's rows as the core's fold reads them.
class PyCells {
 public:
  using Row = PyObject* const*;  // the row's cells; nullptr: no row
  using Cell = PyObject*;  // borrowed from the cell table

  explicit PyCells(const std::vector<uint32_t>& cell_of_slot) : cell_of_slot_(cell_of_slot) {}

  Cell cell(const Row& row, size_t slot) const { return row != nullptr ? row[cell_of_slot_[slot]] : nullptr; }

  bool is_null(const Cell& o) const {
    if (o == nullptr || o == Py_None) return true;
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type) return false;
    return PyFloat_Check(o) && !std::isfinite(PyFloat_AS_DOUBLE(o));
  }

  CellView view(const Cell& o) const {
    CellView view;
    if (o == nullptr) return view;
    if (PyUnicode_Check(o)) {
      view.kind = CellView::Kind::String;
      view.text = str_text(o);
    } else if (o == Py_None) {
      view.kind = CellView::Kind::Null;
    } else if (Py_IS_TYPE(o, &PyBool_Type)) {
      view.kind = CellView::Kind::Bool;
      view.flag = o == Py_True;
    } else if (PyLong_Check(o)) {
      int overflow = 0;
      const long long i = PyLong_AsLongLongAndOverflow(o, &overflow);
      if (overflow != 0) {
        const JsonValue number = py_to_json(o, kCellDepth);
        return CellView::of(&number);
      }
      if (i >= 0) {
        view.kind = CellView::Kind::Unsigned;
        view.u = static_cast<uint64_t>(i);
      } else {
        view.kind = CellView::Kind::Signed;
        view.i = i;
      }
    } else if (PyFloat_Check(o)) {
      const double d = PyFloat_AS_DOUBLE(o);
      view.kind = std::isfinite(d) ? CellView::Kind::Double : CellView::Kind::Null;
      view.d = d;
    } else {
      view.kind = CellView::Kind::Other;
    }
    return view;
  }

  JsonValue json(const Cell& o) const { return py_to_json(o, kCellDepth); }

 private:
  const std::vector<uint32_t>& cell_of_slot_;
};

// The host's rows folded into the host's own documents.
class PyRowAdapter : public PyCells {
 public:
  using Value = nb::object;
  using Object = PyObj;

  PyRowAdapter(const RowShape& shape, const std::vector<uint32_t>& cell_of_slot)
      : PyCells(cell_of_slot), keys_(shape) {}

  // Exact str, int, float, bool and None are what converting them back and
  // forth would give: they go in as they are.
  Value value(const Cell& o) {
    if (o == nullptr || o == Py_None) return nb::none();
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type || type == &PyBool_Type || (type == &PyLong_Type && fits_64_bits(o))) {
      return nb::borrow(o);
    }
    if (type == &PyFloat_Type) return std::isfinite(PyFloat_AS_DOUBLE(o)) ? nb::borrow(o) : nb::none();
    return from_json(py_to_json(o, kCellDepth));
  }

  Value null() const { return nb::none(); }
  Value boolean(bool b) const { return nb::borrow(b ? Py_True : Py_False); }
  Value from_json(JsonValue&& value) { return nb::steal(to_py_.convert(value)); }

  Object object(size_t members, bool in_order) {
    PyObj doc;
    doc.in_order = in_order;
    if (in_order) {
      doc.dict = nb::steal(new_dict());
      return doc;
    }
    if (!spare_.empty()) {
      doc.members = std::move(spare_.back());
      spare_.pop_back();
    }
    doc.members.reserve(members);
    return doc;
  }

  void set(PyObj& doc, const std::string& key, Value&& value) {
    if (doc.in_order) {
      if (PyDict_SetItem(doc.dict.ptr(), key_str(key), value.ptr()) != 0) throw nb::python_error();
      doc.last = key;
      doc.last_child.reset();
      return;
    }
    auto it = position(doc, key);
    if (it != doc.members.end() && it->key == key) {
      it->value = std::move(value);
      it->obj.reset();
      return;
    }
    doc.members.insert(it, PyMember{key, key_str(key), std::move(value), nullptr});
  }

  PyObj* child(PyObj& doc, const std::string& key) {
    if (doc.in_order) {
      if (doc.last_child && doc.last == key) return doc.last_child.get();
      auto obj = std::make_unique<PyObj>(object(1, true));
      if (PyDict_SetItem(doc.dict.ptr(), key_str(key), obj->dict.ptr()) != 0) throw nb::python_error();
      doc.last = key;
      doc.last_child = std::move(obj);
      return doc.last_child.get();
    }
    auto it = position(doc, key);
    if (it == doc.members.end() || it->key != key) {
      it = doc.members.insert(it, PyMember{key, key_str(key), nb::object(), std::make_unique<PyObj>(object(1, false))});
      return it->obj.get();
    }
    if (it->obj) return it->obj.get();
    // Only dicts of this fold's own making get here (cells that are dicts
    // are converted): exact str keys, in order.
    if (!PyDict_CheckExact(it->value.ptr())) return nullptr;
    it->obj = open(std::move(it->value));
    return it->obj.get();
  }

  Value finish(PyObj&& doc) {
    if (doc.in_order) return std::move(doc.dict);
    nb::object dict = nb::steal(new_dict());
    for (PyMember& member : doc.members) {
      nb::object value = member.obj ? finish(std::move(*member.obj)) : std::move(member.value);
      if (PyDict_SetItem(dict.ptr(), member.key_str, value.ptr()) != 0) throw nb::python_error();
    }
    doc.members.clear();
    spare_.push_back(std::move(doc.members));
    return dict;
  }

  Value array(std::span<Value> items) const {
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list.is_valid()) throw nb::python_error();
    for (size_t i = 0; i < items.size(); ++i) {
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
    }
    return list;
  }

 private:
  // Members mostly arrive in order: appending needs no search.
  static std::vector<PyMember>::iterator position(PyObj& doc, std::string_view key) {
    auto& members = doc.members;
    if (members.empty() || members.back().key < key) return members.end();
    return std::lower_bound(members.begin(), members.end(), key,
                            [](const PyMember& m, std::string_view k) { return m.key < k; });
  }

  PyObject* key_str(const std::string& key) {
    if (PyObject* str = keys_.get(&key)) return str;
    // Not a segment of the shape: kept for the rest of the fold.
    other_keys_.push_back(nb::steal(to_py_.key(key)));
    return other_keys_.back().ptr();
  }

  std::unique_ptr<PyObj> open(nb::object dict) {
    auto doc = std::make_unique<PyObj>(object(static_cast<size_t>(PyDict_GET_SIZE(dict.ptr())), false));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
      doc->members.push_back(PyMember{str_text(key), key, nb::borrow(value), nullptr});
    }
    doc->source = std::move(dict);
    return doc;
  }

  KeyTable keys_;
  std::vector<nb::object> other_keys_;
  std::vector<std::vector<PyMember>> spare_;  // member lists of finished objects, for reuse
  ToPy to_py_;
};

// The host's rows folded into planner values, for the steps that follow
// in the module: each kept cell is converted once, as the bridge would.
class PyCellsToJson : public PyCells, public JsonDocs {
 public:
  using PyCells::PyCells;
  using Value = JsonValue;
  using Object = JsonValue;

  JsonValue value(const Cell& o) const { return o == nullptr ? JsonValue() : py_to_json(o, kCellDepth); }
};

}  // namespace

PyRows PyRows::read(nb::handle rows, const RowShape* shape) {
  PyRows out;
  if (rows.is_none()) return out;
  if (!PyList_Check(rows.ptr()) && !PyTuple_Check(rows.ptr())) {
    (void)py_to_json(rows);  // for its errors: anything else is no rows
    return out;
  }
  RowScanner scanner(shape, out.cell_of_slot_);
  out.width_ = scanner.width();
  nb::object seq = nb::steal(PySequence_Fast(rows.ptr(), "expected a sequence"));
  if (!seq.is_valid()) throw nb::python_error();
  out.cells_.assign(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())) * out.width_, nullptr);
  // The size is re-read each turn: reading a row may run Python code.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
    nb::object row = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    const size_t start = out.count_++ * out.width_;
    if (out.cells_.size() < start + out.width_) out.cells_.resize(start + out.width_, nullptr);
    if (PyDict_Check(row.ptr())) {
      scanner.scan(row.ptr(), out.cells_.data() + start);
    } else {
      (void)py_to_json(row.ptr(), kRowDepth);
    }
  }
  out.cells_.resize(out.count_ * out.width_);  // the list may have shrunk meanwhile
  return out;
}

PyRows PyRows::read_table(nb::handle names, nb::handle rows, const RowShape& shape, nb::handle convert) {
  PyRows out;
  RowScanner scanner(&shape, out.cell_of_slot_);
  out.width_ = scanner.width();
  nb::object name_seq = nb::steal(PySequence_Tuple(names.ptr()));
  if (!name_seq.is_valid()) throw nb::python_error();
  const auto columns = static_cast<size_t>(PyTuple_GET_SIZE(name_seq.ptr()));
  // Where each column goes, worked out once for all rows; of two columns
  // with one name the later one wins, as in a dict of the row.
  std::vector<uint32_t> cell_of_column(columns, kUnread);
  std::vector<bool> taken(out.width_, false);
  for (size_t j = columns; j-- > 0;) {
    nb::object name = key_text(PyTuple_GET_ITEM(name_seq.ptr(), static_cast<Py_ssize_t>(j)));
    const uint32_t cell = scanner.cell_of(str_text(name.ptr()));
    if (cell == kUnread || taken[cell]) continue;
    taken[cell] = true;
    cell_of_column[j] = cell;
  }
  // Tuples: `convert` may run any Python code, and must not change what is being read.
  nb::object seq = nb::steal(PySequence_Tuple(rows.ptr()));
  if (!seq.is_valid()) throw nb::python_error();
  const auto count = static_cast<size_t>(PyTuple_GET_SIZE(seq.ptr()));
  out.cells_.assign(count * out.width_, nullptr);
  for (size_t i = 0; i < count; ++i) {
    nb::object row = nb::steal(PySequence_Tuple(PyTuple_GET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(i))));
    if (!row.is_valid()) throw nb::python_error();
    PyObject** block = out.cells_.data() + out.count_++ * out.width_;
    const size_t width = std::min(columns, static_cast<size_t>(PyTuple_GET_SIZE(row.ptr())));
    for (size_t j = 0; j < width; ++j) {
      PyObject* value = PyTuple_GET_ITEM(row.ptr(), static_cast<Py_ssize_t>(j));
      nb::object held = nb::borrow(value);
      // The host's own conversion first (dates, decimals), then the bridge's check.
      if (!plain_value(value)) {
        if (!bridged_type(value) && convert.is_valid() && !convert.is_none()) held = convert(held);
        check_value(held.ptr(), kCellDepth);
      }
      if (cell_of_column[j] != kUnread) Py_XSETREF(block[cell_of_column[j]], held.release().ptr());
    }
  }
  return out;
}

PyRows::PyRows(PyRows&& other) noexcept
    : count_(other.count_), width_(other.width_), cell_of_slot_(std::move(other.cell_of_slot_)), cells_(std::move(other.cells_)) {
  other.cells_.clear();
}

PyRows::~PyRows() {
  for (PyObject* cell : cells_) Py_XDECREF(cell);
}

std::vector<PyCells::Row> PyRows::rows() const {
  std::vector<PyCells::Row> rows(count_);
  for (size_t r = 0; r < count_; ++r) rows[r] = width_ == 0 ? nullptr : cells_.data() + r * width_;
  return rows;
}

nb::any PyRows::restore(const RowShape& shape) const {
  PyRowAdapter adapter(shape, cell_of_slot_);
  return nb::steal<nb::any>(RowFold<PyRowAdapter>(adapter).restore(shape, rows()).release());
}

JsonArray PyRows::restore_json(const RowShape& shape) const {
  PyCellsToJson adapter(cell_of_slot_);
  JsonValue docs = RowFold<PyCellsToJson>(adapter).restore(shape, rows());
  return std::move(docs.get_ref<JsonArray&>());
}

}  // namespace velmora::py
