"""plan_federated: where a query splits, the units and join edges it gives,
the degradations, and the refusals."""
import pytest

import velmora_py

NO_READ = "ERR_PERMISSION:无访问权限"
NO_CONTEXT = "ERR_NO_CONTEXT:require_context 已开启，调用必须携带用户上下文（内部调用请传 {\"internal\": true}）"
T2Q_NEEDS_CONTEXT = "ERR_TEXT2QUERY:text2query 档必须携带用户上下文"
OWNER = {"userId": "u1", "roles": ["reader"]}
SYSTEM = velmora_py.system_context()

# Posts in the document database, their authors in PostgreSQL, the authors'
# agencies beside them, comments beside the posts, audit rows in SQLite.
POST = {"name": "Post", "collection": "posts", "timestamps": False,
        "fields": {"title": "string", "authorId": "string", "views": "int"},
        "relations": {"author": {"model": "Author", "type": "one", "localField": "authorId", "foreignField": "_id"},
                      "comments": {"model": "Comment", "foreignField": "postId"},
                      "audits": {"model": "Audit", "foreignField": "postId"}}}
AUTHOR = {"name": "Author", "collection": "authors", "datasource": "pg", "timestamps": False,
          "fields": {"name": "string", "agencyId": "string", "secret": {"type": "string", "read": ["admin"]}},
          "relations": {"agency": {"model": "Agency", "type": "one", "localField": "agencyId", "foreignField": "_id"},
                        "posts": {"model": "Post", "foreignField": "authorId"},
                        "audits": {"model": "Audit", "foreignField": "authorId"}}}
AGENCY = {"name": "Agency", "collection": "agencies", "datasource": "pg", "namespace": "crm", "timestamps": False,
          "fields": {"name": "string"}}
COMMENT = {"name": "Comment", "collection": "comments", "timestamps": False,
           "fields": {"postId": "string", "text": "string"}}
AUDIT = {"name": "Audit", "collection": "audits", "datasource": "lite", "timestamps": False,
         "fields": {"postId": "string", "authorId": "string", "action": "string"}}
CONFIG = {"sources": {"pg": "postgres", "lite": "sqlite"}}


@pytest.fixture
def reg():
    r = velmora_py.Registry()
    for model in (POST, AUTHOR, AGENCY, COMMENT, AUDIT):
        r.register(model)
    return r


def raises(message, fn, *args):
    with pytest.raises(RuntimeError) as err:
        fn(*args)
    assert str(err.value) == message


def aggregate(collection, source, stages, namespace=None):
    return {"collection": collection, "kind": "aggregate", "namespace": namespace, "pipeline": stages,
            "source": source}


def unit(key, model, source, commands, namespace=None, mode="aggregate", sort=None, row_limit=100000):
    return {"commands": commands, "key": key, "mode": mode, "model": model, "namespace": namespace,
            "rowLimit": row_limit, "sort": sort, "source": source}


def edge(parent, rel, local, foreign, cardinality, path, key):
    return {"cardinality": cardinality, "foreign": foreign, "key": key, "local": local, "parent": parent,
            "path": path, "rel": rel}


def tree(model, fields, relations=None):
    return {"fields": fields, "model": model, "params": {}, "relations": relations or {}}


def test_a_relation_to_another_source_becomes_a_unit_and_an_edge(reg):
    plan = reg.plan_federated("Post { title author { name } }", None, None, CONFIG)
    assert plan == {
        "v": 2, "kind": "federated", "root": "Post", "maxRowsPerSource": 100000, "degraded": [],
        "sources": [
            unit("0", "Post", "default",
                 [aggregate("posts", "default", [{"$project": {"_id": 1, "authorId": 1, "title": 1}}])]),
            unit("1", "Author", "pg", [aggregate("authors", "pg", [{"$project": {"_id": 1, "name": 1}}])]),
        ],
        "join": {"type": "hash", "edges": [edge("Post", "author", "authorId", "_id", "one", [], "1")]},
        # post-processing sees the query as written, relations and all
        "postprocess": {"ast": tree("Post", ["title"], {"author": {"fields": ["name"], "params": {},
                                                                    "relations": {}}}),
                        "inject": None},
    }


