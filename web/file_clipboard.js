// The viewer's side of the file clipboard: files, folders and PNG images travel between the
// page and the host as RFB messages of type 7 (viewer to host) and 4 (host to viewer), each
// with an operation code in its second byte. This module builds the viewer's messages, parses
// the host's straight off the receive queue, orders local items for sending, sends a batch
// with back-pressure, gathers what the host sends into batches and zips a received folder.
//
// No DOM access: everything here runs in Node as well as in a browser (Blob, TextEncoder and
// TextDecoder are all it needs).

// ---------------------------------------------------------------------------------------
// Protocol numbers and limits

export const MSG_CLIENT_FILES = 7;
export const MSG_SERVER_FILES = 4;

export const FILE_CAPS = 0;
export const FILE_BEGIN = 1;
export const FILE_DATA = 2;
export const FILE_END = 3;
export const FILE_ABORT = 4;
export const FILE_IMAGE = 5;

export const NAME_MAX = 1024; // bytes of an entry name on the wire
export const FILE_CHUNK = 65536; // bytes of one DATA payload
// Bytes of one read from a local file: a browser's Blob read costs a round trip to the process
// that holds the file, so a few large reads are cut into DATA payloads here.
export const FILE_READ_BLOCK = 4 * 1024 * 1024;
export const FILE_MAX_BYTES = 134217728; // 128 MiB per file, both directions
export const FILE_IMAGE_MAX = 16777216; // 16 MiB per PNG image
export const FILE_ABORT_REASON_MAX = 400; // bytes of an ABORT reason

// A new incoming batch starts when a BEGIN arrives later than this after the last END.
export const BATCH_GAP_MS = 1000;

const PNG_SIGNATURE = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
const MAX_SAFE_NAME_CHARS = 180;

const encoder = new TextEncoder();
// Malformed sequences become U+FFFD; a leading BOM is kept as a character (and then dropped
// from names as an invisible control, like any other).
const decoder = new TextDecoder("utf-8", { ignoreBOM: true });

function decodeText(bytes) {
  return decoder.decode(bytes);
}

function toBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError("expected bytes");
}

// ---------------------------------------------------------------------------------------
// Safe names

// Characters that change how the text around them shows without showing themselves (C1
// controls, bidirectional overrides and marks, zero-width characters): a name holding one can
// read as another. The host drops them as well.
function isInvisibleControl(c) {
  return (
    (c >= 0x7f && c <= 0x9f) ||
    c === 0x061c ||
    (c >= 0x200b && c <= 0x200f) ||
    (c >= 0x202a && c <= 0x202e) ||
    (c >= 0x2060 && c <= 0x2069) ||
    c === 0xfeff
  );
}

const FORBIDDEN = new Set(["<", ">", ":", '"', "|", "?", "*"]);

function isForbidden(ch) {
  const c = ch.codePointAt(0);
  return c < 0x20 || isInvisibleControl(c) || FORBIDDEN.has(ch);
}

// One harmless file or folder name: the last component only, no forbidden or control
// characters, no spaces or dots at either end, at most 180 characters, never empty.
export function safeName(name) {
  name = String(name);
  const cut = Math.max(name.lastIndexOf("/"), name.lastIndexOf("\\"));
  if (cut >= 0) name = name.slice(cut + 1);
  const chars = [];
  for (let ch of name) {
    // A lone surrogate would go out as U+FFFD anyway; count it as that character.
    const c = ch.codePointAt(0);
    if (c >= 0xd800 && c <= 0xdfff) ch = "\ufffd";
    if (!isForbidden(ch)) chars.push(ch);
  }
  let first = 0;
  let last = chars.length;
  while (first < last && (chars[first] === " " || chars[first] === ".")) first++;
  while (last > first && (chars[last - 1] === " " || chars[last - 1] === ".")) last--;
  if (first === last) return "file";
  return chars.slice(first, Math.min(last, first + MAX_SAFE_NAME_CHARS)).join("");
}

function isFolderName(name) {
  return name.endsWith("/") || name.endsWith("\\");
}

// A relative path of safe components joined by "/", with a trailing "/" kept for a folder.
// Empty, "." and ".." components are dropped, so the result never climbs out of its root.
export function safeRelative(name) {
  name = String(name);
  const pieces = [];
  for (const piece of name.split(/[/\\]/)) {
    if (piece === "" || piece === "." || piece === "..") continue;
    pieces.push(safeName(piece));
  }
  let out = pieces.length ? pieces.join("/") : "file";
  if (isFolderName(name)) out += "/";
  return out;
}

