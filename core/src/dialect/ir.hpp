#pragma once
// The statements handed to the host and the description of how the rows of
// a statement fold back into documents, with their JSON forms.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "types.hpp"

namespace velmora {

struct RowShape;

struct RowCol {
  std::string alias;
  std::vector<std::string> path;
  std::vector<bool> ones;
  std::shared_ptr<const RowShape> sub_shape;
  bool is_array = false;
  bool one = false;
  bool always = false;
  bool bool_ = false;
  bool json = false;

  static RowCol scalar(std::string alias, std::vector<std::string> path);
  JsonValue to_value() const;
};

struct RowShape {
  std::vector<RowCol> columns;
  std::optional<std::string> present;

  JsonValue to_value() const;
  static RowShape from_value(const JsonValue& value);
};

struct SqlStmt {
  std::string text;
  JsonArray params;
  std::vector<std::string> returning;
  std::optional<RowShape> row_shape;
  bool is_write = false;

  JsonValue to_value() const&;
  // Hands the parameters over instead of copying them.
  JsonValue to_value() &&;
};

}  // namespace velmora
