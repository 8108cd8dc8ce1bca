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
import net from "node:net";
import { performance } from "node:perf_hooks";

export async function connectScreen(display) {
  const socket = net.createConnection("/tmp/.X11-unix/X" + display.replace(/^:/, "").split(".")[0]);
  await new Promise((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("error", reject);
  });
  socket.setNoDelay(true);
  let pending = Buffer.alloc(0);
  let setupWaiter = null;
  let sequence = 0;
  const waiters = new Map();
  let damageEvent = -1;
  const onDamage = [];
  socket.on("data", (chunk) => {
    const now = performance.now();
    pending = Buffer.concat([pending, chunk]);
    if (setupWaiter) {
      if (pending.length < 8 || pending.length < 8 + 4 * pending.readUInt16LE(6)) return;
      const size = 8 + 4 * pending.readUInt16LE(6);
      const setup = pending.subarray(0, size);
      pending = pending.subarray(size);
      const resolve = setupWaiter;
      setupWaiter = null;
      resolve(setup);
    }
    while (pending.length >= 32) {
      const size = pending[0] === 1 ? 32 + 4 * pending.readUInt32LE(4) : 32;
      if (pending.length < size) return;
      const message = pending.subarray(0, size);
      pending = pending.subarray(size);
      if ((message[0] & 0x7f) === damageEvent) {
        const rect = {
          at: now,
          x: message.readInt16LE(16),
          y: message.readInt16LE(18),
          width: message.readUInt16LE(20),
          height: message.readUInt16LE(22),
        };
        for (const listener of onDamage) listener(rect);
        continue;
      }
      const waiter = waiters.get(message.readUInt16LE(2));
      if (message[0] > 1 || !waiter) continue;
      waiters.delete(message.readUInt16LE(2));
      if (message[0] === 1) waiter.resolve(message);
      else waiter.reject(new Error(`X error ${message[1]} for request ${message[10]}`));
    }
  });

  const hello = Buffer.alloc(12);
  hello.write("l", 0, "latin1");
  hello.writeUInt16LE(11, 2);
  const setup = await new Promise((resolve) => {
    setupWaiter = resolve;
    socket.write(hello);
  });
  if (setup[0] !== 1) throw new Error("the X server refused the connection");
  const idBase = setup.readUInt32LE(12);
  const root = setup.readUInt32LE(40 + ((setup.readUInt16LE(24) + 3) & ~3) + 8 * setup[29]);

  const request = (opcode, data, body = Buffer.alloc(0), reply = false) => {
    const header = Buffer.alloc(4);
    header[0] = opcode;
    header[1] = data;
    header.writeUInt16LE(1 + body.length / 4, 2);
    sequence = (sequence + 1) & 0xffff;
    const answer = reply ? new Promise((resolve, reject) => waiters.set(sequence, { resolve, reject })) : null;
    socket.write(Buffer.concat([header, body]));
    return answer;
  };
  const u32 = (...values) => {
    const body = Buffer.alloc(4 * values.length);
    values.forEach((v, i) => body.writeUInt32LE(v >>> 0, 4 * i));
    return body;
  };
  const padded = (bytes) => Buffer.concat([bytes, Buffer.alloc((4 - (bytes.length % 4)) % 4)]);
  const extension = async (name) => {
    const text = Buffer.from(name, "latin1");
    const body = Buffer.alloc(4);
    body.writeUInt16LE(text.length, 0);
    const answer = await request(98, 0, Buffer.concat([body, padded(text)]), true);
    if (!answer[8]) throw new Error("the X server has no " + name);
    return { opcode: answer[9], event: answer[10] };
  };
  const xtest = (await extension("XTEST")).opcode;
  const damage = await extension("DAMAGE");
  damageEvent = damage.event;
  await request(damage.opcode, 0, u32(1, 1), true); // DamageQueryVersion 1.1

  const [minKey, maxKey] = [setup[34], setup[35]];
  const map = await request(101, 0, Buffer.from([minKey, maxKey - minKey + 1, 0, 0]), true);
  const perKey = map[1];
  const keys = new Map();
  for (let k = 0; k <= maxKey - minKey; k++) {
    for (let level = 0; level < Math.min(perKey, 2); level++) {
      const sym = map.readUInt32LE(32 + 4 * (k * perKey + level));
      if (sym && !keys.has(sym)) keys.set(sym, { code: minKey + k, shifted: level === 1 });
    }
  }
  const fake = (type, detail, x = 0, y = 0) => {
    const body = Buffer.alloc(32);
    body[0] = type;
    body[1] = detail;
    body.writeUInt32LE(root, 8);
    body.writeInt16LE(x, 20);
    body.writeInt16LE(y, 22);
    request(xtest, 2, body);
  };
  const roundTrip = () => request(43, 0, undefined, true);

  return {
    /** The viewable top-level window of the given size. */
    async topLevel(width, height) {
      const tree = await request(15, 0, u32(root), true);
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
      request(damage.opcode, 1, Buffer.concat([u32(idBase | 1, window), Buffer.from([0, 0, 0, 0])])); // RawRectangles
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
    close: () => socket.end(),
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

