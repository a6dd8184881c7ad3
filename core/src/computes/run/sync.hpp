#pragma once
// Synchronous computed columns and the per-document post-processing of a
// query result: defaults, computed columns, related documents, pruning.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "computes/cache.hpp"
#include "computes/registry.hpp"
#include "permission.hpp"
#include "pipeline/ast.hpp"
#include "schema/definition.hpp"
#include "types.hpp"

namespace velmora {

class Access;
class ReadAccess;
class Registry;

// Runs each synchronous column's function in order; its value is stored
// while the document is an object, so later columns see earlier ones.
// Without a registry the first column fails as unregistered.
void call_sync_entries(JsonValue& document, const Cache& cache, FnRegistry* fns);

// call_sync_entries, then the type default of every synchronous column left
// missing or null.
void run_computes(JsonValue& document, const Cache& cache, FnRegistry* fns);

// The post-processing of one query node (the root or a relation), prepared
// once and applied to every document the node returned. It keeps views into
// the schema and the caller's access, which must outlive it.
class NodeProcessor {
 public:
  NodeProcessor(std::vector<std::string> fields, Relations relations, const Schema& schema, const Access& access);
  ~NodeProcessor();
  NodeProcessor(const NodeProcessor&) = delete;
  NodeProcessor& operator=(const NodeProcessor&) = delete;

  // Completes and prunes one document in place. After an error the document
  // is partly processed and must not be used.
  void run(JsonValue& document, FnRegistry* fns) const;

  // A node that selects neither fields nor relations reads its documents
  // whole: the database returns them unprojected, and nothing is pruned for
  // selection.
  bool whole() const { return whole_; }

 private:
  struct Child;
  // A dotted selection: the top field and the paths below it, viewing the
  // requested names.
  struct Group {
    std::string_view top;
    std::vector<std::string_view> rests;  // in byte order
  };
  struct NestedDefault {
    std::string_view top;
    std::string rest;
    JsonValue value;
  };
  // A name whose read lists are checked against each document (owner rule).
  struct OwnerCheck {
    std::string name;
    std::vector<const NameList*> lists;
  };

  void plan_defaults();
  void plan_pruning(const std::vector<std::string>& child_names);
  bool field_hidden(std::string_view name) const;
  bool is_scratch(std::string_view top) const;
  bool relation_hidden(std::string_view name) const;

  void fill_defaults(JsonValue& document) const;
  void process_relations(JsonValue& document, FnRegistry* fns) const;
  void prune_selected(JsonObject& object, const JsonValue& document) const;
  void prune_whole(JsonObject& object, const JsonValue& document) const;
  bool owner_refuses(const std::vector<const NameList*>& lists, const JsonValue& document) const;

  const Schema& schema_;
  const Context* ctx_;
  const ReadAccess& view_;  // what the caller may read on this model
  Cache cache_;
  bool whole_;
  std::vector<std::string> requested_;
  std::vector<Group> groups_;
  std::vector<std::pair<std::string_view, const JsonValue*>> defaults_;
  std::vector<NestedDefault> nested_defaults_;
  std::vector<Child> children_;
  std::set<std::string, std::less<>> allowed_;
  std::vector<OwnerCheck> owner_checks_;
};

// One document of a query: the node's post-processing prepared and applied.
void process_node(JsonValue& document, const Ast& node, const Schema& schema, const Context* ctx,
                  const Registry& registry, FnRegistry* fns);

}  // namespace velmora
