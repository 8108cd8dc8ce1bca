// The window harness: a private X server, WebKitWebDriver and the test
// program `marrowlake-automated` on a fresh data folder, driven over plain
// W3C WebDriver. A road receives one harness and walks it like a person:
// find, click, type, read, look.
//
//   const h = await startHarness({ build, name });
//   await h.page();                         // the interface, loaded
//   const token = await h.pair();           // pairs an extension, finds the bridge
//   await h.postCapture(envelope);          // as the extension posts them
//   await h.hotClip("山里的早晨");          // an ffmpeg clip dropped into the hot folder
//   await h.hotClips(titles, { sizes });    // many distinct clips dropped at once (h.distinctClip(size))
//   await h.hotClips([{ title, file: await h.sourceClip("smptebars") }, …]); // or clips of given content
//   await h.ops("snapshot");                // any operation through the headless runner
//   await h.windowOp("snapshot");           // or through the window's own core
//   await h.click(await h.findText("button", "山里的早晨"));
//   await h.choose(button, "保存", "/tmp/x.srt"); // a button that opens a file chooser, answered (null: cancelled)
//   h.opened();                             // the links and folders the program opened, recorded
//   await h.screenshot("board");            // <build>/tests-artifacts/window-roads/<road>-board.png
//   await h.stop();                         // always: deletes the session, ends what it started
import { spawn, execFile } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { apiOrigin, startCloud } from "./cloud.mjs";
import { connectX } from "./x11.mjs";

const run = promisify(execFile);
const withKeyring = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../shell/tests/keyring/with_keyring.sh");
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
export const Keys = { Control: "\uE009", Escape: "\uE00C", Enter: "\uE007" };
const bridgePorts = [17865, 17866, 17867, 17868, 17869];
export const extensionId = "abcdefghijklmnopabcdefghijklmnop";
/** Lavfi video sources of loud colours, for stills that nothing drawn over them can pass for. */
export const vividSources = [
  "color=c=red", "color=c=blue", "color=c=lime", "color=c=magenta", "smptebars",
  "color=c=orange", "testsrc", "color=c=cyan", "rgbtestsrc", "color=c=purple",
];

/** Polls `probe` until it answers something truthy; fails with `what` after `ms`. */
export async function waitFor(what, probe, ms = 15_000, every = 100) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (failure) {
      last = failure;
    }
    if (Date.now() > end) throw new Error("timed out waiting for " + what + (last ? ": " + last.message : ""));
    await sleep(every);
  }
}

async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

/** A started process that is ended by its PID (and its own group) when the harness stops. */
function started(child, name) {
  const out = [];
  child.stdout?.on("data", (chunk) => out.push(chunk));
  child.stderr?.on("data", (chunk) => out.push(chunk));
  child.on("error", (failure) => out.push(Buffer.from(String(failure))));
  return {
    child,
    name,
    log: () => Buffer.concat(out).toString(),
    alive: () => child.exitCode === null && child.signalCode === null,
    async end() {
      if (child.exitCode !== null || child.signalCode !== null || !child.pid) return;
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {
        child.kill("SIGTERM");
      }
      const gone = once(child, "exit");
      if (await Promise.race([gone.then(() => true), sleep(3000).then(() => false)])) return;
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        child.kill("SIGKILL");
      }
      await gone;
    },
  };
}

/** Xvfb on a display it picks itself. */
async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
    detached: true,
  });
  const proc = started(child, "Xvfb");
  let text = "";
  const display = await Promise.race([
    new Promise((resolve) =>
      child.stdio[3].on("data", (chunk) => {
        text += chunk;
        if (text.includes("\n")) resolve(":" + text.trim());
      }),
    ),
    once(child, "exit").then(() => null),
    sleep(10_000).then(() => null),
  ]);
  if (!display) {
    await proc.end();
    throw new Error("Xvfb did not start: " + proc.log());
  }
  return { proc, display };
}

