/*
 * Checks how RbacPolicy::from_json reads grants, mode and managed roles, how write_action_from_str
 * accepts action names, and how decide merges the grants matching a caller and model into one
 * decision. It also checks that Registry::set_rbac keeps the stored policy when a new document
 * fails to parse, and clears it on nullptr. parse wraps from_json over JSON text.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace velmora::rbac_test {
namespace {

using A = Action;

RbacPolicy parse(const char* text) { return RbacPolicy::from_json(json(text)); }

// "write" expands in place to insert, update and remove, and each action is kept once, at its
// first appearance. In the second case, update comes first, write then adds only insert and
// remove, read follows, and the repeated update is dropped.
TEST(RbacPolicyParse, ActionsExpandWriteAndKeepFirstSeenOrderOnce) {
  struct Case {
    const char* actions;
    std::vector<Action> expected;
  };
  const Case cases[] = {
      {R"(["read", "read", "write"])", {A::Read, A::Insert, A::Update, A::Remove}},
      {R"(["update", "write", "read", "update"])", {A::Update, A::Insert, A::Remove, A::Read}},
      {R"(["remove", "insert"])", {A::Remove, A::Insert}},
  };
  for (const auto& c : cases) {
    const std::string doc =
        std::string(R"({"grants": [{"role": "r", "model": "m", "actions": )") + c.actions + "}]}";
    const RbacPolicy policy = parse(doc.c_str());
    ASSERT_EQ(policy.grants().size(), 1u);
    EXPECT_EQ(policy.grants()[0].actions, c.expected) << c.actions;
  }
}

// Parsing follows JSON truthiness: null, false, zeros and "" are false, while any other string or
// number and even an empty array or object are true. A missing key is false.
TEST(RbacPolicyParse, OwnerOnlyIsTruthiness) {
  struct Case {
    const char* value;
    bool expected;
  };
  const Case cases[] = {{"null", false}, {"false", false}, {"0", false}, {"0.0", false}, {"\"\"", false},
                        {"true", true},  {"2", true},      {"\"no\"", true}, {"[]", true},   {"{}", true}};
  for (const auto& c : cases) {
    const std::string doc =
        std::string(R"({"grants": [{"role": "r", "model": "m", "actions": ["read"], "ownerOnly": )") + c.value +
        "}]}";
    EXPECT_EQ(parse(doc.c_str()).grants()[0].owner_only, c.expected) << c.value;
  }
  EXPECT_FALSE(parse(R"({"grants": [{"role": "r", "model": "m", "actions": ["read"]}]})").grants()[0].owner_only);
}

// Only the keys of roles count; the values 0 and null are ignored. roles and readFields become
// sorted, de-duplicated sets. A null writeFields is stored as absent, the same as an omitted one.
// Without a mode the policy is Overlay.
TEST(RbacPolicyParse, KeepsModeRolesFieldsAndCondition) {
  const RbacPolicy policy = parse(R"({"mode": "enforce", "roles": {"b": 0, "a": null}, "grants": [
      {"role": "a", "model": "*", "actions": ["read"], "readFields": ["y", "x", "y"], "writeFields": null,
       "condition": {"s": "open", "n": 1}}]})");
  EXPECT_EQ(policy.mode(), RbacMode::Enforce);
  EXPECT_EQ(policy.roles(), (FieldSet{"a", "b"}));
  const Grant& g = policy.grants()[0];
  EXPECT_EQ(g.role, "a");
  EXPECT_EQ(g.model, "*");
  EXPECT_EQ(g.read_fields, (FieldSet{"x", "y"}));
  EXPECT_FALSE(g.write_fields.has_value());
  EXPECT_EQ(g.condition, json(R"({"n": 1, "s": "open"})"));
  EXPECT_EQ(parse("{}").mode(), RbacMode::Overlay);
}

// Only the three lowercase names are accepted: "read" and "write" are not single write actions,
// and case matters. The message embeds the rejected text through format_message.
TEST(WriteActionFromStr, AcceptsExactlyTheThreeWriteActions) {
  EXPECT_EQ(write_action_from_str("insert"), WriteAction::Insert);
  EXPECT_EQ(write_action_from_str("update"), WriteAction::Update);
  EXPECT_EQ(write_action_from_str("remove"), WriteAction::Remove);
  for (const char* bad : {"read", "write", "Insert", ""}) {
    EXPECT_EQ(error_of([&] { write_action_from_str(bad); }),
              format_message("RBAC action \"{}\" 非法（仅支持 read / insert / update / remove）", {bad}));
  }
}

// Grants match when their role is one of the caller's and their model is Post or "*". The Note
// grant and role c do not match. read_fields is unioned only from matching grants that carry read,
// and write_fields only from grants carrying a write action, which gives status from remove and
// title from insert.
TEST(Decide, UnionsActionsAndFieldsOfMatchingGrants) {
  const RbacPolicy policy = parse(R"({"grants": [
      {"role": "a", "model": "Post", "actions": ["read"], "readFields": ["title"]},
      {"role": "b", "model": "*", "actions": ["insert"], "readFields": ["body"], "writeFields": ["title"]},
      {"role": "b", "model": "Post", "actions": ["remove"], "writeFields": ["status"]},
      {"role": "a", "model": "Note", "actions": ["update"]},
      {"role": "c", "model": "Post", "actions": ["update"]}]})");
  const auto ctx = caller(R"({"roles": ["a", "b"]})");
  const auto d = decide(policy, {}, ptr(ctx), "Post");
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->actions.contains(A::Read));
  EXPECT_TRUE(d->actions.contains(A::Insert));
  EXPECT_TRUE(d->actions.contains(A::Remove));
  EXPECT_FALSE(d->actions.contains(A::Update));
  // "body" comes from a grant that does not read
  EXPECT_EQ(d->read_fields, (FieldSet{"title"}));
  EXPECT_EQ(d->write_fields, (FieldSet{"status", "title"}));
}

// One contributing grant without a field list makes the union unbounded, so the field set is
// absent rather than {"title"}.
TEST(Decide, FieldsAbsentWhenAnyContributingGrantIsUnbounded) {
  const RbacPolicy policy = parse(R"({"grants": [
      {"role": "a", "model": "Post", "actions": ["read", "update"], "readFields": ["title"], "writeFields": ["x"]},
      {"role": "a", "model": "Post", "actions": ["read", "insert"]}]})");
  const auto ctx = caller(R"({"role": "a"})");
  const auto d = decide(policy, {}, ptr(ctx), "Post");
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->read_fields.has_value());
  EXPECT_FALSE(d->write_fields.has_value());
}

// In overlay mode a decision exists only when some grant matches both role and model. With no
// context, an internal caller or an exempt role, decide always returns none. In enforce mode, a
// caller holding a managed role gets a decision even for a model with no grant. A caller with only
// the unmanaged role b gets none, even though b has a grant.
TEST(Decide, AbsentWhenThePolicyDoesNotSpeak) {
  const RbacPolicy overlay = parse(R"({"grants": [{"role": "a", "model": "Post", "actions": ["read"]}]})");
  const RbacPolicy enforce = parse(
      R"({"mode": "enforce", "roles": {"a": 1}, "grants": [{"role": "b", "model": "Post", "actions": ["read"]}]})");
  const std::vector<std::string> exempt = {"root"};
  struct Case {
    const RbacPolicy* policy;
    const char* ctx;  // nullptr: no context
    const char* model;
    bool decided;
  };
  const Case cases[] = {
      {&overlay, nullptr, "Post", false},
      {&overlay, R"({"roles": ["a"], "internal": true})", "Post", false},
      {&overlay, R"({"roles": ["a", "root"]})", "Post", false},
      {&overlay, R"({"roles": ["b"]})", "Post", false},
      {&overlay, R"({"roles": ["a"]})", "Note", false},
      {&overlay, R"({"roles": ["a"]})", "Post", true},
      {&enforce, R"({"roles": ["b"]})", "Post", false},
      {&enforce, R"({"roles": ["a"]})", "Note", true},
      {&enforce, R"({"roles": ["a", "root"]})", "Post", false},
  };
  for (const auto& c : cases) {
    const auto ctx = c.ctx ? caller(c.ctx) : std::nullopt;
    EXPECT_EQ(decide(*c.policy, exempt, ptr(ctx), c.model).has_value(), c.decided)
        << (c.ctx ? c.ctx : "none") << " " << c.model;
  }
  // A managed caller with no matching grant is decided with an empty action set, and read_fields
  // stays absent because no grant contributes to it.
  const auto managed = caller(R"({"roles": ["a"]})");
  const auto d = decide(enforce, exempt, ptr(managed), "Post");
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->actions.empty());
  EXPECT_FALSE(d->read_fields.has_value());
}

// Enforce mode requires a non-empty roles map, so this document throws. The earlier one-grant
// policy stays in place.
TEST(SetRbac, FailedParseKeepsTheStoredPolicy) {
  Registry reg = registry_with(R"({"grants": [{"role": "a", "model": "Post", "actions": ["read"]}]})");
  const JsonValue bad = json(R"({"mode": "enforce"})");
  EXPECT_EQ(error_of([&] { reg.set_rbac(&bad); }),
            "RBAC mode=enforce 时 roles 不能为空（无受管角色 = 策略空转，属配置错误）");
  ASSERT_NE(reg.rbac(), nullptr);
  EXPECT_EQ(reg.rbac()->grants().size(), 1u);
  reg.set_rbac(nullptr);
  EXPECT_EQ(reg.rbac(), nullptr);
}

}  // namespace
}  // namespace velmora::rbac_test
