// The README's picture of the web viewer: the real host on a private Xvfb with a few windows,
// Chromium logged in, a file sent and two copied on the host. Writes the PNG named on the
// command line.   node screenshot.mjs OUT.png   (VERALUME_SERVER_BIN names the host)
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import * as h from './harness.mjs';

const out = process.argv[2];
const work = h.tempDir('shot');
let browser;
try {
    const session = await h.chromiumSession({
        width: 1024, height: 640, viewport: { width: 1280, height: 720 },
        desktop: (display) => {
            h.x(display, ['xsetroot', '-solid', '#2d4f6c']);
            h.start(['xclock', '-geometry', '180x180+760+40', '-update', '1'], { DISPLAY: display });
            h.start(['xlogo', '-geometry', '260x200+60+60', '-bg', '#f0e040', '-fg', '#a01010'], { DISPLAY: display });
            h.start(['xeyes', '-geometry', '200x140+400+300'], { DISPLAY: display });
        },
    });
    browser = session.browser;
    const { display, page } = session;
    const report = path.join(work, 'Report.pdf');
    h.writeRandom(report, 3 * h.MiB);
    await h.filesInPage(page, [report]);
    await h.dropTree(page, { 'Report.pdf': 0 });
    for (const [name, bytes] of [['holiday.jpg', 2400000], ['notes.txt', 5200]]) h.writeRandom(path.join(work, 'host', name), bytes);
    const list = path.join(work, 'copy.uri');
    fs.writeFileSync(list, ['holiday.jpg', 'notes.txt'].map(n => pathToFileURL(path.join(work, 'host', n)).href).join('\r\n') + '\r\n');
    h.ownHostClipboard(display, 'text/uri-list', list);
    await h.until('the host files in the page', () => page.evaluate(() => window.veralumeViewer.received.length === 2), 30000);
    await h.sleep(1500);
    await page.screenshot({ path: out });
} finally {
    try { if (browser) await browser.close(); } catch { /* gone */ }
    await h.stopAll();
}
