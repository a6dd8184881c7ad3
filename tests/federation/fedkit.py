"""The host's road for a federation plan: each unit runs where its model
lives (translated for an SQL source, on the mingo-evaluated collections for
the document database, with the two-phase protocol where a unit needs it),
the results go to merge_federated, and the merged documents through
prepare_query / strip_query.

The same query in the one-source layout takes the ordinary road of
plan_query on the one SQLite database.
"""
from fed_data import ASYNC_FNS
from host_road import finalize
from plan_kit import as_selected, fetch_oracle, fetch_sql


class Layout:
    """Where the models of a registry live.

    sql: {source name: Db} for the SQL sources; documents: {namespace:
    {collection: documents}} of the document database, whose units go to
    the collections of their own namespace.
    """

    def __init__(self, reg, config, sql, documents=None, oracle=None):
        self.reg, self.config, self.sql = reg, config, sql
        self.documents, self.oracle = documents or {}, oracle

    def fetch(self, units):
        """The documents of each unit, in order; the document database's units
        run in one batch, as a host would run the units side by side."""
        out = [None] * len(units)
        for ns, collections in self.documents.items():
            mongo = [i for i, unit in enumerate(units) if unit["source"] not in self.sql and unit["namespace"] == ns]
            if mongo:
                for i, docs in zip(mongo, fetch_oracle(self.reg, self.oracle, collections, [units[i] for i in mongo])):
                    out[i] = docs
        for i, unit in enumerate(units):
            if unit["source"] in self.sql:
                out[i] = fetch_sql(self.reg, self.sql[unit["source"]], unit)
        return out

    def plan(self, gql, params=None, ctx=None):
        return self.reg.plan_federated(gql, params, ctx, self.config)

    def merged(self, plan):
        return self.reg.merge_federated(plan, self.fetch(plan["sources"]))

    def query(self, gql, params=None, ctx=None):
        """(plan, what the caller finally sees) on the federated road; the
        host computes the asynchronous columns the caller may read."""
        plan = self.plan(gql, params, ctx)
        return plan, finalize(self.reg, plan, self.merged(plan), ctx, ASYNC_FNS)

    def ordinary(self, gql, params=None, ctx=None):
        """What the caller sees through plan_query on a one-source SQL layout."""
        plan = self.reg.plan_query(gql, params, ctx)
        (db,) = self.sql.values()
        return finalize(self.reg, plan, fetch_sql(self.reg, db, plan), ctx, ASYNC_FNS)


def comparable(docs, reg, gql, one, keep_order):
    """The documents with relations in a fixed order and the named SQL
    differences of joined documents applied (plan_kit.as_selected); root
    documents by "_id" unless the query orders them."""
    node = reg.build_pipeline(gql)["ast"]
    out = as_selected(docs, node, one)
    return out if keep_order else sorted(out, key=lambda d: d["_id"])
