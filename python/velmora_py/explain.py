"""`python -m velmora_py explain`: what the planner does with one query.

Prints the plan's mode, each command, and for each SQL backend asked for the
statements with their parameters, the warnings and the refusals with their
messages; `--json` prints the same as one JSON document.
"""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any, NoReturn, TextIO

from velmora_py._core import Registry, VelmoraError

SQL_BACKENDS = ("sqlite", "postgres", "mysql")


class InputError(Exception):
    """An input file or argument the command cannot use; the message names it."""


def _read_json(path: str) -> Any:
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as err:
        raise InputError(f"{path}: cannot be read: {err.strerror}") from None
    except UnicodeDecodeError as err:
        raise InputError(f"{path}: not UTF-8 text ({err.reason} at byte {err.start})") from None
    except json.JSONDecodeError as err:
        raise InputError(f"{path}: not valid JSON: {err.msg} (line {err.lineno}, column {err.colno})") from None


def _json_option(name: str, text: str | None) -> dict[str, Any] | None:
    if text is None:
        return None
    try:
        value = json.loads(text)
    except json.JSONDecodeError as err:
        raise InputError(f"{name}: not valid JSON: {err.msg} (column {err.colno})") from None
    if not isinstance(value, dict):
        raise InputError(f"{name}: must be a JSON object, not {type(value).__name__}")
    return value


def load_registry(schemas_path: str, rbac_path: str | None) -> Registry:
    """A registry with the models of the file (a list of definitions, or one
    definition) and the policy of the RBAC file."""
    models = _read_json(schemas_path)
    if isinstance(models, dict):
        models = [models]
    if not isinstance(models, list) or not models:
        raise InputError(f"{schemas_path}: must hold a model definition or a non-empty list of them")
    reg = Registry()
    for n, model in enumerate(models, 1):
        if not isinstance(model, dict):
            raise InputError(f"{schemas_path}: model {n} is not an object")
        label = f"model {n} ({model['name']})" if isinstance(model.get("name"), str) else f"model {n}"
        try:
            reg.register(model)
        except (VelmoraError, TypeError) as err:
            raise InputError(f"{schemas_path}: {label}: {err}") from None
    if rbac_path is not None:
        policy = _read_json(rbac_path)
        if not isinstance(policy, dict):
            raise InputError(f"{rbac_path}: the policy must be a JSON object")
        try:
            reg.set_rbac(policy)
        except (VelmoraError, TypeError) as err:
            raise InputError(f"{rbac_path}: {err}") from None
    return reg


def _refusal(err: Exception) -> dict[str, str]:
    return {"code": getattr(err, "code", "") or type(err).__name__, "message": str(err)}


def explain(reg: Registry, gql: str, params: dict[str, Any] | None, ctx: dict[str, Any] | None,
            backends: tuple[str, ...]) -> dict[str, Any]:
    """The plan of a query and its translation for each backend."""
    out: dict[str, Any] = {"query": gql}
    try:
        plan = reg.plan_query(gql, params, ctx)
    except VelmoraError as err:
        out["refused"] = _refusal(err)
        return out
    out["mode"] = plan["mode"]
    out["commands"] = plan["commands"]
    sql: dict[str, Any] = {}
    for backend in backends:
        stmts: list[Any] = []
        entry: dict[str, Any] = {"commands": stmts}
        for command in plan["commands"]:
            try:
                done = reg.dialect_translate(backend, command)
            except VelmoraError as err:
                entry["refused"] = _refusal(err)
                break
            stmts.append({"statements": [{"text": s["text"], "params": s["params"]} for s in done["stmts"]],
                          "warnings": done["warnings"], "unsupported": done["unsupported"]})
        sql[backend] = entry
    out["sql"] = sql
    return out


def _dump(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, sort_keys=True)


def print_text(result: dict[str, Any], out: TextIO) -> None:
    print(f"query: {result['query']}", file=out)
    if "refused" in result:
        r = result["refused"]
        print(f"refused [{r['code']}]: {r['message']}", file=out)
        return
    print(f"mode: {result['mode']}", file=out)
    for n, command in enumerate(result["commands"], 1):
        print(f"command {n}: {_dump(command)}", file=out)
    for backend, entry in result["sql"].items():
        print(f"{backend}:", file=out)
        for n, done in enumerate(entry["commands"], 1):
            for stmt in done["statements"]:
                print(f"  command {n}: {stmt['text']}", file=out)
                print(f"    params: {_dump(stmt['params'])}", file=out)
            for warning in done["warnings"]:
                print(f"    warning: {warning}", file=out)
            for item in done["unsupported"]:
                print(f"    unsupported: {_dump(item)}", file=out)
        if "refused" in entry:
            r = entry["refused"]
            print(f"  refused [{r['code']}]: {r['message']}", file=out)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m velmora_py", description="Tools of the velmora_py planner.")
    sub = parser.add_subparsers(dest="tool", required=True)
    ex = sub.add_parser("explain", help="print what the planner does with a query")
    ex.add_argument("--schemas", required=True, help="JSON file: a model definition or a list of them")
    ex.add_argument("--rbac", help="JSON file: an RBAC policy")
    ex.add_argument("--backend", choices=SQL_BACKENDS, help="one SQL backend (default: all three)")
    ex.add_argument("--ctx", help="the caller's context as a JSON object")
    ex.add_argument("--params", help="the query's parameters as a JSON object")
    ex.add_argument("--json", action="store_true", help="print JSON instead of text")
    ex.add_argument("gql", help="the GQL query")
    return parser


def main(argv: list[str] | None = None, out: TextIO = sys.stdout) -> int:
    args = _parser().parse_args(argv)
    try:
        params = _json_option("--params", args.params)
        ctx = _json_option("--ctx", args.ctx)
        reg = load_registry(args.schemas, args.rbac)
    except InputError as err:
        _fail(str(err))
    backends = (args.backend,) if args.backend else SQL_BACKENDS
    result = explain(reg, args.gql, params, ctx, backends)
    if args.json:
        print(json.dumps(result, ensure_ascii=False, indent=2, sort_keys=True), file=out)
    else:
        print_text(result, out)
    refused = "refused" in result or any("refused" in e for e in result.get("sql", {}).values())
    return 1 if refused else 0


def _fail(message: str) -> NoReturn:
    print(f"error: {message}", file=sys.stderr)
    raise SystemExit(2)