@pytest.mark.parametrize("gql", [
    "Post { title comments { text } }",
    "Post(condition: $c, sort: $s, limit: $n) { title comments(limit: $n) { text } }",
    "Author { name agency { name } }",  # one SQL source joins across its namespaces
])
def test_a_query_inside_one_source_is_an_ordinary_plan(reg, gql):
    params = {"c": {"views": {"$gt": 1}}, "s": {"views": -1}, "n": 5}
    plan = reg.plan_federated(gql, params, OWNER, CONFIG)
    ordinary = reg.plan_query(gql, params, OWNER)
    (root,) = plan["sources"]
    assert (plan["join"], plan["degraded"]) == ({"type": "hash", "edges": []}, [])
    assert {k: root[k] for k in ("commands", "mode", "sort")} == {k: ordinary[k] for k in ("commands", "mode", "sort")}
    assert plan["postprocess"] == ordinary["postprocess"]


@pytest.mark.parametrize("parent, target, config, crosses", [
    ({}, {"datasource": "pg"}, CONFIG, True),
    ({"datasource": "pg"}, {"datasource": "pg", "namespace": "b"}, CONFIG, False),  # SQL: qualified joins
    ({"namespace": "a"}, {"namespace": "b"}, None, True),  # two MongoDB databases
    ({"namespace": "a"}, {"namespace": "a"}, None, False),
    ({"namespace": ""}, {}, None, False),  # an empty namespace is none
    ({"datasource": "x", "namespace": "a"}, {"datasource": "x", "namespace": "b"}, {"sources": {"x": "mongodb"}}, True),
    ({"datasource": "x"}, {"datasource": "x"}, {"sources": {"x": "mongo"}}, False),
])
def test_which_relations_cross(parent, target, config, crosses):
    reg = velmora_py.Registry()
    reg.register({"name": "P", "collection": "p", "timestamps": False, **parent, "fields": {"tId": "string"},
                  "relations": {"t": {"model": "T", "type": "one", "localField": "tId", "foreignField": "_id"}}})
    reg.register({"name": "T", "collection": "t", "timestamps": False, **target, "fields": {"n": "string"}})
    plan = reg.plan_federated("P { t { n } }", None, None, config)
    assert len(plan["sources"]) == (2 if crosses else 1)
    if crosses:
        assert {k: plan["sources"][1][k] for k in ("source", "namespace")} == \
            {"source": target.get("datasource", "default"), "namespace": target.get("namespace")}
        assert plan["sources"][1]["commands"][0]["namespace"] == target.get("namespace")


def test_nested_crossings_are_units_in_depth_order(reg):
    # Post -> author (pg) -> audits (lite): the deeper unit is made first.
    plan = reg.plan_federated("Post { title author { name audits { action } } }", None, None, CONFIG)
    assert [(s["key"], s["model"]) for s in plan["sources"]] == [("0", "Post"), ("2", "Author"), ("1", "Audit")]
    assert plan["join"]["edges"] == [edge("Post", "author", "authorId", "_id", "one", [], "2"),
                                     edge("Author", "audits", "_id", "authorId", "many", ["author"], "1")]
    assert plan["sources"][1]["commands"] == [aggregate("authors", "pg", [{"$project": {"_id": 1, "name": 1}}])]
    assert plan["sources"][2]["commands"] == [
        aggregate("audits", "lite", [{"$project": {"_id": 1, "action": 1, "authorId": 1}}])]


def test_a_crossing_below_a_same_source_relation_is_joined_inside_its_documents(reg):
    reg.register({**COMMENT, "fields": {**COMMENT["fields"], "authorId": "string"},
                  "relations": {"by": {"model": "Author", "type": "one", "localField": "authorId",
                                       "foreignField": "_id"}}})
    plan = reg.plan_federated("Post { title comments { text by { name } } }", None, None, CONFIG)
    assert plan["join"]["edges"] == [edge("Comment", "by", "authorId", "_id", "one", ["comments"], "1")]
    # the lookup of comments fetches the key it is joined on
    [lookup] = [s["$lookup"] for s in plan["sources"][0]["commands"][0]["pipeline"] if "$lookup" in s]
    assert lookup["pipeline"][-1] == {"$project": {"_id": 1, "authorId": 1, "text": 1}}


