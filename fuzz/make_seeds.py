#!/usr/bin/env python3
"""Writes the seed inputs of the session fuzzers into corpus/session_handshake/ and
corpus/session_messages/. Each input starts with the byte that sets how reads are split
(0x80: whole reads; below: small chunks)."""
import os
import struct
import zlib

PASSWORD = b"fuzz-secret"
here = os.path.dirname(os.path.abspath(__file__))


def u8(v): return struct.pack(">B", v)
def u16(v): return struct.pack(">H", v)
def u32(v): return struct.pack(">I", v)
def s32(v): return struct.pack(">i", v)


V38, V37, V33 = b"RFB 003.008\n", b"RFB 003.007\n", b"RFB 003.003\n"
VENCRYPT, VNC_AUTH = 19, 2
X509_VNC, X509_PLAIN = 261, 262


def plain(password, user=b""):
    return u32(len(user)) + u32(len(password)) + user + password


def vencrypt(subtype):
    return u8(VENCRYPT) + b"\x00\x02" + u32(subtype)


def update(incremental, w=40, h=30):
    return u8(3) + u8(incremental) + u16(0) + u16(0) + u16(w) + u16(h)


def encodings(*codes):
    return u8(2) + b"\x00" + u16(len(codes)) + b"".join(s32(c) for c in codes)


def pixel_format(bpp, depth, big, true_colour, maxes, shifts):
    return (u8(0) + b"\x00" * 3 + u8(bpp) + u8(depth) + u8(big) + u8(true_colour) +
            b"".join(u16(m) for m in maxes) + bytes(shifts) + b"\x00" * 3)


def key(down, keysym): return u8(4) + u8(down) + u16(0) + u32(keysym)
def pointer(mask, x, y): return u8(5) + u8(mask) + u16(x) + u16(y)
def cut_text(text): return u8(6) + b"\x00" * 3 + u32(len(text)) + text


def file_begin(name, size): return u8(7) + u8(1) + u16(len(name)) + name + struct.pack(">Q", size)
def file_data(data): return u8(7) + u8(2) + u32(len(data)) + data
def file_end(): return u8(7) + u8(3)
def file_abort(reason): return u8(7) + u8(4) + u32(len(reason)) + reason
def file_image(png): return u8(7) + u8(5) + u32(len(png)) + png


PNG = b"\x89PNG\r\n\x1a\n" + b"\x00" * 16

handshake = {
    "x509plain": V38 + vencrypt(X509_PLAIN) + plain(PASSWORD) + u8(1) + update(0),
    "x509plain_user": V38 + vencrypt(X509_PLAIN) + plain(PASSWORD, b"someone") + u8(0),
    "x509plain_wrong": V38 + vencrypt(X509_PLAIN) + plain(b"guess"),
    "x509plain_too_long": V38 + vencrypt(X509_PLAIN) + u32(0) + u32(5000),
    "x509vnc": V38 + vencrypt(X509_VNC) + bytes(range(16)),
    "vncauth": V38 + u8(VNC_AUTH) + bytes(range(16)),
    "v37_vncauth": V37 + u8(VNC_AUTH) + bytes(range(16)),
    "v37_x509plain": V37 + vencrypt(X509_PLAIN) + plain(PASSWORD) + u8(1),
    "vencrypt_bad_version": V38 + u8(VENCRYPT) + b"\x00\x01",
    "vencrypt_bad_subtype": V38 + vencrypt(260),
    "security_none": V38 + u8(1),
    "v33": V33,
    "v_letters": b"RFB 003.00x\n",
    "v_other": b"RFB 004.001\n" + u8(VENCRYPT),
    "not_rfb": b"GET / HTTP/1.1\r\n\r\n",
}
handshake.update({k + "_split": v for k, v in list(handshake.items())[:6]})

