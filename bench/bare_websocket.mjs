// The browser's own ceiling for the web viewer's figures: one WebSocket over TLS on 127.0.0.1 to
// a bare server in this process (the host's certificate, which the browser already accepts),
// carrying the same bytes in the same messages (256 KiB down, 64 KiB up) with nothing else to do.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';

const PAGE = `<!DOCTYPE html><title>bare</title><script>
window.run = (down, up, upSize) => new Promise((resolve, reject) => {
  const ws = new WebSocket('wss://' + location.host + '/');
  ws.binaryType = 'arraybuffer';
  let got = 0, t0 = 0, downMs = 0;
  ws.onerror = () => reject(new Error('WebSocket failed'));
  ws.onopen = () => { t0 = performance.now(); ws.send('go'); };
  ws.onmessage = async (e) => {
    if (typeof e.data === 'string') { resolve({ downMs, upMs: performance.now() - t0 }); return; }
    got += e.data.byteLength;
    if (got < down) return;
    downMs = performance.now() - t0;
    const chunk = new Uint8Array(upSize);
    t0 = performance.now();
    for (let sent = 0; sent < up; sent += upSize) {
      ws.send(chunk);
      while (ws.bufferedAmount > 4 << 20) await new Promise(r => setTimeout(r, 1));
    }
  };
});
</script>`;

function frame(payload, binary = true) {
    const n = payload.length;
    const head = n < 126 ? Buffer.from([binary ? 0x82 : 0x81, n])
        : Buffer.concat([Buffer.from([binary ? 0x82 : 0x81, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
    return Buffer.concat([head, payload]);
}

// Resolves to MiB/s {down, up} for `bytes` each way, measured in `page` of `browser`.
export async function bareWebSocket(browser, certificate, key, bytes) {
    const downChunk = 256 * 1024, upChunk = 64 * 1024;
    const server = https.createServer({ cert: fs.readFileSync(certificate), key: fs.readFileSync(key) },
        (req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end(PAGE); });
    server.on('upgrade', (req, socket) => {
        const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
        socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
        const block = frame(crypto.randomBytes(downChunk));
        const upWire = bytes + (bytes / upChunk) * 14;  // payload and each frame's masked header
        let received = 0, started = false;
        socket.on('data', async (d) => {
            if (!started) {  // "go": send everything down, as fast as the socket takes it
                started = true;
                for (let sent = 0; sent < bytes; sent += downChunk) {
                    if (!socket.write(block)) await new Promise(r => socket.once('drain', r));
                }
                return;
            }
            received += d.length;
            if (received >= upWire) socket.write(frame(Buffer.from('done'), false));
        });
    });
    await new Promise(r => server.listen(0, '127.0.0.1', r));
    const page = await browser.newPage();
    try {
        await page.goto(`https://127.0.0.1:${server.address().port}/`);
        const r = await page.evaluate((b, u) => window.run(b, b, u), bytes, upChunk);
        const mib = bytes / 1048576;
        return { down: mib / (r.downMs / 1000), up: mib / (r.upMs / 1000) };
    } finally {
        await page.close();
        server.close();
    }
}