/** One WebDriver command; a W3C error answer throws with its message. */
async function command(base, method, route, body, ms = 30_000) {
  const answer = await fetch(base + route, {
    method,
    headers: body === undefined ? {} : { "Content-Type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(ms),
  });
  const json = await answer.json();
  if (!answer.ok || json.value?.error) {
    const error = json.value ?? {};
    throw new Error(`${method} ${route}: ${error.error ?? answer.status} ${error.message ?? ""}`.trim());
  }
  return json.value;
}

/**
 * Starts Xvfb and the driver with the program's environment (DISPLAY, a
 * private HOME and XDG folders), and asks for a session on `binary` with
 * `args`. Session creation waits at most `sessionMs`: a program that does
 * not accept automation leaves it hanging. With `keyring` ({ store, origin,
 * token }: the store_cloud_token program, the cloud origin and its token) the
 * driver and the program run on a private session bus beside a private,
 * unlocked keyring that holds the token (shell/tests/keyring/with_keyring.sh).
 */
export async function startDriver({ binary, args = ["--automation"], work, env = {}, sessionMs = 30_000, keyring }) {
  const procs = [];
  const endAll = async () => {
    for (const proc of procs.reverse()) await proc.end();
  };
  try {
    const x = await startXvfb();
    procs.push(x.proc);
    const home = path.join(work, "home");
    const dirs = {
      HOME: home,
      XDG_DATA_HOME: path.join(home, ".local/share"),
      XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_CACHE_HOME: path.join(home, ".cache"),
      XDG_STATE_HOME: path.join(home, ".local/state"),
      XDG_RUNTIME_DIR: path.join(work, "runtime"),
    };
    for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
    const driverEnv = { ...process.env, ...dirs, DISPLAY: x.display, ...env };
    delete driverEnv.WAYLAND_DISPLAY;

    let driver;
    let base;
    for (let attempt = 0; ; attempt++) {
      const port = await freePort();
      const driverCommand = ["WebKitWebDriver", "--host=127.0.0.1", "--port=" + port];
      const command = keyring
        ? ["dbus-run-session", "--", "bash", withKeyring, "bash", "-c", '"$0" "$1" && shift && exec "$@"',
           keyring.store, keyring.origin, ...driverCommand]
        : driverCommand;
      const child = spawn(command[0], command.slice(1), {
        env: keyring ? { ...driverEnv, KEYRING_KEEP_HOME: "1" } : driverEnv,
        stdio: [keyring ? "pipe" : "ignore", "pipe", "pipe"],
        detached: true,
      });
      // The token reaches the store on its standard input, never in a command line.
      if (keyring) child.stdin.end(keyring.token);
      const proc = started(child, "WebKitWebDriver");
      procs.push(proc);
      base = "http://127.0.0.1:" + port;
      const up = await waitFor("the driver", async () => !proc.alive() || (await fetch(base + "/status")).ok, 10_000).catch(
        () => false,
      );
      if (up && proc.alive()) {
        driver = proc;
        break;
      }
      await proc.end();
      procs.pop();
      if (attempt === 2) throw new Error("WebKitWebDriver did not start: " + proc.log());
    }

    const capabilities = { alwaysMatch: { "webkitgtk:browserOptions": { binary, args } } };
    const session = await command(base, "POST", "/session", { capabilities }, sessionMs);
    return { base, session: session.sessionId, display: x.display, driver, procs, endAll, env: driverEnv };
  } catch (failure) {
    await endAll();
    throw failure;
  }
}

// --- PNG: decode a screenshot and crop it (element shots of the driver come
// back black in compositing mode, so elements are cut from the viewport). ---

const PNG_SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

function crcTable() {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
}
const CRC = crcTable();
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** Decodes an 8-bit RGB or RGBA non-interlaced PNG into { width, height, channels, pixels }. */
export function decodePng(png) {
  if (!png.subarray(0, 8).equals(PNG_SIGNATURE)) throw new Error("not a PNG");
  let offset = 8;
  let header;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString("latin1", offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") header = body;
    else if (type === "IDAT") data.push(body);
    offset += 12 + length;
  }
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  const [depth, colour, , , interlace] = header.subarray(8, 13);
  if (depth !== 8 || (colour !== 2 && colour !== 6) || interlace !== 0) throw new Error("unsupported PNG form");
  const channels = colour === 6 ? 4 : 3;
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = pixels.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? pixels.subarray((y - 1) * stride, y * stride) : null;
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[i - channels] : 0;
      const b = up ? up[i] : 0;
      const c = up && i >= channels ? up[i - channels] : 0;
      let predictor = 0;
      if (filter === 1) predictor = a;
      else if (filter === 2) predictor = b;
      else if (filter === 3) predictor = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[i] = (line[i] + predictor) & 0xff;
    }
  }
  return { width, height, channels, pixels };
}

