// The cloud service for a window road: the scripted double of the web
// interface's tests (web/src/cloud/testing/cloudService.ts) served over HTTPS
// on 127.0.0.1 with a certificate for the built-in API and bucket hosts,
// signed by a certificate authority made for this run. The test program is
// pointed at it with its own settings ("--test-cloud", "--test-cloud-ca");
// the token it attaches comes from a private keyring (see harness.mjs).
//
//   const cloud = await startCloud({ work, script });
//   cloud.args        // the program's arguments that reach this double
//   cloud.service     // the double: its requests, objects, script
//   await cloud.stop();
import { execFile } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);
const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const shared = JSON.parse(fs.readFileSync(path.join(repo, "config", "marrowlake.json"), "utf8"));

/** The built-in origins the page talks to; the double answers for both. */
export const apiOrigin = shared.packager.cloudApiOrigin;
export const bucketOrigin = shared.packager.uploadBucketOrigin;

/** A certificate authority for this run and a server certificate it signs for `hosts`. */
async function makePki(folder, hosts) {
  const openssl = (...args) => run("openssl", args, { cwd: folder });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"];
  await openssl("req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=window road CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
  await openssl("req", "-new", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=cloud double");
  fs.writeFileSync(
    path.join(folder, "server.ext"),
    `subjectAltName=${hosts.map((host) => "DNS:" + host).join(",")}\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n`,
  );
  await openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
    "-out", "server.pem", "-days", "1", "-extfile", "server.ext");
  const read = (name) => fs.readFileSync(path.join(folder, name), "utf8");
  return { caFile: path.join(folder, "ca.pem"), key: read("server.key"), cert: read("server.pem") };
}

/** The double's module, made plain JavaScript the way the web tests' runner does it. */
async function loadService(folder) {
  const ts = createRequire(path.join(repo, "web", "package.json"))("typescript");
  const source = fs.readFileSync(path.join(repo, "web", "src", "cloud", "testing", "cloudService.ts"), "utf8");
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  });
  const file = path.join(folder, "cloudService.mjs");
  fs.writeFileSync(file, outputText);
  return import(pathToFileURL(file).href);
}

/** Starts the double with `script` (see CloudScript); uploads go to the built-in bucket origin. */
export async function startCloud({ work, script }) {
  const folder = path.join(work, "cloud");
  fs.mkdirSync(folder, { recursive: true });
  const hosts = [new URL(apiOrigin).hostname, new URL(bucketOrigin).hostname];
  const [{ CloudService }, pki] = await Promise.all([loadService(folder), makePki(folder, hosts)]);
  const service = new CloudService({ ...script, bucketOrigin });
  const own = new URL(await service.listen({ key: pki.key, cert: pki.cert }));
  return {
    service,
    token: "road-" + crypto.randomBytes(12).toString("hex"),
    args: ["--test-cloud=127.0.0.1:" + own.port, "--test-cloud-ca=" + pki.caFile],
    stop: () => service.close(),
  };
}
