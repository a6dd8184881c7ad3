/*
 * Builds the Python Registry class with its settings and schema methods. Each method first takes a
 * borrow on the object: readers take a SharedBorrow, setters and registration an ExclusiveBorrow,
 * and set_rbac a PolicyBorrow. A call that overlaps a conflicting one on the same object therefore
 * raises instead of changing state under it. Arguments arrive as raw handles and are converted
 * inside the borrow. The type slots let Python's garbage collector traverse and clear the
 * callbacks held in fns.
 */
#include "registry_class.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "args.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "fns.hpp"

namespace velmora::py {

namespace {

// The zero entry ends the slot list, as the type spec requires.
const PyType_Slot registry_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_fns)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_fns_slot)},
    {0, nullptr},
};

}  // namespace

nb::class_<PyRegistry> bind_registry_class(nb::module_& m) {
  nb::class_<PyRegistry> cls(m, "Registry", "Schemas, access policies and compute callbacks; plans queries and writes.",
                             nb::type_slots(registry_slots));
  cls.def(nb::init<>());

  // Parameters accept None (.none()) so that it reaches the value bridge, or
  // the typed check that names the parameter, like any other wrong value.

  cls.def(
      "register",
      [](PyRegistry& self, nb::handle defn) {
        // The guard lives until the lambda returns, so the borrow is released even when conversion
        // or registration throws.
        ExclusiveBorrow borrow(self);
        self.core.register_schema(json_arg(defn));
      },
      nb::arg("defn").none());
  cls.def(
      "register_with_ctx",
      [](PyRegistry& self, nb::handle defn, nb::handle ctx) {
        ExclusiveBorrow borrow(self);
        JsonValue definition = json_arg(defn);
        // The definition is converted before the context, so its errors are raised first.
        auto context = ctx_arg(ctx);
        // ctx_ptr views the converted context, so `context` must stay in scope until the core call
        // returns.
        self.core.register_with_ctx(definition, ctx_ptr(context));
      },
      nb::arg("defn").none(), nb::arg("ctx").none());
  cls.def(
      "can_register",
      [](PyRegistry& self, nb::handle ctx) {
        SharedBorrow borrow(self);
        auto context = ctx_arg(ctx);
        return self.core.can_register(ctx_ptr(context));
      },
      nb::arg("ctx").none());
  cls.def(
      "has",
      [](PyRegistry& self, nb::handle name) {
        SharedBorrow borrow(self);
        return self.core.has(text_arg(name, "name"));
      },
      nb::arg("name").none());
  cls.def("list", [](PyRegistry& self) {
    SharedBorrow borrow(self);
    return self.core.list();
  });
  cls.def("clear_schemas", [](PyRegistry& self) {
    ExclusiveBorrow borrow(self);
    self.core.clear();
  });
  cls.def(
      "set_require_context",
      [](PyRegistry& self, nb::handle require) {
        ExclusiveBorrow borrow(self);
        self.core.set_require_context(bool_arg(require, "require"));
      },
      nb::arg("require").none());
  cls.def("require_context", [](PyRegistry& self) {
    SharedBorrow borrow(self);
    return self.core.require_context();
  });
  cls.def(
      "set_profile",
      [](PyRegistry& self, nb::handle profile) {
        ExclusiveBorrow borrow(self);
        const std::string text = text_arg(profile, "profile");
        try {
          // Both parsing and setting the profile are inside the try, so a CoreError from either
          // reaches Python as ValueError with the same message.
          self.core.set_profile(parse_profile(text));
        } catch (const CoreError& e) {
          throw nb::value_error(e.what());
        }
      },
      nb::arg("profile").none());
  cls.def("profile", [](PyRegistry& self) {
    SharedBorrow borrow(self);
    return std::string(profile_name(self.core.profile()));
  });
  cls.def(
      "set_rbac",
      [](PyRegistry& self, nb::handle policy) {
        // Other threads' calls may still be running here; they keep the policy snapshot they
        // started with.
        PolicyBorrow borrow(self);
        // None turns RBAC off without converting anything.
        if (policy.is_none()) {
          self.core.set_rbac(nullptr);
          return;
        }
        const JsonValue document = json_arg(policy);
        self.core.set_rbac(&document);
      },
      nb::arg("policy").none());
  cls.def("rbac_enabled", [](PyRegistry& self) {
    SharedBorrow borrow(self);
    // A non-null policy means RBAC is on.
    return self.core.rbac() != nullptr;
  });
  cls.def(
      "set_exempt_roles",
      [](PyRegistry& self, nb::handle roles) {
        ExclusiveBorrow borrow(self);
        self.core.set_exempt_roles(roles_arg(roles, "roles"));
      },
      nb::arg("roles").none());
  cls.def(
      "set_deny_write_roles",
      [](PyRegistry& self, nb::handle roles) {
        ExclusiveBorrow borrow(self);
        self.core.set_deny_write_roles(roles_arg(roles, "roles"));
      },
      nb::arg("roles").none());
  cls.def(
      "set_unconfigured_policy",
      [](PyRegistry& self, nb::handle policy) {
        ExclusiveBorrow borrow(self);
        // Unlike set_profile, errors from parsing the policy name are not translated here.
        self.core.set_unconfigured_policy(parse_unconfigured_policy(text_arg(policy, "policy")));
      },
      nb::arg("policy").none());
  cls.def(
      "set_meta_policy",
      [](PyRegistry& self, nb::handle closed, nb::handle roles) {
        ExclusiveBorrow borrow(self);
        // closed is converted before roles, so its error wins when both are wrong.
        self.core.set_meta_policy(MetaPolicy{bool_arg(closed, "closed"), roles_arg(roles, "roles")});
      },
      nb::arg("closed").none(), nb::arg("roles").none());
  return cls;
}

}  // namespace velmora::py