export function encodePng({ width, height, channels, pixels }) {
  const stride = width * channels;
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) pixels.copy(raw, y * (stride + 1) + 1, y * stride, (y + 1) * stride);
  const chunk = (type, body) => {
    const out = Buffer.alloc(12 + body.length);
    out.writeUInt32BE(body.length, 0);
    out.write(type, 4, "latin1");
    body.copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + body.length)), 8 + body.length);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = channels === 4 ? 6 : 2;
  return Buffer.concat([PNG_SIGNATURE, chunk("IHDR", header), chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

export function cropImage(image, { x, y, width, height }) {
  const left = Math.max(0, Math.floor(x));
  const top = Math.max(0, Math.floor(y));
  const w = Math.max(1, Math.min(image.width - left, Math.ceil(width)));
  const h = Math.max(1, Math.min(image.height - top, Math.ceil(height)));
  const stride = image.width * image.channels;
  const pixels = Buffer.alloc(w * h * image.channels);
  for (let row = 0; row < h; row++) {
    const from = (top + row) * stride + left * image.channels;
    image.pixels.copy(pixels, row * w * image.channels, from, from + w * image.channels);
  }
  return { width: w, height: h, channels: image.channels, pixels };
}

// --- GTK file choosers, through the X client of x11.mjs. The program's
// own dialogs are not part of the page, so WebDriver cannot reach them; they
// are answered on the X server the way a person would, from the keyboard
// (and the mouse for the accept button) through the XTEST extension. ---

const keysym = { Return: 0xff0d, Escape: 0xff1b, Home: 0xff50, Shift: 0xffe1, Control: 0xffe3, Alt: 0xffe9, a: 0x61, l: 0x6c };

/** The X client with what the file choosers need: windows by title, focus, keys and clicks. */
async function chooserClient(display) {
  const client = await connectX(display);
  const { root, request, u32, keys, fake, roundTrip } = client;
  const atom = async (name) => (await client.named(16, name)).readUInt32LE(8); // InternAtom
  const [netWmName, utf8String] = [await atom("_NET_WM_NAME"), await atom("UTF8_STRING")];
  const key = (sym) => {
    const found = keys.get(sym);
    if (!found) throw new Error("no key for keysym 0x" + sym.toString(16));
    return found;
  };

  const x = {
    /** The viewable top-level window titled `title`, or 0. */
    async topLevel(title) {
      const tree = await request(15, 0, u32(root), true); // QueryTree
      const count = tree.readUInt16LE(16);
      for (let i = 0; i < count; i++) {
        const window = tree.readUInt32LE(32 + 4 * i);
        try {
          // GetProperty _NET_WM_NAME, then GetWindowAttributes for the map state.
          const property = await request(20, 0, u32(window, netWmName, utf8String, 0, 256), true);
          const name = property.subarray(32, 32 + property.readUInt32LE(16)).toString("utf8");
          if (name !== title) continue;
          const attributes = await request(3, 0, u32(window), true);
          if (attributes[26] === 2) return window; // Viewable
        } catch {
          // The window went away while it was looked at.
        }
      }
      return 0;
    },

    /** Raises `window` and gives it the keyboard focus. */
    async focus(window) {
      const raise = Buffer.alloc(12);
      raise.writeUInt32LE(window, 0);
      raise.writeUInt16LE(0x40, 4); // stack-mode: Above
      request(12, 0, raise);
      request(42, 2, u32(window, 0)); // SetInputFocus, revert to parent
      await roundTrip();
    },

    /** Each item is a text (typed character by character, US layout) or a list of keysyms pressed together. */
    async keys(items) {
      for (const item of items) {
        const chords = typeof item === "string" ? [...item].map((ch) => [ch.codePointAt(0)]) : [item];
        for (const chord of chords) {
          const held = [];
          for (const sym of chord) {
            const { code, shifted } = key(sym);
            if (shifted) held.push(key(keysym.Shift).code);
            held.push(code);
          }
          for (const code of held) fake(2, code);
          for (const code of held.reverse()) fake(3, code);
          await roundTrip();
          await sleep(15);
        }
      }
    },

    /** Clicks at (dx, dy) from the window's lower right corner. */
    async clickFromLowerRight(window, dx, dy) {
      const geometry = await request(14, 0, u32(window), true); // GetGeometry
      const [width, height] = [geometry.readUInt16LE(16), geometry.readUInt16LE(18)];
      const translate = Buffer.alloc(12);
      translate.writeUInt32LE(window, 0);
      translate.writeUInt32LE(root, 4);
      translate.writeInt16LE(width - dx, 8);
      translate.writeInt16LE(height - dy, 10);
      const at = await request(40, 0, translate, true); // TranslateCoordinates
      fake(6, 0, at.readInt16LE(12), at.readInt16LE(14));
      fake(4, 1);
      fake(5, 1);
      await roundTrip();
    },

    /** Turns the mouse wheel `clicks` notches at (rootX, rootY): down when positive, up when negative. */
    async wheel(rootX, rootY, clicks) {
      fake(6, 0, rootX, rootY);
      await roundTrip();
      const button = clicks > 0 ? 5 : 4;
      for (let i = 0; i < Math.abs(clicks); i++) {
        fake(4, button);
        fake(5, button);
        await roundTrip();
        await sleep(30);
      }
    },

    close: client.close,
  };
  return x;
}

/**
 * Answers the program's GTK file chooser titled `title` ("保存" to save a
 * file, "选择文件夹" to pick a folder) with `target`: leaves "Recent" for the
 * home folder (Alt+Home, where the location field stays put), opens the
 * location field (Ctrl+L), replaces its text with the path and presses
 * Enter; while the dialog stays (a folder is entered rather than chosen), its
 * accept button at the lower right is clicked. Plain ASCII paths only: they
 * are typed key by key. A null `target` cancels the dialog with Escape.
 */
export async function answerChooser(display, title, target) {
  const x = await chooserClient(display);
  try {
    const window = await waitFor(`the dialog "${title}"`, () => x.topLevel(title), 30_000, 100);
    await sleep(500);
    for (let attempt = 0; attempt < 2; attempt++) {
      await x.focus(window);
      await sleep(300);
      if (target === null) {
        await x.keys([[keysym.Escape]]);
      } else {
        await x.keys([[keysym.Alt, keysym.Home]]);
        await sleep(500);
        await x.keys([[keysym.Control, keysym.l], [keysym.Control, keysym.a], target, [keysym.Return]]);
      }
      for (let click = 0; click < 4; click++) {
        const gone = await waitFor("the dialog to close", async () => !(await x.topLevel(title)), 1_500).catch(() => false);
        if (gone) return;
        if (target !== null) await x.clickFromLowerRight(window, 40, 22);
      }
    }
    throw new Error(`the dialog "${title}" stayed open`);
  } finally {
    x.close();
  }
}

/**
 * What the program opens on the desktop (web links, folders) goes to a
 * recorder instead of a real browser or file manager: in the private home,
 * xdg-open finds it as the default for both. Its log, one target a line.
 */
function installOpenRecorder(work) {
  const log = path.join(work, "opened.txt");
  const recorder = path.join(work, "open-recorder");
  fs.writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const applications = path.join(work, "home", ".local/share", "applications");
  const config = path.join(work, "home", ".config");
  for (const dir of [applications, config]) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const kinds = ["x-scheme-handler/http", "x-scheme-handler/https", "inode/directory"];
  fs.writeFileSync(
    path.join(applications, "window-road-opener.desktop"),
    ["[Desktop Entry]", "Type=Application", "Name=Window road opener", `Exec=${recorder} %u`, `MimeType=${kinds.join(";")};`, "NoDisplay=true", ""].join("\n"),
  );
  fs.writeFileSync(
    path.join(config, "mimeapps.list"),
    ["[Default Applications]", ...kinds.map((kind) => kind + "=window-road-opener.desktop"), ""].join("\n"),
  );
  return log;
}

// --- The harness ---

/**
 * Starts the test program on a fresh data folder. `build` is the build
 * folder (with shell/marrowlake-automated and marrowlake-ops), `name` the
 * road's name (it prefixes the screenshots). With `cloud` (a script for the
 * cloud double, see cloud.mjs) the program's cloud requests reach the double,
 * with a token from a private keyring; the road finds it as `h.cloud`.
 * `environment(work)` gives variables for the program (and the headless
 * runner), made from the run's work folder.
 */
export async function startHarness({ build, name, cloud: cloudScript, environment }) {
  const binary = path.join(build, "shell", "marrowlake-automated");
  const opsBinary = path.join(build, "marrowlake-ops");
  const storeToken = path.join(build, "shell", "store_cloud_token");
  for (const file of [binary, opsBinary, ...(cloudScript ? [storeToken] : [])])
    if (!fs.existsSync(file)) throw new Error(file + " is missing (configure with -DMARROWLAKE_AUTOMATION=ON)");
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "marrowlake-window-"));
  const artifacts = path.join(build, "tests-artifacts", "window-roads");
  fs.mkdirSync(artifacts, { recursive: true });
  const dataDir = path.join(work, "home", ".local/share", "Marrowlake");
  const hotDir = path.join(work, "hot folder");
  fs.mkdirSync(hotDir, { recursive: true });

  const openedLog = installOpenRecorder(work);

  let driver;
  let cloud = null;
  try {
    if (cloudScript) cloud = await startCloud({ work, script: cloudScript });
    driver = await startDriver({
      binary,
      work,
      env: environment ? environment(work) : {},
      ...(cloud && {
        args: ["--automation", ...cloud.args],
        keyring: { store: storeToken, origin: apiOrigin, token: cloud.token },
      }),
    });
  } catch (failure) {
    await cloud?.stop();
    fs.rmSync(work, { recursive: true, force: true });
    throw failure;
  }
  const s = (route) => "/session/" + driver.session + route;
  const wd = (method, route, body, ms) => command(driver.base, method, s(route), body, ms);
  const ref = (id) => ({ [ELEMENT]: id });
  const idOf = (element) => element[ELEMENT];
  let token = "";
  let bridgeBase = "";
  const clips = new Map();
  let clipCount = 0;
  let distinctClips = 0;
  let pageShown = false;
  let hotFolderSet = false;
  // A short H.264 + AAC clip of the lavfi video source `source`, `size` wide × high, written to `file`; its path.
  const makeClip = async (source, size, file) => {
    const ffmpeg = fs.existsSync(path.join(build, "ffmpeg")) ? path.join(build, "ffmpeg") : "ffmpeg";
    await run(ffmpeg, [
      "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", source + (source.includes("=") ? ":" : "=") + `size=${size}:rate=10:duration=2`,
      "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast",
      "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", file,
    ]);
    return file;
  };

  const h = {
    name,
    build,
    work,
    dataDir,
    hotDir,
    artifacts,
    display: driver.display,
    /** The cloud double ({ service, token }) when the road asked for one. */
    cloud,

    /**
     * Turns the mouse wheel `clicks` notches over the point (x, y) of the
     * window's page, through the X server as a mouse does (down when
     * positive). WebDriver's own wheel action reaches the page's listeners
     * but does not scroll the page itself in this web view.
     */
    async wheel(x, y, clicks) {
      // No window manager runs: the window has no frame and its page starts at its origin.
      const at = await wd("GET", "/window/rect");
      const display = await chooserClient(driver.display);
      try {
        await display.wheel(Math.round(at.x + x), Math.round(at.y + y), clicks);
      } finally {
        display.close();
      }
    },

    /** Raw WebDriver: h.wd("GET", "/url"). */
    wd,

    /** Runs a script in the page (its body, with `arguments`). */
    execute: (script, ...args) => wd("POST", "/execute/sync", { script, args }),
    executeAsync: (script, ...args) => wd("POST", "/execute/async", { script, args }),

    /** Navigates to the interface and waits until it has drawn its rail. */
    async page() {
      await wd("POST", "/url", { url: "marrowlake://localhost/index.html" }, 60_000);
      await h.waitFor("the interface", () => h.execute("return !!document.querySelector('.marrowlake .rail')"), 30_000);
      pageShown = true;
    },

    /** An operation through the headless runner on the same library; its JSON answer. */
    async ops(op, args, { dialog } = {}) {
      const argv = [...(dialog ? ["--dialog", dialog] : []), dataDir, op, ...(args === undefined ? [] : [JSON.stringify(args)])];
      const { stdout } = await run(opsBinary, argv, { env: driver.env, maxBuffer: 64 << 20 });
      return stdout.trim() === "" ? null : JSON.parse(stdout);
    },

    /**
     * An operation through the window's own core, as the page sends it; its
     * answer. Needs the page. Unlike h.ops it starts no second program on
     * the library: each start clears the library's queue of files to clean
     * up, which holds a file the window has just placed until the row that
     * names it commits, so a start while the window imports can delete it.
     */
    async windowOp(op, args = {}) {
      const answer = await h.executeAsync(
        `const done = arguments[arguments.length - 1];
        globalThis.__MARROWLAKE_IPC__.invoke("marrowlake", { op: arguments[0], args: arguments[1] })
          .then((value) => done({ value }), (failure) => done({ failure: String(failure) }));`,
        op,
        args,
      );
      if ("failure" in answer) throw new Error(`${op}: ${answer.failure}`);
      return answer.value;
    },

    /** Pairs an extension through the `pair` operation and finds the window's bridge port. */
    async pair(extension = extensionId) {
      token = await h.ops("pair", { extensionId: extension });
      bridgeBase = await h.waitFor(
        "the window's bridge",
        async () => {
          for (const port of bridgePorts) {
            const base = `http://127.0.0.1:${port}/bridge/v1`;
            const answer = await fetch(base + "/rules", {
              headers: { Origin: "chrome-extension://" + extension, "X-Bridge-Token": token },
              signal: AbortSignal.timeout(3000),
            }).catch(() => null);
            if (answer?.ok) return base;
          }
          return "";
        },
        15_000,
        200,
      );
      return token;
    },

    /** One bridge request as the paired extension makes it; the answer's JSON. */
    async bridge(method, route, { headers = {}, body } = {}) {
      if (!token) throw new Error("pair first");
      const answer = await fetch(bridgeBase + "/" + route, {
        method,
        headers: { Origin: "chrome-extension://" + extensionId, "X-Bridge-Token": token, ...headers },
        body,
        signal: AbortSignal.timeout(30_000),
      });
      const text = await answer.text();
      if (!answer.ok) throw new Error(`bridge ${method} ${route}: ${answer.status} ${text}`);
      return text === "" ? null : JSON.parse(text);
    },

    /** Posts a capture envelope; the capture's answer ({ id }). */
    postCapture: (envelope) => h.bridge("POST", "capture", { body: JSON.stringify(envelope) }),

    /** Streams a work's media file to the bridge. */
    postStream: ({ platform, workId, index = 0, mime = "video/mp4", title = "", bytes }) =>
      h.bridge("POST", "media/stream", {
        headers: {
          "X-Platform": platform,
          "X-Work-Id": workId,
          "X-Media-Index": String(index),
          "X-Content-Mime": mime,
          "X-Work-Title": encodeURIComponent(title),
          "Content-Type": "",
        },
        body: bytes,
      }),

    /** A short H.264 + AAC clip made with ffmpeg, `size` wide × high (made once per size and harness). */
    async clip(size = "320x568") {
      if (!clips.has(size)) clips.set(size, makeClip("testsrc", size, path.join(work, `clip-${size}.mp4`)));
      return clips.get(size);
    },

    /**
     * A short H.264 + AAC clip of the lavfi video source `source` (e.g.
     * "smptebars", "color=c=red"), made with ffmpeg; its path. Clips of
     * different sources differ in content, so the hot folder takes each.
     */
    sourceClip: (source) => makeClip(source, "320x568", path.join(work, "clip-" + String(++clipCount) + ".mp4")),

    /**
     * Copies the clip into the hot folder as "<title>.mp4" (the folder is
     * chosen through the core the first time) and waits until the core has
     * made it an asset; the asset's document.
     */
    async hotClip(title) {
      return (await h.hotClips([title]))[0];
    },

    /**
     * The clip's bytes, made different from every other copy by a trailing
     * "free" box (which players skip): the core takes a content it has seen
     * for a duplicate.
     */
    async distinctClip(size = "320x568") {
      const bytes = fs.readFileSync(await h.clip(size));
      const distinct = Buffer.alloc(16);
      distinct.writeUInt32BE(16, 0);
      distinct.write("free", 4, "latin1");
      distinct.writeUInt32BE(++distinctClips, 8);
      return Buffer.concat([bytes, distinct]);
    },

    /**
     * Drops clips into the hot folder at once: a title gets a distinct clip,
     * its size taken in turn from `sizes`; { title, file } copies that file.
     * Waits until the core has made every one an asset; their documents, in
     * the order given.
     */
    async hotClips(items, { sizes = ["320x568"] } = {}) {
      if (!hotFolderSet) {
        await h.ops("hotFolderPick", undefined, { dialog: hotDir });
        hotFolderSet = true;
      }
      const titles = items.map((item) => (typeof item === "string" ? item : item.title));
      const files = await Promise.all(
        items.map((item, i) =>
          typeof item === "string" ? h.distinctClip(sizes[i % sizes.length]) : fs.promises.readFile(item.file),
        ),
      );
      titles.forEach((title, i) => fs.writeFileSync(path.join(hotDir, title + ".mp4"), files[i]));
      // The window imports the files: with its page there, it is asked.
      const snapshot = () => (pageShown ? h.windowOp("snapshot") : h.ops("snapshot"));
      return h.waitFor(
        titles.length === 1 ? "the hot-folder asset " + titles[0] : titles.length + " hot-folder assets",
        async () => {
          const assets = (await snapshot()).assets.filter((a) => a.sourceScene === "hot_folder");
          const found = titles.map((title) => assets.find((a) => a.title === title));
          return found.every(Boolean) && found;
        },
        30_000,
        250,
      );
    },

    /** Stores `text` as the asset's machine transcript, one line from 0 to 1.5 s; the saved version. */
    saveTranscript: (assetId, text) =>
      h.ops("saveVersion", {
        assetId,
        kind: "machine_raw",
        engineName: "road",
        fullText: text,
        segments: [{ seq: 0, startMs: 0, endMs: 1_500, speaker: null, text }],
      }),

    waitFor,

    /**
     * Clicks `element`, which opens one of the program's file choosers
     * titled `title`, and answers it with `target` (see answerChooser), or
     * cancels it when `target` is null.
     */
    async choose(element, title, target) {
      await h.click(element);
      await answerChooser(driver.display, title, target);
    },

    /** What the program has opened on the desktop so far (links, folders), in order. */
    opened: () => (fs.existsSync(openedLog) ? fs.readFileSync(openedLog, "utf8").split("\n").filter(Boolean) : []),

    /** First element matching a CSS selector, or null. */
    async find(css) {
      const found = await wd("POST", "/elements", { using: "css selector", value: css });
      return found.length ? ref(idOf(found[0])) : null;
    },

    /** An element matching `css` whose text contains `text`, waited for. */
    async findText(css, text, ms = 15_000) {
      return h.waitFor(
        `"${text}" in ${css}`,
        () =>
          h.execute(
            "return [...document.querySelectorAll(arguments[0])].find((e) => e.innerText.includes(arguments[1])) ?? null",
            css,
            text,
          ),
        ms,
        150,
      );
    },

    /** Waits until the page shows `text` somewhere. */
    waitForText: (text, ms = 15_000) =>
      h.waitFor(`the text "${text}"`, () => h.execute("return document.body.innerText.includes(arguments[0])", text), ms, 150),

    async click(element) {
      await wd("POST", `/element/${idOf(element)}/click`, {});
    },

    /** Types into a field through the keyboard. */
    async type(element, text) {
      await wd("POST", `/element/${idOf(element)}/value`, { text });
    },

    /** A key chord, e.g. h.chord(Keys.Control, "k"). */
    async chord(...keys) {
      const actions = [
        ...keys.map((value) => ({ type: "keyDown", value })),
        ...[...keys].reverse().map((value) => ({ type: "keyUp", value })),
      ];
      await wd("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
      await wd("DELETE", "/actions");
    },

    /**
     * Saves a screenshot of the window (or of one element, cut from it) as
     * <build>/tests-artifacts/window-roads/<road>-<label>.png; its path.
     */
    async screenshot(label, element) {
      // The last change must be on screen (two frames), and an idle page
      // that paints nothing would keep the driver waiting for a repaint: a
      // one-pixel mark changes every frame while the shot is taken.
      await h.executeAsync(`
        const done = arguments[arguments.length - 1];
        let mark = document.getElementById("__window_road_mark");
        if (!mark) {
          mark = document.createElement("div");
          mark.id = "__window_road_mark";
          mark.style.cssText = "position:fixed;right:0;bottom:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
          document.documentElement.appendChild(mark);
        }
        let n = 0;
        window.__windowRoadMark = setInterval(() => { mark.style.opacity = String(0.01 + (++n % 2) * 0.01); }, 16);
        requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
      let png;
      try {
        png = Buffer.from(await wd("GET", "/screenshot", undefined, 30_000), "base64");
      } finally {
        await h.execute(`clearInterval(window.__windowRoadMark);
          document.getElementById("__window_road_mark")?.remove();`);
      }
      if (element) {
        const rect = await wd("GET", `/element/${idOf(element)}/rect`);
        const ratio = await h.execute("return window.devicePixelRatio || 1");
        png = encodePng(
          cropImage(decodePng(png), { x: rect.x * ratio, y: rect.y * ratio, width: rect.width * ratio, height: rect.height * ratio }),
        );
      }
      const file = path.join(artifacts, `${name}-${label}.png`);
      fs.writeFileSync(file, png);
      return file;
    },

    /** What the program and the driver have logged so far. */
    logs: () => driver.procs.map((proc) => `--- ${proc.name}\n${proc.log()}`).join("\n"),

    /** Deletes the session (the program quits with its window) and ends what was started. */
    async stop() {
      await command(driver.base, "DELETE", "/session/" + driver.session, undefined, 10_000).catch(() => {});
      await driver.endAll();
      await cloud?.stop();
      fs.rmSync(work, { recursive: true, force: true });
    },
  };
  return h;
}
