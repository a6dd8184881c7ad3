"""`python -m velmora_py explain`, run as a user runs it: the plan, each
backend's statements with their parameters, refusals with their messages,
and input errors that name the file and what is wrong."""
import json
import subprocess
import sys

import pytest

MODELS = [
    {"name": "Order", "collection": "orders", "fields": {"total": "number", "status": "string", "customerId": "string"},
     "relations": {"lines": {"model": "Line", "localField": "_id", "foreignField": "orderId"}},
     "read": ["clerk", "creator"]},
    {"name": "Line", "collection": "lines", "fields": {"orderId": "string", "sku": "string"}, "read": ["clerk"]},
]
CLERK = '{"userId": "u1", "roles": ["clerk"]}'


@pytest.fixture
def schemas(tmp_path):
    path = tmp_path / "models.json"
    path.write_text(json.dumps(MODELS), encoding="utf-8")
    return str(path)


def explain(*args):
    done = subprocess.run([sys.executable, "-m", "velmora_py", "explain", *args], capture_output=True, text=True,
                          check=False)
    return done.returncode, done.stdout, done.stderr


def test_text_plan_with_one_backend(schemas):
    code, out, err = explain("--schemas", schemas, "--backend", "sqlite", "--ctx", CLERK,
                             "--params", '{"c": {"status": "open"}}', "Order(condition: $c) { total }")
    assert (code, err) == (0, "")
    assert out == (
        "query: Order(condition: $c) { total }\n"
        "mode: find\n"
        'command 1: {"collection": "orders", "filter": {"status": "open"}, "kind": "find", "namespace": null, '
        '"projection": {"_id": 1, "total": 1}, "source": "default"}\n'
        "sqlite:\n"
        '  command 1: SELECT t."_id", t."total", t.__present AS __present FROM "orders" t WHERE t."status" = ?\n'
        '    params: ["open"]\n')


def test_json_output_covers_every_backend(schemas):
    code, out, _ = explain("--schemas", schemas, "--json", "--ctx", CLERK, "Order { total lines { sku } }")
    result = json.loads(out)
    assert code == 0
    assert (result["mode"], sorted(result["sql"])) == ("aggregate", ["mysql", "postgres", "sqlite"])
    for backend, entry in result["sql"].items():
        ((stmt,),) = [c["statements"] for c in entry["commands"]]
        assert stmt["params"] == [] and "lines" in stmt["text"], backend


@pytest.mark.parametrize("ctx, params, gql, refusal", [
    ('{"userId": "u9", "roles": ["guest"]}', None, "Line { sku }",
     "refused [ERR_PERMISSION]: ERR_PERMISSION:无访问权限"),
    (CLERK, None, "Order { total", "refused [ERR_GQL_PARSE]: ERR_GQL_PARSE:期望 p(}) 但已到达末尾"),
])
def test_refusals_print_their_code_and_message(schemas, ctx, params, gql, refusal):
    code, out, _ = explain("--schemas", schemas, "--ctx", ctx, gql)
    assert (code, out.splitlines()[1:]) == (1, [refusal])


def test_a_backend_refusal_is_listed_under_that_backend(schemas):
    code, out, _ = explain("--schemas", schemas, "--backend", "postgres", "--params",
                           '{"p": [{"$sample": {"size": 1}}]}', "Order(pipeline: $p) { total }")
    assert code == 1
    assert out.splitlines()[-2:] == [
        "postgres:", "  refused [ERR_UNSUPPORTED]: SQL 后端暂不支持的聚合阶段 $sample：拒绝静默忽略后返回未聚合的原始行"]


@pytest.mark.parametrize("content, message", [
    ('[{"name": "Order",}]', "not valid JSON: Expecting property name enclosed in double quotes (line 1, column 19)"),
    ('{"sources": 1}', "model 1: schema 缺少 name"),
    ('[{"name": "Order", "fields": {"total": "money"}}]', "model 1 (Order): "),
    ("[]", "must hold a model definition or a non-empty list of them"),
    ('["Order"]', "model 1 is not an object"),
])
def test_input_errors_name_the_file(tmp_path, content, message):
    path = tmp_path / "bad.json"
    path.write_text(content, encoding="utf-8")
    code, out, err = explain("--schemas", str(path), "Order { total }")
    assert (code, out) == (2, "")
    assert err.startswith(f"error: {path}: {message}")


def test_missing_file_and_bad_options(schemas, tmp_path):
    missing = tmp_path / "none.json"
    assert explain("--schemas", str(missing), "Order { total }")[2] == (
        f"error: {missing}: cannot be read: No such file or directory\n")
    assert explain("--schemas", schemas, "--ctx", "[1]", "Order { total }")[2] == (
        "error: --ctx: must be a JSON object, not list\n")
    assert explain("--schemas", schemas, "--rbac", str(missing), "Order { total }")[2] == (
        f"error: {missing}: cannot be read: No such file or directory\n")


def test_warnings_are_printed_under_their_statement(schemas):
    code, out, _ = explain("--schemas", schemas, "--backend", "sqlite", "--params",
                           '{"c": {"status": {"$regex": "^o", "$options": "i"}}}', "Order(condition: $c) { total }")
    assert code == 0
    assert out.splitlines()[-3:] == [
        '  command 1: SELECT t."_id", t."total", t.__present AS __present FROM "orders" t WHERE t."status" REGEXP ?',
        '    params: ["^o"]',
        '    warning: $regex 的 $options 含后端 sqlite 无法表达的 flags（i），相应语义无法生效（字段 t."status"）']
