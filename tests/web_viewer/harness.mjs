// What the web viewer's browser tests stand on: a private Xvfb, the real veralume-server on it
// with its browser port, X clipboard tools, and Chromium or Firefox ESR driven by puppeteer-core
// (DevTools protocol for Chromium, WebDriver BiDi for Firefox). Every process is started here
// and stopped by its own pid.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import puppeteer from 'puppeteer-core';

export const PASSWORD = 'web-viewer-test-pw';
export const MiB = 1024 * 1024;
const started = [];

export function sleep(ms) { return new Promise(r => setTimeout(r, ms)); }

export async function until(what, check, timeoutMs = 20000, everyMs = 100) {
    const end = Date.now() + timeoutMs;
    let last;
    for (;;) {
        last = await check();
        if (last) return last;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(everyMs);
    }
}

export function tempDir(name) {
    return fs.mkdtempSync(path.join(os.tmpdir(), `veralume-${name}-`));
}

export function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
        server.on('error', reject);
    });
}

// A child process whose output is kept; stopped with stopAll().
export function start(argv, env = {}, options = {}) {
    const child = spawn(argv[0], argv.slice(1), {
        env: { ...process.env, ...env }, stdio: options.stdio || ['ignore', 'pipe', 'pipe'],
    });
    child.output = '';
    child.stdout?.on('data', d => { child.output += d; });
    child.stderr?.on('data', d => { child.output += d; });
    child.exited = new Promise(resolve => child.on('exit', code => { child.code = code; resolve(code); }));
    started.push(child);
    return child;
}

export async function stop(child) {
    if (!child || child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await child.exited;
    clearTimeout(timer);
}

export async function stopAll() {
    for (const child of started.reverse()) await stop(child);
    started.length = 0;
}

// A private X server: resolves to its DISPLAY text.
export async function xvfb(width = 1024, height = 768) {
    // -noreset: the desktop keeps what the last client to leave drew on it.
    const child = start(['Xvfb', '-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset', '-ac', '+extension', 'XTEST'],
        {}, { stdio: ['ignore', 'pipe', 'pipe', 'pipe'] });
    let number = '';
    await until('Xvfb to name its display', () => {
        const chunk = child.stdio[3].read();
        if (chunk) number += chunk.toString();
        return number.includes('\n');
    }, 20000, 50);
    return `:${number.trim()}`;
}

export function x(display, argv, input) {
    return spawnSync(argv[0], argv.slice(1), { env: { ...process.env, DISPLAY: display }, input, timeout: 10000 });
}

// The host clipboard: read with xclip; owned by an xclip that keeps running until stopped.
export function hostClipboard(display, type) {
    const r = x(display, ['xclip', '-o', '-selection', 'clipboard', '-t', type]);
    return r.status === 0 ? r.stdout : null;
}

export function ownHostClipboard(display, type, file) {
    return start(['xclip', '-quiet', '-selection', 'clipboard', '-t', type, '-i', file], { DISPLAY: display });
}

export function sha256(data) {
    return crypto.createHash('sha256').update(data).digest('hex');
}

export function fileHash(file) {
    return sha256(fs.readFileSync(file));
}

// The headless host sharing `display`, with its browser port; built-in web client location.
// `again`: a host started before (and stopped), started anew with its home and ports.
export async function startServer(display, again = null) {
    const home = again ? again.home : tempDir('home');
    if (!again) fs.mkdirSync(path.join(home, 'Downloads'));
    const port = again ? again.port : await freePort();
    const webPort = again ? again.webPort : await freePort();
    const server = start([process.env.VERALUME_SERVER_BIN, '--listen', 'local', '--port', String(port),
        '--web-port', String(webPort), '--no-keep-awake', '--no-discovery'],
    { HOME: home, DISPLAY: display, VERALUME_PASSWORD: PASSWORD, VERALUME_WEB_CLIENT: '' });
    const address = `https://127.0.0.1:${webPort}/`;
    await until('the server to listen', () => server.output.includes(`Browser access on ${address}`) || server.exitCode !== null, 30000);
    if (server.exitCode !== null) throw new Error('the server stopped:\n' + server.output);
    const certificate = path.join(home, '.quillet', 'server-cert.pem');
    return {
        server, home, port, webPort, address, certificate,
        receiveDir: path.join(home, 'Downloads', 'Quillet'),
        log: () => server.output,
    };
}

// Chromium accepts exactly the host's key, as a user does once in the certificate dialog.
function acceptedKeyFlag(certificatePem) {
    const cert = new crypto.X509Certificate(certificatePem);
    const spki = cert.publicKey.export({ type: 'spki', format: 'der' });
    return '--ignore-certificate-errors-spki-list=' + crypto.createHash('sha256').update(spki).digest('base64');
}

// Firefox runs in a window on `display` when one is given: headless Firefox keeps only text in its
// clipboard, and an image copied in the browser must be there to be pasted.
export async function launchBrowser(kind, host, downloads, display = null) {
    if (kind === 'firefox') {
        const browser = await puppeteer.launch({
            browser: 'firefox', executablePath: process.env.FIREFOX_BIN || '/usr/bin/firefox-esr', headless: !display,
            env: { ...process.env, ...(display ? { DISPLAY: display } : {}) },
            // Firefox takes the self-signed certificate through the session's own setting.
            acceptInsecureCerts: true,
            extraPrefsFirefox: {
                'browser.download.dir': downloads,
                'browser.download.folderList': 2,
                'browser.download.useDownloadDir': true,
                'browser.download.always_ask_before_handling_new_types': false,
                'browser.download.start_downloads_in_tmp_dir': false,
                'browser.download.alwaysOpenPanel': false,
                'dom.events.asyncClipboard.clipboardItem': true,
            },
        });
        return browser;
    }
    const browser = await puppeteer.launch({
        executablePath: process.env.CHROMIUM_BIN || '/usr/bin/chromium', headless: true,
        args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
            '--disable-component-update', '--disable-sync', acceptedKeyFlag(fs.readFileSync(host.certificate))],
    });
    const session = await browser.target().createCDPSession();
    await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
    return browser;
}

