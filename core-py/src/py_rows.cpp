#include "py_rows.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <span>
#include <string_view>

#include "convert.hpp"
#include "dialect/row.hpp"

namespace velmora::py {
namespace {

// Where the bridge meets rows and cells when it converts the argument.
constexpr int kRowDepth = 2;
constexpr int kCellDepth = 3;

std::string_view utf8(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw nb::python_error();
  return {data, static_cast<size_t>(size)};
}

bool fits_64_bits(PyObject* integer) {
  int overflow = 0;
  (void)PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (overflow == 0) return true;
  if (overflow < 0) return false;
  (void)PyLong_AsUnsignedLongLong(integer);
  if (!PyErr_Occurred()) return true;
  PyErr_Clear();
  return false;
}

// Raises what converting the value would raise. The common exact types are
// checked in place; the rest go through the bridge.
void check_value(PyObject* value, int depth) {
  PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) {
    if (!PyUnicode_IS_ASCII(value)) utf8(value);
    return;
  }
  if (value == Py_None || type == &PyBool_Type || type == &PyFloat_Type) return;
  if (type == &PyLong_Type && fits_64_bits(value)) return;
  nb::object held = nb::borrow(value);
  (void)py_to_json(value, depth);
}

// A key as the bridge reads it: a str's own text, else str() of the key;
// returned as an exact str.
nb::object key_text(PyObject* key) {
  if (PyUnicode_CheckExact(key)) {
    utf8(key);
    return nb::borrow(key);
  }
  nb::object text = PyUnicode_Check(key) ? nb::borrow(key) : nb::steal(PyObject_Str(key));
  if (!text.is_valid()) throw nb::python_error();
  if (PyUnicode_CheckExact(text.ptr())) {
    utf8(text.ptr());
    return text;
  }
  const std::string_view bytes = utf8(text.ptr());
  nb::object exact = nb::steal(PyUnicode_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  if (!exact.is_valid()) throw nb::python_error();
  return exact;
}

// A row dict as cells can be looked up in: the dict itself when all its
// keys are exact str, else a fresh dict keyed by the keys' text (where two
// keys share a text, the later one wins, as in the converted object).
nb::object row_dict(PyObject* row) {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  size_t checked = 0;
  bool plain = true;
  while (PyDict_Next(row, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) {
      plain = false;
      break;
    }
    nb::object held = nb::borrow(value);
    if (!PyUnicode_IS_ASCII(key)) utf8(key);
    check_value(value, kCellDepth);
    ++checked;
  }
  if (plain) return nb::borrow(row);
  nb::object keyed = nb::steal(ToPy::new_dict(static_cast<size_t>(PyDict_GET_SIZE(row))));
  pos = 0;
  for (size_t n = 0; PyDict_Next(row, &pos, &key, &value); ++n) {
    nb::object key_ref = nb::borrow(key);
    nb::object value_ref = nb::borrow(value);
    nb::object text = n < checked ? key_ref : key_text(key);
    if (n >= checked) check_value(value, kCellDepth);
    if (PyDict_SetItem(keyed.ptr(), text.ptr(), value_ref.ptr()) != 0) throw nb::python_error();
  }
  return keyed;
}

// An object under construction. Members stay in ascending byte order of
// their keys, the order every dict of the module has; they become a dict
// only when finished, so a member that is still an object can be added to.
struct PyDoc;
struct PyMember {
  std::string_view key;
  nb::object value;
  std::unique_ptr<PyDoc> doc;  // instead of value, while still being added to
};
struct PyDoc {
  std::vector<PyMember> members;
  nb::object source;  // the dict this object was opened from: its keys back the members'
};

// The host's rows and documents for the core's fold. Keys handed in are path
// segments of the shape, which outlives the fold.
class PyRowAdapter {
 public:
  using Row = PyObject*;
  using Cell = nb::object;
  using Value = nb::object;
  using Object = PyDoc;

  explicit PyRowAdapter(const RowShape& shape) {
    aliases_.reserve(shape.columns.size() + 1);
    for (const RowCol& col : shape.columns) aliases_.push_back(interned(col.alias));
    aliases_.push_back(shape.present ? interned(*shape.present) : nb::object());
  }

  Cell cell(const Row& row, size_t slot) const {
    if (row == nullptr) return {};
    return nb::borrow(PyDict_GetItem(row, aliases_[slot].ptr()));
  }

  bool is_null(const Cell& cell) const {
    PyObject* o = cell.ptr();
    return o == nullptr || o == Py_None || (PyFloat_Check(o) && !std::isfinite(PyFloat_AS_DOUBLE(o)));
  }

  CellView view(const Cell& cell) const {
    PyObject* o = cell.ptr();
    CellView view;
    if (o == nullptr) return view;
    if (o == Py_None) {
      view.kind = CellView::Kind::Null;
    } else if (Py_IS_TYPE(o, &PyBool_Type)) {
      view.kind = CellView::Kind::Bool;
      view.flag = o == Py_True;
    } else if (PyLong_Check(o)) {
      const JsonValue number = py_to_json(o, kCellDepth);
      return CellView::of(&number);
    } else if (PyFloat_Check(o)) {
      const double d = PyFloat_AS_DOUBLE(o);
      view.kind = std::isfinite(d) ? CellView::Kind::Double : CellView::Kind::Null;
      view.d = d;
    } else if (PyUnicode_Check(o)) {
      view.kind = CellView::Kind::String;
      view.text = utf8(o);
    } else {
      view.kind = CellView::Kind::Other;
    }
    return view;
  }

  JsonValue json(const Cell& cell) const { return py_to_json(cell.ptr(), kCellDepth); }

  // Exact str, int, float, bool and None are what converting them back and
  // forth would give: they go in as they are.
  Value value(const Cell& cell) {
    PyObject* o = cell.ptr();
    if (o == nullptr || o == Py_None) return nb::none();
    PyTypeObject* type = Py_TYPE(o);
    if (type == &PyUnicode_Type) {
      if (!PyUnicode_IS_ASCII(o)) utf8(o);
      return cell;
    }
    if (type == &PyBool_Type || (type == &PyLong_Type && fits_64_bits(o))) return cell;
    if (type == &PyFloat_Type) return std::isfinite(PyFloat_AS_DOUBLE(o)) ? cell : nb::none();
    return from_json(py_to_json(o, kCellDepth));
  }

  Value null() const { return nb::none(); }
  Value boolean(bool b) const { return nb::borrow(b ? Py_True : Py_False); }
  Value from_json(JsonValue&& value) { return nb::steal(to_py_.convert(value)); }

  Object object(size_t members) const {
    PyDoc doc;
    doc.members.reserve(members);
    return doc;
  }

  void set(PyDoc& doc, const std::string& key, Value&& value) const {
    auto it = find(doc, key);
    if (it != doc.members.end() && it->key == key) {
      it->value = std::move(value);
      it->doc.reset();
      return;
    }
    doc.members.insert(it, PyMember{key, std::move(value), nullptr});
  }

  PyDoc* child(PyDoc& doc, const std::string& key) const {
    auto it = find(doc, key);
    if (it == doc.members.end() || it->key != key) {
      it = doc.members.insert(it, PyMember{key, nb::object(), std::make_unique<PyDoc>()});
      return it->doc.get();
    }
    if (it->doc) return it->doc.get();
    // Only dicts of this fold's own making get here (cells that are dicts
    // are converted): exact str keys, in order.
    if (!PyDict_CheckExact(it->value.ptr())) return nullptr;
    it->doc = open(std::move(it->value));
    return it->doc.get();
  }

  Value finish(PyDoc&& doc) {
    nb::object dict = nb::steal(ToPy::new_dict(doc.members.size()));
    for (PyMember& member : doc.members) {
      nb::object key = nb::steal(to_py_.key(member.key));
      nb::object value = member.doc ? finish(std::move(*member.doc)) : std::move(member.value);
      if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
    }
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
  static nb::object interned(const std::string& text) {
    PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (str == nullptr) throw nb::python_error();
    PyUnicode_InternInPlace(&str);
    return nb::steal(str);
  }

  static std::vector<PyMember>::iterator find(PyDoc& doc, std::string_view key) {
    return std::lower_bound(doc.members.begin(), doc.members.end(), key,
                            [](const PyMember& m, std::string_view k) { return m.key < k; });
  }

  static std::unique_ptr<PyDoc> open(nb::object dict) {
    auto doc = std::make_unique<PyDoc>();
    doc->members.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict.ptr())));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict.ptr(), &pos, &key, &value)) {
      doc->members.push_back(PyMember{utf8(key), nb::borrow(value), nullptr});
    }
    doc->source = std::move(dict);
    return doc;
  }

  std::vector<nb::object> aliases_;  // by slot
  ToPy to_py_;
};

}  // namespace

PyRows PyRows::read(nb::handle rows) {
  PyRows out;
  if (rows.is_none()) return out;
  if (!PyList_Check(rows.ptr()) && !PyTuple_Check(rows.ptr())) {
    (void)py_to_json(rows);  // for its errors: anything else is no rows
    return out;
  }
  nb::object seq = nb::steal(PySequence_Fast(rows.ptr(), "expected a sequence"));
  if (!seq.is_valid()) throw nb::python_error();
  // The size is re-read each turn: reading a row may run Python code.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
    nb::object row = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    if (PyDict_Check(row.ptr())) {
      out.held_.push_back(row_dict(row.ptr()));
      out.rows_.push_back(out.held_.back().ptr());
    } else {
      (void)py_to_json(row.ptr(), kRowDepth);
      out.rows_.push_back(nullptr);
    }
  }
  return out;
}

nb::object PyRows::restore(const RowShape& shape) const {
  PyRowAdapter adapter(shape);
  return RowFold<PyRowAdapter>(adapter).restore(shape, rows_);
}

}  // namespace velmora::py
