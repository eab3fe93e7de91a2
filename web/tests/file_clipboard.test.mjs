// Unit tests of the page's file clipboard: wire bytes, safe names, the parser over a byte
// source, the sending order, the sender and receiver state machines, and zips checked by
// Python's zipfile (and unzip -t where it is installed).
import { test, describe } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import {
  MSG_CLIENT_FILES,
  MSG_SERVER_FILES,
  FILE_CAPS,
  FILE_BEGIN,
  FILE_DATA,
  FILE_END,
  FILE_ABORT,
  FILE_IMAGE,
  FILE_CHUNK,
  FILE_READ_BLOCK,
  FILE_MAX_BYTES,
  FILE_IMAGE_MAX,
  packCaps,
  packBegin,
  packData,
  packEnd,
  packAbort,
  packImage,
  safeName,
  safeRelative,
  parseServerMessage,
  byteSource,
  crc32,
  listItems,
  FileSender,
  FileReceiver,
  zipBlob,
  zipParts,
} from "../file_clipboard.js";

const hex = (bytes) => Buffer.from(bytes).toString("hex").toUpperCase().match(/../g)?.join(" ") ?? "";
const utf8 = (s) => new TextEncoder().encode(s);
const PNG = Uint8Array.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);

// A host message: the viewer's packers with the host's type byte.
const asServer = (msg) => {
  const out = msg.slice();
  out[0] = MSG_SERVER_FILES;
  return out;
};

// Decodes what the viewer sent, one whole message at a time.
const decodeClient = (msg) => {
  assert.equal(msg[0], MSG_CLIENT_FILES);
  const src = byteSource(asServer(msg));
  const out = parseServerMessage(src);
  assert.equal(src.available(), 0, "one message per send");
  return out;
};

// Random but repeatable bytes.
function bytesOf(n, seed = 1) {
  const out = new Uint8Array(n);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}

describe("packers", () => {
  test("byte layouts", () => {
    const cases = [
      ["BEGIN a.txt 5", packBegin("a.txt", 5), "07 01 00 05 61 2E 74 78 74 00 00 00 00 00 00 00 05"],
      ["ABORT abc", packAbort("abc"), "07 04 00 00 00 03 61 62 63"],
      ["CAPS", packCaps(), "07 00"],
      ["END", packEnd(), "07 03"],
      ["DATA", packData(Uint8Array.from([1, 2, 3])), "07 02 00 00 00 03 01 02 03"],
      ["IMAGE", packImage(PNG.subarray(0, 4)), "07 05 00 00 00 04 89 50 4E 47"],
      // sizes above 32 bits: high and low words both written
      ["BEGIN big size", packBegin("x", 0x123456789ab), "07 01 00 01 78 00 00 01 23 45 67 89 AB"],
      // the name goes through the safe-name rules
      ["BEGIN unsafe name", packBegin("../a?.txt", 0), "07 01 00 05 61 2E 74 78 74 00 00 00 00 00 00 00 00"],
      ["BEGIN folder", packBegin("d\\", 0), "07 01 00 02 64 2F 00 00 00 00 00 00 00 00"],
    ];
    for (const [what, got, want] of cases) assert.equal(hex(got), want, what);
  });

  test("cuts reasons at 400 bytes and names at 1024 bytes", () => {
    const abort = packAbort("r".repeat(500));
    assert.equal(abort.length, 6 + 400);
    assert.deepEqual([...abort.subarray(2, 6)], [0, 0, 1, 0x90]);

    // 300 three-byte characters in one component stay 180 characters (540 bytes); with
    // two such components below "a/" and a folder slash the name is 1084 bytes and loses
    // its tail.
    const piece = "\u20ac".repeat(300);
    const begin = packBegin("a/" + piece + "/" + piece + "/", 0);
    assert.equal((begin[2] << 8) | begin[3], 1024);
    assert.equal(begin.length, 12 + 1024);
    // byte 1024 splits a character: the host decodes it as U+FFFD and sees a file, not a folder
    const name = new TextDecoder().decode(begin.subarray(4, 4 + 1024));
    assert.ok(name.endsWith("\ufffd"));
    assert.ok(!name.endsWith("/"));
  });

  test("refuses an image above 16 MiB and bad sizes", () => {
    assert.equal(packImage(new Uint8Array(FILE_IMAGE_MAX)).length, FILE_IMAGE_MAX + 6);
    assert.throws(() => packImage(new Uint8Array(FILE_IMAGE_MAX + 1)), { message: "image too large" });
    for (const size of [-1, 1.5, 2 ** 53, NaN]) assert.throws(() => packBegin("a", size), RangeError);
  });
});

