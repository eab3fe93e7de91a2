#!/usr/bin/env python3
"""Peers that press on the server before authentication, for bench/stress.sh.

  stress.py guess PORT PARALLEL SECONDS [SOURCES]
      PARALLEL connections from 127.0.0.1 (or spread over SOURCES loopback addresses), each
      trying wrong VeNCrypt X509Plain passwords over and over for SECONDS. Prints the attempts
      that reached the password prompt ("answered") and those closed before ("refused").
  stress.py tls PORT PARALLEL SECONDS
      PARALLEL connections from 127.0.0.1..., each running the handshake up to the end of TLS
      and closing, over and over. Prints the handshakes done.
  stress.py hold PORT PEERS SECONDS MODE SOURCES
      PEERS connections that read the server's version and then stay silent (MODE silent),
      send one byte a second (MODE drip) or go through TLS to the password prompt and stay
      silent there (MODE tls), from one source (SOURCES 1: 127.0.0.1) or spread
      over SOURCES loopback addresses 127.0.x.y. A peer whose connection ends opens a new one
      after a second.
  stress.py honest PORT SECONDS
      an honest viewer from 127.0.0.2 logs in (X509Plain, the right password from
      VERALUME_PASSWORD, up to ServerInit) every 3 s, retrying after 0.2 s when turned away;
      prints the median and longest time from the first try to ServerInit, and how many
      logins took at most 5 s.
  stress.py webhold WEBPORT PEERS SECONDS SOURCES
      PEERS connections to the browser port spread over SOURCES loopback addresses 127.0.x.y,
      each asking for the web client's largest file with a 4 KiB receive buffer and reading
      nothing; a peer whose connection ends opens a new one after a second.
  stress.py webhonest WEBPORT SECONDS [SOURCE]
      like honest, through the browser port: TLS, the WebSocket upgrade, VeNCrypt Plain inside,
      up to ServerInit, from 127.0.0.3 (or SOURCE).
  stress.py pingflood WEBPORT SECONDS
      a browser viewer logs in, asks for the whole screen, reads nothing from then on and sends
      pings as fast as the server takes them for SECONDS; prints the bytes the server took.
  stress.py trickle PORT SECONDS RATE
      wrong passwords, RATE a second, each from an address that never guessed (127.1.x.y).
  stress.py webview HOST WEBPORT SECONDS / rfbview HOST PORT SECONDS
      a viewer that logs in (browser port, or RFB port with X509Plain) and reads updates for
      SECONDS (run inside a network namespace by bench/stress.sh linkcut).
Network use: 127.0.0.0/8 only (linkcut: a private network namespace); every loop ends by SECONDS.
"""
import asyncio
import os
import socket
import ssl
import struct
import sys
import time

HOST = "127.0.0.1"


def tls_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # a benchmark peer: the certificate is not what is measured
    return ctx


TLS = tls_context()