// A PNG of the given RGBA pixels (8-bit RGBA, no interlace, filter 0 on every row).
export function png(width, height, rgba) {
    const crcTable = Array.from({ length: 256 }, (_, n) => {
        let c = n;
        for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
        return c >>> 0;
    });
    const crc = buf => { let c = 0xFFFFFFFF; for (const b of buf) c = crcTable[(c ^ b) & 255] ^ (c >>> 8); return (c ^ 0xFFFFFFFF) >>> 0; };
    const chunk = (type, data) => {
        const out = Buffer.alloc(12 + data.length);
        out.writeUInt32BE(data.length, 0);
        out.write(type, 4, 'latin1');
        data.copy(out, 8);
        out.writeUInt32BE(crc(out.subarray(4, 8 + data.length)), 8 + data.length);
        return out;
    };
    const head = Buffer.alloc(13);
    head.writeUInt32BE(width, 0);
    head.writeUInt32BE(height, 4);
    head[8] = 8; head[9] = 6;
    const raw = Buffer.alloc(height * (1 + width * 4));
    for (let y = 0; y < height; y++) Buffer.from(rgba.buffer, rgba.byteOffset + y * width * 4, width * 4).copy(raw, y * (1 + width * 4) + 1);
    return Buffer.concat([Buffer.from([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]), chunk('IHDR', head),
        chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// The entries of a zip file as Python's zipfile reads them: {name: sha256 or "dir"}.
export function zipEntries(file) {
    const r = spawnSync('python3', ['-c', `
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
out = {i.filename: ('dir' if i.is_dir() else hashlib.sha256(z.read(i)).hexdigest()) for i in z.infolist()}
print(json.dumps({'bad': bad, 'entries': out}))
`, file]);
    if (r.status !== 0) throw new Error('not a zip: ' + r.stderr);
    const result = JSON.parse(r.stdout);
    if (result.bad) throw new Error('bad zip entry ' + result.bad);
    return result.entries;
}

// What a tree holds: {relative path: sha256 or "dir"}.
export function treeOf(root) {
    const out = {};
    const walk = (dir, prefix) => {
        for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
            const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
            if (entry.isDirectory()) { out[rel + '/'] = 'dir'; walk(path.join(dir, entry.name), rel); }
            else out[rel] = fileHash(path.join(dir, entry.name));
        }
    };
    walk(root, '');
    return out;
}

export function writeRandom(file, size) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const fd = fs.openSync(file, 'w');
    for (let left = size; left > 0;) {
        const n = Math.min(left, 4 * MiB);
        fs.writeSync(fd, crypto.randomBytes(n));
        left -= n;
    }
    fs.closeSync(fd);
}

// Hands local files to the page as File objects, through an input of the test's own (so that the
// page's own controls stay untouched), keyed by their paths.
export async function filesInPage(page, paths) {
    await page.evaluate(() => {
        // A new input each time: some drivers add to what an input already holds.
        document.getElementById('test-files')?.remove();
        const input = document.createElement('input');
        input.type = 'file';
        input.multiple = true;
        input.id = 'test-files';
        input.hidden = true;
        document.body.append(input);
    });
    const input = await page.$('#test-files');
    await input.uploadFile(...paths);
    await until('the files in the page', () => page.evaluate(n => document.getElementById('test-files').files.length === n, paths.length));
}

// Drops a tree on the page as the browser hands a dropped folder to a page: DataTransfer items
// whose entries are folders and files. The tree is {path: index into the test input's files, or
// null for a folder}; top-level names become the dropped items.
export async function dropTree(page, tree) {
    await page.evaluate(async (tree) => {
        const files = document.getElementById('test-files').files;
        const node = (name, fullPath) => ({ name, fullPath, children: new Map(), file: null });
        const root = node('', '');
        for (const [p, index] of Object.entries(tree)) {
            let at = root;
            const parts = p.split('/');
            parts.forEach((part, i) => {
                if (!at.children.has(part)) at.children.set(part, node(part, parts.slice(0, i + 1).join('/')));
                at = at.children.get(part);
            });
            if (index !== null) at.file = files[index];
        }
        const entry = n => n.file ? {
            isFile: true, isDirectory: false, name: n.name, fullPath: '/' + n.fullPath,
            file: (ok) => ok(n.file),
        } : {
            isFile: false, isDirectory: true, name: n.name, fullPath: '/' + n.fullPath,
            createReader() {
                let given = false;
                return { readEntries(ok) { const out = given ? [] : [...n.children.values()].map(entry); given = true; ok(out); } };
            },
        };
        const dt = new DataTransfer();
        const items = [...root.children.values()].map(n => ({ kind: 'file', type: '', webkitGetAsEntry: () => entry(n), getAsFile: () => n.file }));
        Object.defineProperty(dt, 'items', { value: items });
        Object.defineProperty(dt, 'types', { value: ['Files'] });
        const target = document.elementFromPoint(200, 200) || document.body;
        for (const type of ['dragenter', 'dragover', 'drop']) {
            target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: dt }));
        }
    }, tree);
}


// Logs in through the page's form; resolves when the session and its file clipboard are up.
export async function logIn(page) {
    await page.type('#password', PASSWORD);
    await page.click('#connect');
    await until('connected with the file clipboard', async () => {
        const v = await page.evaluate(() => JSON.parse(JSON.stringify(window.veralumeViewer)));
        if (v.errors.length) throw new Error('login failed: ' + v.errors.join('; '));
        return v.connection === 'connected' && v.filesReady;
    }, 30000);
}

// Chromium logged in to the page of a host on a desktop of its own (`desktop(display)` puts
// what should show on it first): {display, host, browser, page}. stopAll() ends it.
export async function chromiumSession({ width = 800, height = 600, viewport = null, desktop = () => {} } = {}) {
    const display = await xvfb(width, height);
    desktop(display);
    const host = await startServer(display);
    const browser = await launchBrowser('chromium', host, tempDir('downloads'));
    const page = await browser.newPage();
    if (viewport) await page.setViewport(viewport);
    await page.goto(host.address);
    await page.waitForSelector('#password', { visible: true });
    await logIn(page);
    return { display, host, browser, page };
}
