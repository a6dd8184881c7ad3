/*
 * Turns the planner's errors into Python exceptions. A base class, VelmoraError, is derived from
 * RuntimeError, and one subclass is made for each row of kKindClasses; each class carries its code
 * as a class attribute and is set on the module. A nanobind translator catches CoreError and
 * raises the class chosen by the error's kind. The translator reaches the classes through a heap
 * array passed as its payload, which is filled in the loop before the translator is registered.
 */
#include "errors.hpp"

#include <array>
#include <exception>

#include "error.hpp"

namespace velmora::py {

namespace nb = nanobind;

namespace {

// One row of the table: the kind, the class name on the module, its stable code, and its
// docstring.
struct KindClass {
  ErrorKind kind;
  const char* name;
  const char* code;
  const char* doc;
};

// Indexed by ErrorKind; codes are part of the interface and never change.
constexpr std::array<KindClass, 7> kKindClasses{{
    {ErrorKind::Permission, "PermissionDenied", "ERR_PERMISSION", "Access refused by the caller's rules."},
    {ErrorKind::NoContext, "ContextRequired", "ERR_NO_CONTEXT", "Context enforcement is on and the call has none."},
    {ErrorKind::Parse, "GqlParseError", "ERR_GQL_PARSE", "The query text does not parse."},
    {ErrorKind::Text2Query, "Text2QueryRefused", "ERR_TEXT2QUERY", "Refused by the text2query profile."},
    {ErrorKind::Validation, "ValidationError", "ERR_VALIDATION", "A definition, argument or command is not valid."},
    {ErrorKind::Unsupported, "UnsupportedError", "ERR_UNSUPPORTED",
     "The request cannot be expressed exactly on the SQL backend."},
    {ErrorKind::Compute, "ComputeError", "ERR_COMPUTE", "A compute callback of the host failed."},
}};

}  // namespace

void bind_errors(nb::module_& m) {
  // The classes live as long as the module; the translator reads them
  // through its payload, so no static state holds them.
  auto* classes = new std::array<PyObject*, kKindClasses.size()>{};
  nb::object base = nb::steal(PyErr_NewExceptionWithDoc(
      "velmora_py._core.VelmoraError", "Base of the planner's errors; `code` names the kind.", PyExc_RuntimeError, nullptr));
  if (!base.is_valid()) throw nb::python_error();
  // An empty code on the base class, so the attribute exists even when the base itself is caught.
  base.attr("code") = "";
  m.attr("VelmoraError") = base;
  for (const KindClass& k : kKindClasses) {
    const std::string qualified = std::string("velmora_py._core.") + k.name;
    nb::object cls = nb::steal(PyErr_NewExceptionWithDoc(qualified.c_str(), k.doc, base.ptr(), nullptr));
    if (!cls.is_valid()) throw nb::python_error();
    cls.attr("code") = k.code;
    m.attr(k.name) = cls;
    (*classes)[static_cast<size_t>(k.kind)] = cls.release().ptr();
  }
  nb::register_exception_translator(
      [](const std::exception_ptr& p, void* payload) {
        try {
          // Only CoreError is handled here; any other exception leaves the translator uncaught and
          // goes on to nanobind's other translators.
          std::rethrow_exception(p);
        } catch (const CoreError& e) {
          const auto& table = *static_cast<std::array<PyObject*, kKindClasses.size()>*>(payload);
          const std::string& text = e.message();
          // Sized, so a NUL inside the message does not end it.
          PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
          // A failed decode leaves its own Python error set, and that error is what gets raised.
          if (message == nullptr) return;
          PyErr_SetObject(table[static_cast<size_t>(e.kind())], message);
          // PyErr_SetObject takes its own reference to the message, so this one is released.
          Py_DECREF(message);
        }
      },
      classes);
}

}  // namespace velmora::py