describe("safe names", () => {
  test("safeName", () => {
    const cases = [
      ["../../etc/passwd", "passwd"],
      ["C:\\Users\\x\\a:b?.txt", "ab.txt"],
      ["a\tb.txt", "ab.txt"],
      [" .hidden. ", "hidden"],
      [".bashrc", "bashrc"],
      ["...", "file"],
      ["", "file"],
      ['<>:"|?*', "file"],
      ["a\u202Efdp.exe", "afdp.exe"], // an invisible direction override
      ["\u0085x\u200B", "x"],
      ["dir/", "file"],
      ["a".repeat(200), "a".repeat(180)],
      // the cut counts characters, not UTF-16 units, and comes after the strip
      ["\u{1F600}".repeat(200), "\u{1F600}".repeat(180)],
      [" " + "b".repeat(179) + " .x", "b".repeat(179) + " "],
      ["Привет.txt", "Привет.txt"],
      ["a\uD800b", "a\uFFFDb"],
    ];
    for (const [input, want] of cases) assert.equal(safeName(input), want, JSON.stringify(input));
  });

  test("safeRelative", () => {
    const cases = [
      ["a/../b/", "a/b/"],
      ["a//b", "a/b"],
      ["./a/./b.txt", "a/b.txt"],
      ["/", "file/"],
      ["..", "file"],
      ["a/ .. /b", "a/file/b"],
      ["a\\b\\", "a/b/"],
      ["../../etc/passwd", "etc/passwd"],
      ["Photos/x?y/z.jpg", "Photos/xy/z.jpg"],
    ];
    for (const [input, want] of cases) assert.equal(safeRelative(input), want, JSON.stringify(input));
  });
});

describe("parseServerMessage", () => {
  const messages = [
    ["CAPS", asServer(packCaps()), { op: FILE_CAPS }],
    ["END", asServer(packEnd()), { op: FILE_END }],
    ["BEGIN", asServer(packBegin("a.txt", 5)), { op: FILE_BEGIN, name: "a.txt", size: 5 }],
    ["BEGIN big", asServer(packBegin("b", 2 ** 40 + 7)), { op: FILE_BEGIN, name: "b", size: 2 ** 40 + 7 }],
    ["DATA", asServer(packData(bytesOf(FILE_CHUNK))), { op: FILE_DATA, data: bytesOf(FILE_CHUNK) }],
    ["DATA empty", asServer(packData(new Uint8Array(0))), { op: FILE_DATA, data: new Uint8Array(0) }],
    ["ABORT", asServer(packAbort("Could not read ä")), { op: FILE_ABORT, reason: "Could not read ä" }],
    ["IMAGE", asServer(packImage(PNG)), { op: FILE_IMAGE, png: PNG }],
  ];

  test("waits for whole messages without consuming, then takes exactly one", () => {
    for (const [what, bytes, want] of messages) {
      const tail = Uint8Array.from([MSG_SERVER_FILES, FILE_END]);
      const buf = new Uint8Array(bytes.length + tail.length);
      buf.set(bytes);
      buf.set(tail, bytes.length);
      // every prefix short of the whole message gives null and leaves the bytes alone
      const step = Math.max(1, Math.floor(bytes.length / 40));
      for (let n = 0; n < bytes.length; n += step) {
        const src = byteSource(buf.subarray(0, n));
        assert.equal(parseServerMessage(src), null, `${what}: ${n} bytes`);
        assert.equal(src.available(), n, `${what}: consumed nothing`);
      }
      const src = byteSource(buf);
      assert.deepEqual(parseServerMessage(src), want, what);
      assert.equal(src.available(), tail.length, `${what}: the next message stays`);
      assert.deepEqual(parseServerMessage(src), { op: FILE_END });
    }
  });

  test("the payload is a copy, not a view of the queue", () => {
    const buf = asServer(packData(Uint8Array.from([1, 2, 3])));
    const msg = parseServerMessage(byteSource(buf));
    buf.fill(0);
    assert.deepEqual([...msg.data], [1, 2, 3]);
  });

  test("oversized announcements fail from the header alone", () => {
    const u32 = (n) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
    const cases = [
      ["name 1025", [4, FILE_BEGIN, 0x04, 0x01], "file name too long"],
      ["chunk 65537", [4, FILE_DATA, ...u32(FILE_CHUNK + 1)], "file chunk too large"],
      ["reason 401", [4, FILE_ABORT, ...u32(401)], "abort reason too long"],
      ["image 16 MiB + 1", [4, FILE_IMAGE, ...u32(FILE_IMAGE_MAX + 1)], "image too large"],
      ["op 6", [4, 6], "bad file operation 6"],
      ["op 255", [4, 255], "bad file operation 255"],
    ];
    for (const [what, bytes, message] of cases) {
      assert.throws(() => parseServerMessage(byteSource(Uint8Array.from(bytes))), { message }, what);
    }
    // limits themselves are fine: the parser waits for their payload
    const atLimit = [
      [4, FILE_BEGIN, 0x04, 0x00],
      [4, FILE_DATA, ...u32(FILE_CHUNK)],
      [4, FILE_ABORT, ...u32(400)],
      [4, FILE_IMAGE, ...u32(FILE_IMAGE_MAX)],
    ];
    for (const bytes of atLimit) assert.equal(parseServerMessage(byteSource(Uint8Array.from(bytes))), null);
  });

  test("decodes malformed UTF-8 with replacement characters", () => {
    const name = Uint8Array.from([0xef, 0xbb, 0xbf, 0x61, 0xff, 0xe2, 0x82, 0x62]);
    const msg = Uint8Array.from([4, FILE_BEGIN, 0, name.length, ...name, 0, 0, 0, 0, 0, 0, 0, 0]);
    // the BOM stays a character; each malformed sequence is one U+FFFD
    assert.equal(parseServerMessage(byteSource(msg)).name, "\uFEFFa\uFFFD\uFFFDb");
  });
});

