// File throughput of the web viewer in Chromium: one file each way between the page and the real
// host over the browser port (WebSocket inside TLS, 127.0.0.1), rounds alternating:
//   paste — page -> host: timed from the drop until the host logs the file as received;
//   copy  — host -> page: timed from the first BEGIN the page reads until it holds the file
//           (the page's own clock; the wait for the host's clipboard poll is left out).
// Each round also times a bare WebSocket over TLS in the same browser (bench/bare_websocket.mjs):
// the browser's own ceiling. Prints MiB/s per direction (median of the rounds) as JSON on its
// last line.
//   node bench/web_files.mjs DRIVER_DIR [MIB] [ROUNDS]
// DRIVER_DIR: the build's tests/web_viewer/driver (the browser tests' harness and puppeteer-core).
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { bareWebSocket } from './bare_websocket.mjs';

const [driver, mibText = '100', roundsText = '3'] = process.argv.slice(2);
const h = await import(pathToFileURL(path.join(driver, 'harness.mjs')).href);
const mib = Number(mibText), rounds = Number(roundsText);
const size = mib * h.MiB;
const median = xs => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const work = h.tempDir('bench-web');
let browser;
try {
    const session = await h.chromiumSession();
    browser = session.browser;
    const { display, host, page } = session;
    const source = path.join(work, 'payload.bin');
    h.writeRandom(source, size);
    await h.filesInPage(page, [source]);
    const state = () => page.evaluate(() => JSON.parse(JSON.stringify(window.veralumeViewer)));

    const paste = [], copy = [], bareUp = [], bareDown = [];
    for (let round = 0; round < rounds; round++) {
        // Paste: each round's file arrives under a new name (payload (2).bin, ...).
        const before = (host.log().match(/ received payload/g) || []).length;
        const t0 = performance.now();
        await h.dropTree(page, { 'payload.bin': 0 });
        await h.until('the host to receive the file', () => (host.log().match(/ received payload/g) || []).length > before, 120000, 5);
        paste.push(size / h.MiB / ((performance.now() - t0) / 1000));

        // Copy: the host's clipboard names the file; the page times BEGIN to the file in hand.
        // Qt's X11 clipboard on the host does not see another program take the clipboard within
        // about a second of its own write (the paste's), so the copy waits that out first.
        await h.sleep(2000);
        const list = path.join(work, `copy-${round}.uri`);
        fs.writeFileSync(list, pathToFileURL(source).href + '\r\n');
        const seen = (await state()).lastBatch;
        const owner = h.ownHostClipboard(display, 'text/uri-list', list);
        const batch = await h.until('the page to receive the file', async () => {
            const now = (await state()).lastBatch;
            return now && now.bytes === size && JSON.stringify(now) !== JSON.stringify(seen) ? now : null;
        }, 120000, 20);
        copy.push(size / h.MiB / (batch.ms / 1000));
        await h.stop(owner);
        // The browser's own ceiling, in the same round.
        const bare = await bareWebSocket(browser, host.certificate, path.join(host.home, '.quillet', 'server-key.pem'), size);
        bareUp.push(bare.up);
        bareDown.push(bare.down);
        await h.sleep(1500);  // the next paste is a batch of its own
    }
    const result = { mib, rounds, paste: median(paste), copy: median(copy), pasteRounds: paste, copyRounds: copy,
                     bareUp: median(bareUp), bareDown: median(bareDown) };
    console.log(JSON.stringify(result));
} finally {
    try { if (browser) await browser.close(); } catch { /* gone */ }
    await h.stopAll();
}
