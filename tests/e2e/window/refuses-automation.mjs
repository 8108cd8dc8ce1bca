// The shipped program never lets a WebDriver session take over its window:
// it does not even link the call that allows automation, and a session asked
// for with "--automation" on it is never created. Nor does it hold the test
// program's settings that send the cloud requests to a double and trust its
// certificate authority: it keeps the built-in origin and trust.
//
//   node tests/e2e/window/refuses-automation.mjs BUILD_DIR
import { execFile } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { startDriver } from "./harness.mjs";

const run = promisify(execFile);
const build = path.resolve(process.argv[2] ?? "");
const shipped = path.join(build, "shell", "marrowlake");
const automated = path.join(build, "shell", "marrowlake-automated");
const allowCall = "webkit_web_context_set_automation_allowed";

const failures = [];
const linked = async (binary) => (await run("nm", ["-D", "--undefined-only", binary], { maxBuffer: 16 << 20 })).stdout;
if ((await linked(shipped)).includes(allowCall)) failures.push(`${shipped} links ${allowCall}`);
// Where the test program exists, the same look finds the call in it.
if (fs.existsSync(automated) && !(await linked(automated)).includes(allowCall))
  failures.push(`${automated} does not link ${allowCall}: the look above proves nothing`);

// The settings' names are in the test program and nowhere in the shipped one.
const cloudSetting = Buffer.from("--test-cloud");
if (fs.readFileSync(shipped).includes(cloudSetting)) failures.push(`${shipped} holds the test program's ${cloudSetting}`);
if (fs.existsSync(automated) && !fs.readFileSync(automated).includes(cloudSetting))
  failures.push(`${automated} does not hold ${cloudSetting}: the look above proves nothing`);

const work = fs.mkdtempSync(path.join(os.tmpdir(), "marrowlake-refuses-"));
try {
  const driver = await startDriver({
    binary: shipped,
    args: ["--automation"],
    work,
    env: { MARROWLAKE_AUTOMATION: "1" },
    sessionMs: 15_000,
  });
  failures.push(`a session was created on ${shipped} (${driver.session})`);
  await driver.endAll();
} catch (failure) {
  console.log(`refused as it should be: ${failure.message.split("\n")[0]}`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}

for (const failure of failures) console.log("FAILED " + failure);
console.log(`refuses automation: ${failures.length ? 0 : 1} passed, ${failures.length ? 1 : 0} failed`);
process.exit(failures.length ? 1 : 0);
