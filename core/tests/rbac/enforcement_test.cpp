/*
 * Checks the RBAC enforcement calls on the Registry built by fixture.hpp, whose Post model has a
 * secret field only admin may read or write, and whose exempt role is root. ensure_read and
 * ensure_write refuse a missing action. ensure_write_on_doc also tests one document against the
 * owner and condition restrictions of the grants. merge_row_condition, probe_condition_fields and
 * grant_row_restriction build or list row filters, and the overlay functions narrow field reads
 * and writes. error_of turns each refusal into its message, with "" meaning the call passed.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace velmora::rbac_test {
namespace {

// kRowsRefused is raised when the caller holds the action but the document falls outside every row
// restriction. kUpdateRefused is raised when no matching grant carries update at all.
constexpr const char* kRowsRefused = "ERR_PERMISSION:RBAC:角色对 [Post] 的 [update] 限于本人/条件内文档";
constexpr const char* kUpdateRefused = "ERR_PERMISSION:RBAC:角色对 [Post] 无 [update] 权限";

TEST(EnsureActions, RefusalNamesModelAndAction) {
  // Model "*" matches Post. The grant carries only insert, so insert passes while read and remove
  // are refused with messages naming both model and action.
  const Registry reg = registry_with(R"({"grants": [{"role": "a", "model": "*", "actions": ["insert"]}]})");
  const Schema& post = reg.get("Post");
  const auto ctx = caller(R"({"role": "a"})");
  EXPECT_EQ(error_of([&] { ensure_read(reg, post, ptr(ctx)); }), "ERR_PERMISSION:RBAC:角色对 [Post] 无 [read] 权限");
  EXPECT_EQ(error_of([&] { ensure_write(reg, post, ptr(ctx), WriteAction::Remove); }),
            "ERR_PERMISSION:RBAC:角色对 [Post] 无 [remove] 权限");
  EXPECT_EQ(error_of([&] { ensure_write(reg, post, ptr(ctx), WriteAction::Insert); }), "");
}

// One grant: update restricted to the caller's own documents whose status is
// open and whose n is the integer 1.
constexpr const char* kOwnOpen = R"({"grants": [{"role": "a", "model": "Post", "actions": ["update", "read"],
    "ownerOnly": true, "condition": {"status": "open", "n": 1}}]})";

// The document must match the owner part and every condition key by exact JSON equality. A missing
// n fails, a double 1.0 fails against the integer 1, and a numeric createdBy fails against the
// string userId "1". Without a userId, or with an empty one, no document counts as the caller's.
// Roles without a grant, the exempt root role and internal callers are not governed, so any
// document passes for them.
TEST(EnsureWriteOnDoc, DocumentMustSatisfyOwnerAndCondition) {
  const Registry reg = registry_with(kOwnOpen);
  const Schema& post = reg.get("Post");
  struct Case {
    const char* ctx;
    const char* doc;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"userId": "u1", "role": "a"})", R"({"createdBy": "u1", "status": "open", "n": 1, "x": 0})", ""},
      {R"({"userId": "u1", "role": "a"})", R"({"createdBy": "u1", "status": "closed", "n": 1})", kRowsRefused},
      {R"({"userId": "u1", "role": "a"})", R"({"createdBy": "u2", "status": "open", "n": 1})", kRowsRefused},
      {R"({"userId": "u1", "role": "a"})", R"({"status": "open", "n": 1})", kRowsRefused},
      {R"({"userId": "u1", "role": "a"})", R"({"createdBy": "u1", "status": "open"})", kRowsRefused},
      // 1 and 1.0 differ; an id written as a number is not the caller's
      {R"({"userId": "u1", "role": "a"})", R"({"createdBy": "u1", "status": "open", "n": 1.0})", kRowsRefused},
      {R"({"userId": "1", "role": "a"})", R"({"createdBy": 1, "status": "open", "n": 1})", kRowsRefused},
      // without a user id no document is the caller's, not even one that
      // carries the marker of the impossible condition or an empty owner
      {R"({"role": "a"})", R"({"__rbac_impossible__": true, "status": "open", "n": 1})", kRowsRefused},
      {R"({"userId": "", "role": "a"})", R"({"createdBy": "", "status": "open", "n": 1})", kRowsRefused},
      {R"({"userId": "u1", "role": "a"})", "null", kRowsRefused},
      // the policy does not speak for these callers
      {R"({"userId": "u1", "role": "b"})", "{}", ""},
      {R"({"userId": "u1", "roles": ["a", "root"]})", "{}", ""},
      {R"({"role": "a", "internal": true})", "{}", ""},
  };
  for (const auto& c : cases) {
    const auto ctx = caller(c.ctx);
    EXPECT_EQ(error_of([&] { ensure_write_on_doc(reg, post, ptr(ctx), WriteAction::Update, json(c.doc)); }),
              c.expected)
        << c.ctx << " " << c.doc;
  }
  // With no context at all, nothing is enforced.
  EXPECT_EQ(error_of([&] { ensure_write_on_doc(reg, post, nullptr, WriteAction::Update, json("{}")); }), "");
  const auto ctx = caller(R"({"userId": "u1", "role": "a"})");
  // The grant lacks remove, so the call is refused at the action level, before the document is
  // looked at.
  EXPECT_EQ(error_of([&] { ensure_write_on_doc(reg, post, ptr(ctx), WriteAction::Remove, json("{}")); }),
            "ERR_PERMISSION:RBAC:角色对 [Post] 无 [remove] 权限");
}

// "write" expands to update, so role b's grant applies to Post. Its null condition needs status
// present and equal to null. Admission needs only one grant: the first case fails a's owner check
// yet passes through b. An unrestricted update grant such as c's admits any document. Role d holds
// only read and neither admits nor counts: alone it gives the action-level refusal, and with a
// only a's owner restriction applies.
TEST(EnsureWriteOnDoc, AnyAdmittingGrantSuffices) {
  const Registry reg = registry_with(R"({"grants": [
      {"role": "a", "model": "Post", "actions": ["update"], "ownerOnly": true},
      {"role": "b", "model": "*", "actions": ["write"], "condition": {"status": null}},
      {"role": "c", "model": "Post", "actions": ["update"]},
      {"role": "d", "model": "Post", "actions": ["read"]}]})");
  const Schema& post = reg.get("Post");
  struct Case {
    const char* ctx;
    const char* doc;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"userId": "u1", "roles": ["a", "b"]})", R"({"createdBy": "u2", "status": null})", ""},
      {R"({"userId": "u1", "roles": ["a", "b"]})", R"({"createdBy": "u1", "status": "x"})", ""},
      {R"({"userId": "u1", "roles": ["a", "b"]})", R"({"createdBy": "u2", "status": "x"})", kRowsRefused},
      // a null condition needs the field present and null
      {R"({"userId": "u1", "roles": ["b"]})", R"({"createdBy": "u2"})", kRowsRefused},
      {R"({"userId": "u1", "roles": ["a", "c"]})", R"({"createdBy": "u2"})", ""},
      // a grant without the action neither admits nor counts
      {R"({"userId": "u1", "roles": ["d"]})", R"({})", kUpdateRefused},
      {R"({"userId": "u1", "roles": ["a", "d"]})", R"({"createdBy": "u2"})", kRowsRefused},
  };
  for (const auto& c : cases) {
    const auto ctx = caller(c.ctx);
    EXPECT_EQ(error_of([&] { ensure_write_on_doc(reg, post, ptr(ctx), WriteAction::Update, json(c.doc)); }),
              c.expected)
        << c.ctx << " " << c.doc;
  }
}

// Without a policy even a non-object document passes.
TEST(EnsureWriteOnDoc, NoPolicyAdmitsEverything) {
  const Registry reg = registry_with(nullptr);
  const auto ctx = caller(R"({"userId": "u1", "role": "a"})");
  EXPECT_EQ(error_of([&] { ensure_write_on_doc(reg, reg.get("Post"), ptr(ctx), WriteAction::Remove, json("1")); }),
            "");
}

// In the restricted registry the row condition is the $and of owner and condition. A non-empty
// object condition is placed first in a new $and with that row condition. An empty object, an
// absent value, an array or a string are all ignored, leaving the row condition alone. Where the
// grant has no restriction, an object condition passes through unchanged, and an empty or absent
// one yields nullopt.
TEST(MergeRowCondition, AndsANonEmptyObjectConditionWithTheRowCondition) {
  const Registry restricted = registry_with(kOwnOpen);
  const Registry open = registry_with(R"({"grants": [{"role": "a", "model": "Post", "actions": ["read"]}]})");
  const auto ctx = caller(R"({"userId": "u1", "role": "a"})");
  const JsonValue row = json(R"({"$and": [{"createdBy": "u1"}, {"n": 1, "status": "open"}]})");
  struct Case {
    const Registry* reg;
    std::optional<JsonValue> condition;
    std::optional<JsonValue> expected;
  };
  const Case cases[] = {
      {&restricted, json(R"({"title": "x"})"), JsonValue{{"$and", JsonValue::array({json(R"({"title": "x"})"), row})}}},
      {&restricted, json("{}"), row},
      {&restricted, std::nullopt, row},
      {&restricted, json("[1]"), row},
      {&restricted, json("\"title\""), row},
      {&open, json(R"({"title": "x"})"), json(R"({"title": "x"})")},
      {&open, json("{}"), std::nullopt},
      {&open, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_row_condition(*c.reg, c.reg->get("Post"), ptr(ctx), "read", c.condition), c.expected)
        << (c.condition ? json_text(*c.condition) : "absent");
  }
  // with "update" the read-only grant says nothing: the open registry's caller
  // has no update grant and so no row condition either
  EXPECT_EQ(merge_row_condition(open, open.get("Post"), ptr(ctx), "update", std::nullopt), std::nullopt);
}

// Only grants matching the caller's role, Post or "*", and the action count, with "write" covering
// update. Keys are listed once, in first-seen order. The first grant yields b before status, and
// the last grant adds only a, since status is already listed. Role z, the Note grant and the read
// grant are skipped for update. An unknown action, an internal caller and a missing context all
// give an empty list.
TEST(ProbeConditionFields, KeysOfMatchingGrantsInFirstSeenOrder) {
  const Registry reg = registry_with(R"({"grants": [
      {"role": "a", "model": "Post", "actions": ["update"], "condition": {"status": "x", "b": 1}},
      {"role": "z", "model": "Post", "actions": ["update"], "condition": {"zz": 1}},
      {"role": "a", "model": "Note", "actions": ["update"], "condition": {"nn": 1}},
      {"role": "a", "model": "Post", "actions": ["read"], "condition": {"rr": 1}},
      {"role": "a", "model": "*", "actions": ["write"], "ownerOnly": true, "condition": {"a": 1, "status": "y"}}]})");
  const Schema& post = reg.get("Post");
  const auto ctx = caller(R"({"userId": "u1", "role": "a"})");
  EXPECT_EQ(probe_condition_fields(reg, post, ptr(ctx), "update"), (std::vector<std::string>{"b", "status", "a"}));
  EXPECT_EQ(probe_condition_fields(reg, post, ptr(ctx), "read"), (std::vector<std::string>{"rr"}));
  EXPECT_EQ(probe_condition_fields(reg, post, ptr(ctx), "bogus"), std::vector<std::string>{});
  const auto internal = caller(R"({"role": "a", "internal": true})");
  EXPECT_EQ(probe_condition_fields(reg, post, ptr(internal), "update"), std::vector<std::string>{});
  EXPECT_EQ(probe_condition_fields(reg, post, nullptr, "update"), std::vector<std::string>{});
}

// The function looks only at the grant and the caller's userId, not the role. A grant with neither
// ownerOnly nor a condition yields nullopt. Without a context, the owner part becomes the
// impossible-marker object instead of being dropped, so the condition is still applied.
TEST(GrantRowRestriction, OwnerPartAndCondition) {
  const RbacPolicy policy = RbacPolicy::from_json(json(R"({"grants": [
      {"role": "a", "model": "m", "actions": ["read"]},
      {"role": "a", "model": "m", "actions": ["read"], "ownerOnly": true, "condition": {"s": 1}}]})"));
  const auto ctx = caller(R"({"userId": "u1"})");
  EXPECT_EQ(grant_row_restriction(policy.grants()[0], ptr(ctx)), std::nullopt);
  EXPECT_EQ(grant_row_restriction(policy.grants()[1], ptr(ctx)),
            json(R"({"$and": [{"createdBy": "u1"}, {"s": 1}]})"));
  EXPECT_EQ(grant_row_restriction(policy.grants()[1], nullptr),
            json(R"({"$and": [{"__rbac_impossible__": true}, {"s": 1}]})"));
}

// The static field rules are checked first, then the readFields of the caller's read grants. A
// path under a granted field, such as "title.sub", is readable. "secret" needs both the admin role
// statically and the grant, while a grant without readFields, as with role b, lifts the field
// limit. A role with no grant, an internal flag of 1, the exempt role and a null context all fall
// back to the static answer or skip the check.
TEST(IsFieldReadableOverlay, StaticFirstThenTheReadFields) {
  const Registry reg = registry_with(R"({"grants": [
      {"role": "a", "model": "Post", "actions": ["read"], "readFields": ["title", "secret"]},
      {"role": "b", "model": "Post", "actions": ["read"]}]})");
  const Schema& post = reg.get("Post");
  struct Case {
    const char* ctx;
    const char* path;
    bool expected;
  };
  const Case cases[] = {
      {R"({"role": "a"})", "title", true},
      {R"({"role": "a"})", "title.sub", true},
      {R"({"role": "a"})", "body", false},
      {R"({"role": "a"})", "undeclared", false},  // statically readable, not granted
      {R"({"role": "a"})", "secret", false},      // granted, statically closed
      {R"({"roles": ["a", "admin"]})", "secret", true},
      {R"({"roles": ["a", "b"]})", "body", true},
      {R"({"role": "c"})", "body", true},
      {R"({"role": "c"})", "secret", false},
      {R"({"role": "a", "internal": 1})", "body", true},
      {R"({"roles": ["a", "root"]})", "body", true},
  };
  for (const auto& c : cases) {
    const auto ctx = caller(c.ctx);
    EXPECT_EQ(is_field_readable_overlay(reg, post, ptr(ctx), c.path), c.expected) << c.ctx << " " << c.path;
  }
  EXPECT_TRUE(is_field_readable_overlay(reg, post, nullptr, "secret"));
}

// With no policy the result equals the static filter. The static filter drops secret (admin only)
// and the undeclared ghost. The grant then keeps only _id and its writeFields, including sub-paths
// such as "title.x", so body goes too. A role without a grant gets the static result. A null
// context gets data unchanged, and so does a non-object value.
TEST(FilterWritableDataOverlay, NarrowsTheStaticFilter) {
  const JsonValue data =
      json(R"({"_id": "p1", "title": "t", "title.x": 1, "body": "b", "secret": "s", "ghost": 1})");
  const Registry plain = registry_with(nullptr);
  const Registry reg = registry_with(R"({"grants": [
      {"role": "a", "model": "Post", "actions": ["insert"], "writeFields": ["title", "secret", "ghost"]}]})");
  const auto a = caller(R"({"role": "a"})");
  const auto other = caller(R"({"role": "z"})");
  const RoleRules& rules = plain.role_rules();
  const Schema& post = plain.get("Post");
  EXPECT_EQ(filter_writable_data_overlay(plain, post, ptr(a), data), filter_writable_data(rules, post, ptr(a), data));
  EXPECT_EQ(filter_writable_data_overlay(reg, reg.get("Post"), ptr(a), data),
            json(R"({"_id": "p1", "title": "t", "title.x": 1})"));
  EXPECT_EQ(filter_writable_data_overlay(reg, reg.get("Post"), ptr(other), data),
            json(R"({"_id": "p1", "title": "t", "title.x": 1, "body": "b"})"));
  EXPECT_EQ(filter_writable_data_overlay(reg, reg.get("Post"), nullptr, data), data);
  EXPECT_EQ(filter_writable_data_overlay(reg, reg.get("Post"), ptr(a), json("[1]")), json("[1]"));
}

// Without a static set the result is the granted fields plus _id. With one, it is the intersection
// with the grant, and _id is not added. With no caller, the result is absent.
TEST(OverlayFields, WithoutAStaticSetTheGrantedFieldsAndId) {
  const Registry reg = registry_with(R"({"grants": [
      {"role": "a", "model": "Post", "actions": ["read", "update"],
       "readFields": ["title"], "writeFields": ["body"]}]})");
  const auto a = caller(R"({"role": "a"})");
  EXPECT_EQ(overlay_readable_fields(reg, "Post", ptr(a), std::nullopt), (FieldSet{"_id", "title"}));
  EXPECT_EQ(overlay_writable_fields(reg, "Post", ptr(a), std::nullopt), (FieldSet{"_id", "body"}));
  EXPECT_EQ(overlay_readable_fields(reg, "Post", ptr(a), FieldSet{"title", "body"}), (FieldSet{"title"}));
  EXPECT_EQ(overlay_readable_fields(reg, "Post", nullptr, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace velmora::rbac_test
