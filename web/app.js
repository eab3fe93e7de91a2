// The web viewer: logs in, shows the host's screen, and moves files, folders, images and text
// both ways (files through the host's file clipboard, text through noVNC's clipboard).
import { VeralumeRFB, noVncSurface } from './bridge.js';
import {
    FILE_CAPS, FILE_BEGIN, FILE_END, FILE_ABORT, packImage, packAbort, listItems, FileSender, FileReceiver, zipBlob, FILE_IMAGE_MAX,
} from './file_clipboard.js';
import { rememberPassword, rememberedPassword, forgetPassword, hasRememberedPassword } from './remember.js';

const $ = id => document.getElementById(id);
const PNG_SIGNATURE = [0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A];

// What tests and curious users can read: the page's own view of the session.
const state = {
    connection: 'login',   // login, connecting, connected, reconnecting, disconnected
    desktopName: '',
    filesReady: false,     // the host answered the opt-in
    sent: [],              // finished outgoing batches: {status, names}
    received: [],          // names of items received from the host
    hostText: '',
    imageFromHost: null,   // size in bytes of the last image
    lastBatch: null,       // the host's last batch: {bytes, ms from its first BEGIN}
    errors: [],
};
window.veralumeViewer = state;

let rfb = null;
let password = null;       // kept in memory for reconnecting, never stored in the clear
let reconnectTimer = null;
let reconnectDelay = 1000;
let userClosed = false;
let sending = null;        // the batch in flight: {sender, row}
const queue = [];          // batches waiting for it: {items, label}
let receiver = null;
let batchStartedAt = 0;     // when the first entry of the host's current batch began
let lastEntryEndedAt = -Infinity;

// ---------------------------------------------------------------------------------------------
// Small helpers

function formatBytes(n) {
    if (n < 1024) return `${n} B`;
    const units = ['KB', 'MB', 'GB', 'TB'];
    let v = n / 1024, i = 0;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
    return `${v >= 100 ? v.toFixed(0) : v.toFixed(1)} ${units[i]}`;
}

function formatSeconds(s) {
    if (!isFinite(s)) return '';
    if (s < 60) return `${Math.ceil(s)} s left`;
    return `${Math.floor(s / 60)} min ${Math.ceil(s % 60)} s left`;
}

let noticeTimer = null;
function notice(text, ms = 6000) {
    const n = $('notice');
    n.textContent = text;
    n.hidden = false;
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => { n.hidden = true; }, ms);
}

function setStatus(text) { $('status').textContent = text; }

// A progress row in a list: returns {update(done, total, label), finish(text, failed), remove()}.
function transferRow(list, title, onCancel) {
    const row = document.createElement('div');
    row.className = 'transfer';
    const head = document.createElement('div');
    head.className = 'title';
    const name = document.createElement('span');
    name.textContent = title;
    head.append(name);
    let cancel = null;
    if (onCancel) {
        cancel = document.createElement('button');
        cancel.type = 'button';
        cancel.textContent = 'Cancel';
        cancel.addEventListener('click', onCancel);
        head.append(cancel);
    }
    const bar = document.createElement('progress');
    bar.max = 1;
    bar.value = 0;
    const figures = document.createElement('div');
    figures.className = 'figures';
    row.append(head, bar, figures);
    list.prepend(row);
    const started = performance.now();
    let lastPaint = 0;
    return {
        element: row,
        update(done, total, label) {
            const now = performance.now();
            if (now - lastPaint < 100 && done < total) return;  // a repaint ten times a second is plenty
            lastPaint = now;
            if (label) name.textContent = label;
            bar.max = Math.max(total, 1);
            bar.value = done;
            const seconds = (now - started) / 1000;
            const rate = seconds > 0.2 ? done / seconds : 0;
            const left = rate > 0 ? (total - done) / rate : Infinity;
            figures.textContent = `${formatBytes(done)} of ${formatBytes(total)}` +
                (rate > 0 ? ` · ${formatBytes(rate)}/s · ${formatSeconds(left)}` : '');
        },
        finish(text, failed = false, label = null) {
            if (label) name.textContent = label;
            if (cancel) cancel.remove();
            bar.remove();
            figures.textContent = text;
            row.classList.toggle('failed', failed);
            row.dataset.state = failed ? 'failed' : 'done';
        },
        remove() { row.remove(); },
    };
}

