#!/usr/bin/python3
"""A slow, distant link between a viewer and a server, on 127.0.0.1.

Listens on 127.0.0.1:LISTEN and forwards every connection to 127.0.0.1:TARGET. Each direction
adds a fixed one-way delay; the server-to-viewer direction also goes through a bottleneck of a
given rate. The bottleneck is a token bucket in front of a bounded queue: when the queue is
full the relay stops reading from the server, so the server's socket fills and it feels
TCP back-pressure, as behind a router; nothing is dropped. After the bottleneck every byte
spends the one-way delay in flight before it reaches the viewer.

    relay.py LISTEN TARGET [--delay-ms 20] [--down-mbit 10] [--up-mbit 0] [--queue-kb 64]
    relay.py --self-test [--delay-ms 20] [--down-mbit 10]

Viewer-to-server bytes are parsed as RFB once past the handshake (None or VNC authentication),
counting FramebufferUpdateRequest and ClientFence messages. On SIGUSR1 the relay prints one
line per open connection:
    stats ID SECONDS DOWN_BYTES UP_BYTES REQUESTS FENCES PARSED
and one such line when a connection closes ("closed" in place of "stats"). PARSED is 0 when
the stream could not be followed (other security types), so REQUESTS and FENCES mean nothing.
"""
import argparse
import collections
import signal
import socket
import struct
import sys
import threading
import time

CHUNK = 4096  # bytes the bottleneck sends at once: 3.3 ms at 10 Mbit/s
BURST = 16384  # the token bucket's depth


class Direction:
    """One direction of one connection: reader -> bounded queue -> pacer -> delay line -> writer."""

    def __init__(self, src, dst, delay, rate_bps, queue_limit, on_bytes):
        self.src, self.dst = src, dst
        self.delay, self.rate = delay, rate_bps
        self.limit = queue_limit
        self.on_bytes = on_bytes
        self.queue = collections.deque()  # bytes waiting for the bottleneck
        self.queued = 0
        self.flight = collections.deque()  # (due time, bytes) after the bottleneck
        self.lock = threading.Condition()
        self.eof = False  # the source closed
        self.done = False  # everything written (or the destination failed)
        self.threads = [threading.Thread(target=f, daemon=True) for f in (self.read, self.pace, self.write)]
        for t in self.threads:
            t.start()

    def read(self):
        while True:
            try:
                data = self.src.recv(65536)
            except OSError:
                data = b""
            with self.lock:
                if not data:
                    self.eof = True
                    self.lock.notify_all()
                    return
                self.on_bytes(data)
                self.queue.append(data)
                self.queued += len(data)
                self.lock.notify_all()
                while self.queued >= self.limit and not self.done:
                    self.lock.wait()
                if self.done:
                    return

    def pace(self):
        free_at = time.monotonic()  # when the bottleneck is next idle
        while True:
            with self.lock:
                while not self.queue and not self.eof and not self.done:
                    self.lock.wait()
                if self.done or (not self.queue and self.eof):
                    self.flight.append((None, None))
                    self.lock.notify_all()
                    return
                data = self.queue.popleft()
                if len(data) > CHUNK:
                    self.queue.appendleft(data[CHUNK:])
                    data = data[:CHUNK]
                self.queued -= len(data)
                self.lock.notify_all()
            now = time.monotonic()
            if self.rate > 0:
                # A bucket of BURST bytes: a late wake-up is made up for, an idle link is not.
                free_at = max(free_at, now - BURST * 8 / self.rate) + len(data) * 8 / self.rate
                if free_at > now:
                    time.sleep(free_at - now)
                sent = max(free_at, now)
            else:
                sent = now
            with self.lock:
                self.flight.append((sent + self.delay, data))
                self.lock.notify_all()

    def write(self):
        try:
            while True:
                with self.lock:
                    while not self.flight:
                        self.lock.wait()
                    due, data = self.flight.popleft()
                if due is None:
                    break
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                self.dst.sendall(data)
            self.dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        with self.lock:
            self.done = True
            self.lock.notify_all()


class RfbClientParser:
    """Follows the viewer-to-server byte stream and counts update requests and fences."""

    def __init__(self):
        self.buf = b""
        self.stage = "version"
        self.ok = True
        self.requests = 0
        self.fences = 0

    def feed(self, data):
        if not self.ok:
            return
        self.buf += data
        while self.ok:
            n = self.step()
            if n == 0:
                break
            self.buf = self.buf[n:]

    def step(self):
        """Consumes one handshake item or message; 0 when more bytes are needed."""
        b = self.buf
        if self.stage == "version":
            if len(b) < 12:
                return 0
            self.stage = "security"
            return 12
        if self.stage == "security":
            if len(b) < 1:
                return 0
            if b[0] == 2:
                self.stage = "response"
            elif b[0] == 1:
                self.stage = "init"
            else:
                self.ok = False
            return 1
        if self.stage == "response":
            if len(b) < 16:
                return 0
            self.stage = "init"
            return 16
        if self.stage == "init":
            if len(b) < 1:
                return 0
            self.stage = "messages"
            return 1
        if not b:
            return 0
        t = b[0]
        fixed = {0: 20, 3: 10, 4: 8, 5: 6, 150: 10}
        if t in fixed:
            if len(b) < fixed[t]:
                return 0
            if t == 3:
                self.requests += 1
            return fixed[t]
        if t == 2:  # SetEncodings
            if len(b) < 4:
                return 0
            n = 4 + 4 * struct.unpack(">H", b[2:4])[0]
        elif t == 6:  # ClientCutText (a negative length: extended clipboard)
            if len(b) < 8:
                return 0
            n = 8 + abs(struct.unpack(">i", b[4:8])[0])
        elif t == 248:  # ClientFence
            if len(b) < 9:
                return 0
            n = 9 + b[8]
            if len(b) >= n:
                self.fences += 1
        elif t == 251:  # SetDesktopSize
            if len(b) < 8:
                return 0
            n = 8 + 16 * b[6]
        else:
            self.ok = False
            return 0
        return n if len(b) >= n else 0


