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

/** Clicks a button of the page and answers the folder dialog it opens with `folder`. */
const chooseFolder = (h, button, folder) => h.choose(button, folderDialogTitle, folder + "/");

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
  // Plain names: the dialog is answered key by key.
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
  await chooseFolder(h, await h.findText(".setting-group button", "选择目录"), mediaRoot);
  const cache = path.join(mediaRoot, "Marrowlake-Media");
  await h.findText(".setting-group code", cache, 30_000);
  const settings = (await h.ops("snapshot")).settings;
  if (settings.cache !== cache) throw new Error("the core's media folder is " + settings.cache);

  // The hot folder through the folder dialog; the clip already in it is imported.
  await chooseFolder(h, await h.findText(".setting-group button", "选择热目录"), hotPick);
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
