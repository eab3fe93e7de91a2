// noVNC's RFB core with the host's file clipboard added: our opt-in in SetEncodings, the
// server's file messages (type 4) read off noVNC's receive queue, and ours (type 7) written to
// its WebSocket in order with noVNC's own messages.
//
// noVNC has no public hook for messages of an extension, so this relies on a few of its inner
// names. `noVncSurface` lists them; the page refuses to start when one is missing, and the unit
// tests check them against the pinned release, so an upgrade that moves them fails loudly.
import RFB from './novnc/core/rfb.js';
import { MSG_SERVER_FILES, parseServerMessage } from './file_clipboard.js';

// "VRLF": this viewer speaks the file clipboard, whatever else it lists (docs/viewers.md).
export const ENC_VERALUME_FILES = 0x56524C46;

// What is kept waiting in the browser's send buffer before a sender waits (bytes).
const SEND_HIGH_WATER = 4 * 1024 * 1024;

// The inner parts of noVNC used here: [where, name].
const SURFACE = [
    ['RFB.prototype', '_normalMsg'],
    ['RFB.prototype', '_sendEncodings'],
    ['RFB.prototype', '_fail'],
    ['RFB.messages', 'clientEncodings'],
];
const SOCK_SURFACE = ['rQpeek8', 'rQlen', 'rQpeekBytes', 'rQskipBytes', 'rQshiftBytes', 'flush'];

// The names missing from this noVNC; empty when everything this module needs is there.
export function noVncSurface(rfbClass = RFB) {
    const missing = [];
    for (const [where, name] of SURFACE) {
        const holder = where === 'RFB.prototype' ? rfbClass.prototype : rfbClass.messages;
        if (!holder || typeof holder[name] !== 'function') missing.push(`${where}.${name}`);
    }
    return missing;
}

function sockSurface(sock) {
    return SOCK_SURFACE.filter(name => typeof sock?.[name] !== 'function');
}

// noVNC's receive queue as the parser's byte source: peeks without copying, consumes in place.
export function fileSource(sock) {
    return {
        available: () => sock.rQlen(),
        peek: n => sock.rQpeekBytes(n, false),
        skip: n => sock.rQskipBytes(n),
        take: n => sock.rQshiftBytes(n, true),
    };
}

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// Dispatches, beside noVNC's own events:
//   "files"  detail: a parsed file message from the host ({op, ...})
// Options beyond noVNC's: keysByPosition (send scan codes, default true).
export class VeralumeRFB extends RFB {
    constructor(target, url, options = {}) {
        const { keysByPosition = true, ...rest } = options;
        super(target, url, rest);
        this._byPosition = keysByPosition;
        const missing = sockSurface(this._sock);
        if (missing.length) throw new Error('unsupported noVNC: missing ' + missing.join(', '));
        this._fileSource = fileSource(this._sock);
    }

    // Scan codes (keys by position) go only while this is on; the host's own setting then decides
    // what it makes of them.
    get keysByPosition() { return this._byPosition; }
    set keysByPosition(on) { this._byPosition = !!on; }
    get _qemuExtKeyEventSupported() { return this._byPosition && this._qemuKeysAcked; }
    set _qemuExtKeyEventSupported(on) { this._qemuKeysAcked = on; }

    // Sends one whole file message after whatever noVNC has queued, then waits while the
    // browser holds more than SEND_HIGH_WATER unsent bytes. Throws when the connection is gone.
    async sendFileMessage(bytes) {
        const sock = this._sock;
        if (sock.readyState !== 'open') throw new Error('not connected');
        sock.flush();
        const ws = sock._websocket;
        ws.send(bytes);
        let pause = 1;
        while (ws.bufferedAmount > SEND_HIGH_WATER) {
            if (sock.readyState !== 'open') throw new Error('not connected');
            await sleep(pause);
            pause = Math.min(pause * 2, 20);
        }
    }

    // Resolves once the browser has handed everything queued to the network.
    async drained() {
        const sock = this._sock;
        let pause = 1;
        while (sock.readyState === 'open' && sock._websocket.bufferedAmount > 0) {
            await sleep(pause);
            pause = Math.min(pause * 2, 20);
        }
    }

    _sendEncodings() {
        const original = RFB.messages.clientEncodings;
        RFB.messages.clientEncodings = (sock, encodings) => original(sock, [...encodings, ENC_VERALUME_FILES]);
        try {
            super._sendEncodings();
        } finally {
            RFB.messages.clientEncodings = original;
        }
    }

    _normalMsg() {
        if (this._FBU.rects === 0 && this._sock.rQpeek8() === MSG_SERVER_FILES) {
            let message;
            try {
                message = parseServerMessage(this._fileSource);
            } catch (e) {
                this._fail('File message from the host: ' + e.message);
                return false;
            }
            if (message === null) return false;  // the rest is still on its way
            this.dispatchEvent(new CustomEvent('files', { detail: message }));
            return true;
        }
        return super._normalMsg();
    }
}
