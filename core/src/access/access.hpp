#pragma once
// A caller's rights, decided once per call. A planning entry point makes one
// Access from the registry and the caller's context; every stage then asks
// it what the caller may do on a model, and never consults the static rules
// (permission) or the RBAC policy (rbac/decide) itself. The record of a model
// is made on first ask and kept for the call.
//
//   access.read(schema)          the read side: may the caller read the model,
//                                which fields, computed columns and relations,
//                                the owner and row conditions, the fields
//                                readable on every row kept, the check of the
//                                fields a caller names (access/read.hpp)
//   access.write(schema, action) one write action: may it write, which fields,
//                                its row condition and probe, the owner stamp
//                                (access/write.hpp)
//
// An Access keeps the RBAC policy that was in force when it was made, so a
// call sees one policy from start to end even if the host replaces it.

#include <memory>
#include <vector>

#include "permission.hpp"
#include "rbac/policy.hpp"
#include "schema/definition.hpp"

namespace velmora {

class Registry;
class ReadAccess;
class WriteAccess;

class Access {
 public:
  // Views the registry and the context, which must outlive it.
  Access(const Registry& registry, const Context* ctx);
  ~Access();
  Access(const Access&) = delete;
  Access& operator=(const Access&) = delete;

  const Registry& registry() const { return registry_; }
  const Context* context() const { return ctx_; }
  // A caller the rules are applied to: a context that is neither the system
  // nor an exempt role. (Without a context the call is not restricted.)
  bool judged() const { return judged_; }

  const ReadAccess& read(const Schema& schema) const;
  const WriteAccess& write(const Schema& schema, WriteAction action) const;

 private:
  struct Model;
  Model& model(const Schema& schema) const;

  const Registry& registry_;
  const Context* ctx_;
  bool judged_;
  std::shared_ptr<const RbacPolicy> policy_;
  // A call touches a handful of models: a list searched in order is enough.
  mutable std::vector<std::unique_ptr<Model>> models_;
};

}  // namespace velmora