// ---------------------------------------------------------------------------------------------
// Login

function showLogin(error) {
    $('session').hidden = true;
    $('login').hidden = false;
    state.connection = 'login';
    $('login-error').hidden = !error;
    $('login-error').textContent = error || '';
    $('remembered').hidden = !hasRememberedPassword();
    $('password').focus();
}

async function startLogin(event) {
    event.preventDefault();
    const typed = $('password').value;
    if (!typed) return;
    if (!$('remember').checked) await forgetPassword();
    connect(typed);
}

// ---------------------------------------------------------------------------------------------
// The session

function connect(pw) {
    password = pw;
    userClosed = false;
    clearTimeout(reconnectTimer);
    $('login').hidden = true;
    $('session').hidden = false;
    state.connection = state.connection === 'reconnecting' ? 'reconnecting' : 'connecting';
    setStatus(state.connection === 'reconnecting' ? 'Reconnecting…' : 'Connecting…');
    state.filesReady = false;
    receiver = null;
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/rfb';
    try {
        rfb = new VeralumeRFB($('screen'), url, {
            credentials: { username: '', password: pw },
            shared: true,
            keysByPosition: $('keys-by-position').checked,
        });
    } catch (e) {
        showLogin('This viewer cannot start: ' + e.message);
        return;
    }
    rfb.scaleViewport = $('scale-fit').checked;
    rfb.resizeSession = false;
    rfb.viewOnly = $('view-only').checked;
    rfb.focusOnClick = true;
    rfb.addEventListener('connect', onConnect);
    rfb.addEventListener('disconnect', onDisconnect);
    rfb.addEventListener('credentialsrequired', () => rfb.sendCredentials({ username: '', password: pw }));
    rfb.addEventListener('securityfailure', e => {
        userClosed = true;
        const reason = e.detail.reason || 'the password was not accepted';
        state.errors.push(reason);
        showLogin(`Not logged in: ${reason}.`);
    });
    rfb.addEventListener('desktopname', e => {
        state.desktopName = e.detail.name;
        document.title = `${e.detail.name} – Veralume`;
        if (state.connection === 'connected') setStatus(`Connected to ${e.detail.name}`);
    });
    rfb.addEventListener('clipboard', e => onHostText(e.detail.text));
    rfb.addEventListener('files', e => onFileMessage(e.detail));
}

async function onConnect() {
    state.connection = 'connected';
    reconnectDelay = 1000;
    setStatus(`Connected to ${state.desktopName || location.hostname}`);
    rfb.focus();
    if ($('remember').checked) {
        try {
            await rememberPassword(password);
        } catch (e) {
            notice('The password could not be remembered on this device: ' + e.message);
        }
    }
}

function onDisconnect(e) {
    const wasConnected = state.connection === 'connected' || state.connection === 'reconnecting';
    rfb = null;
    failTransfers('The connection was closed');
    if (userClosed || state.connection === 'login') return;
    if (!wasConnected && state.connection === 'connecting') {
        showLogin('Could not reach the host. Is the server running, and is browser access on?');
        return;
    }
    if (e.detail.clean && !wasConnected) return;
    state.connection = 'reconnecting';
    const seconds = Math.round(reconnectDelay / 1000);
    setStatus(`Connection lost. Reconnecting in ${seconds} s…`);
    reconnectTimer = setTimeout(() => connect(password), reconnectDelay);
    reconnectDelay = Math.min(reconnectDelay * 2, 30000);
}

function disconnect() {
    userClosed = true;
    clearTimeout(reconnectTimer);
    if (rfb) rfb.disconnect();
    rfb = null;
    password = null;
    showLogin('Disconnected.');
}

// ---------------------------------------------------------------------------------------------
// Text

function onHostText(text) {
    state.hostText = text;
    $('text').value = text;
    // Straight into the browser's clipboard where the browser lets a page do that.
    if (document.hasFocus() && navigator.clipboard?.writeText) navigator.clipboard.writeText(text).catch(() => {});
}

function sendText(text) {
    if (!rfb || state.connection !== 'connected') return notice('Not connected.');
    rfb.clipboardPasteFrom(text);
    notice('Text sent to the host clipboard.', 2500);
}

