/*
 * Moves values between Python objects and the planner's JsonValue. On the way in, to_json
 * dispatches on the exact Python type, counts nesting depth for each container, picks a signed,
 * unsigned or double form for ints, and turns non-str dict keys into their str(). On the way out,
 * a ToPy instance walks the value recursively and builds new references; it shares one str for
 * each short ASCII key through a small direct-mapped cache that lasts for one conversion. Helpers
 * read the UTF-8 text of a str, test whether an int fits in 64 bits, and build name lists and
 * contexts.
 */
#include "convert.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "hash_slots.hpp"

namespace velmora::py {
namespace {

constexpr const char* kUnsupportedType = "不支持的 Python 类型（需为 None/bool/int/float/str/list/tuple/dict）";
constexpr const char* kIntOutOfRange = "整数超出 JSON 数值可表示范围";

constexpr const char* kTooDeep = "maximum nesting depth exceeded while converting a Python value to JSON";

// Tries three forms in turn: 5 becomes unsigned 5 and -5 signed; 2**63 overflows the signed form
// but fits the unsigned one; 2**64 or -2**63 - 1 becomes a double.
JsonValue int_to_json(PyObject* obj) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    // Non-negative values are stored as unsigned, so a value read back from the planner may be
    // number_unsigned even when it came in as a small int.
    return value >= 0 ? JsonValue(static_cast<uint64_t>(value)) : JsonValue(static_cast<int64_t>(value));
  }
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    // 2**64 - 1 also reads back as all ones, so only a pending error marks a failure; that error
    // is then cleared so the double form can be tried.
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return JsonValue(static_cast<uint64_t>(u));
    PyErr_Clear();
  }
  const double d = PyLong_AsDouble(obj);
  // Past the double range PyLong_AsDouble raises OverflowError; it is cleared and replaced by a
  // TypeError.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw nb::type_error(kIntOutOfRange);
  }
  return JsonValue(d);
}

// Declared ahead because the sequence and dict converters call back into it.
JsonValue to_json(PyObject* obj, int depth);

// The planner's own bound stops runaway depth (and self-containing
// containers) before the C stack is at risk. The interpreter's recursion
// limit is not used: on 3.11 it also counts the caller's Python frames, so a
// value within the bound would be refused depending on where it was passed.
void check_depth(int depth) {
  // The top-level argument is at depth 1 and each nested list, tuple or dict adds 1; scalars are
  // never checked, so only containers count toward the bound.
  if (depth > kMaxJsonDepth) {
    PyErr_SetString(PyExc_RecursionError, kTooDeep);
    throw nb::python_error();
  }
}

JsonValue sequence_to_json(PyObject* obj, int depth) {
  check_depth(depth);
  nb::object seq = nb::steal(PySequence_Fast(obj, "expected a sequence"));
  if (!seq.is_valid()) throw nb::python_error();
  JsonArray items;
  items.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq.ptr())));
  // The size is re-read each turn: converting an item may run Python code.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i) {
    // A strong reference keeps the item alive even if Python code run while converting it removes
    // it from the list.
    nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i));
    items.push_back(to_json(item.ptr(), depth + 1));
  }
  return JsonValue(std::move(items));
}

JsonValue dict_to_json(PyObject* obj, int depth) {
  check_depth(depth);
  JsonValue out = JsonValue::object();
  auto& members = out.get_ref<JsonObject&>();
  members.reserve(static_cast<size_t>(PyDict_GET_SIZE(obj)));
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    // PyDict_Next hands out borrowed references; holding them keeps key and value alive while the
    // value's conversion runs Python code.
    nb::object key_ref = nb::borrow(key);
    nb::object value_ref = nb::borrow(value);
    if (PyUnicode_Check(key)) {
      members.append_unordered(utf8_text(key), to_json(value_ref.ptr(), depth + 1));
    } else {
      // A non-str key is stored under its str(), so 1 becomes "1" and True becomes "True"; a
      // failing __str__ raises.
      nb::object text = nb::steal(PyObject_Str(key));
      if (!text.is_valid()) throw nb::python_error();
      members.append_unordered(utf8_text(text.ptr()), to_json(value_ref.ptr(), depth + 1));
    }
  }
  members.restore_order();
  return out;
}

