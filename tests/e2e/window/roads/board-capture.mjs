// The board with a real library: a Douyin capture posted to the bridge with
// its original streamed, and a clip dropped into the hot folder; both show as
// cards. A card opens in the editor, and Ctrl+K finds the work by a
// two-character Chinese word.
import fs from "node:fs";
import { Keys } from "../harness.mjs";

const capturedTitle = "山里的早晨";
const capturedWord = "早晨";
const clipTitle = "湖边的黄昏";
const workId = "7301234567890123456";
const tickMs = 2_500;

export default async function boardCapture(h) {
  await h.page();
  await h.screenshot("start");

  await h.pair();
  const rules = await h.bridge("GET", "rules");
  await h.postCapture({
    protocolVersion: 1,
    platform: "douyin",
    scene: "like",
    captureLayer: "L1_PASSIVE_INTERCEPT",
    pageUrl: "https://www.douyin.com/user/self?showTab=like",
    ruleVersion: rules.ruleVersion,
    capturedAt: "2026-12-16T11:04:39+08:00",
    rawPayload: {
      aweme_list: [
        {
          aweme_id: workId,
          desc: capturedTitle + " #徒步[话题]#",
          create_time: 1_765_000_000,
          author: { sec_uid: "MS4wAuthor", uid: "42", nickname: "山里人", follower_count: 200 },
          statistics: { digg_count: 1200, comment_count: 5, collect_count: 20, share_count: 3 },
          video: { duration: 2_000, play_addr: { url_list: ["https://v26-web.douyinvod.com/play.mp4"] } },
        },
      ],
    },
  });
  await h.postStream({ platform: "douyin", workId, title: capturedTitle, bytes: fs.readFileSync(await h.clip()) });
  await h.hotClip(clipTitle);

  // The streamed original makes the work an asset through the core at once;
  // the interface's capture sync, where it runs, applies the capture to the
  // same work within a few ticks. Either way its card shows the title.
  const title = capturedTitle;
  const word = capturedWord;
  const card = await h.findText("article.asset-card", title, 4 * tickMs + 10_000);
  await h.waitForText(clipTitle, 2 * tickMs + 5_000);
  // Each local video shows its still, and no card keeps a media element.
  await h.waitFor("the cards' stills, with their videos released", () =>
    h.execute(`const cards = [...document.querySelectorAll("article.asset-card")];
      return cards.length === 2 && cards.every((c) => c.querySelector("canvas")?.style.display === "block" && !c.querySelector("video"));`),
  );
  await h.screenshot("board");
  const pending = (await h.ops("snapshot")).captures?.length ?? 0;
  console.log(`board-capture: ${pending ? "the capture is still pending" : "the capture was synced"}`);
  await h.screenshot("card", card);

  // The card opens in the editor. Once the capture is applied the title also
  // carries the topic ("山里的早晨 #徒步"), so the button is found by its start.
  const open = await h.find(`article.asset-card button[aria-label^="打开 ${title}"]`);
  if (!open) throw new Error("the card has no open button");
  await h.click(open);
  await h.waitFor("the editor", () =>
    h.execute(
      `const active = document.querySelector('.rail button[aria-current="page"]');
       return !!active && active.textContent.includes("拉片精修台") && document.querySelector("main").innerText.includes(arguments[0]);`,
      title,
    ),
  );
  await h.screenshot("editor");

  // Ctrl+K, then a two-character word finds it.
  await h.chord(Keys.Control, "k");
  const field = await h.waitFor("the search dialog", () => h.find('dialog[open] input[aria-label="全局搜索"]'));
  await h.type(field, word);
  const typed = await h.execute("return document.querySelector('dialog[open] input').value");
  if (typed !== word) throw new Error(`the search field holds "${typed}", not "${word}"`);
  const hit = await h.findText("dialog[open] .search-results button", title, 10_000);
  await h.screenshot("search");

  // The hit opens the work.
  await h.click(hit);
  await h.waitFor("the dialog to close", async () => !(await h.find("dialog[open]")));
  await h.waitForText(title);
  await h.screenshot("opened");
}