messages = {
    "pixel_format_16": pixel_format(16, 16, 1, 1, (31, 63, 31), (11, 5, 0)) + update(0) + update(1),
    "pixel_format_8": pixel_format(8, 8, 0, 1, (7, 7, 3), (0, 3, 6)) + update(0),
    "pixel_format_colour_map": pixel_format(8, 8, 0, 0, (0, 0, 0), (0, 0, 0)),
    "encodings_tight": encodings(7, 6, 0, -32 + 6, -256 + 2, -223, -224) + update(0) + update(1),
    "encodings_zlib": encodings(6, -308) + update(0),
    "encodings_raw": encodings(0) + update(0, 10, 10) + update(1, 39, 29),
    "encodings_fine_quality": encodings(7, -512 + 80, -314, -313, -312) + update(0),
    "encodings_cursor": encodings(7, 0, -239, -232) + update(0) + pointer(0, 5, 5) + update(1),
    "encodings_vmware_pointer": encodings(0, -239, 0x574D5666) + update(0),
    "encodings_none": encodings() + update(0),
    "keys": key(1, 0xFFE3) + key(1, 0x61) + key(0, 0x61) + key(0, 0xFFE3) + key(1, 0x10000E9),
    "pointer": pointer(1, 10, 10) + pointer(0, 39, 29) + pointer(8, 65535, 65535),
    "cut_text": cut_text(b"hello \xe9 world"),
    "cut_text_huge": u8(6) + b"\x00" * 3 + u32(0xFFFFFFFF),
    "files": encodings(-307) + file_begin(b"a.txt", 5) + file_data(b"hello") + file_end(),
    "files_folder": encodings(-307) + file_begin(b"dir/", 0) + file_end() +
                    file_begin(b"dir/b.bin", 3) + file_data(b"xyz") + file_end(),
    "files_escape": encodings(-307) + file_begin(b"../../beside.txt", 1) + file_data(b"x") + file_end() +
                    file_begin(b"/tmp/x", 1) + file_data(b"x") + file_end(),
    "files_bidi": encodings(-307) + file_begin("invoice\u202efdp.exe".encode(), 1) + file_data(b"x") + file_end(),
    "files_abort": encodings(-307) + file_begin(b"c.txt", 10) + file_data(b"12345") + file_abort(b"stop") +
                   file_abort(b""),
    "files_short": encodings(-307) + file_begin(b"d.txt", 10) + file_data(b"12345") + file_end(),
    "files_image": encodings(-307) + file_image(PNG) + file_image(b"not png"),
    "files_caps": encodings(-307) + u8(7) + u8(0),
    "files_same_name": encodings(-307) + (file_begin(b"a", 1) + file_data(b"x") + file_end()) * 4,
    "unknown_type": u8(9) + b"\x00" * 8,
    "mixed": encodings(7, -239, -307, -223) + update(0) + key(1, 0x41) + pointer(1, 3, 4) + cut_text(b"x") +
             file_begin(b"m.txt", 2) + file_data(b"ok") + file_end() + update(1),
}
messages.update({k + "_split": v for k, v in list(messages.items())[:6]})


# Extended clipboard bodies (the bytes after the length field) and the messages around them.
def provide_text(text, flush=zlib.Z_SYNC_FLUSH):
    z = zlib.compressobj()
    return u32(0x10000001) + z.compress(u32(len(text)) + text) + z.flush(flush)


ext_bodies = {
    "caps": u32(0x1F000001) + u32(0),
    "notify": u32(0x08000001),
    "request": u32(0x02000001),
    "peek": u32(0x04000000),
    "provide": provide_text("Grüße Привет\r\n😀\0".encode()),
    "provide_finished": provide_text(b"a\nb", zlib.Z_FINISH),
    "provide_bomb": u32(0x10000001) + zlib.compress(u32(16) + b"\0" * (1 << 20)),
}


def ext_message(body): return u8(6) + b"\x00" * 3 + s32(-len(body)) + body


messages.update({
    "ext_clipboard": encodings(7, -1063131698) + b"".join(ext_message(b) for b in ext_bodies.values()) + update(0),
    "ext_clipboard_bad": encodings(-1063131698) + ext_message(u32(0x18000001)) + ext_message(b"\x10") +
                         u8(6) + b"\x00" * 3 + s32(-10485761),
})

for name, seeds in (("session_handshake", handshake), ("session_messages", messages), ("ext_clipboard", ext_bodies)):
    folder = os.path.join(here, "corpus", name)
    os.makedirs(folder, exist_ok=True)
    for key_name, body in seeds.items():
        split = b"\x03" if key_name.endswith("_split") else b"\x80"
        with open(os.path.join(folder, key_name), "wb") as f:
            f.write(body if name == "ext_clipboard" else split + body)
