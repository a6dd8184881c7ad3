"""Times the planner on selections of 1,000 to 128,000 fields and prints the
growth from one size to the next, scaled to a 4x step: a planner whose cost
is linear in the size of the request shows about 4 at every step.

Shapes: dotted paths into an object field (`Doc { a.b1 a.b2 ... }`), the same
paths as a sub-selection of an object field with declared sub-fields
(`Doc { meta { b1 b2 ... } }`) and every field of a wide model
(`Wide { f1 f2 ... }`). Each shape is timed through build_pipeline,
plan_query, dialect_translate plus restore_rows of the planned command on
one SQLite row, and prepare_query of one document.

    python bench/huge_selection.py [largest size]
"""

import math
import sys
import time

import velmora_py

SIZES = [1_000, 8_000, 32_000, 128_000]


def registry(wide_fields):
    reg = velmora_py.Registry()
    reg.register({"name": "Doc", "collection": "docs", "timestamps": False,
                  "fields": {"title": "string", "a": "object",
                             "meta": {"type": "object", "fields": {"b1": "string"}}}})
    reg.register({"name": "Wide", "collection": "wide", "timestamps": False,
                  "fields": {f"f{i}": "string" for i in range(1, wide_fields + 1)}})
    return reg


# Names numbered from 1 arrive out of byte order (b10 sorts before b2), as a
# host's generated names do.
SHAPES = {
    "dotted": lambda n: "Doc { title " + " ".join(f"a.b{i}" for i in range(1, n + 1)) + " }",
    "object": lambda n: "Doc { title meta { " + " ".join(f"b{i}" for i in range(1, n + 1)) + " } }",
    "wide": lambda n: "Wide { " + " ".join(f"f{i}" for i in range(1, n + 1)) + " }",
}


def best_seconds(fn, budget=2.0, most=7):
    best = math.inf
    spent = 0.0
    runs = 0
    while runs < most and (runs == 0 or spent < budget):
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        spent += elapsed
        runs += 1
    return best


def translate_and_restore(reg, gql):
    """The statement is not run: a database caps the columns of a result far
    below these sizes. The row is the one such a statement would return."""
    command = reg.plan_query(gql)["commands"][0]
    shape = reg.dialect_translate("sqlite", command)["stmts"][0]["rowShape"]
    row = {column["alias"]: '"v"' if column["json"] else "v" for column in shape["columns"]}
    row[shape["present"]] = ",_id,a,meta,title,"

    def run():
        translated = reg.dialect_translate("sqlite", command)
        return reg.restore_rows(translated["stmts"][0]["rowShape"], [row])
    return run


def prepare(reg, gql):
    """Post-processing of one document that holds every selected path and as
    many that are not selected."""
    postprocess = reg.plan_query(gql)["postprocess"]
    names = [f"b{i}" for i in range(1, 2 * len(gql) // 6)]
    doc = {"_id": 1, "title": "t", "a": dict.fromkeys(names, 1), "meta": dict.fromkeys(names, 1),
           **{f"f{i}": "v" for i in range(1, 2 * len(gql) // 6)}}
    return lambda: reg.prepare_query(postprocess, [doc])


STEPS = {
    "build_pipeline": lambda reg, gql: lambda: reg.build_pipeline(gql),
    "plan_query": lambda reg, gql: lambda: reg.plan_query(gql),
    "translate+restore": translate_and_restore,
    "prepare_query": prepare,
}


def main():
    largest = int(sys.argv[1]) if len(sys.argv) > 1 else SIZES[-1]
    sizes = [n for n in SIZES if n <= largest]
    start = time.perf_counter()
    reg = registry(sizes[-1])
    print(f"registering a model of {sizes[-1]} fields: {time.perf_counter() - start:8.3f} s")
    print(f"{'shape':8} {'step':18} " + " ".join(f"{n:>10}" for n in sizes) + "   growth per 4x step")
    for shape, make_gql in SHAPES.items():
        texts = {n: make_gql(n) for n in sizes}
        for step, prepare in STEPS.items():
            seconds = [best_seconds(prepare(reg, texts[n])) for n in sizes]
            growth = [(b / a) ** (math.log(4) / math.log(m / n))
                      for (n, a), (m, b) in zip(zip(sizes, seconds), zip(sizes[1:], seconds[1:]))]
            print(f"{shape:8} {step:18} " + " ".join(f"{s:9.4f}s" for s in seconds) + "   " +
                  " ".join(f"{g:5.1f}" for g in growth), flush=True)
    print(f"(GQL text of the largest dotted selection: {len(SHAPES['dotted'](sizes[-1])) / 1e6:.2f} MB)")


if __name__ == "__main__":
    main()