class Connection:
    ids = 0

    def __init__(self, viewer, target, args):
        Connection.ids += 1
        self.id = Connection.ids
        self.start = time.monotonic()
        self.down = 0
        self.up = 0
        self.parser = RfbClientParser()
        server = socket.create_connection(("127.0.0.1", target))
        for s in (viewer, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Small kernel buffers at the bottleneck's ends, so that what waits is in our queue
        # and the server feels back-pressure soon, as it would behind a slow link.
        server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * 1024)
        viewer.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 32 * 1024)
        delay = args.delay_ms / 1000
        self.sockets = (viewer, server)
        self.dirs = [
            Direction(server, viewer, delay, args.down_mbit * 1e6, args.queue_kb * 1024, self.count_down),
            Direction(viewer, server, delay, args.up_mbit * 1e6, args.queue_kb * 1024, self.count_up),
        ]

    def count_down(self, data):
        self.down += len(data)

    def count_up(self, data):
        self.up += len(data)
        self.parser.feed(data)

    def line(self, word):
        p = self.parser
        return "%s %d %.3f %d %d %d %d %d" % (word, self.id, time.monotonic() - self.start, self.down, self.up,
                                               p.requests, p.fences, 1 if p.ok else 0)

    def finished(self):
        return all(d.done or (d.eof and not d.flight and not d.queue) for d in self.dirs)


def serve(args):
    live = []
    lock = threading.Lock()

    def dump(*_):
        with lock:
            for c in live:
                print(c.line("stats"), flush=True)

    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGUSR1, dump)
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.listen))
    listener.listen(16)
    print("listening %d -> %d" % (args.listen, args.target), flush=True)

    def watch(c):
        for d in c.dirs:
            for t in d.threads:
                t.join()
            # One side closed and its bytes delivered: close the other direction too.
            for s in c.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        with lock:
            live.remove(c)
            print(c.line("closed"), flush=True)
        for s in c.sockets:
            s.close()

    while True:
        viewer, _ = listener.accept()
        try:
            c = Connection(viewer, args.target, args)
        except OSError as e:
            print("cannot reach the target: %s" % e, flush=True)
            viewer.close()
            continue
        with lock:
            live.append(c)
        threading.Thread(target=watch, args=(c,), daemon=True).start()


def self_test(args):
    """Round trip of small messages and bulk throughput through the relay, against a local peer."""
    peer = socket.socket()
    peer.bind(("127.0.0.1", 0))
    peer.listen(4)
    target = peer.getsockname()[1]
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    listen = probe.getsockname()[1]
    probe.close()
    args.listen, args.target = listen, target
    threading.Thread(target=serve, args=(args,), daemon=True).start()
    time.sleep(0.3)
    total = 4 * 1000 * 1000

    def peer_side():
        s, _ = peer.accept()
        while True:  # echo one-byte pings until "B" asks for the bulk transfer
            b = s.recv(1)
            if b == b"B" or not b:
                break
            s.sendall(b)
        block = bytes(65536)
        left = total
        while left > 0:
            n = min(left, len(block))
            s.sendall(block[:n])
            left -= n
        s.close()

    threading.Thread(target=peer_side, daemon=True).start()
    c = socket.create_connection(("127.0.0.1", listen))
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    rtts = []
    for _ in range(10):
        t = time.monotonic()
        c.sendall(b"p")
        c.recv(1)
        rtts.append((time.monotonic() - t) * 1000)
    c.sendall(b"B")
    t = time.monotonic()
    got = 0
    first = None
    while True:
        d = c.recv(65536)
        if not d:
            break
        if first is None:
            first = (time.monotonic() - t) * 1000
            t1, skip = time.monotonic(), len(d)
        got += len(d)
        last = time.monotonic()
    secs = last - t1
    rtts.sort()
    mbit = (got - skip) * 8 / secs / 1e6
    print("round trip: median %.1f ms (min %.1f, max %.1f), expected %.0f ms" %
          (rtts[len(rtts) // 2], rtts[0], rtts[-1], 2 * args.delay_ms))
    print("bulk: %d bytes in %.2f s = %.2f Mbit/s, expected %.1f; first byte after %.1f ms" %
          (got, secs, mbit, args.down_mbit, first or 0))
    good = got == total and abs(rtts[len(rtts) // 2] - 2 * args.delay_ms) < max(5, 0.15 * 2 * args.delay_ms)
    good = good and (args.down_mbit <= 0 or abs(mbit - args.down_mbit) < 0.1 * args.down_mbit)
    print("self-test", "passed" if good else "FAILED")
    return 0 if good else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("listen", type=int, nargs="?")
    ap.add_argument("target", type=int, nargs="?")
    ap.add_argument("--delay-ms", type=float, default=20, help="one-way delay, each direction")
    ap.add_argument("--down-mbit", type=float, default=10, help="server-to-viewer rate (0: unlimited)")
    ap.add_argument("--up-mbit", type=float, default=0, help="viewer-to-server rate (0: unlimited)")
    ap.add_argument("--queue-kb", type=int, default=64, help="bytes the bottleneck queues before back-pressure")
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    if args.self_test:
        sys.exit(self_test(args))
    if args.listen is None or args.target is None:
        ap.error("LISTEN and TARGET ports are required")
    serve(args)


if __name__ == "__main__":
    main()