describe("crc32", () => {
  // bit by bit, the definition
  const reference = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) {
      c ^= b;
      for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
    }
    return (c ^ 0xffffffff) >>> 0;
  };

  test("matches the definition for every length and any split", () => {
    assert.equal(crc32(utf8("123456789")), 0xcbf43926);
    assert.equal(crc32(new Uint8Array(0)), 0);
    const data = bytesOf(300, 7);
    for (let n = 0; n <= 40; n++) assert.equal(crc32(data.subarray(0, n)), reference(data.subarray(0, n)), `${n}`);
    const whole = reference(data);
    for (const cut of [1, 3, 8, 13, 150, 299]) {
      assert.equal(crc32(data.subarray(cut), crc32(data.subarray(0, cut))), whole, `cut ${cut}`);
    }
  });
});

// Blob-like stand-ins for files whose reads misbehave or that are too big to make.
const fakeFile = (size, read) => ({
  size,
  slice: (a, b) => ({ arrayBuffer: async () => read(a, b) }),
});

describe("listItems", () => {
  test("folders first, then their files, then their subfolders; empty folders kept", () => {
    const f = (n) => new Blob([new Uint8Array(n)]);
    const items = listItems([
      { path: "Photos/x/deep/c.jpg", file: f(3) },
      { path: "notes.txt", file: f(4) },
      { path: "Photos/a.jpg", file: f(1) },
      { path: "Photos/empty", file: null },
      { path: "Photos", file: null },
      { path: "Photos/b.jpg", file: f(2) },
      { path: "/Other/", file: null },
      { path: "Other/q?.txt", file: f(5) },
    ]);
    assert.deepEqual(
      items.map((it) => [it.name, it.file ? it.size : null]),
      [
        ["Photos/", null],
        ["Photos/a.jpg", 1],
        ["Photos/b.jpg", 2],
        ["Photos/x/", null],
        ["Photos/x/deep/", null],
        ["Photos/x/deep/c.jpg", 3],
        ["Photos/empty/", null],
        ["notes.txt", 4],
        ["Other/", null],
        ["Other/q.txt", 5],
      ],
    );
  });
});

// A transport that records what is sent and has room at once, unless told otherwise.
function recorder() {
  const sent = [];
  return { sent, send: async (bytes) => void sent.push(decodeClient(bytes)) };
}

const summary = (sent) =>
  sent.map((m) =>
    m.op === FILE_BEGIN ? `BEGIN ${m.name} ${m.size}` : m.op === FILE_DATA ? `DATA ${m.data.length}` : m.op === FILE_ABORT ? `ABORT ${m.reason}` : m.op === FILE_END ? "END" : `op ${m.op}`,
  );

