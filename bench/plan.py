"""Times plan_query on a typical and a wide query and, in the same run, a
bare Registry.has call as the floor of any method call."""

import pipeline as models  # the model set and queries of bench/pipeline.py


def main():
    reg = models.registry()
    typical = models.per_call(lambda: reg.plan_query(models.TYPICAL, models.TYPICAL_PARAMS, models.CTX), 2000)
    wide = models.per_call(lambda: reg.plan_query(models.WIDE, models.WIDE_PARAMS, models.CTX), 500)
    floor = models.per_call(lambda: reg.has("Order"), 20000)
    for label, seconds in (("plan_query, typical query:", typical), ("plan_query, wide query:   ", wide)):
        print(f"{label} {1 / seconds:10.0f} plans/s ({seconds * 1e6:7.1f} us, {seconds / floor:6.1f}x a bare call)")
    print(f"Registry.has (call floor):  {1 / floor:10.0f} calls/s ({floor * 1e6:7.3f} us)")


if __name__ == "__main__":
    main()
