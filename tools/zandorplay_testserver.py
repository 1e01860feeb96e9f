#!/usr/bin/env python3
"""A small stand-in for the music server, for tests and the demo.

It accepts one player on a TCP port, serves audio over HTTP from memory, sends
scripted commands ("strm", "audg", "grfe", "grfb", anything raw) and records every
message the player sends, with its arrival time, checking the fixed parts of the
"HELO" and "STAT" layouts as they arrive.

Use it as a module (TestServer) or from the command line with a script:
    zandorplay_testserver.py --port 3483 --serve /a.mp3=track1.mp3 --script demo.txt
"""

import argparse
import http.server
import socket
import socketserver
import struct
import sys
import threading
import time


class LayoutError(Exception):
    pass


class Message:
    """One message from the player: code, body and monotonic arrival time."""

    def __init__(self, code, body, when):
        self.code = code
        self.body = body
        self.time = when

    # STAT fields by their offsets in the whole record (8 bytes of header first).
    def stat_event(self):
        return self.body[0:4].decode("latin-1")

    def stat_bytes_received(self):
        return struct.unpack(">Q", self.body[15:23])[0]

    def stat_elapsed_seconds(self):
        return struct.unpack(">I", self.body[37:41])[0]

    def stat_elapsed_ms(self):
        return struct.unpack(">I", self.body[43:47])[0]

    def stat_buffers(self):
        """(stream buffer size, its fullness, output buffer size, its fullness)."""
        return struct.unpack(">II", self.body[7:15]) + struct.unpack(">II", self.body[29:37])

    def stat_server_timestamp(self):
        return self.body[47:51]

    def ir_code(self):
        return struct.unpack(">I", self.body[6:10])[0]

    def __repr__(self):
        if self.code == "STAT":
            return "STAT(%s, bytes=%d, ms=%d)" % (self.stat_event(), self.stat_bytes_received(), self.stat_elapsed_ms())
        return "%s(%s)" % (self.code, self.body.hex())


def check_layout(code, body):
    """Raises LayoutError when a fixed field of HELO or STAT is wrong."""
    if code == "HELO":
        if len(body) != 10 or body[0] != 3 or body[1] != 19 or body[8:10] != b"\xff\xff":
            raise LayoutError("HELO layout: %s" % body.hex())
    elif code == "STAT":
        if len(body) != 53:
            raise LayoutError("STAT length %d" % len(body))
        if body[4] != 0 or body[5:6] != b"p" or body[6] != 1:
            raise LayoutError("STAT fixed bytes 12..14: %s" % body[4:7].hex())
        stream_size, stream_fill = struct.unpack(">II", body[7:15])
        out_size, out_fill = struct.unpack(">II", body[29:37])
        if stream_fill > stream_size or out_fill > out_size:
            raise LayoutError("STAT buffer fuller than its size: %s" % body.hex())
        if body[23:25] != b"\xff\xff" or body[41:43] != b"\x01\xf4" or body[51:53] != b"\x00\x00":
            raise LayoutError("STAT fixed fields: %s" % body.hex())
        elapsed_s = struct.unpack(">I", body[37:41])[0]
        elapsed_ms = struct.unpack(">I", body[43:47])[0]
        if elapsed_s != elapsed_ms // 1000:
            raise LayoutError("STAT elapsed %d s vs %d ms" % (elapsed_s, elapsed_ms))
    elif code == "BYE!":
        if body != b"\x00":
            raise LayoutError("BYE! body %s" % body.hex())
    elif code == "IR  ":
        if len(body) != 10 or body[4] != 0xFF or body[5] != 32:
            raise LayoutError("IR layout: %s" % body.hex())
    elif code == "ANIC":
        if body:
            raise LayoutError("ANIC body %s" % body.hex())


def strm_payload(command, autostart="1", fmt="m", pcm_size="1", pcm_rate="3", pcm_channels="2",
                 pcm_endian="1", threshold=25, transition_period=0, transition_type="0", value=0,
                 http_port=0, http_ip=0, request=b""):
    """The payload of a "strm" frame, every field settable."""
    if isinstance(request, str):
        request = request.encode("latin-1")
    head = bytes([
        ord(command), ord(autostart), ord(fmt), ord(pcm_size), ord(pcm_rate), ord(pcm_channels),
        ord(pcm_endian), threshold & 0xFF, 0, transition_period & 0xFF, ord(transition_type), 0, 0, 0,
    ])
    return head + struct.pack(">IHI", value & 0xFFFFFFFF, http_port, http_ip) + request


