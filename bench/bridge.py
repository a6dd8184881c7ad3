"""Round-trips a batch of realistic documents through the value bridge and,
in the same run, through orjson, and prints the ratio (goal: at most 1.5)."""

import random
import time

import orjson

import velmora_py


def make_batch(n=2000, seed=7):
    rnd = random.Random(seed)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "naïve", "数据"]
    batch = []
    for i in range(n):
        batch.append({
            "_id": f"doc_{i:06d}",
            "title": " ".join(rnd.choice(words) for _ in range(5)),
            "views": rnd.randrange(0, 1_000_000),
            "score": rnd.random() * 100,
            "balance": -rnd.randrange(0, 2**40),
            "published": rnd.random() < 0.5,
            "deletedAt": None,
            "tags": [rnd.choice(words) for _ in range(3)],
            "author": {"name": rnd.choice(words), "age": rnd.randrange(18, 90), "address": {"city": rnd.choice(words), "zip": f"{rnd.randrange(10000, 99999)}"}},
            "history": [{"at": 1_700_000_000_000 + j, "by": rnd.choice(words), "ok": j % 2 == 0} for j in range(3)],
        })
    return batch


def best_of(fn, repeat=15):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    reg = velmora_py.Registry()
    reg.register({"name": "Doc"})
    batch = make_batch()
    assert reg.merge_owner_condition("Doc", None, batch) == orjson.loads(orjson.dumps(batch))

    ours = best_of(lambda: reg.merge_owner_condition("Doc", None, batch))
    ref = best_of(lambda: orjson.loads(orjson.dumps(batch)))
    print(f"documents:               {len(batch)}")
    print(f"velmora_py round trip:   {ours * 1e3:8.2f} ms")
    print(f"orjson loads(dumps()):   {ref * 1e3:8.2f} ms")
    print(f"ratio (goal <= 1.5):     {ours / ref:8.2f}")


if __name__ == "__main__":
    main()
