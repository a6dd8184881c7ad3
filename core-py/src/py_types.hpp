#pragma once
// The Python types the stubs give for what a method returns. A method's
// lambda builds its result as a plain object; `returning<T>` declares the
// type it always is (a plan is a dict, restored rows a list of them, typed as a sequence), so the
// generated stubs say so instead of Any.

#include <utility>

#include <nanobind/nanobind.h>

namespace velmora::py {

namespace nb = nanobind;

using PyDoc = nb::typed<nb::dict, nb::str, nb::any>;
// A sequence in the stubs: inside the Registry class "list" names its method.
using PyDocs = nb::typed<nb::sequence, PyDoc>;

namespace detail {

template <class T>
struct base_of;
template <class T, class... Ts>
struct base_of<nb::typed<T, Ts...>> {
  using type = T;
};

template <class R, class F, class Ret, class C, class... Args>
auto retyped(F f, Ret (C::*)(Args...) const) {
  return [f = std::move(f)](Args... args) -> R {
    return R(nb::borrow<typename base_of<R>::type>(f(std::forward<Args>(args)...)));
  };
}

}  // namespace detail

template <class R, class F>
auto returning(F f) {
  return detail::retyped<R>(std::move(f), &F::operator());
}

}  // namespace velmora::py
