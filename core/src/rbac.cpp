#include "rbac.hpp"

namespace velmora {

RbacPolicy RbacPolicy::from_json(const JsonValue& document) {
  RbacPolicy policy;
  policy.document_ = document;
  return policy;
}

}  // namespace velmora
