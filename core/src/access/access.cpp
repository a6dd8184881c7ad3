/*
 * Keeps one Model per schema, found by pointer and built on first ask. Its verdict is made once
 * from the policy snapshot taken at construction. The read record and the three write records then
 * share it, and each is built lazily.
 */
#include "access/access.hpp"

#include <array>
#include <optional>

#include "access/read.hpp"
#include "access/write.hpp"
#include "rbac/decide.hpp"
#include "schema/registry.hpp"

namespace velmora {

// One model's records. The verdict is shared by the read side and the write
// actions; the records are made when first asked for.
struct Access::Model {
  const Schema* schema;
  RbacVerdict verdict;
  std::optional<ReadAccess> read;
  std::array<std::optional<WriteAccess>, 3> writes;
};

Access::Access(const Registry& registry, const Context* ctx)
    : registry_(registry), ctx_(ctx),
      judged_(ctx != nullptr && !ctx->internal() && !is_exempt(registry.role_rules(), *ctx)),
      policy_(registry.rbac_snapshot()) {
  models_.reserve(4);
}

Access::~Access() = default;

Access::Model& Access::model(const Schema& schema) const {
  for (const auto& model : models_) {
    if (model->schema == &schema) return *model;
  }
  RbacVerdict verdict;
  // Without a policy the verdict stays default-constructed.
  if (policy_) verdict = RbacVerdict(policy_.get(), registry_.role_rules().exempt, ctx_, grant_model(*policy_, schema));
  // Models are held by unique_ptr so references already handed out stay valid as the vector grows.
  models_.push_back(std::make_unique<Model>(Model{&schema, std::move(verdict), std::nullopt, {}}));
  return *models_.back();
}

const ReadAccess& Access::read(const Schema& schema) const {
  Model& entry = model(schema);
  if (!entry.read) entry.read.emplace(*this, schema, entry.verdict);
  return *entry.read;
}

const WriteAccess& Access::write(const Schema& schema, WriteAction action) const {
  Model& entry = model(schema);
  // The action's value indexes the three write slots.
  std::optional<WriteAccess>& record = entry.writes[static_cast<size_t>(action)];
  if (!record) record.emplace(*this, schema, entry.verdict, action);
  return *record;
}

}  // namespace velmora