// ---------------------------------------------------------------------------------------
// Packers (viewer to host, message type 7)

function header(op, extra) {
  const out = new Uint8Array(2 + extra);
  out[0] = MSG_CLIENT_FILES;
  out[1] = op;
  return out;
}

function putU32(out, at, value) {
  out[at] = (value >>> 24) & 0xff;
  out[at + 1] = (value >>> 16) & 0xff;
  out[at + 2] = (value >>> 8) & 0xff;
  out[at + 3] = value & 0xff;
}

function getU32(bytes, at) {
  return ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;
}

function packCounted(op, payload) {
  const out = header(op, 4 + payload.length);
  putU32(out, 2, payload.length);
  out.set(payload, 6);
  return out;
}

export function packCaps() {
  return header(FILE_CAPS, 0);
}

export function packBegin(name, size) {
  if (!Number.isSafeInteger(size) || size < 0) throw new RangeError("bad file size");
  let bytes = encoder.encode(safeRelative(name));
  if (bytes.length > NAME_MAX) bytes = bytes.subarray(0, NAME_MAX);
  const out = header(FILE_BEGIN, 2 + bytes.length + 8);
  out[2] = bytes.length >>> 8;
  out[3] = bytes.length & 0xff;
  out.set(bytes, 4);
  const at = 4 + bytes.length;
  putU32(out, at, Math.floor(size / 0x100000000));
  putU32(out, at + 4, size % 0x100000000);
  return out;
}

// The caller sends at most FILE_CHUNK bytes; the length is not checked here.
export function packData(bytes) {
  return packCounted(FILE_DATA, toBytes(bytes));
}

export function packEnd() {
  return header(FILE_END, 0);
}

export function packAbort(reason) {
  let bytes = encoder.encode(String(reason));
  if (bytes.length > FILE_ABORT_REASON_MAX) bytes = bytes.subarray(0, FILE_ABORT_REASON_MAX);
  return packCounted(FILE_ABORT, bytes);
}

export function packImage(png) {
  const bytes = toBytes(png);
  if (bytes.length > FILE_IMAGE_MAX) throw new Error("image too large");
  return packCounted(FILE_IMAGE, bytes);
}

// ---------------------------------------------------------------------------------------
// Parser (host to viewer)

// Parses one host message from a byte source that still holds its type byte:
//   src.available()  bytes waiting
//   src.peek(n)      the first n of them, not consumed
//   src.skip(n)      consumes n
//   src.take(n)      consumes n and returns a copy
// Returns null, consuming nothing, while the message is incomplete; else consumes it and
// returns {op, ...}. Oversized announcements throw as soon as their header is there, without
// waiting for the payload.
export function parseServerMessage(src) {
  const have = src.available();
  if (have < 2) return null;
  const head = src.peek(2);
  if (head[0] !== MSG_SERVER_FILES) throw new Error("not a file message: type " + head[0]);
  const op = head[1];
  switch (op) {
    case FILE_CAPS:
    case FILE_END:
      src.skip(2);
      return { op };
    case FILE_BEGIN: {
      if (have < 4) return null;
      const h = src.peek(4);
      const len = (h[2] << 8) | h[3];
      if (len > NAME_MAX) throw new Error("file name too long");
      if (have < 12 + len) return null;
      src.skip(4);
      const name = decodeText(src.take(len));
      const sz = src.take(8);
      // Beyond 2^53 the low bits are lost; such a size is refused by the receiver anyway.
      const size = getU32(sz, 0) * 0x100000000 + getU32(sz, 4);
      return { op, name, size };
    }
    case FILE_DATA:
    case FILE_ABORT:
    case FILE_IMAGE: {
      if (have < 6) return null;
      const len = getU32(src.peek(6), 2);
      if (op === FILE_DATA && len > FILE_CHUNK) throw new Error("file chunk too large");
      if (op === FILE_ABORT && len > FILE_ABORT_REASON_MAX) throw new Error("abort reason too long");
      if (op === FILE_IMAGE && len > FILE_IMAGE_MAX) throw new Error("image too large");
      if (have < 6 + len) return null;
      src.skip(6);
      const payload = src.take(len);
      if (op === FILE_DATA) return { op, data: payload };
      if (op === FILE_ABORT) return { op, reason: decodeText(payload) };
      return { op, png: payload };
    }
    default:
      throw new Error("bad file operation " + op);
  }
}