JsonValue to_json(PyObject* obj, int depth) {
  if (obj == Py_None) return nullptr;
  // The exact bool test comes before PyLong_Check, so True becomes JSON true and not the integer
  // 1.
  if (Py_IS_TYPE(obj, &PyBool_Type)) return obj == Py_True;
  if (PyLong_Check(obj)) return int_to_json(obj);
  if (PyFloat_Check(obj)) {
    const double d = PyFloat_AS_DOUBLE(obj);
    // NaN and infinities have no JSON form and become null instead of raising.
    return std::isfinite(d) ? JsonValue(d) : JsonValue(nullptr);
  }
  if (PyUnicode_Check(obj)) return JsonValue(utf8_text(obj));
  if (PyList_Check(obj) || PyTuple_Check(obj)) return sequence_to_json(obj, depth);
  if (PyDict_Check(obj)) return dict_to_json(obj, depth);
  // Any other type is refused, a set, bytes or a custom object for example, as are subclasses of
  // the accepted types that match none of the checks above.
  throw nb::type_error(kUnsupportedType);
}

}  // namespace

// The view points into the UTF-8 buffer the str keeps, so it is valid only while that str lives.
std::string_view utf8_text(PyObject* str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) throw nb::python_error();
  return {data, static_cast<size_t>(size)};
}

// Answers from the int's size where it can; otherwise it tries the signed form and then, for a
// positive overflow, the unsigned one: 2**64 - 1 fits, 2**64 and -2**63 - 1 do not.
bool fits_64_bits(PyObject* integer) {
#if PY_VERSION_HEX < 0x030C0000
  // Up to two 30-bit digits: no call needed.
  if (Py_ABS(Py_SIZE(integer)) <= 2) return true;
#else
  // A compact int holds a single digit, which is always within 64 bits.
  if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(integer))) return true;
#endif
  int overflow = 0;
  (void)PyLong_AsLongLongAndOverflow(integer, &overflow);
  if (overflow == 0) return true;
  if (overflow < 0) return false;
  (void)PyLong_AsUnsignedLongLong(integer);
  if (!PyErr_Occurred()) return true;
  PyErr_Clear();
  return false;
}

// The argument itself counts as depth 1.
JsonValue py_to_json(PyObject* obj) { return to_json(obj, 1); }

JsonValue py_to_json(PyObject* obj, int depth) { return to_json(obj, depth); }