def test_a_root_that_selects_only_crossing_relations_fetches_their_keys(reg):
    plan = reg.plan_federated("Post { author { name } }", None, None, CONFIG)
    assert plan["sources"][0]["commands"][0]["pipeline"] == [{"$project": {"_id": 1, "authorId": 1}}]


def test_a_relation_read_whole_stays_whole(reg):
    plan = reg.plan_federated("Author { name posts {} }", None, None, CONFIG)
    # no projection: the documents come whole, foreign key included
    assert plan["sources"][1]["commands"] == [aggregate("posts", "default", [])]
    plan = reg.plan_federated("Author { name posts { title } }", None, None, CONFIG)
    assert plan["sources"][1]["commands"][0]["pipeline"] == [{"$project": {"_id": 1, "authorId": 1, "title": 1}}]


CHILD_PAGING = {"code": "crossSourceChildPaging", "layer": "federation",
                "hint": "把该关系的 $sort/$skip/$limit 上移到根查询，或由 Host 在内存 join 后自行分页"}


@pytest.mark.parametrize("args, params, named", [
    ("limit: $n", {"n": 5}, ["limit"]),
    ("limit: $n", {"n": None}, []),
    ("limit: $n", {}, []),
    ("sort: $s, skip: $k, limit: $n", {"s": {"title": 1}, "k": 2, "n": 5}, ["sort", "skip", "limit"]),
])
def test_paging_a_crossing_relation_degrades(reg, args, params, named):
    plan = reg.plan_federated(f"Author {{ name posts({args}) {{ title }} }}", params, None, CONFIG)
    assert plan["degraded"] == [{**CHILD_PAGING, "message": f"跨源关系 Author.posts 的 ${arg} 无法按父下推"}
                                for arg in named]
    # the unit pages itself, as a whole
    if "n" in params and params["n"] is not None:
        assert {"$limit": 5} in plan["sources"][1]["commands"][0]["pipeline"]


@pytest.mark.parametrize("sort, keys", [
    ({"author.name": 1}, ["author.name"]),
    ({"author": 1, "views": -1}, ["author"]),
    ({"title": 1}, []),
    ({"comments.text": 1}, []),  # comments stay in the source
])
def test_a_root_sort_on_a_crossing_relation_degrades(reg, sort, keys):
    plan = reg.plan_federated("Post(sort: $s) { title author { name } comments { text } }", {"s": sort}, None,
                              CONFIG)
    assert plan["degraded"] == [{"code": "crossSourceSort", "layer": "federation",
                                 "message": f"跨源排序无法下推: {key}",
                                 "hint": "排序改用本源字段，或由 Host 在内存 join 后自行排序"} for key in keys]
    # the sort stays in the root query
    assert {"$sort": sort} in plan["sources"][0]["commands"][0]["pipeline"]


def test_units_read_the_hosts_parameters_not_the_roots_narrowed_ones(reg):
    reg.register({**POST, "read": ["creator"], "fields": {**POST["fields"], "createdBy": "string"}})
    # a relation naming the root's condition parameter, or the planner's own
    gql = "Post(condition: $c) { title author(condition: $c) { name } audits(condition: $__core_owner__) { action } }"
    plan = reg.plan_federated(gql, {"c": {"name": {"$ne": ""}}}, OWNER, CONFIG)
    root, author, audits = (s["commands"][0] for s in plan["sources"])
    assert root["filter"] == {"$and": [{"name": {"$ne": ""}}, {"createdBy": "u1"}]}
    assert author["filter"] == {"name": {"$ne": ""}}
    assert audits["pipeline"] == [{"$project": {"_id": 1, "action": 1, "postId": 1}}]


def test_arguments_only_a_root_reads_are_refused_on_a_crossing_relation(reg):
    params = {"g": {"by": "name"}, "h": {"n": 1}}
    raises('ERR_GQL_PARSE:未知参数 "group"（关系 "author" 可用的参数：condition, sort, skip, limit）',
           reg.plan_federated, "Post { title author(group: $g, having: $h) { name } }", params, OWNER, CONFIG)