describe("FileSender", () => {
  test("sends a batch in 64 KiB chunks with progress and a final status", async () => {
    const a = bytesOf(150000, 3);
    const items = listItems([
      { path: "Photos", file: null },
      { path: "Photos/a.bin", file: new Blob([a]) },
      { path: "Photos/empty.txt", file: new Blob([]) },
      { path: "Photos/sub", file: null },
    ]);
    const { sent, send } = recorder();
    const progress = [];
    const status = [];
    const sender = new FileSender({
      send,
      onProgress: (done, total, name, where) => progress.push([done, total, name, where.index, where.count]),
      onStatus: (t) => status.push(t),
    });
    const result = await sender.sendItems(items);
    assert.deepEqual(summary(sent), [
      "BEGIN Photos/ 0",
      "END",
      "BEGIN Photos/a.bin 150000",
      "DATA 65536",
      "DATA 65536",
      "DATA 18928",
      "END",
      "BEGIN Photos/empty.txt 0",
      "END",
      "BEGIN Photos/sub/ 0",
      "END",
    ]);
    const data = Buffer.concat(sent.filter((m) => m.op === FILE_DATA).map((m) => m.data));
    assert.ok(data.equals(Buffer.from(a)));
    assert.deepEqual(progress, [
      [0, 150000, "Photos/a.bin", 1, 2],
      [65536, 150000, "Photos/a.bin", 1, 2],
      [131072, 150000, "Photos/a.bin", 1, 2],
      [150000, 150000, "Photos/a.bin", 1, 2],
      [150000, 150000, "Photos/empty.txt", 2, 2],
    ]);
    assert.deepEqual(status, ["Sent 2 files"]);
    assert.equal(result.result, "sent");
    assert.equal(sender.busy, false);
  });

  test("final status texts", async () => {
    const blob = new Blob(["x"]);
    const cases = [
      [[{ path: "a.txt", file: blob }], ["Sent a.txt"]],
      [[{ path: "Photos", file: null }], ["Sent Photos"]],
      [[{ path: "A", file: null }, { path: "B/c", file: null }], ["Sent 2 folders"]],
      [[{ path: "A/x.txt", file: blob }], ["Sent A/x.txt"]],
      [[{ path: "big.iso", file: fakeFile(FILE_MAX_BYTES + 1) }], ["Skipped big.iso: larger than 128 MB"]],
    ];
    for (const [entries, want] of cases) {
      const status = [];
      await new FileSender({ send: async () => {}, onStatus: (t) => status.push(t) }).sendItems(listItems(entries));
      assert.deepEqual(status, want, JSON.stringify(entries.map((e) => e.path)));
    }
  });

  test("skips files above 128 MiB but keeps their place in the numbering", async () => {
    const { sent, send } = recorder();
    const seen = [];
    const status = [];
    const items = [
      { name: "a.txt", file: new Blob(["a"]), size: 1 },
      { name: "big.iso", file: fakeFile(FILE_MAX_BYTES + 1, () => assert.fail("read")), size: FILE_MAX_BYTES + 1 },
      { name: "c.txt", file: new Blob(["cc"]), size: 2 },
    ];
    await new FileSender({
      send,
      onProgress: (done, total, name, where) => seen.push(`${name} ${where.index}/${where.count} ${done}/${total}`),
      onStatus: (t) => status.push(t),
    }).sendItems(items);
    assert.deepEqual(summary(sent), ["BEGIN a.txt 1", "DATA 1", "END", "BEGIN c.txt 2", "DATA 2", "END"]);
    assert.deepEqual(seen, ["a.txt 1/3 0/3", "a.txt 1/3 1/3", "c.txt 3/3 1/3", "c.txt 3/3 3/3"]);
    assert.deepEqual(status, ["Skipped big.iso: larger than 128 MB", "Sent 2 files"]);
  });

  test("cancel mid-file sends ABORT and nothing more; refusal sends END and stops", async () => {
    const cases = [
      ["cancel", (s) => s.cancel(), "ABORT Cancelled", "cancelled", "Cancelled"],
      ["refuse", (s) => s.refuse("file name is not allowed"), "END", "refused", "file name is not allowed"],
      ["refuse, no reason", (s) => s.refuse(""), "END", "refused", "File paste was refused"],
    ];
    for (const [what, stop, last, result, statusText] of cases) {
      const sent = [];
      const status = [];
      let sender;
      let transport = async (bytes) => {
        const m = decodeClient(bytes);
        sent.push(m);
        if (m.op === FILE_DATA) stop(sender); // arrives while the first chunk is on its way
      };
      sender = new FileSender({ send: (bytes) => transport(bytes), onStatus: (t) => status.push(t) });
      const out = await sender.sendItems([
        { name: "a.bin", file: new Blob([bytesOf(3 * FILE_CHUNK)]), size: 3 * FILE_CHUNK },
        { name: "b.txt", file: new Blob(["b"]), size: 1 },
      ]);
      assert.deepEqual(summary(sent), ["BEGIN a.bin 196608", "DATA 65536", last], what);
      assert.equal(out.result, result, what);
      assert.deepEqual(status, [statusText], what);
      // a later batch starts afresh
      transport = recorder().send;
      assert.equal((await sender.sendItems([{ name: "c", file: null, size: 0 }])).result, "sent", what);
    }
  });

  test("waits for the transport, reads the file in blocks and the next block ahead", async () => {
    const data = bytesOf(FILE_READ_BLOCK + FILE_CHUNK + 7, 9);
    const reads = [];
    const file = fakeFile(data.length, (a, b) => {
      reads.push([a, b]);
      return data.slice(a, b).buffer;
    });
    const pending = [];
    const send = (bytes) =>
      new Promise((resolve) => pending.push({ m: decodeClient(bytes), resolve }));
    const sender = new FileSender({ send });
    const running = sender.sendItems([{ name: "f", file, size: data.length }]);
    const settle = () => new Promise((r) => setTimeout(r, 1));
    const ops = [];
    const payload = [];
    let readsAtFirstData = null;
    for (;;) {
      await settle();
      assert.equal(pending.length, 1, "one message at a time");
      const { m, resolve } = pending.shift();
      ops.push(m.op);
      if (m.op === FILE_DATA) {
        assert.ok(m.data.length <= FILE_CHUNK);
        payload.push(m.data);
        if (readsAtFirstData === null) readsAtFirstData = reads.length;
      }
      resolve();
      if (m.op === FILE_END) break;
    }
    await running;
    // Two reads in all, the second started while the first block was still being sent.
    assert.deepEqual(reads, [[0, FILE_READ_BLOCK], [FILE_READ_BLOCK, data.length]]);
    assert.equal(readsAtFirstData, 2);
    assert.equal(ops[0], FILE_BEGIN);
    assert.equal(ops.at(-1), FILE_END);
    assert.equal(ops.filter((op) => op === FILE_DATA).length, Math.ceil(data.length / FILE_CHUNK));
    assert.deepEqual(Buffer.concat(payload), Buffer.from(data));
  });

  test("a file that shrinks or fails to read is given up with ABORT, the rest goes on", async () => {
    const cases = [
      ["shrank", fakeFile(100, () => new ArrayBuffer(0)), []],
      ["unreadable", fakeFile(100, () => Promise.reject(new Error("gone"))), ["Could not read a: gone"]],
    ];
    for (const [what, file, extraStatus] of cases) {
      const { sent, send } = recorder();
      const status = [];
      await new FileSender({ send, onStatus: (t) => status.push(t) }).sendItems([
        { name: "a", file, size: 100 },
        { name: "b", file: new Blob(["b"]), size: 1 },
      ]);
      assert.deepEqual(summary(sent), ["BEGIN a 100", "ABORT Could not read a", "BEGIN b 1", "DATA 1", "END"], what);
      assert.deepEqual(status, [...extraStatus, "Sent b"], what);
    }
  });

  test("one batch at a time; a failing transport ends the batch", async () => {
    let release;
    const sender = new FileSender({ send: () => new Promise((r) => (release = r)) });
    const first = sender.sendItems([{ name: "d/", file: null, size: 0 }]);
    await assert.rejects(sender.sendItems([]), /already running/);
    release();
    await new Promise((r) => setTimeout(r, 1));
    release();
    await first;

    const broken = new FileSender({ send: async () => { throw new Error("closed"); } });
    await assert.rejects(broken.sendItems([{ name: "d/", file: null, size: 0 }]), /closed/);
    assert.equal(broken.busy, false);
  });
});