// When the page comes back to the front, what the user copied meanwhile goes to the host, if the
// browser already lets this page read its clipboard (it is never asked here).
async function syncBrowserClipboard() {
    if (!rfb || state.connection !== 'connected' || !navigator.clipboard?.readText || !navigator.permissions) return;
    try {
        const permission = await navigator.permissions.query({ name: 'clipboard-read' });
        if (permission.state !== 'granted') return;
        const text = await navigator.clipboard.readText();
        if (text && text !== state.hostText && text !== state.lastSentText) {
            state.lastSentText = text;
            rfb.clipboardPasteFrom(text);
        }
    } catch {
        // not allowed: the text panel is the way
    }
}

// ---------------------------------------------------------------------------------------------
// Images

async function asPng(blob) {
    const head = new Uint8Array(await blob.slice(0, 8).arrayBuffer());
    if (blob.type === 'image/png' && PNG_SIGNATURE.every((b, i) => head[i] === b)) return blob;
    const bitmap = await createImageBitmap(blob);
    const canvas = document.createElement('canvas');
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    canvas.getContext('2d').drawImage(bitmap, 0, 0);
    return new Promise((resolve, reject) => canvas.toBlob(b => (b ? resolve(b) : reject(new Error('not an image'))), 'image/png'));
}

async function sendImage(blob) {
    if (!filesUsable()) return;
    try {
        const png = await asPng(blob);
        if (png.size > FILE_IMAGE_MAX) return notice('The image is larger than 16 MB and was not sent.');
        await rfb.sendFileMessage(packImage(new Uint8Array(await png.arrayBuffer())));
        state.sent.push({ status: 'image', names: ['image.png'], bytes: png.size });
        notice('Image sent to the host clipboard.', 2500);
    } catch (e) {
        notice('The image could not be sent: ' + e.message);
    }
}

let imageUrl = null;
function onHostImage(png) {
    state.imageFromHost = png.size;
    if (imageUrl) URL.revokeObjectURL(imageUrl);
    imageUrl = URL.createObjectURL(png);
    $('host-image').src = imageUrl;
    $('download-image').href = imageUrl;
    $('image-section').hidden = false;
    $('image-section').dataset.size = String(png.size);
    $('image-section')._png = png;
    openPanel();
    notice('An image was copied on the host.', 3000);
}

async function copyImage() {
    const png = $('image-section')._png;
    if (!png) return;
    try {
        await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
        notice('Image copied.', 2000);
    } catch (e) {
        notice('This browser does not let the page copy images: use Download. (' + e.message + ')');
    }
}

// ---------------------------------------------------------------------------------------------
// Files to the host

function filesUsable() {
    if (!rfb || state.connection !== 'connected') { notice('Not connected.'); return false; }
    if (!state.filesReady) { notice('This host does not take files from the browser.'); return false; }
    return true;
}

// Reads what was dropped: files and whole folder trees (folder entries included, empty ones too).
async function droppedEntries(dataTransfer) {
    const roots = [];
    for (const item of dataTransfer.items || []) {
        if (item.kind !== 'file') continue;
        const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
        if (entry) roots.push(entry);
        else { const f = item.getAsFile(); if (f) roots.push(f); }
    }
    if (roots.length === 0) for (const f of dataTransfer.files || []) roots.push(f);
    const out = [];
    const readAll = reader => new Promise((resolve, reject) => {
        const all = [];
        const next = () => reader.readEntries(batch => {
            if (batch.length === 0) resolve(all);
            else { all.push(...batch); next(); }
        }, reject);
        next();
    });
    const fileOf = entry => new Promise((resolve, reject) => entry.file(resolve, reject));
    async function walk(entry, prefix) {
        const path = prefix ? `${prefix}/${entry.name}` : entry.name;
        if (entry.isDirectory) {
            out.push({ path, file: null });
            for (const child of await readAll(entry.createReader())) await walk(child, path);
        } else if (entry.isFile) {
            out.push({ path, file: await fileOf(entry) });
        }
    }
    for (const root of roots) {
        if (root instanceof File) out.push({ path: root.name, file: root });
        else await walk(root, '');
    }
    return out;
}