def test_a_relation_whose_local_key_the_caller_may_not_read_is_refused(reg):
    reg.register({**POST, "fields": {**POST["fields"], "authorId": {"type": "string", "read": ["admin"]}}})
    # the joined author would give the hidden key away as its _id
    raises(NO_READ, reg.plan_federated, "Post { title author { name } }", None, OWNER, CONFIG)
    raises(NO_READ, reg.plan_query, "Post { title author { name } }", None, OWNER)
    assert reg.plan_federated("Post { title author { name } }", None, {"roles": ["admin"]}, CONFIG)["join"]["edges"]


def test_foreign_keys_the_caller_may_not_read_are_fetched_for_the_join(reg):
    reg.register({**AUDIT, "fields": {**AUDIT["fields"], "postId": {"type": "string", "read": ["admin"]}}})
    plan = reg.plan_federated("Post { title audits { action } }", None, OWNER, CONFIG)
    assert plan["sources"][1]["commands"][0]["pipeline"] == [{"$project": {"_id": 1, "action": 1, "postId": 1}}]
    docs = reg.merge_federated(plan, [[{"_id": "p1", "title": "T"}],
                                      [{"_id": "x1", "postId": "p1", "action": "edit"}]])
    # post-processing prunes the key the caller may not read
    assert reg.prepare_query(plan["postprocess"], docs, OWNER)["items"] == [
        {"_id": "p1", "audits": [{"action": "edit"}], "title": "T"}]


def test_dependencies_of_asynchronous_columns_cross_sources_too(reg):
    reg.register({**POST, "computes": {"rank": {"asyncFn": True, "depends": ["views", "author { name }"]}}})
    plan = reg.plan_federated("Post { title rank }", None, None, CONFIG)
    assert plan["postprocess"]["inject"] == {"inject": {"fields": ["views"], "relations": {"author": "__all__"}}}
    # (the dependency's relation is projected as in the ordinary plan, where
    # it names the lookup's output)
    assert plan["sources"][0]["commands"][0]["pipeline"] == [
        {"$project": {"_id": 1, "author": 1, "authorId": 1, "title": 1, "views": 1}}]
    assert plan["sources"][1]["commands"][0]["pipeline"] == [{"$project": {"_id": 1, "name": 1}}]
    assert plan["postprocess"] == reg.plan_query("Post { title rank }")["postprocess"]


def test_text2query_caps_the_rows_a_unit_may_bring(reg):
    reg.set_profile("text2query")
    plan = reg.plan_federated("Post { title author { name } comments { text } audits(limit: $n) { action } }",
                              {"n": 50}, OWNER, CONFIG)
    assert plan["maxRowsPerSource"] == 10000
    # a unit without a limit of its own is still limited to 1000 rows: reaching
    # them may have left rows out
    assert [(s["model"], s["rowLimit"]) for s in plan["sources"]] == [("Post", 10000), ("Author", 1000),
                                                                     ("Audit", 10000)]
    assert {"$limit": 1000} in plan["sources"][1]["commands"][0]["pipeline"]


def test_context_rules(reg):
    gql = "Post { title author { name } }"
    reg.set_require_context(True)
    raises(NO_CONTEXT, reg.plan_federated, gql, None, None, CONFIG)
    raises(NO_CONTEXT, reg.plan_federated, "Nobody { x }", None, None, CONFIG)  # before the model is looked up
    assert len(reg.plan_federated(gql, None, SYSTEM, CONFIG)["sources"]) == 2
    reg.set_require_context(False)
    reg.set_profile("text2query")
    raises(T2Q_NEEDS_CONTEXT, reg.plan_federated, gql, None, None, CONFIG)
    assert len(reg.plan_federated(gql, None, OWNER, CONFIG)["sources"]) == 2


@pytest.mark.parametrize("gql, config, message", [
    ("Post { title }", {"sources": {"pg": 1}}, "数据源 pg 的 kind 必须是字符串"),
    ("Post { title }", {"sources": {"pg": "Oracle"}}, "不支持的后端: Oracle"),
    ("Post { title", CONFIG, "ERR_GQL_PARSE:期望 p(}) 但已到达末尾"),
    ("Nobody { x }", CONFIG, "Schema 未注册: Nobody"),
    ("Post { nothing { x } }", CONFIG, "关系 \"nothing\" 未在 schema \"Post\" 中定义"),
    ("Post(pipeline: $p) { title author { name } }", CONFIG, "联邦查询不支持用户 $pipeline（无法跨源下推）"),
])
def test_refusals(reg, gql, config, message):
    raises(message, reg.plan_federated, gql, {"p": [{"$match": {}}]}, None, config)


