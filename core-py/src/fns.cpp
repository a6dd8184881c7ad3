#include "fns.hpp"

#include "args.hpp"
#include "convert.hpp"
#include "error.hpp"

namespace velmora::py {
namespace {

constexpr std::string_view kFnNotRegistered = "计算列 {} 未注册同步实现";
constexpr std::string_view kAsyncByHost = "异步计算列 {} 需由 Host 执行（见 prepare_query 返回的 fn_refs）";

}  // namespace

std::string exception_text(nb::python_error& error) {
  nb::handle type = error.type();
  std::string text;
  nb::object qualname = nb::steal(PyObject_GetAttrString(type.ptr(), "__qualname__"));
  if (qualname.is_valid() && PyUnicode_Check(qualname.ptr())) {
    text = nb::borrow<nb::str>(qualname).c_str();
  } else {
    PyErr_Clear();
    text = Py_TYPE(type.ptr())->tp_name;
  }
  text += ": ";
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

JsonValue PyFnBridge::call_sync(std::string_view fn_ref, const JsonValue& doc) {
  auto it = self_.fns.find(fn_ref);
  if (it == self_.fns.end()) fail(kFnNotRegistered, {fn_ref});
  // Hold our own reference: the callback may replace itself in the table.
  nb::object callback = it->second;
  try {
    nb::object arg = json_to_py(doc);
    nb::object result = callback(arg);
    return py_to_json(result);
  } catch (nb::python_error& error) {
    throw CoreError(exception_text(error));
  } catch (nb::builtin_exception& error) {
    // Conversion refusals of the returned value read as the exception would.
    const char* type = error.type() == nb::exception_type::type_error ? "TypeError" : "RuntimeError";
    throw CoreError(std::string(type) + ": " + error.what());
  }
}

JsonValue PyFnBridge::call_async(std::string_view fn_ref, const JsonValue&) { fail(kAsyncByHost, {fn_ref}); }

void bind_fns(nb::class_<PyRegistry>& cls) {
  cls.def(
         "set_fn",
         [](PyRegistry& self, nb::handle fn_ref, nb::handle callback) {
           std::string ref = text_arg(fn_ref, "fn_ref");
           ExclusiveBorrow borrow(self);
           // The replaced callback is released after the table is consistent.
           nb::object previous;
           auto [it, inserted] = self.fns.try_emplace(std::move(ref), nb::borrow(callback));
           if (!inserted) {
             previous = std::move(it->second);
             it->second = nb::borrow(callback);
           }
         },
         nb::arg("fn_ref"), nb::arg("callback"))
      .def(
          "clear_fns",
          [](PyRegistry& self) {
            ExclusiveBorrow borrow(self);
            auto old = std::move(self.fns);
            self.fns.clear();
          },
          "Removes every compute callback.");
}

}  // namespace velmora::py