// Files picked with "Send folder…": their paths name the folders (empty ones cannot be picked).
function pickedEntries(files) {
    const out = [];
    const folders = new Set();
    for (const file of files) {
        const path = file.webkitRelativePath || file.name;
        const parts = path.split('/');
        for (let i = 1; i < parts.length; i++) {
            const folder = parts.slice(0, i).join('/');
            if (!folders.has(folder)) { folders.add(folder); out.push({ path: folder, file: null }); }
        }
        out.push({ path, file });
    }
    return out;
}

function enqueue(entries) {
    if (!filesUsable() || entries.length === 0) return;
    const items = listItems(entries);
    const tops = [...new Set(entries.map(e => e.path.split('/')[0]))];
    const label = tops.length === 1 ? tops[0] : `${tops.length} items`;
    queue.push({ items, label, names: tops });
    openPanel();
    pump();
}

async function pump() {
    if (sending || queue.length === 0 || !rfb) return;
    const batch = queue.shift();
    const row = transferRow($('sending'), `Sending ${batch.label}`, () => sender.cancel());
    row.element.dataset.label = batch.label;
    const skipped = [];
    const sender = new FileSender({
        send: bytes => (rfb ? rfb.sendFileMessage(bytes) : Promise.reject(new Error('not connected'))),
        onProgress: (done, total, name, where) => row.update(done, total,
            `Sending ${name || batch.label}${where && where.count > 1 ? ` (${where.index} of ${where.count})` : ''}`),
        onStatus: text => { if (/^(Skipped|Could not read)/.test(text)) skipped.push(text); },
    });
    sending = { sender, row };
    let result, statusText;
    try {
        const outcome = await sender.sendItems(batch.items);
        result = outcome.result;
        if (result === 'sent') await rfb?.drained();  // "Sent" once it has left the browser
        statusText = outcome.reason || skipped.join('; ');
    } catch (e) {
        result = 'failed';
        statusText = e.message;
    }
    if (result === 'sent') row.finish(`Sent${statusText ? ` (${statusText})` : ''}`, false, batch.label);
    else if (result === 'cancelled') row.finish('Cancelled: nothing of the unfinished file was kept.', true, batch.label);
    else row.finish(`Not sent: ${statusText || 'the host refused it'}`, true, batch.label);
    if (result === 'refused' && /disabled/i.test(statusText || '')) markHostViewOnly();
    state.sent.push({ status: result, names: batch.names, reason: statusText });
    sending = null;
    pump();
}

function failTransfers(why) {
    if (sending) sending.sender.cancel();
    if (receiver) receiver.abort();
    while (queue.length) {
        const batch = queue.shift();
        state.sent.push({ status: 'failed', names: batch.names, reason: why });
    }
}

function markHostViewOnly() {
    $('view-only-badge').hidden = false;
    $('view-only-badge').textContent = 'Host is view-only';
    notice('The host takes no input or pastes from viewers (it is view-only).');
}

// ---------------------------------------------------------------------------------------------
// Files from the host

function newReceiver() {
    const rows = new Map();
    return new FileReceiver({
        onProgress: (name, got, size) => {
            if (size < 1024 * 1024) return;  // small files need no bar
            let row = rows.get(name);
            if (!row) { row = transferRow($('receiving'), `Receiving ${name}`); rows.set(name, row); }
            row.update(got, size, `Receiving ${name}`);
            if (got >= size) { row.remove(); rows.delete(name); }
        },
        onBatch: (items, batch) => showHostItems(items, batch),
        onImage: png => onHostImage(png),
        onDropped: (name, reason) => notice(`${name} from the host did not arrive: ${reason}`),
    });
}

function downloadLink(blob, filename) {
    const a = document.createElement('a');
    a.className = 'button';
    a.textContent = 'Download';
    a.download = filename;
    a.href = URL.createObjectURL(blob);
    return a;
}

