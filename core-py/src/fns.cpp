/*
 * Connects the planner's compute calls to the host's Python callbacks, which are kept in the
 * registry's fns map. call_sync looks up the callback, converts the document to Python, calls it
 * and converts the result back; any Python failure becomes a Compute CoreError whose text reads
 * "Type: message". Every async reference is refused. The same map is reached by the
 * garbage-collector slots and by set_fn and clear_fns, which change it only under an
 * ExclusiveBorrow and release the old callbacks after that borrow ends.
 */
#include "fns.hpp"

#include <utility>

#include "args.hpp"
#include "convert.hpp"
#include "error.hpp"

namespace velmora::py {
namespace {

constexpr std::string_view kAsyncByHost = "异步计算列 {} 需由 Host 执行（见 prepare_query 返回的 fn_refs）";

// Maps nanobind's built-in exception categories to CPython classes; any category not listed,
// type_error among them, becomes TypeError.
PyObject* python_class(nb::exception_type type) {
  switch (type) {
    case nb::exception_type::stop_iteration:
      return PyExc_StopIteration;
    case nb::exception_type::index_error:
      return PyExc_IndexError;
    case nb::exception_type::key_error:
      return PyExc_KeyError;
    case nb::exception_type::value_error:
      return PyExc_ValueError;
    case nb::exception_type::buffer_error:
      return PyExc_BufferError;
    case nb::exception_type::import_error:
      return PyExc_ImportError;
    case nb::exception_type::attribute_error:
      return PyExc_AttributeError;
    case nb::exception_type::runtime_error:
      return PyExc_RuntimeError;
    default:
      return PyExc_TypeError;
  }
}

}  // namespace

std::string exception_text(nb::python_error& error) {
  nb::handle type = error.type();
  std::string text;
  // __qualname__ keeps a nested class as "Outer.Error"; if it is missing or not a str, the error
  // is cleared and the type's tp_name is used.
  nb::object qualname = nb::steal(PyObject_GetAttrString(type.ptr(), "__qualname__"));
  if (qualname.is_valid() && PyUnicode_Check(qualname.ptr())) {
    text = nb::borrow<nb::str>(qualname).c_str();
  } else {
    PyErr_Clear();
    text = reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name;
  }
  text += ": ";
  // A __str__ that raises, or a result with no UTF-8 form, gives the placeholder text instead.
  nb::object str = nb::steal(PyObject_Str(error.value().ptr()));
  if (str.is_valid()) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (data != nullptr) {
      text.append(data, static_cast<size_t>(size));
      return text;
    }
  }
  PyErr_Clear();
  text += "<exception str() failed>";
  return text;
}

std::string current_exception_text() {
  // Constructing python_error takes over the error currently set.
  nb::python_error error;
  return exception_text(error);
}

JsonValue PyFnBridge::call_sync(std::string_view fn_ref, const JsonValue& doc) {
  auto it = self_.fns.find(fn_ref);
  // An unknown reference fails before anything is called.
  if (it == self_.fns.end()) fail(kFnNotRegistered, {fn_ref});
  // Our own reference: the table may change while the callback runs.
  nb::object callback = it->second;
  // A callback that calls back into the planner nests C++ frames as well:
  // count the level against the interpreter's recursion limit.
  if (Py_EnterRecursiveCall(" in a compute callback") != 0) {
    // Past the recursion limit a RecursionError is set, and its text becomes the Compute error.
    throw CoreError(current_exception_text(), ErrorKind::Compute);
  }
  // The destructor runs on every way out, thrown or returned, so each successful enter is matched
  // by exactly one leave.
  struct LeaveRecursiveCall {
    ~LeaveRecursiveCall() { Py_LeaveRecursiveCall(); }
  } leave;
  try {
    nb::object arg = json_to_py(doc);
    nb::object result = callback(arg);
    // The callback's return value goes through the same strict conversion as arguments, so a set
    // or an over-deep value fails here.
    return py_to_json(result);
  } catch (nb::python_error& error) {
    throw CoreError(exception_text(error), ErrorKind::Compute);
  } catch (nb::builtin_exception& refusal) {
    // A returned value the bridge refuses reads as the exception it raises.
    PyErr_SetString(python_class(refusal.type()), refusal.what());
    throw CoreError(current_exception_text(), ErrorKind::Compute);
  }
}

JsonValue PyFnBridge::call_async(std::string_view fn_ref, const JsonValue&) { fail(kAsyncByHost, {fn_ref}); }

int traverse_fns(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type visit their type as well.
  Py_VISIT(Py_TYPE(self));
  // An instance that is not yet initialised has no table to visit.
  if (!nb::inst_ready(self)) return 0;
  for (const auto& entry : nb::inst_ptr<PyRegistry>(self)->fns) Py_VISIT(entry.second.ptr());
  return 0;
}

int clear_fns_slot(PyObject* self) {
  if (!nb::inst_ready(self)) return 0;
  // Emptied first, released after: a finalizer may look at the table.
  std::map<std::string, nb::object, std::less<>> old;
  // The swap leaves the member empty at once; the old callbacks are released when the local map is
  // destroyed at return.
  old.swap(nb::inst_ptr<PyRegistry>(self)->fns);
  return 0;
}

void bind_fns(nb::class_<PyRegistry>& cls) {
  // Released callbacks are dropped only after the borrow ends: a finalizer
  // may call back into the registry.
  cls.def(
         "set_fn",
         [](PyRegistry& self, nb::handle fn_ref, nb::handle callback) {
           std::string ref = text_arg(fn_ref, "fn_ref");
           // Declared before the borrow, so it is destroyed after it: a replaced callback is
           // released only once the exclusive borrow has ended.
           nb::object previous;
           ExclusiveBorrow borrow(self);
           // operator[] inserts a new entry or replaces the existing one, and the replaced
           // callback moves into previous.
           previous = std::exchange(self.fns[std::move(ref)], nb::borrow(callback));
         },
         nb::arg("fn_ref").none(), nb::arg("callback").none(), "Stores a synchronous compute callback.")
      .def(
          "clear_fns",
          [](PyRegistry& self) {
            // Declared before the borrow for the same reason as in set_fn: the old callbacks are
            // released after it ends.
            std::map<std::string, nb::object, std::less<>> old;
            ExclusiveBorrow borrow(self);
            old.swap(self.fns);
          },
          "Removes every compute callback.");
}

}  // namespace velmora::py
