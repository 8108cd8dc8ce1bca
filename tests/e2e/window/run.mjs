// Runs the window roads: every file in roads/, or the ones named.
//
//   node tests/e2e/window/run.mjs BUILD_DIR [ROAD ...]
//
// Each road gets its own harness (X server, driver, program, data folder);
// a failing road prints the program's and the driver's output and the run
// goes on with the next. The exit status is 1 when any road failed.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { startHarness } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const [buildArg, ...named] = process.argv.slice(2);
if (!buildArg) {
  console.error("usage: run.mjs BUILD_DIR [ROAD ...]");
  process.exit(2);
}
const build = path.resolve(buildArg);
const roads = named.length
  ? named.map((name) => path.basename(name, ".mjs"))
  : fs.readdirSync(path.join(here, "roads")).filter((f) => f.endsWith(".mjs")).map((f) => f.slice(0, -4)).sort();

const roadMs = 180_000;
let passed = 0;
let failed = 0;
for (const name of roads) {
  const started = Date.now();
  let harness;
  try {
    const module = await import(pathToFileURL(path.join(here, "roads", name + ".mjs")).href);
    const road = module.default;
    // A road that talks to the cloud exports its double's script as `cloud`;
    // one that needs variables for the program exports `environment(work)`.
    harness = await startHarness({ build, name, cloud: module.cloud, environment: module.environment });
    let timer;
    await Promise.race([
      road(harness),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`took longer than ${roadMs / 1000} s`)), roadMs);
      }),
    ]).finally(() => clearTimeout(timer));
    passed++;
    console.log(`ok ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (failure) {
    failed++;
    console.log(`FAILED ${name}: ${failure?.stack ?? failure}`);
    if (harness) {
      await harness.screenshot("failed").then((file) => console.log("screenshot " + file)).catch(() => {});
      console.log(harness.logs());
    }
  } finally {
    await harness?.stop();
  }
}
console.log(`window roads: ${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