let hostUrls = [];
let shownBatch = -1;
// Called after every entry that arrived whole, with the batch so far.
function showHostItems(items, batch) {
    const list = $('from-host');
    for (const url of hostUrls) URL.revokeObjectURL(url);
    hostUrls = [];
    list.textContent = '';
    for (const item of items) {
        const li = document.createElement('li');
        const name = document.createElement('span');
        name.className = 'name';
        const size = document.createElement('span');
        size.className = 'size';
        let link;
        if (item.kind === 'folder') {
            const blob = zipBlob(item);
            name.textContent = `${item.name}/`;
            const bytes = item.entries.reduce((n, e) => n + (e.size || 0), 0);
            size.textContent = `${item.entries.filter(e => !e.dir).length} files, ${formatBytes(bytes)}`;
            link = downloadLink(blob, `${item.name}.zip`);
        } else {
            name.textContent = item.name;
            size.textContent = formatBytes(item.size);
            link = downloadLink(item.blob, item.name);
        }
        li.dataset.name = item.name;
        li.dataset.kind = item.kind;
        hostUrls.push(link.href);
        li.append(name, size, link);
        list.append(li);
    }
    state.received = items.map(item => item.name);
    state.lastBatch = {
        bytes: items.reduce((n, item) => n + (item.kind === 'folder' ? item.entries.reduce((m, e) => m + (e.size || 0), 0) : item.size), 0),
        ms: performance.now() - batchStartedAt,
    };
    $('from-host-empty').hidden = items.length > 0;
    if (batch !== shownBatch) openPanel();
    shownBatch = batch;
    notice(items.length === 1 ? `${items[0].name} was copied on the host.` : `${items.length} items were copied on the host.`, 3000);
}

function onFileMessage(message) {
    if (message.op === FILE_CAPS) {
        state.filesReady = true;
        return;
    }
    if (!receiver) receiver = newReceiver();
    const now = performance.now();
    if (message.op === FILE_BEGIN && !receiver.receiving && now - lastEntryEndedAt > 1000) batchStartedAt = now;
    if (message.op === FILE_END) lastEntryEndedAt = now;
    // An ABORT while nothing comes from the host refuses what we send.
    if (message.op === FILE_ABORT && !receiver.receiving) {
        if (sending) sending.sender.refuse(message.reason || 'File paste was refused');
        return;
    }
    const refusal = receiver.handle(message);
    if (refusal && rfb) rfb.sendFileMessage(packAbort(refusal)).catch(() => {});
}

// ---------------------------------------------------------------------------------------------
// The page's controls

function openPanel() {
    $('panel').hidden = false;
    $('toggle-panel').setAttribute('aria-expanded', 'true');
}

function toggleMenu(button, menu) {
    const open = menu.hidden;
    for (const m of document.querySelectorAll('.menu-list')) m.hidden = true;
    menu.hidden = !open;
    button.setAttribute('aria-expanded', String(open));
}

function sendKeys(which) {
    if (!rfb) return;
    const tap = (keysym, code) => { rfb.sendKey(keysym, code, true); rfb.sendKey(keysym, code, false); };
    if (which === 'ctrl-alt-del') rfb.sendCtrlAltDel();
    else if (which === 'super') tap(0xffeb, 'MetaLeft');
    else if (which === 'esc') tap(0xff1b, 'Escape');
    else if (which === 'tab') tap(0xff09, 'Tab');
    else if (/^f\d+$/.test(which)) { const n = Number(which.slice(1)); tap(0xffbe + n - 1, `F${n}`); }
    rfb.focus();
}

