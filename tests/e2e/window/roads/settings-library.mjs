// The settings view and the library with the real core: pairing through the
// settings view gives a token that authenticates a curl request to the
// bridge (and a wrong token does not); the media folder and the hot folder
// are chosen through the program's own GTK folder dialogs, answered from the
// keyboard through the X server; the hot folder's clip then shows in the
// library.
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { extensionId } from "../harness.mjs";

const run = promisify(execFile);
const folderDialogTitle = "选择文件夹";
const clipTitle = "窗口里的热目录";

// A small X client: waits for a top-level window with the given title, gives
// it the input focus and, through the XTEST extension, goes to the home
// folder (Alt+Home), types the path into the location field (Ctrl+L, the
// path, Enter) and, while the dialog stays, clicks its accept button. GTK
// dialogs cannot be reached through WebDriver.
const chooserSource = String.raw`
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static Atom net_name, utf8;

static int titled(Display* d, Window w, const char* title) {
  Atom type; int format; unsigned long n, left; unsigned char* data = NULL; int same = 0;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &left, &data) == Success && data) {
    same = strcmp((char*)data, title) == 0;
    XFree(data);
  }
  XWindowAttributes a;
  return same && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

static Window find(Display* d, const char* title) {
  Window root_return, parent, *kids = NULL; unsigned int n = 0; Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &kids, &n)) return 0;
  for (unsigned int i = 0; i < n && !found; i++) if (titled(d, kids[i], title)) found = kids[i];
  if (kids) XFree(kids);
  return found;
}

static void press(Display* d, KeySym sym, int ctrl) {
  int min, max, per;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, min, max - min + 1, &per);
  KeyCode code = 0; int shift = 0;
  for (int k = min; k <= max && !code; k++)
    for (int j = 0; j < 2 && j < per; j++)
      if (map[(k - min) * per + j] == sym) { code = k; shift = j; break; }
  XFree(map);
  if (!code) { fprintf(stderr, "no key for %lu\n", sym); exit(3); }
  KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L), ctrl_code = XKeysymToKeycode(d, XK_Control_L);
  if (ctrl) XTestFakeKeyEvent(d, ctrl_code, True, 0);
  if (shift) XTestFakeKeyEvent(d, shift_code, True, 0);
  XTestFakeKeyEvent(d, code, True, 0);
  XTestFakeKeyEvent(d, code, False, 0);
  if (shift) XTestFakeKeyEvent(d, shift_code, False, 0);
  if (ctrl) XTestFakeKeyEvent(d, ctrl_code, False, 0);
  XSync(d, False);
  usleep(15000);
}

int main(int argc, char** argv) {
  if (argc != 3) { fprintf(stderr, "usage: chooser TITLE PATH\n"); return 2; }
  Display* d = XOpenDisplay(NULL);
  if (!d) { fprintf(stderr, "no display\n"); return 2; }
  net_name = XInternAtom(d, "_NET_WM_NAME", False);
  utf8 = XInternAtom(d, "UTF8_STRING", False);
  Window w = 0;
  for (int i = 0; i < 300 && !(w = find(d, argv[1])); i++) usleep(100000);
  if (!w) { fprintf(stderr, "no window titled %s\n", argv[1]); return 1; }
  usleep(500000);
  XRaiseWindow(d, w);
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  usleep(300000);
  // Out of "Recent" first (Alt+Home): there the location field does not move.
  KeyCode alt = XKeysymToKeycode(d, XK_Alt_L);
  XTestFakeKeyEvent(d, alt, True, 0);
  press(d, XK_Home, 0);
  XTestFakeKeyEvent(d, alt, False, 0);
  XSync(d, False);
  usleep(500000);
  press(d, XK_l, 1);
  usleep(300000);
  for (const char* c = argv[2]; *c; c++) press(d, (KeySym)(unsigned char)*c, 0);
  usleep(300000);
  // Enter answers with the folder, or moves into it; then the accept
  // button, at the dialog's lower right, answers with it.
  press(d, XK_Return, 0);
  for (int tries = 0; tries < 6; tries++) {
    usleep(800000);
    if (!find(d, argv[1])) return 0;
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    int x, y; Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), a.width - 40, a.height - 22, &x, &y, &child);
    XTestFakeMotionEvent(d, -1, x, y, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
    for (int i = 0; i < 10; i++) {
      usleep(100000);
      if (!find(d, argv[1])) return 0;
    }
  }
  fprintf(stderr, "the dialog stayed open\n");
  return 1;
}
`;

