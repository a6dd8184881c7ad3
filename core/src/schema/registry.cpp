/*
 * Holds the registered schemas by name, along with the registration order and the registry-wide
 * settings. Registration goes through store, which checks the definition, normalizes it and
 * enforces that no two differently named schemas share a location. A location is the triple of
 * source, namespace and collection. A derived archive schema is stored after each ordinary model.
 * Lookups go by name or by location, and location lookups treat an empty namespace the same as
 * none.
 */
#include "schema/registry.hpp"

#include "error.hpp"

namespace velmora {
namespace {

constexpr std::string_view kUnknownProfile = "未知 profile: {}（仅 standard / text2query）";
constexpr std::string_view kDefinitionNotObject = "schema 定义必须是对象";
constexpr std::string_view kDefinitionNoName = "schema 缺少 name";
constexpr std::string_view kLocationConflict = "定位三元组冲突: ({}, {}, {}) 已被 schema `{}`（collection = {}）占用";
constexpr std::string_view kNotLocated = "Schema 未定位（source = {}, namespace = {}, collection = {}）";
constexpr std::string_view kAmbiguousCommand =
    "命令定位 ({}, {}, {}) 存在多个结构 schema（多租户 override 需唯一的 (source, collection) 结构声明）";
constexpr std::string_view kText2QueryNeedsContext = "ERR_TEXT2QUERY:text2query 档必须携带用户上下文";

// Maps an empty namespace to none, so that "" and an absent namespace compare equal to
// effective_namespace().
std::optional<std::string> none_if_empty(const std::optional<std::string>& ns) {
  return ns && !ns->empty() ? ns : std::nullopt;
}

bool same_location(const Schema& s, std::string_view source, const std::optional<std::string>& ns,
                   std::string_view collection) {
  return s.collection == collection && s.source_name() == source && s.effective_namespace() == none_if_empty(ns);
}

// The archive keeps the archived model's fields (with "deletedAt" and
// without an id strategy), indexes, location and its read and write lists,
// so deleted documents stay as closed as the live ones.
JsonValue archive_definition(const JsonValue& defn, const std::string& name, const std::string& collection) {
  // Keeps the model's fields but sets "deletedAt" to a number field, replacing any field of that
  // name. It also drops a strategy on an object-form "_id", so the archive's id is never
  // autoincrement.
  JsonValue fields = JsonValue::object();
  if (const JsonValue* given = member(defn, "fields"); given && given->is_object()) fields = *given;
  fields["deletedAt"] = JsonValue{{"type", "number"}};
  if (auto id = fields.find("_id"); id != fields.end() && id->is_object()) id->erase("strategy");

  // For a model "lesson" stored in "lessons", the archive is named "lessonDeleted" and stored in
  // "lessons_deleted", flagged as an archive and without an id prefix.
  JsonValue archive = {
      {"name", name + std::string(kArchiveSuffix)},
      {"collection", collection + "_deleted"},
      {"idPrefix", ""},
      {"_isArchive", true},
      {"fields", std::move(fields)},
  };
  const JsonValue* indexes = member(defn, "indexes");
  archive["indexes"] = indexes ? *indexes : JsonValue::array();
  // Copying datasource and namespace places the archive at the same source and namespace as its
  // model, so its location check runs against "<collection>_deleted" there.
  for (const char* key : {"datasource", "namespace", "read", "write"}) {
    if (const JsonValue* value = member(defn, key)) archive[key] = *value;
  }
  return archive;
}

}  // namespace

Profile parse_profile(std::string_view text) {
  if (text == "standard") return Profile::Standard;
  if (text == "text2query") return Profile::Text2Query;
  fail(kUnknownProfile, {text});
}

std::string_view profile_name(Profile profile) {
  return profile == Profile::Standard ? "standard" : "text2query";
}

void Registry::register_with_ctx(const JsonValue& defn, const Context* ctx) {
  store(defn, ctx);
  const std::string& name = defn["name"].get_ref<const std::string&>();
  const JsonValue* archive_flag = member(defn, "_isArchive");
  // A definition flagged as an archive, or any name ending in the suffix, gets no archive of its
  // own, so an archive is never archived again.
  if ((archive_flag && is_truthy(*archive_flag)) || name.ends_with(kArchiveSuffix)) return;
  const Schema& stored = get(name);
  const Context system = Context::system();
  const std::string archived = stored.name;
  // The archive is stored with the system context and goes through the same checks as the model,
  // including the location check.
  store(archive_definition(defn, stored.name, stored.collection), &system);
  // archive_of is set after storing because build_schema never sets it.
  if (auto it = schemas_.find(archived + std::string(kArchiveSuffix)); it != schemas_.end()) {
    it->second.archive_of = archived;
  }
}

// Every check runs before the insert, so a failure at any step leaves the registry unchanged.
void Registry::store(const JsonValue& defn, const Context* ctx) {
  if (!defn.is_object()) fail(kDefinitionNotObject);
  const std::string* name = text_member(defn, "name");
  if (name == nullptr || name->empty()) fail(kDefinitionNoName);
  if (!velmora::can_register(meta_policy_, ctx)) fail(kNoRegisterPermission, {*name});
  const std::string* given_collection = text_member(defn, "collection");
  // An empty or missing collection falls back to the schema name.
  const std::string collection = given_collection && !given_collection->empty() ? *given_collection : *name;

  Schema schema = build_schema(defn, *name, collection);
  const std::optional<std::string> ns = schema.effective_namespace();
  for (const auto& [other_name, other] : schemas_) {
    // Skipping the same name lets a re-registration replace the stored schema at its own location,
    // while any other schema at that location fails the call.
    if (other_name != *name && same_location(other, schema.source_name(), ns, schema.collection)) {
      fail(kLocationConflict,
           {schema.source_name(), debug_option(ns), schema.collection, other.name, other.collection});
    }
  }
  schemas_.insert_or_assign(*name, std::move(schema));
  names_.push_back(*name);
}

const Schema* Registry::find(std::string_view name) const {
  auto it = schemas_.find(name);
  return it == schemas_.end() ? nullptr : &it->second;
}

const Schema& Registry::get(std::string_view name) const {
  const Schema* schema = find(name);
  if (schema == nullptr) fail(kSchemaNotRegistered, {name});
  return *schema;
}

void Registry::clear() {
  schemas_.clear();
  names_.clear();
}

// Returns the first match in name order, or fails naming the location with its namespace
// normalized.
const Schema& Registry::get_by_location(std::string_view source, const std::optional<std::string>& ns,
                                        std::string_view collection) const {
  for (const auto& [name, schema] : schemas_) {
    if (same_location(schema, source, ns, collection)) return schema;
  }
  fail(kNotLocated, {source, debug_option(none_if_empty(ns)), collection});
}

// An exact location match wins. Otherwise the schemas sharing the source and collection are
// counted regardless of namespace. Example: "a" and "b" both on (default, users), asked with
// namespace "c": one match is returned directly. With two or more, the one with no namespace is
// used, if there is one, and otherwise the call fails as ambiguous.
const Schema& Registry::get_for_command(std::string_view source, const std::optional<std::string>& ns,
                                        std::string_view collection) const {
  const Schema* first = nullptr;
  const Schema* without_ns = nullptr;
  size_t count = 0;
  for (const auto& [name, schema] : schemas_) {
    if (same_location(schema, source, ns, collection)) return schema;
    if (schema.collection == collection && schema.source_name() == source) {
      ++count;
      if (!first) first = &schema;
      if (!without_ns && !schema.effective_namespace()) without_ns = &schema;
    }
  }
  if (count == 1) return *first;
  if (count > 1) {
    if (without_ns) return *without_ns;
    fail(kAmbiguousCommand, {source, debug_option(none_if_empty(ns)), collection});
  }
  // With no schema on that source and collection, this reaches get_by_location, which finds no
  // match and raises its not-located error.
  return get_by_location(source, ns, collection);
}

void Registry::set_rbac(const JsonValue* document) {
  // Both a null pointer and a JSON null clear the policy.
  if (document == nullptr || document->is_null()) {
    rbac_.reset();
    return;
  }
  // Parse fully before replacing: a failed parse keeps the stored policy.
  rbac_ = std::make_shared<const RbacPolicy>(RbacPolicy::from_json(*document));
}

// A present context always passes. Without one, require_context raises its own error first, and
// only then does the text2query profile refuse.
void Registry::ensure_context(const Context* ctx) const {
  if (ctx != nullptr) return;
  if (require_context_) throw CoreError(std::string(kNoContextMessage));
  if (text2query()) fail(kText2QueryNeedsContext);
}

}  // namespace velmora