// A byte source over one Uint8Array, for callers that already hold whole messages.
export function byteSource(bytes) {
  let pos = 0;
  return {
    available: () => bytes.length - pos,
    peek: (n) => bytes.subarray(pos, pos + n),
    skip: (n) => {
      pos += n;
    },
    take: (n) => {
      const out = bytes.slice(pos, pos + n);
      pos += n;
      return out;
    },
  };
}

// ---------------------------------------------------------------------------------------
// CRC-32 (IEEE 802.3, as zip uses it), eight bytes per step

const CRC_TABLES = (() => {
  const t = new Int32Array(256 * 8);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c;
  }
  for (let n = 0; n < 256; n++) {
    let c = t[n];
    for (let k = 1; k < 8; k++) {
      c = t[c & 0xff] ^ (c >>> 8);
      t[k * 256 + n] = c;
    }
  }
  return t;
})();

// The CRC-32 of `chunk` continued from `prev` (the CRC of everything before it, 0 to start).
export function crc32(chunk, prev = 0) {
  const b = toBytes(chunk);
  const t = CRC_TABLES;
  let c = ~prev;
  let i = 0;
  const n = b.length;
  const end8 = n - (n % 8);
  while (i < end8) {
    const lo = c ^ (b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24));
    c =
      t[1792 + (lo & 0xff)] ^
      t[1536 + ((lo >>> 8) & 0xff)] ^
      t[1280 + ((lo >>> 16) & 0xff)] ^
      t[1024 + (lo >>> 24)] ^
      t[768 + b[i + 4]] ^
      t[512 + b[i + 5]] ^
      t[256 + b[i + 6]] ^
      t[b[i + 7]];
    i += 8;
  }
  while (i < n) c = t[(c ^ b[i++]) & 0xff] ^ (c >>> 8);
  return ~c >>> 0;
}

// ---------------------------------------------------------------------------------------
// Sending order of local items

