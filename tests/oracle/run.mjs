// Independent evaluation of command documents for the SQL tests.
//
// stdin:  {"collections": {name: [documents]}, "command": cmd}
//     or  {"collections": {...}, "commands": [cmd, ...]}  (one process, many answers)
// stdout: the result of the command, or the array of results in order.
//
// A command is {"kind": "find" | "findOne" | "countDocuments", "collection",
// "filter", "projection"} or {"kind": "aggregate", "collection", "pipeline"};
// $lookup stages read the other collections by name. A write command
// ("insertOne", "insertMany", "updateMany", "deleteMany", "findOneAndUpdate")
// works on its own copy of the collections and answers {"docs": the
// collection afterwards, "returned": the document findOneAndUpdate hands
// back, else null}. A command that fails answers {"error": message} in its
// place.
import { Aggregator, Query } from "mingo";
import { update as applyUpdate } from "mingo/updater";

const copy = (value) => structuredClone(value);

// The document an upsert creates: the equality fields of the condition
// (a single-branch $or counts as its branch), then $setOnInsert.
function upsertSeed(filter, setOnInsert) {
  const condition = Array.isArray(filter.$or) && filter.$or.length === 1 ? filter.$or[0] : filter;
  const doc = {};
  for (const [key, value] of Object.entries(condition)) {
    const plain = !key.startsWith("$") && (value === null || typeof value !== "object");
    if (plain) doc[key] = value;
  }
  return Object.assign(doc, copy(setOnInsert ?? {}));
}

function write(command, collections) {
  const docs = copy(collections[command.collection] ?? []);
  const matches = (doc) => new Query(command.filter ?? {}).test(doc);
  const { $setOnInsert, ...modifier } = command.update ?? {};
  let returned = null;
  switch (command.kind) {
    case "insertOne":
      docs.push(copy(command.doc));
      break;
    case "insertMany":
      for (const doc of command.docs) {
        const at = command.upsertById ? docs.findIndex((d) => d._id === doc._id) : -1;
        if (at >= 0) docs[at] = copy(doc);
        else docs.push(copy(doc));
      }
      break;
    case "updateMany":
      for (const doc of docs) if (matches(doc)) applyUpdate(doc, modifier);
      break;
    case "deleteMany":
      return { docs: docs.filter((doc) => !matches(doc)), returned };
    case "findOneAndUpdate": {
      // The first match in "_id" order, as the translation picks it.
      const [target] = docs.filter(matches).sort((a, b) => (a._id < b._id ? -1 : a._id > b._id ? 1 : 0));
      const before = (command.options ?? {}).returnDocument === "before";
      if (target) {
        const old = copy(target);
        applyUpdate(target, modifier);
        returned = before ? old : copy(target);
      } else if ((command.options ?? {}).upsert) {
        const doc = upsertSeed(command.filter ?? {}, $setOnInsert);
        applyUpdate(doc, modifier);
        docs.push(doc);
        returned = before ? null : copy(doc);
      }
      break;
    }
    default:
      throw new Error(`unknown kind ${command.kind}`);
  }
  return { docs, returned };
}

function evaluate(command, collections) {
  const docs = collections[command.collection] ?? [];
  const options = { collectionResolver: (name) => collections[name] ?? [] };
  switch (command.kind) {
    case "find":
    case "findOne": {
      const found = new Query(command.filter ?? {}, options).find(docs, command.projection ?? undefined).all();
      return command.kind === "find" ? found : (found[0] ?? null);
    }
    case "countDocuments":
      return new Query(command.filter ?? {}, options).find(docs).all().length;
    case "aggregate":
      return new Aggregator(command.pipeline ?? [], options).run(docs);
    default:
      return write(command, collections);
  }
}

function answer(command, collections) {
  try {
    return evaluate(command, collections);
  } catch (err) {
    return { error: String(err && err.message ? err.message : err) };
  }
}

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const request = JSON.parse(input);
  const collections = request.collections ?? {};
  const out = Array.isArray(request.commands)
    ? request.commands.map((c) => answer(c, collections))
    : answer(request.command, collections);
  process.stdout.write(JSON.stringify(out));
});
