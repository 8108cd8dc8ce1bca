// A small X11 client over the protocol, for what the page cannot reach: the
// program's own GTK dialogs (harness.mjs) and what the window draws
// (screen.mjs). It connects, sends requests as written and awaits their
// replies by sequence number, finds extensions, reads the key map and
// fakes input through XTEST, as a person's keyboard and mouse would.
import net from "node:net";
import { performance } from "node:perf_hooks";

/**
 * Connects to the X server of `display`. Events are handed to the listeners
 * added with `listen`, with the time their read from the server arrived: the
 * events of one read share it.
 */
export async function connectX(display) {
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
  const listeners = [];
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
    // Replies are 32 bytes and 4 × their length field; errors and events are 32.
    while (pending.length >= 32) {
      const size = pending[0] === 1 ? 32 + 4 * pending.readUInt32LE(4) : 32;
      if (pending.length < size) return;
      const message = pending.subarray(0, size);
      pending = pending.subarray(size);
      if (message[0] > 1) {
        for (const listener of listeners) listener(message, now);
        continue;
      }
      const waiter = waiters.get(message.readUInt16LE(2));
      if (!waiter) continue; // errors of requests nobody awaits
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

  /** Sends one request (opcode, data byte, body after the 4-byte header); its reply when `reply`. */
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
  /** A request whose body is a 16-bit length and the padded name (InternAtom, QueryExtension). */
  const named = (opcode, name) => {
    const text = Buffer.from(name, "latin1");
    const body = Buffer.alloc(4);
    body.writeUInt16LE(text.length, 0);
    return request(opcode, 0, Buffer.concat([body, padded(text)]), true);
  };
  /** The extension's major opcode and first event code; throws when the server lacks it. */
  const extension = async (name) => {
    const answer = await named(98, name); // QueryExtension
    if (!answer[8]) throw new Error("the X server has no " + name);
    return { opcode: answer[9], event: answer[10] };
  };
  const xtest = (await extension("XTEST")).opcode;

  // The first two levels of the key map: a keysym's key, and whether Shift makes it.
  const [minKey, maxKey] = [setup[34], setup[35]];
  const map = await request(101, 0, Buffer.from([minKey, maxKey - minKey + 1, 0, 0]), true); // GetKeyboardMapping
  const perKey = map[1];
  const keys = new Map();
  for (let k = 0; k <= maxKey - minKey; k++) {
    for (let level = 0; level < Math.min(perKey, 2); level++) {
      const sym = map.readUInt32LE(32 + 4 * (k * perKey + level));
      if (sym && !keys.has(sym)) keys.set(sym, { code: minKey + k, shifted: level === 1 });
    }
  }
  // XTEST FakeInput: 2/3 key press/release, 4/5 button press/release, 6 motion.
  const fake = (type, detail, x = 0, y = 0) => {
    const body = Buffer.alloc(32);
    body[0] = type;
    body[1] = detail;
    body.writeUInt32LE(root, 8);
    body.writeInt16LE(x, 20);
    body.writeInt16LE(y, 22);
    request(xtest, 2, body);
  };
  const roundTrip = () => request(43, 0, undefined, true); // GetInputFocus

  return {
    root,
    /** The first resource id this client may create. */
    idBase,
    request,
    u32,
    named,
    extension,
    /** Keysym → { code, shifted }. */
    keys,
    fake,
    roundTrip,
    /** Adds a listener for events: (message, at). */
    listen: (listener) => listeners.push(listener),
    close: () => socket.end(),
  };
}
