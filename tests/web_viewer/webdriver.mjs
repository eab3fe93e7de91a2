// WebKit for the browser tests: WebKitWebDriver (WebDriver over HTTP) driving MiniBrowser in a
// window on a private Xvfb, behind the few page calls the tests make of puppeteer-core, so the
// same tests run in it.
import fs from 'node:fs';
import path from 'node:path';
import { start, freePort, until, tempDir } from './harness.mjs';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const KEYS = { Control: '\uE009', Shift: '\uE008', Alt: '\uE00A', Meta: '\uE03D', Enter: '\uE007' };

class Session {
    constructor(base, id) { this.base = base; this.id = id; }

    async call(method, route, body) {
        const r = await fetch(`${this.base}/session/${this.id}${route}`, {
            method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
        });
        const json = await r.json();
        if (json.value && json.value.error) throw new Error(`WebDriver ${route}: ${json.value.error}: ${json.value.message}`);
        return json.value;
    }

    async element(selector) {
        const found = await this.call('POST', '/element', { using: 'css selector', value: selector });
        return found[ELEMENT];
    }
}

class Page {
    constructor(session) { this._s = session; this.keyboard = new Keyboard(session); }
    on() {}
    // Returns once the page's modules have run, as puppeteer's load event means there.
    async goto(url) {
        await this._s.call('POST', '/url', { url });
        await until('the page to start', () => this.evaluate(() => document.readyState === 'complete' && !!window.veralumeViewer), 30000);
    }

    // The function runs in the page with the arguments, as puppeteer's evaluate does.
    async evaluate(fn, ...args) {
        const script = `const done = arguments[arguments.length - 1];
            const fn = (${fn.toString()});
            Promise.resolve().then(() => fn(...${JSON.stringify(args)}))
                .then(v => done({ value: v === undefined ? null : v }), e => done({ error: String(e && e.stack || e) }));`;
        const out = await this._s.call('POST', '/execute/async', { script, args: [] });
        if (out && out.error) throw new Error(out.error);
        return out ? out.value : null;
    }

    async $eval(selector, fn) {
        return this.evaluate(new Function('selector', `return (${fn.toString()})(document.querySelector(selector));`), selector);
    }

    async waitForSelector(selector) {
        await until(`${selector} shown`, () => this.evaluate(s => {
            const e = document.querySelector(s);
            return !!e && e.getClientRects().length > 0;
        }, selector), 30000);
    }

    async $(selector) {
        const id = await this._s.element(selector);
        const s = this._s;
        return {
            // A file input takes paths typed into it, one per line.
            async uploadFile(...paths) { await s.call('POST', `/element/${id}/value`, { text: paths.join('\n') }); },
        };
    }

    async click(selector) { await this._s.call('POST', `/element/${await this._s.element(selector)}/click`, {}); }
    async focus(selector) { await this.evaluate(s => document.querySelector(s).focus(), selector); }
    async type(selector, text) { await this._s.call('POST', `/element/${await this._s.element(selector)}/value`, { text }); }
}

class Keyboard {
    constructor(session) { this._s = session; }
    async _keys(actions) {
        await this._s.call('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    }
    async down(key) { await this._keys([{ type: 'keyDown', value: KEYS[key] || key }]); }
    async up(key) { await this._keys([{ type: 'keyUp', value: KEYS[key] || key }]); }
    async press(key) { await this._keys([{ type: 'keyDown', value: KEYS[key] || key }, { type: 'keyUp', value: KEYS[key] || key }]); }
}

// MiniBrowser on `display`, downloading into `downloads`.
export async function launchWebKit(display, downloads) {
    const port = await freePort();
    const home = tempDir('webkit-home');
    fs.mkdirSync(path.join(home, '.config'), { recursive: true });
    fs.writeFileSync(path.join(home, '.config', 'user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
    const driver = start(['WebKitWebDriver', `--port=${port}`], { DISPLAY: display, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') });
    const base = `http://127.0.0.1:${port}`;
    const binary = process.env.MINIBROWSER_BIN || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
    const created = await until('WebKitWebDriver to start a session', async () => {
        try {
            const r = await fetch(`${base}/session`, {
                method: 'POST', headers: { 'content-type': 'application/json' },
                body: JSON.stringify({ capabilities: { alwaysMatch: {
                    acceptInsecureCerts: true, 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } } }),
            });
            return (await r.json()).value;
        } catch {
            return null;  // not listening yet
        }
    }, 30000, 200);
    if (!created.sessionId) throw new Error('no WebKit session: ' + JSON.stringify(created) + '\n' + driver.output);
    const session = new Session(base, created.sessionId);
    return {
        async newPage() { return new Page(session); },
        async close() { try { await session.call('DELETE', ''); } catch { /* gone */ } },
    };
}