namespace {

// Wraps CPython calls that return a new reference, where null means a Python error is set.
PyObject* new_ref_or_throw(PyObject* obj) {
  if (obj == nullptr) throw nb::python_error();
  return obj;
}

bool is_ascii(std::string_view text) {
  unsigned char bits = 0;
  // The OR of every byte stays below 0x80 only if all of them are ASCII; an empty text counts as
  // ASCII.
  for (unsigned char c : text) bits |= c;
  return bits < 0x80;
}

PyObject* str_ref(std::string_view text) {
  if (is_ascii(text)) {
    // ASCII needs no decoding: copy the bytes into a compact str.
    PyObject* str = new_ref_or_throw(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    std::memcpy(PyUnicode_DATA(str), text.data(), text.size());
    return str;
  }
  // With surrogateescape, bytes that are not valid UTF-8 become lone surrogates instead of
  // raising.
  return new_ref_or_throw(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
}

}  // namespace

ToPy::~ToPy() {
  for (size_t word = 0; word < filled_.size(); ++word) {
    // bits &= bits - 1 clears the lowest set bit each turn and countr_zero gives its index, so a
    // word 1 of 0b101 frees slots 64 and 66 and skips the rest.
    for (uint64_t bits = filled_[word]; bits != 0; bits &= bits - 1) {
      Py_DECREF(keys_[word * 64 + static_cast<size_t>(std::countr_zero(bits))].str);
    }
  }
}

// Documents of one result repeat the same keys over and over; sharing one
// str object per key saves creating, hashing and freeing it each time. Only
// short ASCII keys are cached, compared against the str's own bytes.
PyObject* ToPy::key(std::string_view key) {
  // Long or non-ASCII keys bypass the cache and get a fresh str each time.
  if (key.size() > kMaxKeySize || !is_ascii(key)) return str_ref(key);
  const uint64_t hash = hash_bytes(key);
  // With 256 slots the mask keeps the low 8 bits of the hash; two keys with the same low bits
  // share a slot, and the later one replaces the earlier.
  const size_t at = hash & (kSlots - 1);
  Slot& slot = keys_[at];
  // The hash alone is not trusted: length and bytes are compared too, which works because every
  // cached str is compact ASCII.
  if (slot.str != nullptr && slot.hash == hash && static_cast<size_t>(PyUnicode_GET_LENGTH(slot.str)) == key.size() &&
      std::memcmp(PyUnicode_DATA(slot.str), key.data(), key.size()) == 0) {
    return Py_NewRef(slot.str);
  }
  PyObject* str = str_ref(key);
  // Py_XSETREF drops the previous occupant's reference; the slot keeps its own reference and the
  // one returned belongs to the caller.
  Py_XSETREF(slot.str, Py_NewRef(str));
  slot.hash = hash;
  // Records the slot in the bitmap so the destructor releases it.
  filled_[at / 64] |= uint64_t{1} << (at % 64);
  return str;
}

// Values inside the planner are bounded by kMaxJsonDepth plus the few levels
// a result wraps around them, so the way out needs no depth guard of its own.
PyObject* ToPy::convert(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::value_t::boolean:
      return Py_NewRef(value.get<bool>() ? Py_True : Py_False);
    case JsonValue::value_t::number_integer:
      return new_ref_or_throw(PyLong_FromLongLong(value.get<int64_t>()));
    case JsonValue::value_t::number_unsigned:
      return new_ref_or_throw(PyLong_FromUnsignedLongLong(value.get<uint64_t>()));
    case JsonValue::value_t::number_float:
      return new_ref_or_throw(PyFloat_FromDouble(value.get<double>()));
    case JsonValue::value_t::string:
      return str_ref(value.get_ref<const std::string&>());
    case JsonValue::value_t::array:
      return array(value);
    case JsonValue::value_t::object:
      return object(value);
    // JSON null, and any type not listed above, becomes None.
    default:
      return Py_NewRef(Py_None);
  }
}

PyObject* ToPy::array(const JsonValue& value) {
  // The list is created at its final size and filled slot by slot; PyList_SET_ITEM takes over the
  // reference each converted item brings.
  nb::object list = nb::steal(new_ref_or_throw(PyList_New(static_cast<Py_ssize_t>(value.size()))));
  Py_ssize_t i = 0;
  for (const auto& item : value.get_ref<const JsonArray&>()) PyList_SET_ITEM(list.ptr(), i++, convert(item));
  return list.release().ptr();
}

PyObject* ToPy::object(const JsonValue& value) {
  const auto& members = value.get_ref<const JsonObject&>();
  nb::object dict = nb::steal(new_dict(members.size()));
  for (const auto& [k, item] : members) {
    // Both are stolen so they are released once PyDict_SetItem has taken its own references, or
    // when it throws.
    nb::object key_ref = nb::steal(key(k));
    nb::object item_ref = nb::steal(convert(item));
    if (PyDict_SetItem(dict.ptr(), key_ref.ptr(), item_ref.ptr()) != 0) throw nb::python_error();
  }
  return dict.release().ptr();
}

PyObject* ToPy::new_dict(size_t size) {
#if PY_VERSION_HEX < 0x030D0000
  // Before 3.13 the dict can be presized to the member count; from 3.13 on the size is ignored.
  return new_ref_or_throw(_PyDict_NewPresized(static_cast<Py_ssize_t>(size)));
#else
  (void)size;
  return new_ref_or_throw(PyDict_New());
#endif
}

// A fresh converter for each call, so the key cache lives exactly as long as one result.
nb::any json_to_py(const JsonValue& value) { return nb::steal<nb::any>(ToPy().convert(value)); }

nb::any to_py(JsonValue&& value) {
  nb::any out = json_to_py(value);
  release(value);
  return out;
}

std::optional<PyNames> sorted_set(const NameSet& names) {
  if (!names) return std::nullopt;
  nb::object list = nb::steal(new_ref_or_throw(PyList_New(static_cast<Py_ssize_t>(names->size()))));
  Py_ssize_t i = 0;
  // The list keeps the set's own iteration order; each name becomes a new str.
  for (const auto& name : *names) PyList_SET_ITEM(list.ptr(), i++, str_ref(name));
  return nb::steal<PyNames>(list.release());
}

std::optional<Context> ctx_from(nb::handle obj) {
  if (!obj.is_valid() || obj.is_none()) return std::nullopt;
  // What makes a value a context is decided by context_from_value.
  return context_from_value(py_to_json(obj));
}

}  // namespace velmora::py
