"""Every example of the README runs, in order, as a reader would paste it;
a comment that is a Python value right after an expression is the value the
expression must give. The explain example runs as a command."""
import ast
import json
import re
import shlex
import sqlite3
import subprocess
import sys
from pathlib import Path

import velmora_py

README = Path(__file__).resolve().parents[2] / "README.md"
BLOCK = re.compile(r"^```(python|sh)\n(.*?)^```", re.M | re.S)


def blocks(kind):
    return [body for lang, body in BLOCK.findall(README.read_text(encoding="utf-8")) if lang == kind]


def stated_value(lines, after):
    """The value a comment line right after line `after` states, if any."""
    if after < len(lines) and lines[after].startswith("# "):
        try:
            return True, ast.literal_eval(lines[after][2:])
        except (ValueError, SyntaxError):
            pass
    return False, None


def run_block(source, namespace):
    tree = ast.parse(source)
    lines = source.splitlines()
    for stmt in tree.body:
        code = ast.unparse(stmt)
        if isinstance(stmt, ast.Expr):
            value = eval(compile(ast.Expression(stmt.value), "README", "eval"), namespace)
            stated, expected = stated_value(lines, stmt.end_lineno)
            if stated:
                assert value == expected, code
        else:
            exec(compile(ast.Module([stmt], []), "README", "exec"), namespace)


def catalogue_source():
    """A database to attach: the example reads its catalogue through `run`."""
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE authors (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT)")
    reg = velmora_py.Registry()

    def run(text, params=None):
        # SQLite's catalogue queries take no namespace.
        stmt = reg.raw_stmt_compile("sqlite", text)
        cur = db.execute(stmt["sql"], stmt["params"])
        names = [d[0] for d in cur.description]
        return [dict(zip(names, row)) for row in cur]

    return run


def test_python_examples_run_in_order():
    code = blocks("python")
    (catalogue,) = [b for b in code if b.startswith("CATALOGUE = ")]
    namespace = {"run": catalogue_source(), "backend": "sqlite"}
    exec(catalogue, namespace)
    for source in code:
        run_block(source, namespace)
    reg = namespace["reg"]
    # What the examples left behind: the runner's post, removed into its
    # archive, the invoices, and the derived table.
    assert namespace["runner"].query("Post { title }", None, namespace["caller"]) == []
    assert namespace["runner"].count("InvoiceLine", None, namespace["staff"]) == 3
    assert reg.has("authors") and reg.readable_fields("authors", {"userId": "x", "roles": ["staff"]}) == [
        "_id", "name"]


def test_explain_example_runs(tmp_path):
    namespace = {}
    exec(blocks("python")[0], namespace)
    (tmp_path / "models.json").write_text(json.dumps([namespace["USER"], namespace["POST"]]), encoding="utf-8")
    (command,) = blocks("sh")
    args = shlex.split(command.replace("\\\n", " "))
    assert args[:3] == ["python", "-m", "velmora_py"]
    done = subprocess.run([sys.executable, *args[1:]], cwd=tmp_path, capture_output=True, text=True, check=False)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines()[1:2] == ["mode: aggregate"]
    # The caller's owner condition is the second parameter.
    assert done.stdout.splitlines()[-3] == "postgres:"
    assert done.stdout.splitlines()[-1] == '    params: [1, "u1"]'
