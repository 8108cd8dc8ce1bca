// Prints Node's answers for the URL corpus as JSON, one object per input:
// every field of the URL object (and its query as form pairs), or
// {failure: true}. The URL test compares our parser with this output, live
// when node is on PATH and otherwise with the committed copy:
//   node tests/base/url-node-corpus.mjs > tests/fixtures/url/node-corpus.json
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const corpusPath =
  process.argv[2] ?? fileURLToPath(new URL("../fixtures/url/corpus.json", import.meta.url));
const corpus = JSON.parse(readFileSync(corpusPath, "utf8"));

const fields = ["href", "origin", "protocol", "username", "password", "host", "hostname", "port",
  "pathname", "search", "hash"];

function answer(input, base) {
  let url;
  try {
    url = base === null ? new URL(input) : new URL(input, base);
  } catch {
    return { input, base, failure: true };
  }
  const out = { input, base };
  for (const f of fields) out[f] = url[f];
  out.searchParams = [...url.searchParams];
  return out;
}

const cases = [];
for (const group of corpus.groups) {
  for (const input of group.inputs) cases.push(answer(input, group.base));
}
// One case per line, so a change of Node's answers reads well in a diff.
process.stdout.write(`{"node": ${JSON.stringify(process.version)}, "cases": [\n` +
  cases.map((c) => JSON.stringify(c)).join(",\n") + "\n]}\n");