async function buildChooser(h) {
  const source = path.join(h.work, "chooser.c");
  const binary = path.join(h.work, "chooser");
  fs.writeFileSync(source, chooserSource);
  await run("cc", ["-O1", "-o", binary, source, "-lXtst", "-lX11"]);
  return binary;
}

/** Clicks a button of the page and answers the folder dialog it opens with `folder`. */
async function chooseFolder(h, chooser, button, folder) {
  await h.click(button);
  await run(chooser, [folderDialogTitle, folder + "/"], { env: { ...process.env, DISPLAY: h.display } });
}

const clickText = async (h, css, text) => h.click(await h.findText(css, text));

async function bridgeStatus(port, token) {
  const { stdout } = await run("curl", [
    "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
    "-H", "Origin: chrome-extension://" + extensionId,
    "-H", "X-Bridge-Token: " + token,
    `http://127.0.0.1:${port}/bridge/v1/rules`,
  ]);
  return stdout.trim();
}

export default async function settingsLibrary(h) {
  const chooser = await buildChooser(h);
  // Plain names: the chooser types them key by key.
  const mediaRoot = path.join(h.work, "mediaroot");
  const hotPick = path.join(h.work, "hotpick");
  fs.mkdirSync(mediaRoot);
  fs.mkdirSync(hotPick);
  fs.copyFileSync(await h.clip(), path.join(hotPick, clipTitle + ".mp4"));

  await h.page();
  await clickText(h, ".rail button", "设置与诊断");
  const online = await h.findText(".setting-group .state.online", "127.0.0.1:", 30_000);
  const port = Number((await h.execute("return arguments[0].textContent", online)).split(":")[1]);

  // Pairing through the settings view.
  await clickText(h, ".setting-group button", "配对扩展");
  const idField = await h.waitFor("the extension id field", () => h.find('dialog[open] input[placeholder="32 位扩展 ID"]'));
  await h.type(idField, extensionId);
  await clickText(h, "dialog[open] button", "确认配对");
  const tokenField = await h.waitFor("the token field", () => h.find("dialog[open] input[readonly]"), 30_000);
  const token = await h.execute("return arguments[0].value", tokenField);
  if (!token) throw new Error("no pairing token shown");
  await h.screenshot("pairing");
  const good = await bridgeStatus(port, token);
  if (good !== "200") throw new Error("the paired token got " + good + " from the bridge");
  const bad = await bridgeStatus(port, token.slice(0, -1) + (token.endsWith("A") ? "B" : "A"));
  if (bad === "200") throw new Error("a wrong token was let through");
  console.log(`settings-library: the settings view's token gets ${good}, a wrong one ${bad}`);
  await h.click(await h.find('dialog[open] button[aria-label="关闭"]'));
  await h.waitFor("the dialog to close", async () => !(await h.find("dialog[open]")));
  if (await h.execute("return document.body.innerHTML.includes(arguments[0])", token))
    throw new Error("the token is still in the page after the dialog closed");
  await h.findText(".paired-list code", extensionId);

  // The media folder through the folder dialog.
  await chooseFolder(h, chooser, await h.findText(".setting-group button", "选择目录"), mediaRoot);
  const cache = path.join(mediaRoot, "Marrowlake-Media");
  await h.findText(".setting-group code", cache, 30_000);
  const settings = (await h.ops("snapshot")).settings;
  if (settings.cache !== cache) throw new Error("the core's media folder is " + settings.cache);

  // The hot folder through the folder dialog; the clip already in it is imported.
  await chooseFolder(h, chooser, await h.findText(".setting-group button", "选择热目录"), hotPick);
  await h.findText(".setting-group code", hotPick, 30_000);
  const snapshot = await h.ops("snapshot");
  if (snapshot.settings.hotFolder !== hotPick) throw new Error("the core's hot folder is " + snapshot.settings.hotFolder);
  if (!snapshot.assets.some((a) => a.title === clipTitle)) throw new Error("the clip in the chosen folder was not imported");
  await h.screenshot("settings");
  await h.execute('document.querySelector(".settings-grid > section:last-child").scrollIntoView({ block: "end" })');
  await h.screenshot("settings-feishu-version");

  // The library lists the imported clip.
  await clickText(h, ".rail button", "对标资产库");
  await h.findText(".library-row", clipTitle, 30_000);
  await h.screenshot("library");
}