def test_a_pipeline_inside_one_source_passes(reg):
    plan = reg.plan_federated("Post(pipeline: $p) { title }", {"p": [{"$match": {"views": 1}}]}, None, CONFIG)
    assert plan["sources"][0]["commands"][0]["pipeline"][0] == {"$match": {"views": 1}}
    assert plan["postprocess"] is None


@pytest.mark.parametrize("kind", ["oneToMany", "", "o\"ne"])
def test_a_crossing_relation_needs_one_or_many(kind):
    reg = velmora_py.Registry()
    reg.register({"name": "P", "collection": "p", "fields": {"tId": "string"},
                  "relations": {"t": {"model": "T", "type": kind, "localField": "tId", "foreignField": "_id"}}})
    reg.register({"name": "T", "collection": "t", "datasource": "pg", "fields": {"n": "string"}})
    quoted = '"' + kind.replace('"', '\\"') + '"'
    raises(f"跨源关系 P.t 的 cardinality 非法（须为 one/many，实际 {quoted}）", reg.plan_federated, "P { t { n } }", None,
           None, CONFIG)


def test_read_permission_of_the_root_and_of_every_unit(reg):
    reg.register({**AUTHOR, "read": ["admin"]})
    raises(NO_READ, reg.plan_federated, "Post { title author { name } }", None, OWNER, CONFIG)
    raises(NO_READ, reg.plan_federated, "Author { name }", None, OWNER, CONFIG)
    reg.register({**POST, "relations": {**POST["relations"], "author": {**POST["relations"]["author"],
                                                                         "read": ["admin"]}}})
    reg.register(AUTHOR)
    raises(NO_READ, reg.plan_federated, "Post { title author { name } }", None, OWNER, CONFIG)
    reg.set_rbac({"grants": [{"role": "reader", "model": "Audit", "actions": ["insert"]}]})
    raises("ERR_PERMISSION:RBAC:角色对 [Audit] 无 [read] 权限", reg.plan_federated,
           "Author { name audits { action } }", None, OWNER, CONFIG)


@pytest.mark.parametrize("params", [None, [], "x"])
def test_host_arguments(reg, params):
    plan = reg.plan_federated("Post { title author { name } }", params, None, CONFIG)
    assert len(plan["sources"]) == 2
    # without a configuration, a named source is undeclared and so reached like MongoDB
    assert len(reg.plan_federated("Post { title author { name } }", params)["sources"]) == 2


def test_argument_types(reg):
    with pytest.raises(TypeError, match="gql"):
        reg.plan_federated(None)
    with pytest.raises(TypeError):
        reg.plan_federated("Post { title }", None, None, {"sources": {"pg": object()}})


def test_an_array_local_field_is_named_on_its_edge(reg):
    reg.register({**POST, "fields": {**POST["fields"], "authorIds": "array"},
                  "relations": {**POST["relations"],
                                "authors": {"model": "Author", "localField": "authorIds", "foreignField": "_id"}}})
    plan = reg.plan_federated("Post { title authors { name } author { name } }", None, None, CONFIG)
    assert plan["join"]["edges"] == [{**edge("Post", "authors", "authorIds", "_id", "many", [], "1"), "localArray": True},
                                     edge("Post", "author", "authorId", "_id", "one", [], "2")]


def test_a_unit_fetches_nothing_for_asynchronous_columns(reg):
    # the host computes asynchronous columns for the root documents only; an
    # author's column over posts would be a lookup into another source
    reg.register({**AUTHOR, "computes": {"reach": {"asyncFn": True, "depends": ["posts { views }", "agencyId"]}}})
    plan = reg.plan_federated("Post { title author { name } }", None, None, CONFIG)
    assert plan["sources"][1]["commands"] == [
        aggregate("authors", "pg", [{"$project": {"_id": 1, "agencyId": 1, "name": 1, "posts": 1}}])]