function wire() {
    $('host-name').textContent = location.hostname;
    $('login-form').addEventListener('submit', startLogin);
    $('forget').addEventListener('click', async () => { await forgetPassword(); $('remember').checked = false; $('remembered').hidden = true; });

    const fkeys = $('fkeys');
    for (let n = 1; n <= 12; n++) {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = `F${n}`;
        b.dataset.keys = `f${n}`;
        fkeys.append(b);
    }
    if (/Mac|iPhone|iPad/.test(navigator.platform || navigator.userAgent)) $('super-key').textContent = 'Command / Windows key';
    $('keys-menu').addEventListener('click', e => { const k = e.target.closest('[data-keys]'); if (k) sendKeys(k.dataset.keys); });
    $('keys-button').addEventListener('click', () => toggleMenu($('keys-button'), $('keys-menu')));
    $('view-button').addEventListener('click', () => toggleMenu($('view-button'), $('view-menu')));
    document.addEventListener('click', e => {
        if (!e.target.closest('.menu')) for (const m of document.querySelectorAll('.menu-list')) m.hidden = true;
    });
    $('scale-fit').addEventListener('change', e => {
        if (rfb) rfb.scaleViewport = e.target.checked;
        $('screen').style.overflow = e.target.checked ? 'hidden' : 'auto';
    });
    $('view-only').addEventListener('change', e => {
        if (rfb) rfb.viewOnly = e.target.checked;
        $('view-only-badge').textContent = 'View only';
        $('view-only-badge').hidden = !e.target.checked;
    });
    $('keys-by-position').addEventListener('change', e => { if (rfb) rfb.keysByPosition = e.target.checked; });
    $('fullscreen').addEventListener('click', () => {
        if (document.fullscreenElement) document.exitFullscreen();
        else document.documentElement.requestFullscreen?.().catch(() => notice('This browser does not allow full screen here.'));
    });
    $('disconnect').addEventListener('click', disconnect);
    $('toggle-panel').addEventListener('click', () => {
        $('panel').hidden = !$('panel').hidden;
        $('toggle-panel').setAttribute('aria-expanded', String(!$('panel').hidden));
    });
    $('send-files').addEventListener('click', () => $('file-input').click());
    $('send-folder').addEventListener('click', () => $('folder-input').click());
    $('file-input').addEventListener('change', e => { enqueue(pickedEntries(e.target.files)); e.target.value = ''; });
    $('folder-input').addEventListener('change', e => { enqueue(pickedEntries(e.target.files)); e.target.value = ''; });
    $('send-text').addEventListener('click', () => sendText($('text').value));
    $('copy-text').addEventListener('click', () => {
        navigator.clipboard?.writeText($('text').value).then(() => notice('Copied.', 1500),
            () => { $('text').select(); document.execCommand?.('copy'); });
    });
    $('copy-image').addEventListener('click', copyImage);

    // Drops anywhere on the page while connected.
    let depth = 0;
    const overlay = $('drop-overlay');
    const carriesFiles = e => [...(e.dataTransfer?.types || [])].includes('Files');
    document.addEventListener('dragenter', e => {
        if (!carriesFiles(e) || $('session').hidden) return;
        e.preventDefault();
        depth++;
        overlay.hidden = false;
    });
    document.addEventListener('dragover', e => {
        if (!carriesFiles(e) || $('session').hidden) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = 'copy';
    });
    document.addEventListener('dragleave', () => { depth = Math.max(0, depth - 1); if (depth === 0) overlay.hidden = true; });
    document.addEventListener('drop', async e => {
        depth = 0;
        overlay.hidden = true;
        if ($('session').hidden || !e.dataTransfer) return;
        e.preventDefault();
        try {
            enqueue(await droppedEntries(e.dataTransfer));
        } catch (err) {
            notice('What was dropped could not be read: ' + err.message);
        }
    });

    // Pasting into the page: an image goes to the host's clipboard as an image, files as files,
    // text as text; in the text box, text stays there to be edited and sent.
    document.addEventListener('paste', e => {
        if ($('session').hidden || !e.clipboardData) return;
        const data = e.clipboardData;
        const files = [...data.files];
        const images = files.filter(f => f.type.startsWith('image/'));
        if (images.length === 1 && files.length === 1) {
            e.preventDefault();
            sendImage(images[0]);
        } else if (files.length > 0) {
            e.preventDefault();
            enqueue(files.map(f => ({ path: f.name, file: f })));
        } else if (e.target !== $('text')) {
            const text = data.getData('text/plain');
            if (text) { e.preventDefault(); $('text').value = text; state.lastSentText = text; sendText(text); }
        }
    });
    window.addEventListener('focus', syncBrowserClipboard);
    window.addEventListener('beforeunload', e => { if (sending) { e.preventDefault(); e.returnValue = ''; } });
}

async function start() {
    wire();
    const missing = noVncSurface();
    if (missing.length) {
        showLogin('This copy of the viewer is broken (noVNC lacks ' + missing.join(', ') + '). Reinstall Veralume.');
        $('connect').disabled = true;
        return;
    }
    showLogin(null);
    const remembered = await rememberedPassword();
    if (remembered) {
        $('password').value = remembered;
        $('remember').checked = true;
        connect(remembered);
    }
}

start();