def frame(opcode, payload):
    if isinstance(opcode, str):
        opcode = opcode.encode("latin-1")
    body = opcode + payload
    return struct.pack(">H", len(body) & 0xFFFF) + body


class _HttpHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def do_GET(self):
        server = self.server.owner
        server.http_requests.append((time.monotonic(), self.path, dict(self.headers)))
        item = server.files.get(self.path.split("?")[0])
        if item is None:
            self.send_error(404)
            return
        data, ctype, send_length, stall_at, head_interval, head_lines = item
        if head_interval:
            self._trickle_head(server, data, head_interval, head_lines)
            return
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        if send_length:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        rate = server.http_rate
        try:
            if stall_at is not None:
                # The body stops after stall_at bytes and the connection
                # stays open until the client gives up or the server closes.
                self.wfile.write(data[:stall_at])
                self.wfile.flush()
                server.closing.wait(60)
                return
            if not rate:
                self.wfile.write(data)
                return
            # Paced sending, for tests that need a slow source.
            chunk = max(1, rate // 20)
            for i in range(0, len(data), chunk):
                self.wfile.write(data[i:i + chunk])
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def _trickle_head(self, server, data, interval, lines):
        # A slow server: the head comes one line every interval seconds.
        try:
            self.wfile.write(b"HTTP/1.0 200 OK\r\n")
            self.wfile.flush()
            for i in range(lines):
                if server.closing.wait(interval):
                    return
                self.wfile.write(b"X-Slow-%d: %d\r\n" % (i, i))
                self.wfile.flush()
            self.wfile.write(b"\r\n" + data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        finally:
            server.http_closed.append((time.monotonic(), self.path))

    def log_message(self, *args):
        pass


class _ThreadingHttp(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class TestServer:
    """The server side of the player protocol on 127.0.0.1, plus an HTTP file server."""

    def __init__(self, port=0, http_port=0):
        self.files = {}
        self.http_requests = []
        self.http_closed = []  # (time, path) as trickled answers end
        self.http_rate = 0
        self.messages = []
        self.layout_errors = []
        self.connections = 0
        self._cond = threading.Condition()
        self._conn = None
        self._stop = False
        self.closing = threading.Event()  # set by close(): stalled bodies give up
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(4)
        self.port = self._listener.getsockname()[1]
        self._http = _ThreadingHttp(("127.0.0.1", http_port), _HttpHandler)
        self._http.owner = self
        self.http_port = self._http.server_address[1]
        self.t0 = time.monotonic()
        self._threads = [
            threading.Thread(target=self._accept_loop, daemon=True),
            threading.Thread(target=self._http.serve_forever, daemon=True),
        ]
        for t in self._threads:
            t.start()

    # -- files -------------------------------------------------------------
    def serve(self, path, data, content_type="audio/mpeg", send_length=True, stall_at=None,
              head_interval=None, head_lines=0):
        """Serves data at path. send_length False: no Content-Length, the
        body ends when the connection closes (as a transcoding server sends).
        stall_at: the body stops after that many bytes and hangs.
        head_interval: the answer's head comes one line every head_interval
        seconds, head_lines header lines in all, before the body."""
        self.files[path] = (data, content_type, send_length, stall_at, head_interval, head_lines)

    # -- player connection --------------------------------------------------
    def _accept_loop(self):
        while not self._stop:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._cond:
                if self._conn is not None:
                    try:
                        self._conn.close()
                    except OSError:
                        pass
                self._conn = conn
                self.connections += 1
                self._cond.notify_all()
            threading.Thread(target=self._read_loop, args=(conn,), daemon=True).start()

    def _read_loop(self, conn):
        buf = b""
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                with self._cond:
                    if self._conn is conn:
                        self._conn = None
                    self._cond.notify_all()
                return
            buf += data
            while len(buf) >= 8:
                code = buf[0:4].decode("latin-1")
                length = struct.unpack(">I", buf[4:8])[0]
                if len(buf) < 8 + length:
                    break
                body = buf[8:8 + length]
                buf = buf[8 + length:]
                try:
                    check_layout(code, body)
                except LayoutError as e:
                    self.layout_errors.append(str(e))
                with self._cond:
                    self.messages.append(Message(code, body, time.monotonic()))
                    self._cond.notify_all()

    def connected(self):
        with self._cond:
            return self._conn is not None

    def wait_connected(self, timeout=10.0):
        with self._cond:
            return self._cond.wait_for(lambda: self._conn is not None, timeout)

    def send(self, opcode, payload=b""):
        self.send_bytes(frame(opcode, payload))

    def send_bytes(self, data):
        with self._cond:
            conn = self._conn
        if conn is None:
            raise ConnectionError("no player connected")
        conn.sendall(data)

    def strm(self, command, **fields):
        self.send("strm", strm_payload(command, **fields))

    def play(self, path, fmt="m", autostart="1", **fields):
        """Sends "strm" s for a file served here."""
        request = "GET %s HTTP/1.0\r\nUser-Agent: test\r\n\r\n" % path
        self.strm("s", autostart=autostart, fmt=fmt, http_port=self.http_port,
                  http_ip=0x7F000001, request=request, **fields)

    def audg(self, left, right):
        self.send("audg", struct.pack(">II", left & 0xFFFFFFFF, right & 0xFFFFFFFF) + bytes(10))

    def grfe(self, bitmap, transition=0):
        self.send("grfe", bytes([0, 0, transition, 0]) + bitmap)

    def grfb(self, code):
        self.send("grfb", struct.pack(">H", code))

    def disconnect_player(self):
        with self._cond:
            conn, self._conn = self._conn, None
        if conn:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()

    # -- what arrived ---------------------------------------------------------
    def events(self, since=0):
        """STAT event codes in arrival order, from message index since."""
        with self._cond:
            return [m.stat_event() for m in self.messages[since:] if m.code == "STAT"]

    def wait_for(self, pred, timeout=10.0):
        """Waits until pred(messages) is true; returns the last result."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                r = pred(self.messages)
                if r or time.monotonic() >= end:
                    return r
                self._cond.wait(min(0.1, max(0.0, end - time.monotonic())))

    def wait_event(self, event, since=0, timeout=10.0):
        """The first STAT with this event code at or after index since, or None."""
        def find(msgs):
            for m in msgs[since:]:
                if m.code == "STAT" and m.stat_event() == event:
                    return m
            return None
        return self.wait_for(find, timeout)

    def wait_code(self, code, since=0, timeout=10.0):
        def find(msgs):
            for m in msgs[since:]:
                if m.code == code:
                    return m
            return None
        return self.wait_for(find, timeout)

    def mark(self):
        with self._cond:
            return len(self.messages)

    def close(self):
        self._stop = True
        self.closing.set()
        self.disconnect_player()
        try:
            # shutdown wakes the accepting thread; close alone would leave it listening.
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self._listener.close()
        except OSError:
            pass
        self._http.shutdown()
        self._http.server_close()


def _run_script(server, path):
    """Script lines: "wait SECONDS", "connect", "play PATH [m|p]", "strm C", "audg L R",
    "grfb CODE", "event CODE" (wait for that STAT), "print TEXT"."""
    with open(path) as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            word, *args = line.split()
            if word == "wait":
                time.sleep(float(args[0]))
            elif word == "connect":
                server.wait_connected(60)
            elif word == "play":
                server.play(args[0], fmt=args[1] if len(args) > 1 else "m")
            elif word == "strm":
                server.strm(args[0], value=int(args[1]) if len(args) > 1 else 0)
            elif word == "audg":
                server.audg(int(args[0]), int(args[1]))
            elif word == "grfb":
                server.grfb(int(args[0]))
            elif word == "event":
                server.wait_event(args[0], timeout=60)
            elif word == "print":
                print(" ".join(args), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--port", type=int, default=3483)
    ap.add_argument("--http-port", type=int, default=0)
    ap.add_argument("--serve", action="append", default=[], help="URLPATH=FILE")
    ap.add_argument("--script", help="command script to run once a player connects")
    args = ap.parse_args()
    server = TestServer(args.port, args.http_port)
    for item in args.serve:
        urlpath, _, filename = item.partition("=")
        with open(filename, "rb") as f:
            server.serve(urlpath, f.read())
    print("listening on 127.0.0.1:%d, HTTP on %d" % (server.port, server.http_port), flush=True)
    try:
        if args.script:
            _run_script(server, args.script)
        else:
            while True:
                time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        for m in server.messages:
            print("%8.3f %r" % (m.time - server.t0, m))
        server.close()
    return 1 if server.layout_errors else 0


if __name__ == "__main__":
    sys.exit(main())