def test_a_root_read_whole_stays_whole_when_a_dependency_crosses(reg):
    reg.register({**POST, "computes": {"rank": {"asyncFn": True, "depends": ["author { name }"]}}})
    plan = reg.plan_federated("Post", None, None, CONFIG)
    assert plan["sources"][0]["commands"] == [aggregate("posts", "default", [])]
    assert plan["join"]["edges"] == [edge("Post", "author", "authorId", "_id", "one", [], "1")]
    docs = reg.merge_federated(plan, [[{"_id": "p1", "authorId": "a1", "title": "T", "views": 3}],
                                      [{"_id": "a1", "name": "N"}]])
    assert reg.prepare_query(plan["postprocess"], docs)["items"] == [
        {"_id": "p1", "author": {"_id": "a1", "name": "N"}, "authorId": "a1", "title": "T", "views": 3}]
    assert reg.strip_query(plan["postprocess"], docs)["items"] == [
        {"_id": "p1", "authorId": "a1", "title": "T", "views": 3}]


def _chain(levels, args=""):
    """Post { author{args} { posts{args} { ... { title } } } }: `levels` relations deep."""
    names = ["author", "posts"] * levels
    return "Post { " + "".join(f"{n}{args} {{ " for n in names[:levels]) + "title" + " }" * levels + " }"


@pytest.mark.parametrize("profile, gql, message", [
    ("text2query", _chain(4),
     "ERR_TEXT2QUERY:text2query 档关系嵌套超限（深度 3 ≥ 3 / 分页深度 0 ≥ 4）"),
    ("standard", _chain(11), "关系嵌套超限（深度 10 ≥ 10 / 分页深度 0 ≥ 4）——拒绝静默降级"),
    ("standard", _chain(5, "(limit: $n)"), "关系嵌套超限（深度 4 ≥ 10 / 分页深度 4 ≥ 4）——拒绝静默降级"),
])
def test_nesting_limits_hold_across_units(reg, profile, gql, message):
    # every crossing relation becomes a unit planned as a root: the limits
    # still count the relations above it
    reg.set_profile(profile)
    raises(message, reg.plan_query, gql, {"n": 5}, OWNER)
    raises(message, reg.plan_federated, gql, {"n": 5}, OWNER, CONFIG)


def test_a_relation_predicate_in_a_crossing_relations_condition_is_refused(reg):
    # matched against the authors as in a lookup, not as a filter of the unit's root
    gql = "Post { title author(condition: $c) { name } }"
    message = ('关系 "author" 的条件含关系聚合谓词 "posts"：关系查找内不支持关系过滤（拒绝静默忽略该条件）')
    raises(message, reg.plan_query, gql, {"c": {"posts": {"$exists": True}}}, OWNER)
    raises(message, reg.plan_federated, gql, {"c": {"posts": {"$exists": True}}}, OWNER, CONFIG)


def test_a_grouped_root_is_one_unit(reg):
    params = {"g": {"by": ["title"], "agg": {"n": {"$count": "*"}}}}
    plan = reg.plan_federated("Post(group: $g) { title n }", params, OWNER, CONFIG)
    assert (plan["join"]["edges"], plan["postprocess"]) == ([], None)
    assert plan["sources"] == [unit("0", "Post", "default", [aggregate("posts", "default", [
        {"$group": {"_id": "$title", "n": {"$sum": 1}}},
        {"$project": {"_id": 0, "n": 1, "title": "$_id"}}])])]
    # A key through a relation the root's source holds is joined there.
    reg.register({**AUTHOR, "datasource": None})
    plan = reg.plan_federated("Post(group: $g) { author.name }", {"g": {"by": ["author.name"]}}, OWNER, CONFIG)
    assert [list(s)[0] for s in plan["sources"][0]["commands"][0]["pipeline"]] == [
        "$lookup", "$unwind", "$group", "$project"]


def test_a_group_key_through_a_relation_to_another_source_is_refused(reg):
    raises("$group 的 by 键 \"author.name\" 经过跨数据源关系 \"author\"：分组无法连接另一个源的文档（拒绝静默返回空的分组键）",
           reg.plan_federated, "Post(group: $g) { author.name }", {"g": {"by": ["author.name"]}}, OWNER, CONFIG)
