#pragma once
// The query tree a GQL text parses into, and its JSON value form exchanged
// with the host. Plain value types: nodes own their children, copies are deep.

#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "types.hpp"

namespace velmora {

// The deepest nesting of relations a tree may have, and of selection bodies a
// GQL text may have. Every recursive walk over a tree relies on it; relation
// nesting itself is limited far lower when pipelines are built.
inline constexpr int kMaxAstDepth = 256;

// Argument name (without "$") -> reference text as written ("$x", "@x").
using Params = std::map<std::string, std::string, std::less<>>;

struct Relation;
// Selected relations in source order, duplicates kept.
using Relations = std::vector<Relation>;

struct RelAst {
  std::vector<std::string> fields;
  Relations relations;
  Params params;

  JsonValue to_value() const;
  static RelAst from_value(const JsonValue& value);

  // Defined out of line: a defaulted one would need RelAst complete here.
  friend bool operator==(const RelAst& a, const RelAst& b);
};

struct Ast {
  std::string model;
  std::vector<std::string> fields;
  Relations relations;
  Params params;

  JsonValue to_value() const;
  static Ast from_value(const JsonValue& value);

  friend bool operator==(const Ast& a, const Ast& b);
};

// One selected relation: a (name, node) pair. A named aggregate rather than
// std::pair, whose constructors cannot be checked while RelAst is incomplete.
struct Relation {
  std::string name;
  RelAst rel;

  friend bool operator==(const Relation& a, const Relation& b) { return a.name == b.name && a.rel == b.rel; }
};

static_assert(std::is_nothrow_move_constructible_v<RelAst> && std::is_nothrow_move_assignable_v<RelAst>);
static_assert(std::is_nothrow_move_constructible_v<Ast> && std::is_nothrow_move_assignable_v<Ast>);

// One member per relation name; of duplicates the later one wins.
JsonValue relations_to_value(const Relations& relations);

}  // namespace velmora
