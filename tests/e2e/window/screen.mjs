// What the window draws, read from the X server: a small X client with
// XTEST (keys and pointer as a person's) and DAMAGE (every rectangle the
// window draws), for roads and benchmarks that look at painting rather than
// at the page's own account of it.
//
//   const x = await connectScreen(h.display);
//   const window = await x.topLevel(width, height);
//   const frames = frameRecorder(x, window);
//   await frames.watch(fieldRect);          // window coordinates
//   x.press("a");
//   const seen = await frames.seen();       // [{ at, rects, touches, changed }]
import { performance } from "node:perf_hooks";
import { connectX } from "./x11.mjs";

export async function connectScreen(display) {
  const client = await connectX(display);
  const { request, u32, keys, fake, roundTrip } = client;
  const damage = await client.extension("DAMAGE");
  const onDamage = [];
  client.listen((message, at) => {
    if ((message[0] & 0x7f) !== damage.event) return;
    const rect = {
      at,
      x: message.readInt16LE(16),
      y: message.readInt16LE(18),
      width: message.readUInt16LE(20),
      height: message.readUInt16LE(22),
    };
    for (const listener of onDamage) listener(rect);
  });
  await request(damage.opcode, 0, u32(1, 1), true); // DamageQueryVersion 1.1

  return {
    /** The viewable top-level window of the given size. */
    async topLevel(width, height) {
      const tree = await request(15, 0, u32(client.root), true);
      for (let i = 0; i < tree.readUInt16LE(16); i++) {
        const window = tree.readUInt32LE(32 + 4 * i);
        const attributes = await request(3, 0, u32(window), true).catch(() => null);
        if (!attributes || attributes[26] !== 2) continue;
        const geometry = await request(14, 0, u32(window), true);
        if (geometry.readUInt16LE(16) === width && geometry.readUInt16LE(18) === height) return window;
      }
      throw new Error(`no ${width} × ${height} window`);
    },
    /** Reports every rectangle drawn into `window` to `listener`. */
    watch(window, listener) {
      onDamage.push(listener);
      request(damage.opcode, 1, Buffer.concat([u32(client.idBase | 1, window), Buffer.from([0, 0, 0, 0])])); // RawRectangles
    },
    /** The window's pixels in the rectangle (ZPixmap, 32 bits a pixel). */
    async pixels(window, { x, y, width, height }) {
      const body = Buffer.alloc(16);
      body.writeUInt32LE(window, 0);
      body.writeInt16LE(x, 4);
      body.writeInt16LE(y, 6);
      body.writeUInt16LE(width, 8);
      body.writeUInt16LE(height, 10);
      body.writeUInt32LE(0xffffffff, 12);
      return (await request(73, 2, body, true)).subarray(32);
    },
    /** Presses and lets go of the key that types `ch` (US layout); the press's time. */
    press(ch) {
      const found = keys.get(ch.codePointAt(0));
      if (!found || found.shifted) throw new Error("no unshifted key for " + ch);
      const at = performance.now();
      fake(2, found.code);
      fake(3, found.code);
      return at;
    },
    /** Keysym chords, e.g. [[0xffe3, 0x61]] for Ctrl+A. */
    async chord(syms) {
      const codes = syms.map((sym) => keys.get(sym).code);
      for (const code of codes) fake(2, code);
      for (const code of [...codes].reverse()) fake(3, code);
      await roundTrip();
    },
    /** A left click at (rootX, rootY). */
    async click(rootX, rootY) {
      fake(6, 0, rootX, rootY);
      fake(4, 1);
      fake(5, 1);
      await roundTrip();
    },
    roundTrip,
    close: client.close,
  };
}

/**
 * Watches what the window draws: rectangles reported in one read from the X
 * server make one frame. While a field is watched, each frame that draws
 * into it has the field's pixels read back right away, and is marked when
 * they changed since the frame before.
 */
export function frameRecorder(x, window) {
  const frames = [];
  let place = null;
  let last = null;
  let current = null;
  const touches = (r) =>
    place && r.x < place.x + place.width && r.x + r.width > place.x && r.y < place.y + place.height && r.y + r.height > place.y;
  x.watch(window, (rect) => {
    if (current && current.at === rect.at) current.rects.push(rect);
    else {
      current = { at: rect.at, rects: [rect], touches: false, changed: null };
      frames.push(current);
    }
    if (!current.touches && touches(rect)) {
      current.touches = true;
      const frame = current;
      const watched = place;
      frame.read = x.pixels(window, watched).then(
        (pixels) => {
          frame.changed = last !== null && !pixels.equals(last);
          last = pixels;
        },
        () => {}, // a field partly outside the window: its pixels cannot be read
      );
    }
  });
  return {
    async watch(next) {
      place = next;
      last = await x.pixels(window, next);
      frames.length = 0;
    },
    /** The frames so far, once their pixels are read. */
    async seen() {
      await Promise.all(frames.filter((f) => f.read).map((f) => f.read));
      return [...frames];
    },
  };
}

/** The area of the union of rectangles (a coarse grid of 4 px cells). */
export function unionArea(rects) {
  const cells = new Set();
  for (const r of rects)
    for (let y = Math.floor(r.y / 4); y < Math.ceil((r.y + r.height) / 4); y++)
      for (let x = Math.floor(r.x / 4); x < Math.ceil((r.x + r.width) / 4); x++) cells.add(y * 10_000 + x);
  return cells.size * 16;
}