// Turns dropped or picked items, given as [{path: "Root/sub/file.txt", file: Blob|null}]
// (null for a folder; a leading "/" is ignored), into the entries to send, in order:
// [{name, file|null, size}]. Top-level items keep their order; a folder's own entry
// ("Root/") comes first, then its files, then its subfolders one after the other, each the
// same way. Empty folders are kept. Folders that only appear as parents of files count too.
export function listItems(entries) {
  const newFolder = (name) => ({ name, files: [], folders: new Map() });
  const top = []; // {file, name} for top-level files, folder nodes for folders
  const topFolders = new Map();
  for (const { path, file } of entries) {
    const pieces = String(path)
      .split("/")
      .filter((p) => p !== "");
    if (pieces.length === 0) continue;
    if (file && pieces.length === 1) {
      top.push({ name: pieces[0], file });
      continue;
    }
    let node = topFolders.get(pieces[0]);
    if (!node) {
      node = newFolder(pieces[0]);
      topFolders.set(pieces[0], node);
      top.push(node);
    }
    const folderDepth = file ? pieces.length - 1 : pieces.length;
    for (let i = 1; i < folderDepth; i++) {
      let child = node.folders.get(pieces[i]);
      if (!child) {
        child = newFolder(pieces[i]);
        node.folders.set(pieces[i], child);
      }
      node = child;
    }
    if (file) node.files.push({ name: pieces[pieces.length - 1], file });
  }

  const out = [];
  const walk = (node, prefix) => {
    out.push({ name: safeRelative(prefix + "/"), file: null, size: 0 });
    for (const f of node.files) {
      out.push({ name: safeRelative(prefix + "/" + f.name), file: f.file, size: f.file.size });
    }
    for (const child of node.folders.values()) walk(child, prefix + "/" + child.name);
  };
  for (const item of top) {
    if (item.file) out.push({ name: safeRelative(item.name), file: item.file, size: item.file.size });
    else walk(item, safeName(item.name));
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Sending a batch

// Sends a batch of entries from listItems over `send(bytes)`, which returns a promise that
// settles when the transport has room for more. One file is read ahead while the last chunk
// goes out. Callbacks, all optional:
//   onProgress(doneBytes, totalBytes, name, {index, count})  after BEGIN and after each chunk
//   onStatus(text)                                           skipped files, the outcome
export class FileSender {
  constructor({ send, onProgress, onStatus } = {}) {
    if (typeof send !== "function") throw new TypeError("send is required");
    this._send = send;
    this._onProgress = onProgress || (() => {});
    this._onStatus = onStatus || (() => {});
    this._busy = false;
    this._cancelled = false;
    this._refusal = null;
  }

  get busy() {
    return this._busy;
  }

  // Stops the running batch before its next message; a file half sent gets ABORT "Cancelled",
  // which makes the host delete what it has of it.
  cancel() {
    if (this._busy) this._cancelled = true;
  }

  // The host refused what we send (it answered with ABORT while no entry of its own was
  // coming in). The batch stops before its next message and reports the reason.
  refuse(reason) {
    if (this._busy && this._refusal === null) this._refusal = reason || "File paste was refused";
  }

  // Resolves to {result: "sent" | "cancelled" | "refused", reason?, files, folders}; rejects
  // when `send` fails.
  async sendItems(items) {
    if (this._busy) throw new Error("a file transfer is already running");
    this._busy = true;
    this._cancelled = false;
    this._refusal = null;
    try {
      return await this._run(items);
    } finally {
      this._busy = false;
      this._cancelled = false;
      this._refusal = null;
    }
  }

  // Why the batch has to stop now, or null.
  _stop() {
    if (this._refusal !== null) return "refused";
    if (this._cancelled) return "cancelled";
    return null;
  }

  _finish(stop, sentFiles, sentFolders) {
    const outcome = { files: sentFiles.length, folders: sentFolders.length };
    if (stop === "refused") {
      this._onStatus(this._refusal);
      return { result: "refused", reason: this._refusal, ...outcome };
    }
    if (stop === "cancelled") {
      this._onStatus("Cancelled");
      return { result: "cancelled", ...outcome };
    }
    if (sentFiles.length) {
      this._onStatus(sentFiles.length === 1 ? "Sent " + sentFiles[0] : "Sent " + sentFiles.length + " files");
    } else if (sentFolders.length) {
      this._onStatus(
        sentFolders.length === 1 ? "Sent " + sentFolders[0] : "Sent " + sentFolders.length + " folders",
      );
    }
    // A refusal that came in with the last messages still deserves a word.
    if (this._refusal !== null) {
      this._onStatus(this._refusal);
      return { result: "refused", reason: this._refusal, ...outcome };
    }
    return { result: "sent", ...outcome };
  }

  async _run(items) {
    const count = items.filter((it) => it.file).length;
    let total = 0;
    for (const it of items) if (it.file && it.file.size <= FILE_MAX_BYTES) total += it.file.size;
    let done = 0;
    let index = 0;
    const sentFiles = [];
    const sentFolders = [];

    for (const item of items) {
      let stop = this._stop();
      if (stop) return this._finish(stop, sentFiles, sentFolders);

      if (!item.file) {
        const root = item.name.split("/")[0];
        if (!sentFolders.includes(root)) sentFolders.push(root);
        await this._send(packBegin(item.name, 0));
        await this._send(packEnd());
        continue;
      }

      index++;
      const name = item.name;
      const blob = item.file;
      const size = blob.size;
      if (size > FILE_MAX_BYTES) {
        this._onStatus("Skipped " + name + ": larger than 128 MB");
        continue;
      }
      const where = { index, count };
      this._onProgress(done, total, name, where);
      await this._send(packBegin(name, size));

      // Reads the block at `offset`, the next one always on its way while this one is sent.
      const read = (offset) => {
        const p = blob
          .slice(offset, Math.min(offset + FILE_READ_BLOCK, size))
          .arrayBuffer()
          .then((buf) => new Uint8Array(buf));
        p.catch(() => {}); // awaited later, or dropped when the batch stops
        return p;
      };
      let offset = 0;
      let block = new Uint8Array(0); // what is read and not yet sent
      let next = size > 0 ? read(0) : null;
      let givenUp = false;
      while (offset < size) {
        stop = this._stop();
        if (stop === "cancelled") {
          await this._send(packAbort("Cancelled"));
          return this._finish(stop, sentFiles, sentFolders);
        }
        if (stop === "refused") {
          // The host has already dropped the entry and swallows this END.
          await this._send(packEnd());
          return this._finish(stop, sentFiles, sentFolders);
        }
        if (block.length === 0) {
          try {
            block = await next;
          } catch (err) {
            this._onStatus("Could not read " + name + ": " + ((err && err.message) || err));
            block = new Uint8Array(0);
          }
          if (block.length === 0) {
            // The file shrank or became unreadable: the host deletes what it got.
            await this._send(packAbort("Could not read " + name));
            givenUp = true;
            break;
          }
          if (block.length > size - offset) block = block.subarray(0, size - offset);
          const after = offset + block.length;
          next = after < size ? read(after) : null;
        }
        const chunk = block.subarray(0, FILE_CHUNK);
        block = block.subarray(chunk.length);
        await this._send(packData(chunk));
        offset += chunk.length;
        done += chunk.length;
        this._onProgress(done, total, name, where);
      }
      if (givenUp) {
        done += size - offset; // keep the bar honest for the files that follow
        continue;
      }
      await this._send(packEnd());
      sentFiles.push(name);
    }
    return this._finish(null, sentFiles, sentFolders);
  }
}

// ---------------------------------------------------------------------------------------
// Receiving

function hasPngSignature(bytes) {
  if (bytes.length < PNG_SIGNATURE.length) return false;
  return PNG_SIGNATURE.every((b, i) => bytes[i] === b);
}

// Gathers what the host sends. Feed it every parsed message with handle(msg); it returns
// null, or a refusal text that the caller sends back with packAbort. Entries are grouped into
// batches like the host groups ours: a BEGIN that comes more than BATCH_GAP_MS after the last
// completed entry starts a new batch. After every completed entry, onBatch(items, batchNumber)
// gets the top-level items of the batch so far:
//   {kind: "file", name, size, blob, crc}
//   {kind: "folder", name, entries: [{name, dir, size, blob, crc}]}   (names below the folder)
// Callbacks, all optional: onBatch, onProgress(name, got, size), onImage(pngBlob),
// onDropped(name, reason) for an entry that ends without arriving whole.
//
// An ABORT from the host means one of two things: while an entry is coming in (`receiving`),
// the host gives that entry up; otherwise it refuses what we send (FileSender.refuse).
export class FileReceiver {
  constructor({ onBatch, onProgress, onImage, onDropped, now } = {}) {
    this._onBatch = onBatch || (() => {});
    this._onProgress = onProgress || (() => {});
    this._onImage = onImage || (() => {});
    this._onDropped = onDropped || (() => {});
    this._now = now || (() => globalThis.performance.now());
    this._lastEnd = -Infinity;
    this._batchNumber = 0;
    this._items = [];
    this._folders = new Map(); // top-level folder name -> item, for this batch
    this._entry = null; // {name, path, dir, size, got, chunks, crc}
    this._discard = false; // the rest of a refused entry is ignored
  }

  // An entry is coming in, or the rest of a refused one.
  get receiving() {
    return this._entry !== null || this._discard;
  }

  get batchNumber() {
    return this._batchNumber;
  }

  handle(msg) {
    switch (msg.op) {
      case FILE_BEGIN:
        return this._begin(msg.name, msg.size);
      case FILE_DATA:
        return this._data(msg.data);
      case FILE_END:
        this._end();
        return null;
      case FILE_ABORT:
        if (this._entry) this._drop(msg.reason || "Cancelled");
        this._discard = false;
        return null;
      case FILE_IMAGE:
        if (!hasPngSignature(msg.png)) return "Not a PNG image";
        this._onImage(new Blob([msg.png], { type: "image/png" }));
        return null;
      default:
        return null; // CAPS is the caller's business
    }
  }

  // Drops a half-received entry (when the connection goes away, for instance).
  abort() {
    if (this._entry) this._drop("Cancelled");
    this._discard = false;
  }

  _refuse(reason) {
    if (this._entry) this._drop(reason);
    this._discard = true;
    return reason;
  }

  _drop(reason) {
    const name = this._entry.name;
    this._entry = null;
    this._onDropped(name, reason);
  }

  _begin(name, size) {
    if (this._now() - this._lastEnd > BATCH_GAP_MS) {
      this._batchNumber++;
      this._items = [];
      this._folders = new Map();
    }
    if (this._entry) this._drop("Cancelled");
    this._discard = false;
    const safe = safeRelative(name);
    const dir = isFolderName(safe);
    if (dir && size !== 0) return this._refuse("directory entry has a size");
    if (!(size >= 0 && size <= FILE_MAX_BYTES)) return this._refuse("file is larger than 128 MB");
    const path = (dir ? safe.slice(0, -1) : safe).split("/");
    this._entry = { name: safe, path, dir, size, got: 0, chunks: [], crc: 0 };
    if (!dir) this._onProgress(safe, 0, size);
    return null;
  }

  _data(data) {
    if (this._discard) return null;
    const e = this._entry;
    if (!e || e.dir) return "unexpected file data";
    if (e.got + data.length > e.size) return this._refuse("file was longer than announced");
    if (data.length === 0) return null;
    e.chunks.push(data);
    e.crc = crc32(data, e.crc);
    e.got += data.length;
    this._onProgress(e.name, e.got, e.size);
    return null;
  }

  _end() {
    if (this._discard) {
      this._discard = false;
      return;
    }
    const e = this._entry;
    if (!e) return;
    if (e.got !== e.size) {
      this._drop("file transfer was incomplete");
      return;
    }
    this._entry = null;
    this._lastEnd = this._now();
    const blob = e.dir ? null : new Blob(e.chunks);
    if (!e.dir && e.path.length === 1) {
      this._items.push({ kind: "file", name: e.path[0], size: e.size, blob, crc: e.crc });
    } else {
      const root = e.path[0];
      let folder = this._folders.get(root);
      if (!folder) {
        folder = { kind: "folder", name: root, entries: [] };
        this._folders.set(root, folder);
        this._items.push(folder);
      }
      if (e.path.length > 1) {
        const rel = e.path.slice(1).join("/");
        const entry = { name: rel, dir: e.dir, size: e.size, blob, crc: e.crc };
        // A name sent twice in one folder keeps the later one, in the earlier one's place.
        const at = folder.entries.findIndex((x) => x.name === rel && x.dir === e.dir);
        if (at >= 0) folder.entries[at] = entry;
        else folder.entries.push(entry);
      }
    }
    this._onBatch(this._items.slice(), this._batchNumber);
  }
}

// ---------------------------------------------------------------------------------------
// Zip of a received folder

// MS-DOS date and time of a Date (local time, two-second steps, 1980 at the earliest).
function dosDateTime(d) {
  const year = Math.max(1980, d.getFullYear());
  return {
    time: (d.getHours() << 11) | (d.getMinutes() << 5) | (d.getSeconds() >> 1),
    date: ((year - 1980) << 9) | ((d.getMonth() + 1) << 5) | d.getDate(),
  };
}

class Writer {
  constructor(size) {
    this.bytes = new Uint8Array(size);
    this.view = new DataView(this.bytes.buffer);
    this.at = 0;
  }
  u16(v) {
    this.view.setUint16(this.at, v, true);
    this.at += 2;
  }
  u32(v) {
    this.view.setUint32(this.at, v, true);
    this.at += 4;
  }
  u64(v) {
    this.view.setUint32(this.at, v % 0x100000000, true);
    this.view.setUint32(this.at + 4, Math.floor(v / 0x100000000), true);
    this.at += 8;
  }
  raw(b) {
    this.bytes.set(b, this.at);
    this.at += b.length;
  }
}

const U32_LIMIT = 0xffffffff; // this value and above need ZIP64 fields
const FLAG_UTF8 = 0x0800;

// The fields a local header and its central directory record share, from "version needed" to
// the uncompressed size: stored, UTF-8 names, sizes in the ZIP64 extra field when `big`.
function entryFields(w, e, big, zip64Version, time, day) {
  w.u16(zip64Version ? 45 : 20); // version needed
  w.u16(FLAG_UTF8);
  w.u16(0); // stored
  w.u16(time);
  w.u16(day);
  w.u32(e.crc);
  w.u32(big ? U32_LIMIT : e.size);
  w.u32(big ? U32_LIMIT : e.size);
}

// The pieces of a zip of a received folder, in file order: header bytes (Uint8Array) and the
// entries' own Blobs, untouched. Stored entries (no compression), UTF-8 names, the folder
// itself as "Name/" at the top. ZIP64 fields appear where a size or an offset needs them (or
// everywhere with {zip64: true}). Every file entry must carry its CRC-32 (FileReceiver
// computes it while the data arrives).
export function zipParts(folder, { date = new Date(), zip64 = false } = {}) {
  const { time, date: day } = dosDateTime(date);
  const entries = [{ name: folder.name + "/", dir: true, size: 0, blob: null, crc: 0 }];
  for (const e of folder.entries) {
    if (!e.dir && typeof e.crc !== "number") throw new Error("entry has no CRC-32: " + e.name);
    entries.push({
      name: folder.name + "/" + e.name + (e.dir ? "/" : ""),
      dir: e.dir,
      size: e.dir ? 0 : e.size,
      blob: e.dir ? null : e.blob,
      crc: e.dir ? 0 : e.crc >>> 0,
    });
  }

  const parts = [];
  const central = [];
  let offset = 0;
  for (const e of entries) {
    const name = encoder.encode(e.name);
    const big = zip64 || e.size >= U32_LIMIT;
    const local = new Writer(30 + name.length + (big ? 20 : 0));
    local.u32(0x04034b50);
    entryFields(local, e, big, big, time, day);
    local.u16(name.length);
    local.u16(big ? 20 : 0);
    local.raw(name);
    if (big) {
      local.u16(0x0001);
      local.u16(16);
      local.u64(e.size);
      local.u64(e.size);
    }
    parts.push(local.bytes);
    if (e.size > 0) parts.push(e.blob);
    central.push({ e, name, offset, big });
    offset += local.bytes.length + e.size;
  }

  const cdStart = offset;
  let cdSize = 0;
  for (const { e, name, offset: at, big } of central) {
    const farOffset = zip64 || at >= U32_LIMIT;
    const extraLen = (big ? 16 : 0) + (farOffset ? 8 : 0);
    const cd = new Writer(46 + name.length + (extraLen ? 4 + extraLen : 0));
    cd.u32(0x02014b50);
    cd.u16((3 << 8) | (big || farOffset ? 45 : 20)); // made by: Unix
    entryFields(cd, e, big, big || farOffset, time, day);
    cd.u16(name.length);
    cd.u16(extraLen ? 4 + extraLen : 0);
    cd.u16(0); // comment
    cd.u16(0); // disk
    cd.u16(0); // internal attributes
    // Unix mode in the high half; MS-DOS folder bit for folders.
    cd.u32(e.dir ? ((0o40755 << 16) | 0x10) >>> 0 : (0o100644 << 16) >>> 0);
    cd.u32(farOffset ? U32_LIMIT : at);
    cd.raw(name);
    if (extraLen) {
      cd.u16(0x0001);
      cd.u16(extraLen);
      if (big) {
        cd.u64(e.size);
        cd.u64(e.size);
      }
      if (farOffset) cd.u64(at);
    }
    parts.push(cd.bytes);
    cdSize += cd.bytes.length;
  }

  const count = entries.length;
  const end64 = zip64 || count >= 0xffff || cdSize >= U32_LIMIT || cdStart >= U32_LIMIT;
  if (end64) {
    const rec = new Writer(56 + 20);
    rec.u32(0x06064b50);
    rec.u64(44); // size of the rest of the record
    rec.u16((3 << 8) | 45);
    rec.u16(45);
    rec.u32(0); // this disk
    rec.u32(0); // disk with the directory
    rec.u64(count);
    rec.u64(count);
    rec.u64(cdSize);
    rec.u64(cdStart);
    // locator
    rec.u32(0x07064b50);
    rec.u32(0);
    rec.u64(cdStart + cdSize);
    rec.u32(1);
    parts.push(rec.bytes);
  }
  const eocd = new Writer(22);
  eocd.u32(0x06054b50);
  eocd.u16(0);
  eocd.u16(0);
  eocd.u16(end64 ? 0xffff : count);
  eocd.u16(end64 ? 0xffff : count);
  eocd.u32(end64 ? U32_LIMIT : cdSize);
  eocd.u32(end64 ? U32_LIMIT : cdStart);
  eocd.u16(0);
  parts.push(eocd.bytes);
  return parts;
}

// The zip of a received folder as one Blob made of its parts: the file data is not copied.
export function zipBlob(folder, options) {
  return new Blob(zipParts(folder, options), { type: "application/zip" });
}
