#pragma once
// The dynamic role-based policy laid over the static permissions.

#include "types.hpp"

namespace velmora {

class RbacPolicy {
 public:
  static RbacPolicy from_json(const JsonValue& document);
  const JsonValue& document() const { return document_; }

 private:
  JsonValue document_;
};

}  // namespace velmora
