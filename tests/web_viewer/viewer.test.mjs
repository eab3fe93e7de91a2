// The web viewer as a user meets it: the real host on a private Xvfb serves its own page on the
// browser port; Chromium or Firefox ESR (VERALUME_BROWSER) logs in there, and files, folders,
// images and text cross both ways, checked byte for byte on the host (receive folder, X
// clipboard) and in what the browser downloaded. A TigerVNC viewer stays connected meanwhile and
// must meet nothing it does not know.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import {
    PASSWORD, MiB, until, sleep, tempDir, start, stop, stopAll, xvfb, x, hostClipboard, ownHostClipboard, startServer,
    launchBrowser, png, zipEntries, treeOf, fileHash, sha256, filesInPage, dropTree, writeRandom, logIn,
} from './harness.mjs';
import { launchWebKit } from './webdriver.mjs';

const kind = process.env.VERALUME_BROWSER || 'chromium';


let display, host, browser, page, downloads, work, tiger, owner;

// Reads the page's own account of the session.
const viewer = () => page.evaluate(() => JSON.parse(JSON.stringify(window.veralumeViewer)));


async function lastSent(count) {
    return until(`batch ${count} sent`, async () => {
        const v = await viewer();
        return v.sent.length >= count ? v.sent[count - 1] : null;
    }, 120000, 200);
}

function uriList(paths) {
    return paths.map(p => pathToFileURL(p).href).join('\r\n') + '\r\n';
}

async function download(name) {
    const before = new Set(fs.readdirSync(downloads));
    await page.evaluate(n => document.querySelector(`#from-host li[data-name="${CSS.escape(n)}"] a`).click(), name);
    const file = await until(`${name} downloaded`, () => {
        const done = fs.readdirSync(downloads).filter(f => !before.has(f) && !/\.(crdownload|part)$/.test(f));
        return done.length ? path.join(downloads, done[0]) : null;
    }, 60000, 200);
    // The name is there before the last byte: wait until the size holds still.
    let size = -1;
    await until(`${name} complete`, () => { const now = fs.statSync(file).size; const same = now === size && now > 0; size = now; return same; }, 60000, 300);
    return file;
}

// The pixels of a PNG as the page's browser decodes them (RGBA, base64).
async function decodedPixels(pngBytes) {
    return page.evaluate(async (b64) => {
        const bytes = Uint8Array.from(atob(b64), c => c.charCodeAt(0));
        const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const ctx = canvas.getContext('2d');
        ctx.drawImage(bitmap, 0, 0);
        const data = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
        let s = '';
        for (let i = 0; i < data.length; i += 8192) s += String.fromCharCode(...data.subarray(i, i + 8192));
        return { width: bitmap.width, height: bitmap.height, rgba: btoa(s) };
    }, Buffer.from(pngBytes).toString('base64'));
}