// Host messages for one file entry.
const fileMessages = (name, bytes, chunk = FILE_CHUNK) => {
  const out = [{ op: FILE_BEGIN, name, size: bytes.length }];
  for (let i = 0; i < bytes.length; i += chunk) out.push({ op: FILE_DATA, data: bytes.slice(i, i + chunk) });
  out.push({ op: FILE_END });
  return out;
};
const folderMessages = (name) => [{ op: FILE_BEGIN, name, size: 0 }, { op: FILE_END }];

async function blobBytes(blob) {
  return new Uint8Array(await blob.arrayBuffer());
}

function makeReceiver() {
  let clock = 0;
  const batches = [];
  const dropped = [];
  const images = [];
  const progress = [];
  const receiver = new FileReceiver({
    now: () => clock,
    onBatch: (items, n) => batches.push({ n, items }),
    onDropped: (name, reason) => dropped.push(`${name}: ${reason}`),
    onImage: (blob) => images.push(blob),
    onProgress: (name, got, size) => progress.push(`${name} ${got}/${size}`),
  });
  const feed = (msgs) => msgs.map((m) => receiver.handle(m));
  return { receiver, feed, batches, dropped, images, progress, tick: (ms) => (clock += ms) };
}

describe("FileReceiver", () => {
  test("groups entries into batches by the time since the last END", async () => {
    const r = makeReceiver();
    const a = bytesOf(70000, 5);
    r.feed(fileMessages("a.txt", a));
    r.tick(900);
    r.feed([
      ...folderMessages("Photos/"),
      ...fileMessages("Photos/x.jpg", utf8("xx")),
      ...folderMessages("Photos/sub/"),
      ...fileMessages("Photos/sub/y.jpg", utf8("y")),
    ]);
    r.tick(1000); // exactly 1.0 s: still the same batch
    r.feed(fileMessages("a.txt", utf8("again")));
    assert.equal(r.batches.length, 6);
    assert.ok(r.batches.every((b) => b.n === 1));
    const items = r.batches.at(-1).items;
    assert.deepEqual(
      items.map((it) => (it.kind === "file" ? `file ${it.name} ${it.size}` : `folder ${it.name}: ${it.entries.map((e) => e.name + (e.dir ? "/" : "") + " " + e.size).join(", ")}`)),
      ["file a.txt 70000", "folder Photos: x.jpg 2, sub/ 0, sub/y.jpg 1", "file a.txt 5"],
    );
    assert.deepEqual(await blobBytes(items[0].blob), a);
    assert.equal(items[0].crc, crc32(a));
    assert.equal(await items[1].entries[2].blob.text(), "y");
    assert.equal(items[1].entries[2].crc, crc32(utf8("y")));
    assert.deepEqual(r.progress.slice(0, 3), ["a.txt 0/70000", "a.txt 65536/70000", "a.txt 70000/70000"]);

    r.tick(1001);
    r.feed(fileMessages("Photos/z.jpg", utf8("z")));
    const last = r.batches.at(-1);
    assert.equal(last.n, 2);
    assert.deepEqual(last.items.map((it) => [it.kind, it.name, it.entries?.map((e) => e.name)]), [["folder", "Photos", ["z.jpg"]]]);
    assert.deepEqual(r.dropped, []);
  });

  test("makes names safe again", () => {
    const r = makeReceiver();
    r.feed([...fileMessages("../../etc/passwd", utf8("p")), ...folderMessages("../x/"), ...fileMessages("a:b?.txt", utf8("q"))]);
    assert.deepEqual(
      r.batches.at(-1).items.map((it) => [it.kind, it.name, it.entries?.map((e) => e.name)]),
      [["folder", "etc", ["passwd"]], ["folder", "x", []], ["file", "ab.txt", undefined]],
    );
  });

  test("refusals, drops and the messages that follow them", () => {
    const cases = [
      {
        what: "folder with a size",
        msgs: [{ op: FILE_BEGIN, name: "d/", size: 5 }, { op: FILE_END }],
        replies: ["directory entry has a size", null],
        dropped: [],
      },
      {
        what: "too large",
        msgs: [{ op: FILE_BEGIN, name: "a", size: FILE_MAX_BYTES + 1 }, { op: FILE_DATA, data: utf8("x") }, { op: FILE_END }],
        replies: ["file is larger than 128 MB", null, null],
        dropped: [],
      },
      {
        what: "longer than announced: the rest is ignored, the END swallowed",
        msgs: [{ op: FILE_BEGIN, name: "a", size: 3 }, { op: FILE_DATA, data: utf8("ab") }, { op: FILE_DATA, data: utf8("cd") }, { op: FILE_DATA, data: utf8("e") }, { op: FILE_END }],
        replies: [null, null, "file was longer than announced", null, null],
        dropped: ["a: file was longer than announced"],
      },
      {
        what: "data without an entry",
        msgs: [{ op: FILE_DATA, data: utf8("x") }],
        replies: ["unexpected file data"],
        dropped: [],
      },
      {
        what: "data into a folder entry, which stays open",
        msgs: [...folderMessages("d/").slice(0, 1), { op: FILE_DATA, data: utf8("x") }, { op: FILE_END }],
        replies: [null, "unexpected file data", null],
        dropped: [],
        batch: ["d"],
      },
      {
        what: "too short",
        msgs: [{ op: FILE_BEGIN, name: "a", size: 3 }, { op: FILE_DATA, data: utf8("ab") }, { op: FILE_END }],
        replies: [null, null, null],
        dropped: ["a: file transfer was incomplete"],
      },
      {
        what: "given up by the host",
        msgs: [{ op: FILE_BEGIN, name: "a", size: 3 }, { op: FILE_DATA, data: utf8("ab") }, { op: FILE_ABORT, reason: "Could not read a" }],
        replies: [null, null, null],
        dropped: ["a: Could not read a"],
      },
      {
        what: "a BEGIN replaces an unfinished entry",
        msgs: [{ op: FILE_BEGIN, name: "a", size: 3 }, ...fileMessages("b", utf8("b"))],
        replies: [null, null, null, null],
        dropped: ["a: Cancelled"],
        batch: ["b"],
      },
    ];
    for (const c of cases) {
      const r = makeReceiver();
      assert.deepEqual(r.feed(c.msgs), c.replies, c.what);
      assert.deepEqual(r.dropped, c.dropped, c.what);
      assert.deepEqual(r.batches.at(-1)?.items.map((it) => it.name) ?? [], c.batch ?? [], c.what);
      assert.equal(r.receiver.receiving, false, c.what);
      // the receiver still works afterwards
      r.feed(fileMessages("ok.txt", utf8("ok")));
      assert.equal(r.batches.at(-1).items.at(-1).name, "ok.txt", c.what);
    }
  });

  test("receiving tells an entry's ABORT from a refusal of what we send", () => {
    const r = makeReceiver();
    assert.equal(r.receiver.receiving, false);
    r.feed([{ op: FILE_BEGIN, name: "a", size: 3 }]);
    assert.equal(r.receiver.receiving, true);
    r.feed([{ op: FILE_DATA, data: utf8("abcd") }]); // refused: the rest still belongs to it
    assert.equal(r.receiver.receiving, true);
    r.feed([{ op: FILE_END }]);
    assert.equal(r.receiver.receiving, false);
  });

  test("images: PNG delivered, anything else refused", async () => {
    const r = makeReceiver();
    assert.deepEqual(r.feed([{ op: FILE_IMAGE, png: PNG }, { op: FILE_IMAGE, png: Uint8Array.from([0xff, 0xd8, 0xff, 0xe0]) }]), [null, "Not a PNG image"]);
    assert.equal(r.images.length, 1);
    assert.equal(r.images[0].type, "image/png");
    assert.deepEqual(await blobBytes(r.images[0]), PNG);
  });
});

