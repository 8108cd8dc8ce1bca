// Forty-one video works arrive through the hot folder. Three times the board
// is opened afresh and End pressed at once, while the cards at the top still
// take their stills: cards scroll away with their stills queued and those at
// the end come near. Once more it is opened and the wheel turned fast to the
// end and half way back. At no moment do more than two card videos load
// (`article.asset-card video[src]`, counted in the page on every change of
// the cards and every 5 ms), and every card in view at the end gets its
// still. Prints, for each opening, the most loading at once and the time
// from End until every card in view shows its still.
const titles = Array.from({ length: 41 }, (_, i) => `一路到底第${i + 1}段`);
const sizes = ["320x568", "568x320", "400x400"];
const End = "\uE010";
const stillsAtOnce = 2;

// Counts the loading videos on every change and every 5 ms, notes when End
// goes down and when, at the end of the page, every card in view first shows
// its still (a drawn canvas).
const watchScript = `
  const w = { most: 0, loading: 0, endAt: null, stillsAt: null };
  const count = () => {
    w.loading = document.querySelectorAll("article.asset-card video[src]").length;
    w.most = Math.max(w.most, w.loading);
  };
  new MutationObserver(count).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["src"] });
  const atEnd = () => {
    const s = document.scrollingElement;
    return s.scrollTop > 0 && s.scrollTop >= s.scrollHeight - innerHeight - 2;
  };
  const stillsInView = () => {
    const inView = [...document.querySelectorAll("article.asset-card button.cover")].filter((cover) => {
      const box = cover.getBoundingClientRect();
      return box.bottom > 0 && box.top < innerHeight;
    });
    return inView.length > 0 && inView.every((cover) => {
      const still = cover.querySelector("canvas");
      return !!still && still.width > 0 && still.style.display === "block";
    });
  };
  addEventListener("keydown", (event) => {
    if (event.key === "End" && w.endAt === null) w.endAt = performance.now();
  }, true);
  setInterval(() => {
    count();
    if (w.endAt !== null && w.stillsAt === null && atEnd() && stillsInView()) w.stillsAt = performance.now();
  }, 5);
  count();
  window.__stillsWatch = w;
  window.__stillsInView = stillsInView;`;

export default async function stillsAtOnceRoad(h) {
  await h.page();
  await h.hotClips(titles, { sizes });
  const cards = () => h.execute("return document.querySelectorAll('article.asset-card').length");

  /** Opens the board afresh, moves through it with `move`, and waits until the stills in view are drawn; what was seen. */
  async function opening(label, move) {
    await h.page();
    await h.waitFor("the board's cards", async () => (await cards()) === titles.length, 30_000, 20);
    await h.execute(watchScript);
    await move();
    const seen = await h
      .waitFor(
        "every card in view to show its still, and no video left loading",
        async () => {
          const w = await h.execute("return { ...window.__stillsWatch, inView: window.__stillsInView() }");
          return w.loading === 0 && w.inView && (w.endAt === null || w.stillsAt !== null) ? w : null;
        },
        60_000,
        100,
      )
      .catch(async (failure) => {
        await h.screenshot(label + "-unsettled");
        throw new Error(failure.message + ": " + JSON.stringify(await h.execute("return window.__stillsWatch")));
      });
    await h.screenshot(label);
    return seen;
  }

  const pressEnd = async () => {
    await h.wd("POST", "/actions", {
      actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: End }, { type: "keyUp", value: End }] }],
    });
    await h.wd("DELETE", "/actions");
  };
  const figures = [];
  for (let n = 1; n <= 3; n++) {
    const seen = await opening(`end-${n}`, pressEnd);
    const figure = { most: seen.most, endToStillsMs: Math.round(seen.stillsAt - seen.endAt) };
    figures.push(figure);
    console.log(`stills-at-once End ${n}: at most ${figure.most} loading at once; End to stills ${figure.endToStillsMs} ms`);
  }
  const times = figures.map((f) => f.endToStillsMs).sort((a, b) => a - b);
  console.log(`stills-at-once End: most loading at once ${Math.max(...figures.map((f) => f.most))}; End to stills ${times.join(" / ")} ms (median ${times[1]})`);

  const wheeled = await opening("wheel", async () => {
    const [x, y] = await h.execute("const b = document.querySelector('article.asset-card').getBoundingClientRect(); return [b.x + b.width / 2, innerHeight / 2]");
    await h.wheel(x, y, 40);
    await h.wheel(x, y, -20);
  });
  console.log(`stills-at-once wheel: at most ${wheeled.most} loading at once`);

  const most = Math.max(wheeled.most, ...figures.map((f) => f.most));
  if (most > stillsAtOnce) throw new Error(`${most} card videos loaded at once (at most ${stillsAtOnce})`);
}