describe(`the web viewer in ${kind}`, { timeout: 600000 }, () => {
    before(async () => {
        display = await xvfb(800, 600);
        x(display, ['xsetroot', '-solid', '#2d4f6c']);
        host = await startServer(display);
        downloads = tempDir('downloads');
        work = tempDir('work');
        if (kind === 'webkit') browser = await launchWebKit(await xvfb(1280, 900), downloads);
        else browser = await launchBrowser(kind, host, downloads, kind === 'firefox' ? await xvfb(1280, 900) : null);
        page = await browser.newPage();
        page.on('pageerror', e => console.log('page error:', e.message));
        await page.goto(host.address);
    });

    after(async () => {
        // For a failure's report (ctest shows it only then).
        try { console.log('page state:', JSON.stringify(await viewer())); } catch { /* no page */ }
        if (host) console.log('host log (last lines):\n' + host.log().split('\n').slice(-40).join('\n'));
        try { if (browser) await browser.close(); } catch { /* already gone */ }
        await stopAll();
    });

    test('the host serves its own viewer, which logs in and draws the desktop', async () => {
        assert.match(host.log(), /Web client served from .*share\/veralume\/web-client/);
        await page.waitForSelector('#password', { visible: true });
        assert.equal(await page.$eval('#host-name', e => e.textContent), '127.0.0.1');
        assert.match(await page.$eval('#certificate-help', e => e.textContent), /SHA-256 fingerprint/);
        await logIn(page);
        // The desktop's colour, as the page's own canvas shows it.
        const pixel = await until('the desktop drawn', () => page.evaluate(() => {
            const c = document.querySelector('#screen canvas');
            if (!c || !c.width) return null;
            const d = c.getContext('2d').getImageData(5, 5, 1, 1).data;
            window.lastPixel = Array.from(d);
            return d[0] === 0x2d && d[1] === 0x4f && d[2] === 0x6c ? Array.from(d) : null;
        }));
        assert.ok(pixel);
        // Nothing remembered without the tick.
        assert.equal(await page.evaluate(() => localStorage.length), 0);
    });

    test('a TigerVNC viewer connects beside it', async () => {
        const viewerDisplay = await xvfb(800, 600);
        tiger = start(['xtigervncviewer', '-SecurityTypes', 'X509Plain', '-X509CA', host.certificate,
            `127.0.0.1::${host.port}`], { DISPLAY: viewerDisplay, VNC_USERNAME: 'me', VNC_PASSWORD: PASSWORD });
        await until('TigerVNC connected', () => (host.log().match(/ connected/g) || []).length >= 2 || tiger.exitCode !== null, 30000);
        assert.equal(tiger.exitCode, null, tiger.output);
    });

    test('a dropped folder tree and a file arrive exactly, and on the host clipboard', async () => {
        const src = path.join(work, 'drop');
        const files = {
            'Tree/top.txt': 1000,
            'Tree/nested/deeper/data.bin': 300000,
            'Tree/nested/Привет 😀.txt': 5,
            'Tree/big.bin': 50 * MiB,
            'Письмо 😀.txt': 777,
        };
        for (const [p, size] of Object.entries(files)) writeRandom(path.join(src, p), size);
        fs.mkdirSync(path.join(src, 'Tree', 'empty'), { recursive: true });
        const names = Object.keys(files);
        await filesInPage(page, names.map(p => path.join(src, p)));
        const tree = { 'Tree/empty': null };
        names.forEach((p, i) => { tree[p] = i; });
        await dropTree(page, tree);
        const batch = await lastSent(1);
        assert.equal(batch.status, 'sent', JSON.stringify(batch));
        const received = host.receiveDir;
        const expected = JSON.stringify(treeOf(path.join(src, 'Tree')));
        await until('the tree in the receive folder', () => fs.existsSync(path.join(received, 'Письмо 😀.txt')) &&
            JSON.stringify(treeOf(path.join(received, 'Tree'))) === expected, 30000, 200);
        assert.deepEqual(treeOf(path.join(received, 'Tree')), treeOf(path.join(src, 'Tree')));
        assert.equal(fileHash(path.join(received, 'Письмо 😀.txt')), fileHash(path.join(src, 'Письмо 😀.txt')));
        const clip = await until('the host clipboard to hold both', () => {
            const list = hostClipboard(display, 'text/uri-list');
            return list && list.toString().includes('Tree') && list.toString().includes(encodeURIComponent('Письмо')) ? list.toString() : null;
        });
        assert.deepEqual(clip.trim().split(/\r?\n/).sort(),
            [path.join(received, 'Tree'), path.join(received, 'Письмо 😀.txt')].map(p => pathToFileURL(p).href).sort());
    });

    test('cancelling in the middle leaves no partial file, and the next batch goes through', async () => {
        const big = path.join(work, 'cancel', 'huge.bin');
        writeRandom(big, 120 * MiB);
        const small = path.join(work, 'cancel', 'after.txt');
        fs.writeFileSync(small, 'after the cancel\n');
        await filesInPage(page, [big, small]);
        await page.evaluate(() => {
            // Cancel as soon as the bar shows the first bytes on their way.
            const list = document.getElementById('sending');
            const watch = new MutationObserver(() => {
                const row = list.firstElementChild;
                const bar = row && row.querySelector('progress');
                const cancel = row && row.querySelector('button');
                if (bar && bar.value > 0 && cancel) { watch.disconnect(); cancel.click(); }
            });
            watch.observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
        });
        await dropTree(page, { 'huge.bin': 0 });
        const cancelled = await lastSent(2);
        assert.equal(cancelled.status, 'cancelled', JSON.stringify(cancelled));
        await dropTree(page, { 'after.txt': 1 });
        assert.equal((await lastSent(3)).status, 'sent');
        await until('the next file', () => fs.existsSync(path.join(host.receiveDir, 'after.txt')));
        assert.equal(fs.readFileSync(path.join(host.receiveDir, 'after.txt'), 'utf8'), 'after the cancel\n');
        assert.ok(!fs.readdirSync(host.receiveDir).some(n => n.startsWith('huge')), fs.readdirSync(host.receiveDir).join(', '));
        assert.match(host.log(), /file transfer cancelled/);
    });

    if (kind === 'chromium') {
        test('"Send folder…" sends a folder the user picks', async () => {
            const src = path.join(work, 'picked', 'Picked');
            writeRandom(path.join(src, 'one.bin'), 70000);
            writeRandom(path.join(src, 'inner', 'two.bin'), 10);
            const input = await page.$('#folder-input');
            await input.uploadFile(src);
            assert.equal((await lastSent(4)).status, 'sent');
            const expected = JSON.stringify(treeOf(src));
            await until('the folder in the receive folder', () => fs.existsSync(path.join(host.receiveDir, 'Picked')) &&
                JSON.stringify(treeOf(path.join(host.receiveDir, 'Picked'))) === expected);
        });
    }

    test('two files and a folder copied on the host download exactly, the folder as a zip', async () => {
        const src = path.join(work, 'host');
        writeRandom(path.join(src, 'one.txt'), 1234);
        writeRandom(path.join(src, 'two.bin'), 3 * MiB);
        writeRandom(path.join(src, 'Folder', 'a.bin'), 100000);
        writeRandom(path.join(src, 'Folder', 'sub', 'Ёж 😀.txt'), 42);
        fs.mkdirSync(path.join(src, 'Folder', 'empty'));
        // The host just put the last paste on its clipboard, and Qt's X11 clipboard does not see
        // another program take it within about a second of that: a person copies later anyway.
        await sleep(2000);
        const list = path.join(work, 'copy.uri');
        fs.writeFileSync(list, uriList(['one.txt', 'two.bin', 'Folder'].map(n => path.join(src, n))));
        owner = ownHostClipboard(display, 'text/uri-list', list);
        await until('the items in the page', async () => {
            const v = await viewer();
            return ['one.txt', 'two.bin', 'Folder'].every(n => v.received.includes(n));
        }, 30000);
        for (const name of ['one.txt', 'two.bin']) {
            const file = await download(name);
            assert.equal(fileHash(file), fileHash(path.join(src, name)), name);
        }
        const zip = await download('Folder');
        assert.match(path.basename(zip), /^Folder.*\.zip$/);
        const expected = Object.fromEntries(Object.entries(treeOf(path.join(src, 'Folder'))).map(([k, v]) => [`Folder/${k}`, v]));
        expected['Folder/'] = 'dir';
        assert.deepEqual(zipEntries(zip), expected);
    });

    test('a PNG crosses both ways pixel for pixel', async () => {
        const width = 37, height = 23;
        const rgba = new Uint8Array(width * height * 4);
        for (let i = 0; i < width * height; i++) rgba.set([(i * 7) & 255, (i * 13) & 255, (i * 29) & 255, 255], i * 4);
        const image = png(width, height, rgba);
        const file = path.join(work, 'host.png');
        fs.writeFileSync(file, image);
        owner = ownHostClipboard(display, 'image/png', file);
        const shown = await until('the host image in the page', async () => {
            const got = await page.evaluate(async () => {
                const el = document.getElementById('image-section');
                if (el.hidden || !el._png) return null;
                const b = new Uint8Array(await el._png.arrayBuffer());
                let s = '';
                for (let i = 0; i < b.length; i += 8192) s += String.fromCharCode(...b.subarray(i, i + 8192));
                return btoa(s);
            });
            return got;
        }, 30000);
        const fromHost = await decodedPixels(Buffer.from(shown, 'base64'));
        assert.deepEqual([fromHost.width, fromHost.height], [width, height]);
        assert.equal(sha256(Buffer.from(fromHost.rgba, 'base64')), sha256(rgba));

        // Copied in the browser and pasted into the page (Ctrl+V in its text box): the host's
        // clipboard gets it as an image.
        const other = new Uint8Array(rgba.length);
        for (let i = 0; i < other.length; i += 4) other.set([255 - rgba[i], rgba[i + 2], rgba[i + 1], 255], i);
        const pasted = png(width, height, other);
        if (kind === 'webkit') {
            // WebKit lets a page write an image to the clipboard only inside the user's own
            // gesture, which a driver's script is not: the paste the text box gets is built here.
            await page.evaluate(async (b64) => {
                const bytes = Uint8Array.from(atob(b64), c => c.charCodeAt(0));
                const dt = new DataTransfer();
                dt.items.add(new File([bytes], 'image.png', { type: 'image/png' }));
                document.getElementById('text').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
            }, pasted.toString('base64'));
        } else {
            await page.click('#text');  // a click: the browser lets a page write its clipboard only just after one
            const copied = await page.evaluate(async (b64) => {
                const bytes = Uint8Array.from(atob(b64), c => c.charCodeAt(0));
                try {
                    await navigator.clipboard.write([new ClipboardItem({ 'image/png': new Blob([bytes], { type: 'image/png' }) })]);
                    return 'ok';
                } catch (e) {
                    return e.message;
                }
            }, pasted.toString('base64'));
            assert.equal(copied, 'ok', 'the browser kept the image from its clipboard');
            await page.focus('#text');
            await page.keyboard.down('Control');
            await page.keyboard.press('v', kind === 'chromium' ? { commands: ['paste'] } : {});
            await page.keyboard.up('Control');
        }
        const onHost = await until('the image on the host clipboard', () => {
            const got = hostClipboard(display, 'image/png');
            return got && got.length > 8 && !got.equals(image) ? got : null;
        });
        const decoded = await decodedPixels(onHost);
        assert.deepEqual([decoded.width, decoded.height], [width, height]);
        assert.equal(sha256(Buffer.from(decoded.rgba, 'base64')), sha256(other));
    });

    test('Unicode text crosses both ways', async () => {
        const text = 'Grüße Привет 😀 ✓ ’ “ ” – — …\nend';
        const file = path.join(work, 'text.txt');
        fs.writeFileSync(file, text.replace('\n', '\r\n'));
        await sleep(2000);  // after the host's own write of the pasted image, as above
        owner = ownHostClipboard(display, 'UTF8_STRING', file);
        await until('the host text in the page', () => page.evaluate(t => document.getElementById('text').value === t, text), 20000);
        const typed = 'Ünïcødé Ёж 😀 “quoted” …\nsecond line';
        await page.evaluate(t => { document.getElementById('text').value = t; document.getElementById('send-text').click(); }, typed);
        const got = await until('the text on the host', () => {
            const now = hostClipboard(display, 'UTF8_STRING');
            return now && now.toString() === typed ? now.toString() : null;
        });
        assert.equal(got, typed);
    });

    test('the TigerVNC viewer met nothing it does not know', async () => {
        await sleep(500);
        assert.equal(tiger.exitCode, null, 'TigerVNC stopped:\n' + tiger.output);
        assert.doesNotMatch(host.log(), /protocol error/);
        assert.doesNotMatch(tiger.output, /unknown message|Unexpected|error/i);
        const v = await viewer();
        assert.equal(v.connection, 'connected');
    });

    test('after the host went away and came back, the page is connected again by itself', async () => {
        await stop(host.server);
        await until('the page to notice', async () => (await viewer()).connection === 'reconnecting', 20000);
        assert.match(await page.$eval('#status', e => e.textContent), /Reconnecting/);
        host = { ...host, ...(await startServer(display, host)) };
        await until('connected again', async () => {
            const v = await viewer();
            return v.connection === 'connected' && v.filesReady;
        }, 60000, 250);
        assert.match(await page.$eval('#status', e => e.textContent), /^Connected to /);
    });
});
