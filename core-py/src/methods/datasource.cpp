/*
 * Adds two data-source lookups to the Python registry class. resolve_datasource resolves a
 * schema's data source against an optional config and returns its name. schema_datasource returns
 * the schema's own data source as an optional string.
 */
#include "methods/datasource.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "args.hpp"
// Angle brackets: the quoted form would find this directory's own header.
#include <datasource.hpp>

namespace velmora::py {

namespace nb = nanobind;

void bind_datasource(nb::class_<PyRegistry>& cls) {
  cls.def(
      "resolve_datasource",
      [](PyRegistry& self, nb::handle schema_name, nb::handle config) {
        SharedBorrow borrow(self);
        const std::string name = text_arg(schema_name, "schema_name");
        const JsonValue value = json_arg(config);
        // The name is copied into a std::string, so the returned text is owned by the result.
        return std::string(resolve_datasource(self.core, name, &value).name());
      },
      nb::arg("schema_name").none(), nb::arg("config").none() = nb::none());
  cls.def(
      "schema_datasource",
      [](PyRegistry& self, nb::handle schema_name) {
        SharedBorrow borrow(self);
        return std::optional<std::string>(schema_datasource(self.core, text_arg(schema_name, "schema_name")));
      },
      nb::arg("schema_name").none());
}

}  // namespace velmora::py
