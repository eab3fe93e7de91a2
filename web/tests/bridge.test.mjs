// The page's hold on noVNC, against the release package-lock.json pins, as the build lays it out
// (VERALUME_WEB_CLIENT_DIR): the inner names the bridge uses are there, our opt-in joins noVNC's
// own SetEncodings, and a file message split across WebSocket frames is read off noVNC's real
// receive queue whole, without disturbing the messages around it.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const dir = process.env.VERALUME_WEB_CLIENT_DIR;
let bridge, Websock, files;

before(async (t) => {
    // The little of a browser that noVNC's modules touch when they load.
    globalThis.window ??= globalThis;
    globalThis.addEventListener ??= () => {};
    globalThis.removeEventListener ??= () => {};
    globalThis.MutationObserver ??= class { observe() {} disconnect() {} };
    globalThis.WebSocket ??= { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 };
    globalThis.RTCDataChannel ??= {};
    globalThis.document ??= { createElement: () => ({ getContext: () => null, style: {} }), documentElement: {} };
    globalThis.navigator ??= {};
    const url = name => pathToFileURL(path.join(dir, name)).href;
    bridge = await import(url('bridge.js'));
    Websock = (await import(url('novnc/core/websock.js'))).default;
    files = await import(url('file_clipboard.js'));
});

// A noVNC Websock on a recording channel.
function socket() {
    const sent = [];
    const channel = {
        binaryType: '', protocol: '', readyState: 1, bufferedAmount: 0,
        send(data) { sent.push(new Uint8Array(data)); },
        close() {}, onerror: null, onmessage: null, onopen: null,
    };
    const sock = new Websock();
    sock.attach(channel);
    return { sock, sent, receive: bytes => sock._recvMessage({ data: new Uint8Array(bytes).buffer }) };
}

// A VeralumeRFB as far as the overridden methods need one, without a page to draw on.
function viewer(sock) {
    const rfb = Object.create(bridge.VeralumeRFB.prototype);
    const events = [];
    Object.assign(rfb, {
        _sock: sock, _fileSource: bridge.fileSource(sock), _FBU: { rects: 0 },
        _fbDepth: 24, _qualityLevel: 6, _compressionLevel: 2,
        dispatchEvent: e => events.push(e), _fail: reason => events.push({ type: 'fail', reason }),
    });
    return { rfb, events };
}

const be32 = v => [(v >>> 24) & 255, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];

test('the pinned noVNC has every inner name the bridge uses', { skip: !dir && 'VERALUME_WEB_CLIENT_DIR not set' }, () => {
    assert.deepEqual(bridge.noVncSurface(), []);
});

test('SetEncodings lists noVNC\'s own encodings and then our opt-in', { skip: !dir && 'VERALUME_WEB_CLIENT_DIR not set' }, () => {
    const { sock, sent } = socket();
    const { rfb } = viewer(sock);
    rfb._sendEncodings();
    const bytes = Buffer.concat(sent);
    assert.equal(bytes[0], 2);
    const count = bytes.readUInt16BE(2);
    const list = Array.from({ length: count }, (_, i) => bytes.readInt32BE(4 + 4 * i));
    assert.equal(bytes.length, 4 + 4 * count);
    assert.equal(list.at(-1), bridge.ENC_VERALUME_FILES);
    for (const standard of [7, -307, -312, -313, -258]) assert.ok(list.includes(standard), `lists ${standard}`);
    // The original is back in place for anything else that uses it.
    rfb._sendEncodings();
    assert.equal(Buffer.concat(sent).length, 2 * bytes.length);
});

test('a file message in pieces waits, then comes whole; noVNC keeps what follows', { skip: !dir && 'VERALUME_WEB_CLIENT_DIR not set' }, () => {
    const { sock, receive } = socket();
    const { rfb, events } = viewer(sock);
    const data = [4, 2, ...be32(5), 104, 101, 108, 108, 111];
    receive(data.slice(0, 4));
    assert.equal(rfb._normalMsg(), false);
    assert.equal(sock.rQlen(), 4, 'nothing consumed while incomplete');
    receive([...data.slice(4), 4, 3, 2]);  // the rest, END, then a Bell for noVNC
    assert.equal(rfb._normalMsg(), true);
    assert.equal(rfb._normalMsg(), true);
    assert.deepEqual(events.map(e => e.detail.op), [files.FILE_DATA, files.FILE_END]);
    assert.equal(Buffer.from(events[0].detail.data).toString(), 'hello');
    assert.equal(sock.rQlen(), 1);
    assert.equal(sock.rQpeek8(), 2);
});

test('an oversized announcement fails the connection at its header', { skip: !dir && 'VERALUME_WEB_CLIENT_DIR not set' }, () => {
    const { sock, receive } = socket();
    const { rfb, events } = viewer(sock);
    receive([4, 5, ...be32(16 * 1024 * 1024 + 1)]);
    assert.equal(rfb._normalMsg(), false);
    assert.equal(events[0].type, 'fail');
    assert.match(events[0].reason, /image too large/);
});

test('our messages go after what noVNC queued, and a full send buffer makes the sender wait', { skip: !dir && 'VERALUME_WEB_CLIENT_DIR not set' }, async () => {
    const { sock, sent } = socket();
    const { rfb } = viewer(sock);
    sock.sQpush8(5);  // a pointer event noVNC has not flushed yet
    sock._websocket.bufferedAmount = 8 * 1024 * 1024;
    let done = false;
    const sending = rfb.sendFileMessage(files.packEnd()).then(() => { done = true; });
    assert.deepEqual(sent.map(b => Array.from(b)), [[5], [7, 3]]);
    await new Promise(r => setTimeout(r, 30));
    assert.equal(done, false);
    sock._websocket.bufferedAmount = 0;
    await sending;
    assert.equal(done, true);
});