// ---------------------------------------------------------------------------------------
// Zips, checked by tools that read them

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "fileclip-"));
process.on("exit", () => fs.rmSync(tmp, { recursive: true, force: true }));

// Lists a zip with Python's zipfile: names, sizes, CRCs, flag bits, testzip's verdict and
// the contents of the members named in `read`.
const PY_CHECK = `
import json, sys, zipfile, base64
path, read = sys.argv[1], json.loads(sys.argv[2])
with zipfile.ZipFile(path) as z:
    out = {"entries": [[i.filename, i.file_size, i.CRC, i.flag_bits & 0x800, i.compress_type, i.is_dir()] for i in z.infolist()]}
    if read == "all":
        out["bad"] = z.testzip()
        read = [i.filename for i in z.infolist() if not i.is_dir()]
    out["data"] = {n: base64.b64encode(z.read(n)).decode() for n in read}
print(json.dumps(out))
`;
const pyZip = (file, read = "all") => JSON.parse(execFileSync("python3", ["-c", PY_CHECK, file, JSON.stringify(read)], { encoding: "utf8" }));
const hasUnzip = spawnSync("unzip", ["-v"]).status === 0;

describe("zipBlob", () => {
  // A received folder: nested, with an empty folder and a Cyrillic and emoji name.
  async function receivedFolder() {
    const r = makeReceiver();
    const big = bytesOf(200000, 11);
    r.feed([
      ...folderMessages("Проект 🚀/"),
      ...fileMessages("Проект 🚀/readme.txt", utf8("hello\n")),
      ...fileMessages("Проект 🚀/данные 😀.bin", big),
      ...fileMessages("Проект 🚀/empty.txt", new Uint8Array(0)),
      ...folderMessages("Проект 🚀/пусто/"),
      ...folderMessages("Проект 🚀/sub/"),
      ...folderMessages("Проект 🚀/sub/deeper/"),
      ...fileMessages("Проект 🚀/sub/deeper/x.txt", utf8("x")),
    ]);
    const folder = r.batches.at(-1).items[0];
    const contents = { "Проект 🚀/readme.txt": utf8("hello\n"), "Проект 🚀/данные 😀.bin": big, "Проект 🚀/empty.txt": new Uint8Array(0), "Проект 🚀/sub/deeper/x.txt": utf8("x") };
    return { folder, contents };
  }

  const expectedNames = [
    "Проект 🚀/",
    "Проект 🚀/readme.txt",
    "Проект 🚀/данные 😀.bin",
    "Проект 🚀/empty.txt",
    "Проект 🚀/пусто/",
    "Проект 🚀/sub/",
    "Проект 🚀/sub/deeper/",
    "Проект 🚀/sub/deeper/x.txt",
  ];

  for (const zip64 of [false, true]) {
    test(`a received folder zips and reads back byte for byte${zip64 ? " (ZIP64 records throughout)" : ""}`, async () => {
      const { folder, contents } = await receivedFolder();
      const file = path.join(tmp, zip64 ? "z64.zip" : "z.zip");
      const blob = zipBlob(folder, { zip64 });
      assert.equal(blob.type, "application/zip");
      fs.writeFileSync(file, await blobBytes(blob));
      const got = pyZip(file);
      assert.equal(got.bad, null, "testzip finds no bad CRC");
      assert.deepEqual(got.entries.map((e) => e[0]), expectedNames);
      for (const [name, size, crc, utf8flag, method, isDir] of got.entries) {
        assert.equal(utf8flag, 0x800, name);
        assert.equal(method, 0, name);
        assert.equal(isDir, name.endsWith("/"), name);
        if (!isDir) {
          assert.equal(size, contents[name].length, name);
          assert.equal(crc, crc32(contents[name]), name);
          assert.ok(Buffer.from(got.data[name], "base64").equals(Buffer.from(contents[name])), name);
        }
      }
      if (hasUnzip) {
        const res = spawnSync("unzip", ["-t", file], { encoding: "utf8" });
        assert.equal(res.status, 0, res.stdout + res.stderr);
        assert.match(res.stdout, /No errors detected/);
      }
    });
  }

  test("the file data is the received Blob, not a copy", async () => {
    const { folder } = await receivedFolder();
    const parts = zipParts(folder);
    const blobs = parts.filter((p) => !(p instanceof Uint8Array));
    assert.deepEqual(blobs, folder.entries.filter((e) => !e.dir && e.size > 0).map((e) => e.blob));
  });

  test("switches to ZIP64 for a file past 4 GiB and the offsets after it", () => {
    // The huge file is a hole in a sparse file: zipfile reads the directory and the small
    // member behind it, which only works if both ZIP64 sizes and offsets are right.
    const huge = 5 * 2 ** 30;
    const folder = {
      kind: "folder",
      name: "big",
      entries: [
        { name: "huge.bin", dir: false, size: huge, blob: { size: huge }, crc: 0x12345678 },
        { name: "after.txt", dir: false, size: 5, blob: new Blob(["after"]), crc: crc32(utf8("after")) },
        { name: "later", dir: true, size: 0, blob: null },
      ],
    };
    const file = path.join(tmp, "huge.zip");
    const fd = fs.openSync(file, "w");
    let at = 0;
    const pending = [];
    for (const part of zipParts(folder)) {
      if (part instanceof Uint8Array) fs.writeSync(fd, part, 0, part.length, at);
      else if (part.size === 5) pending.push([at, part]);
      at += part.size ?? part.length;
    }
    fs.ftruncateSync(fd, at);
    fs.closeSync(fd);
    return Promise.all(pending.map(async ([pos, blob]) => {
      const fd2 = fs.openSync(file, "r+");
      fs.writeSync(fd2, await blobBytes(blob), 0, blob.size, pos);
      fs.closeSync(fd2);
    })).then(() => {
      const got = pyZip(file, ["big/after.txt"]);
      assert.deepEqual(got.entries.map((e) => e.slice(0, 3)), [
        ["big/", 0, 0],
        ["big/huge.bin", huge, 0x12345678],
        ["big/after.txt", 5, crc32(utf8("after"))],
        ["big/later/", 0, 0],
      ]);
      assert.equal(Buffer.from(got.data["big/after.txt"], "base64").toString(), "after");
    });
  });

  test("refuses a file entry without its CRC", () => {
    const folder = { kind: "folder", name: "f", entries: [{ name: "a", dir: false, size: 1, blob: new Blob(["a"]) }] };
    assert.throws(() => zipParts(folder), /CRC/);
  });
});
