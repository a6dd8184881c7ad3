// Independent evaluation of command documents for the SQL tests.
//
// stdin:  {"collections": {name: [documents]}, "command": cmd}
//     or  {"collections": {...}, "commands": [cmd, ...]}  (one process, many answers)
// stdout: the result of the command, or the array of results in order.
//
// A command is {"kind": "find" | "findOne" | "countDocuments", "collection",
// "filter", "projection"} or {"kind": "aggregate", "collection", "pipeline"};
// $lookup stages read the other collections by name. A command that fails
// answers {"error": message} in its place.
import { Aggregator, Query } from "mingo";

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
      throw new Error(`unknown kind ${command.kind}`);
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