def login_summary(times):
    """One line on an honest viewer's logins: (seconds or None, tries) each."""
    ok = sorted(t for t, _ in times if t is not None)
    failed = sum(1 for t, _ in times if t is None)
    median = ok[len(ok) // 2] if ok else float("nan")
    worst = ok[-1] if ok else float("nan")
    return (f"logins {len(ok)} failed {failed} median_s {median:.3f} max_s {worst:.3f} "
            f"tries_max {max((n for _, n in times), default=0)} within_5s {sum(1 for t in ok if t <= 5.0)}")


async def vencrypt_subtypes(read, write):
    """Through the RFB version and VeNCrypt's own to its list of subtypes, read and passed."""
    await read(12)
    write(b"RFB 003.008\n")
    n = (await read(1))[0]
    await read(n)
    write(b"\x13")
    await read(2)
    write(b"\x00\x02")
    head = await read(2)
    await read(4 * head[1])

async def open_from(port, source=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    if source:
        sock.bind((source, 0))
    try:
        await asyncio.get_running_loop().sock_connect(sock, (HOST, port))
    except BaseException:
        sock.close()
        raise
    return await asyncio.open_connection(sock=sock)


async def login(port, password, source=None):
    """Version, VeNCrypt X509Plain, credentials, ClientInit, ServerInit. Returns True when in,
    False when the password was refused; raises when the connection was closed early."""
    reader, writer = await open_from(port, source)
    try:
        await reader.readexactly(12)
        writer.write(b"RFB 003.008\n")
        n = (await reader.readexactly(1))[0]
        types = await reader.readexactly(n)
        if 19 not in types:
            raise ConnectionError("no VeNCrypt offered")
        writer.write(b"\x13")
        await reader.readexactly(2)
        writer.write(b"\x00\x02")
        head = await reader.readexactly(2)
        await reader.readexactly(4 * head[1])
        writer.write(struct.pack(">I", 262))
        if (await reader.readexactly(1))[0] != 1:
            raise ConnectionError("subtype refused")
        await writer.start_tls(TLS)
        secret = password.encode()
        writer.write(struct.pack(">II", 0, len(secret)) + secret)
        result = struct.unpack(">I", await reader.readexactly(4))[0]
        if result != 0:
            return False
        writer.write(b"\x01")
        head = await reader.readexactly(24)
        await reader.readexactly(struct.unpack(">I", head[20:24])[0])
        return True
    finally:
        writer.close()


async def to_password_prompt(reader, writer):
    """After the server's version: VeNCrypt X509Plain up to the end of TLS."""
    writer.write(b"RFB 003.008\n")
    n = (await reader.readexactly(1))[0]
    await reader.readexactly(n)
    writer.write(b"\x13")
    await reader.readexactly(2)
    writer.write(b"\x00\x02")
    head = await reader.readexactly(2)
    await reader.readexactly(4 * head[1])
    writer.write(struct.pack(">I", 262))
    await reader.readexactly(1)
    await writer.start_tls(TLS)


async def guess(port, parallel, seconds, source_count=1):
    end = time.monotonic() + seconds
    counts = {"answered": 0, "refused": 0}
    addrs = sources(source_count)

    async def worker(i):
        source = addrs[i % len(addrs)] if source_count > 1 else None
        while time.monotonic() < end:
            try:
                ok = await asyncio.wait_for(login(port, f"wrong-{i}-{time.monotonic_ns()}", source),
                                            end - time.monotonic() + 5)
                counts["answered" if not ok else "in"] = counts.get("answered" if not ok else "in", 0) + 1
            except (OSError, asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, asyncio.TimeoutError):
                counts["refused"] += 1
                await asyncio.sleep(0.01)

    await asyncio.gather(*(worker(i) for i in range(parallel)))
    print(f"parallel {parallel} seconds {seconds} answered {counts['answered']} refused {counts['refused']}"
          + (f" IN {counts['in']}" if "in" in counts else ""))


async def tls_flood(port, parallel, seconds):
    end = time.monotonic() + seconds
    done = [0, 0]

    async def worker(i):
        source = f"127.1.{i // 250}.{i % 250 + 1}"
        while time.monotonic() < end:
            try:
                reader, writer = await open_from(port, source)
            except OSError:
                await asyncio.sleep(0.1)
                continue
            try:
                await vencrypt_subtypes(reader.readexactly, writer.write)
                writer.write(struct.pack(">I", 262))
                await reader.readexactly(1)
                await asyncio.wait_for(writer.start_tls(TLS), 20)
                done[0] += 1
            except (OSError, asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, asyncio.TimeoutError):
                done[1] += 1
                await asyncio.sleep(0.1)
            finally:
                writer.close()

    await asyncio.gather(*(worker(i) for i in range(parallel)))
    print(f"handshakes {done[0]} failed {done[1]}")


def sources(count):
    if count <= 1:
        return ["127.0.0.1"]
    out = []
    for i in range(count):
        a, b = divmod(i, 250)
        addr = f"127.0.{a + 10}.{b + 1}"
        out.append(addr)
    return out


async def hold(port, peers, seconds, mode, source_count):
    end = time.monotonic() + seconds
    addrs = sources(source_count)
    open_now = [0]
    opened = [0]

    async def peer(i):
        source = addrs[i % len(addrs)]
        while time.monotonic() < end:
            try:
                reader, writer = await open_from(port, source if source_count > 1 else None)
            except OSError:
                await asyncio.sleep(1)
                continue
            open_now[0] += 1
            opened[0] += 1
            try:
                await asyncio.wait_for(reader.readexactly(12), 5)
                if mode == "tls":
                    await asyncio.wait_for(to_password_prompt(reader, writer), 20)
                while time.monotonic() < end:
                    if mode == "drip":
                        writer.write(b"R")
                        await writer.drain()
                    # A closed connection shows as the end of the stream.
                    try:
                        data = await asyncio.wait_for(reader.read(1), 1)
                        if not data:
                            break
                    except asyncio.TimeoutError:
                        pass
            except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ConnectionError, ssl.SSLError):
                pass
            finally:
                open_now[0] -= 1
                writer.close()
            await asyncio.sleep(1)

    tasks = []
    for i in range(peers):  # opened in steps, so that the listen queue is not the limit measured
        tasks.append(asyncio.create_task(peer(i)))
        if i % 200 == 199:
            await asyncio.sleep(0.05)
    while time.monotonic() < end:
        await asyncio.sleep(1)
    now_open = open_now[0]
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    print(f"peers {peers} mode {mode} sources {source_count} open_at_end {now_open} opened_total {opened[0]}")


async def honest(port, seconds, password):
    """Logs in from 127.0.0.2 every 3 s for SECONDS; a login turned away is retried after
    0.2 s. Its own process, so that the peers' event loop does not delay it."""
    end = time.monotonic() + seconds
    times = []
    while time.monotonic() < end:
        t0 = time.monotonic()
        tries = 0
        while True:
            tries += 1
            try:
                if await asyncio.wait_for(login(port, password, "127.0.0.2"), 40):
                    times.append((time.monotonic() - t0, tries))
                else:
                    print("honest viewer: password refused", flush=True)
                break
            except (OSError, asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, asyncio.TimeoutError):
                if time.monotonic() > end + 60:
                    times.append((None, tries))
                    break
                await asyncio.sleep(0.2)
        await asyncio.sleep(3)
    print(login_summary(times))


async def viewer(port, password, encodings):
    """An authenticated viewer (VeNCrypt X509Plain) that listed ENCODINGS; gives the streams
    and the bytes per pixel of the server's format."""
    reader, writer = await open_from(port)
    await reader.readexactly(12)
    await to_password_prompt(reader, writer)
    secret = password.encode()
    writer.write(struct.pack(">II", 0, len(secret)) + secret)
    if struct.unpack(">I", await reader.readexactly(4))[0] != 0:
        raise ConnectionError("password refused")
    writer.write(b"\x01")
    head = await reader.readexactly(24)
    await reader.readexactly(struct.unpack(">I", head[20:24])[0])
    writer.write(struct.pack(">BxH", 2, len(encodings)) + b"".join(struct.pack(">i", e) for e in encodings))
    return reader, writer, head[4] // 8


def png_of_size(target):
    """A PNG of noise (stored, not compressed) of about TARGET bytes."""
    import zlib
    width = 2600
    height = max(1, target // (width * 3 + 1))
    raw = b"".join(b"\x00" + os.urandom(width * 3) for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b"")


async def paster(port, password, kind, rounds):
    """Pastes ROUNDS batches of 10,000 empty files (a second apart), or ROUNDS 16 MiB images,
    as fast as the server takes them; what the server sends back is read and dropped."""
    reader, writer, _ = await viewer(port, password, [0, -307])
    async def drain():
        while await reader.read(65536):
            pass
    drainer = asyncio.create_task(drain())
    t0 = time.monotonic()
    if kind == "image":
        png = png_of_size(16 * 1024 * 1024 - 4096)
        message = struct.pack(">BBI", 7, 5, len(png)) + png
        for _ in range(rounds):
            writer.write(message)
            await writer.drain()
    else:
        for r in range(rounds):
            batch = bytearray()
            for i in range(10000):
                name = f"stress-{r}-{i}".encode()
                batch += struct.pack(">BBH", 7, 1, len(name)) + name + struct.pack(">Q", 0) + b"\x07\x03"
            writer.write(bytes(batch))
            await writer.drain()
            await asyncio.sleep(1.2)
    print(f"pasted in {time.monotonic() - t0:.2f} s", flush=True)
    await asyncio.sleep(2)
    drainer.cancel()
    writer.close()


async def round_trips(port, password, seconds):
    """Non-incremental requests for a 16x16 area, one after the other, for SECONDS: the time
    from each request to its whole update."""
    reader, writer, bpp = await viewer(port, password, [0])
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.monotonic()
        writer.write(struct.pack(">BBHHHH", 3, 0, 0, 0, 16, 16))
        while True:
            kind = (await reader.readexactly(1))[0]
            if kind == 0:
                (rects,) = struct.unpack(">xH", await reader.readexactly(3))
                for _ in range(rects):
                    _, _, w, h, enc = struct.unpack(">HHHHi", await reader.readexactly(12))
                    if enc == 0:
                        await reader.readexactly(w * h * bpp)
                break
            if kind == 3:
                await reader.readexactly(3)
                await reader.readexactly(struct.unpack(">I", await reader.readexactly(4))[0])
            elif kind == 2:
                continue
            else:
                raise ConnectionError(f"unexpected message {kind}")
        times.append(time.monotonic() - t0)
        await asyncio.sleep(0.02)
    writer.close()
    times.sort()
    def pct(p):
        return 1000 * times[min(len(times) - 1, int(p * len(times)))]
    print(f"round_trips {len(times)} median_ms {pct(0.5):.1f} p99_ms {pct(0.99):.1f} max_ms {1000 * times[-1]:.1f}")


def ws_frame(opcode, payload):
    """A masked client frame."""
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class WsStream:
    """RFB bytes through a WebSocket over TLS (asyncio streams)."""

    def __init__(self, reader, writer):
        self.reader, self.writer, self.buffer = reader, writer, b""

    def write(self, data):
        self.writer.write(ws_frame(2, data))

    async def _frame(self):
        head = await self.reader.readexactly(2)
        n = head[1] & 0x7F
        if n == 126:
            n = struct.unpack(">H", await self.reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", await self.reader.readexactly(8))[0]
        return head[0] & 0x0F, await self.reader.readexactly(n)

    async def readexactly(self, n):
        while len(self.buffer) < n:
            op, payload = await self._frame()
            if op == 8:
                raise ConnectionError("closed")
            if op == 2 or op == 0:
                self.buffer += payload
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out


async def ws_open(host, port, source=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    if source:
        sock.bind((source, 0))
    try:
        await asyncio.get_running_loop().sock_connect(sock, (host, port))
    except BaseException:
        sock.close()
        raise
    reader, writer = await asyncio.open_connection(sock=sock, ssl=TLS, server_hostname="veralume")
    writer.write((f"GET /websockify HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                  "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
    head = await reader.readuntil(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        writer.close()
        raise ConnectionError(head.split(b"\r\n")[0].decode(errors="replace"))
    return WsStream(reader, writer), writer


async def ws_login(host, port, password, source=None, init=True):
    """A browser's login: the upgrade, VeNCrypt Plain inside the port's TLS, ServerInit."""
    ws, writer = await ws_open(host, port, source)
    try:
        await vencrypt_subtypes(ws.readexactly, ws.write)
        secret = password.encode()
        ws.write(struct.pack(">III", 256, 0, len(secret)) + secret)
        if struct.unpack(">I", await ws.readexactly(4))[0] != 0:
            writer.close()
            return None
        if init:
            ws.write(b"\x01")
            head = await ws.readexactly(24)
            await ws.readexactly(struct.unpack(">I", head[20:24])[0])
        return ws, writer, head
    except BaseException:
        writer.close()
        raise


async def webhold(port, peers, seconds, source_count):
    end = time.monotonic() + seconds
    addrs = sources(source_count)
    request = f"GET /core/rfb.js HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
    counts = {"opened": 0, "refused": 0}

    async def peer(i):
        while time.monotonic() < end:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.setblocking(False)
            sock.bind((addrs[i % len(addrs)], 0))
            writer = None
            try:
                await asyncio.get_running_loop().sock_connect(sock, (HOST, port))
                reader, writer = await asyncio.wait_for(
                    asyncio.open_connection(sock=sock, ssl=TLS, server_hostname="veralume"), 10)
                counts["opened"] += 1
                writer.write(request)
                # Nothing is read: the answer stalls in the socket buffers. The end of the
                # connection shows as an error on a later write.
                while time.monotonic() < end and not peer_closed(sock):
                    await asyncio.sleep(0.5)
            except (OSError, asyncio.TimeoutError, ConnectionError, ssl.SSLError, asyncio.IncompleteReadError):
                counts["refused"] += 1
            finally:
                if writer:
                    writer.transport.abort()
                else:
                    sock.close()
            await asyncio.sleep(1)

    tasks = []
    for i in range(peers):
        tasks.append(asyncio.create_task(peer(i)))
        if i % 100 == 99:
            await asyncio.sleep(0.05)
    await asyncio.gather(*tasks, return_exceptions=True)
    print(f"webhold peers {peers} sources {source_count} opened {counts['opened']} refused {counts['refused']}")


def peer_closed(sock):
    """The server closed its end (a FIN or RST came), told without reading any data."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
        return info[0] in (7, 8, 9, 11)  # TCP_CLOSE, CLOSE_WAIT, LAST_ACK, CLOSING
    except OSError:
        return True


async def webhonest(port, seconds, password, source="127.0.0.3"):
    end = time.monotonic() + seconds
    times, knocks, served = [], 0, 0
    while time.monotonic() < end:
        t0 = time.monotonic()
        tries = 0
        while True:
            tries += 1
            knocks += 1
            try:
                got = await asyncio.wait_for(ws_login(HOST, port, password, source), 40)
                served += 1
                if got:
                    got[1].close()
                    times.append((time.monotonic() - t0, tries))
                else:
                    print("honest browser: password refused", flush=True)
                break
            except (OSError, asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, asyncio.TimeoutError):
                if time.monotonic() > end + 60:
                    times.append((None, tries))
                    break
                await asyncio.sleep(0.2)
        await asyncio.sleep(3)
    print(f"{login_summary(times)} knocks {knocks} served {served}")


async def pingflood(port, seconds, password):
    got = await ws_login(HOST, port, password)
    ws, writer, head = got
    width, height = struct.unpack(">HH", head[:4])
    ws.write(struct.pack(">BxHi", 2, 1, 0))  # raw
    ws.write(struct.pack(">BBHHHH", 3, 0, 0, 0, width, height))
    await asyncio.sleep(1)
    ping = ws_frame(9, b"p" * 125) * 1000
    sent = 0
    end = time.monotonic() + seconds
    sock = writer.get_extra_info("socket")
    while time.monotonic() < end:
        writer.write(ping)
        try:
            await asyncio.wait_for(writer.drain(), max(0.1, end - time.monotonic()))
        except (asyncio.TimeoutError, OSError, ConnectionError):
            break
        sent += len(ping)
    print(f"pingflood sent {sent} bytes in {seconds} s", flush=True)
    writer.transport.abort()


async def trickle(port, seconds, rate):
    end = time.monotonic() + seconds
    n = [0, 0]

    async def one(i):
        source = f"127.1.{i // 250}.{i % 250 + 1}"
        try:
            await asyncio.wait_for(login(port, f"wrong-{i}", source), 30)
            n[0] += 1
        except (OSError, asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, asyncio.TimeoutError):
            n[1] += 1

    tasks, i = [], 0
    while time.monotonic() < end:
        tasks.append(asyncio.create_task(one(i)))
        i += 1
        await asyncio.sleep(1.0 / rate)
    await asyncio.gather(*tasks)
    print(f"trickle guesses {i} answered {n[0]} closed {n[1]}")


async def view(kind, host, port, seconds, password):
    if kind == "web":
        ws, writer, head = await ws_login(host, port, password)
        stream = ws
    else:
        reader, writer = await asyncio.open_connection(host, port)
        await reader.readexactly(12)
        await to_password_prompt(reader, writer)
        secret = password.encode()
        writer.write(struct.pack(">II", 0, len(secret)) + secret)
        assert struct.unpack(">I", await reader.readexactly(4))[0] == 0
        writer.write(b"\x01")
        head = await reader.readexactly(24)
        await reader.readexactly(struct.unpack(">I", head[20:24])[0])
        stream = reader
    print("logged in", flush=True)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            await asyncio.wait_for(stream.readexactly(1), 1)
        except asyncio.TimeoutError:
            pass


def main():
    kind = sys.argv[1]
    port = int(sys.argv[2]) if sys.argv[2].isdigit() else 0
    if kind == "guess":
        asyncio.run(guess(port, int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else 1))
    elif kind == "tls":
        asyncio.run(tls_flood(port, int(sys.argv[3]), float(sys.argv[4])))
    elif kind == "hold":
        asyncio.run(hold(port, int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], int(sys.argv[6])))
    elif kind == "paste":
        asyncio.run(paster(port, os.environ["VERALUME_PASSWORD"], sys.argv[3], int(sys.argv[4])))
    elif kind == "roundtrip":
        asyncio.run(round_trips(port, os.environ["VERALUME_PASSWORD"], float(sys.argv[3])))
    elif kind == "webhold":
        asyncio.run(webhold(port, int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])))
    elif kind == "webhonest":
        asyncio.run(webhonest(port, float(sys.argv[3]), os.environ["VERALUME_PASSWORD"],
                              *(sys.argv[4:5])))
    elif kind == "pingflood":
        asyncio.run(pingflood(port, float(sys.argv[3]), os.environ["VERALUME_PASSWORD"]))
    elif kind == "trickle":
        asyncio.run(trickle(port, float(sys.argv[3]), float(sys.argv[4])))
    elif kind in ("webview", "rfbview"):
        asyncio.run(view(kind[:3], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), os.environ["VERALUME_PASSWORD"]))
    elif kind == "honest":
        asyncio.run(honest(port, float(sys.argv[3]), os.environ["VERALUME_PASSWORD"]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
