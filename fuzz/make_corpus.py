#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets under fuzz/corpus/<target>/.

Each seed is a real encoding of what the target decodes, built here field by field, so that the
fuzzer starts from inputs that pass the first checks. Run it again after changing a format;
the files it writes are kept in the tree. (markup's seeds are kept by hand.)
"""
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def u16(text):
    return text.encode("utf-16-le")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- IPC: the CMsg block, archives, frames ------------------------------------------------

def cmsg(command, source, target, payload=b""):
    block = b""
    for text in (command, source, target):
        field = u16(text)[:78]
        block += field + b"\0" * (80 - len(field))
    block += struct.pack("<II", len(payload), 0)
    assert len(block) == 248
    return block + payload


def frame(name, request_id, body, response=0, data_frame=0, one_way=0, count=0):
    header = struct.pack("<BBBBi8s24siI", response, data_frame, one_way, 0, count, b"\0" * 8,
                         name.encode("ascii"), request_id, len(body))
    assert len(header) == 48
    return header + body


def krn_msg(kind, command, source, target, payload=b""):
    return struct.pack("<i", kind) + cmsg(command, source, target, payload)


def ipc_seeds():
    # archive: byte 0 is the length of the script of slot reads that follows.
    def archive(ops, data):
        return bytes([len(ops)]) + bytes(ops) + data
    write("ipc_archive", "msg", archive([0], cmsg("com_ui_autorun", "DOZAZOZU1234", "VTKERNEL", b"\x01\0\0\0")))
    write("ipc_archive", "msg_cut_payload", archive([0], cmsg("Echo", "a", "Diagnostics", b"xyz")[:250]))
    write("ipc_archive", "msg_short", archive([0], b"\x41\0" * 60))
    write("ipc_archive", "scalars", archive([3, 4, 5, 6, 7, 8, 9, 2, 1],
                                          struct.pack("<ibBqQIif", -5, 65, 1, -1 << 40, 1 << 63, 7, 9, 1.5) + bytes(range(16))))
    write("ipc_archive", "strings", archive([10, 11, 10], b"plain\0" + u16("wide") + b"\0\0" + b"unterminated"))
    write("ipc_archive", "rest_as_msg", archive([3, 12], struct.pack("<i", 0x100) + cmsg("Stats", "ui", "Diagnostics")))
    # reassembler: byte 0 seeds the read sizes, the rest is the stream.
    init = frame("InitTask", 1, struct.pack("<ii", 0, 1234))
    push = frame("InitTask", 1, krn_msg(0x101, "Pushed", "Diagnostics", "DOZAZOZU1234", b"\x08\x01"), response=1, data_frame=1)
    end = frame("InitTask", 1, b"", response=1, count=1)
    write("ipc_reassembler", "request", b"\x07" + init)
    write("ipc_reassembler", "responses", b"\x31" + push + end)
    write("ipc_reassembler", "one_way", b"\x02" + frame("KrnMsg", 9, krn_msg(0x101, "Stop", "ui", "Diagnostics"), one_way=1))
    write("ipc_reassembler", "partial", b"\x10" + init + push[:60])
    write("ipc_reassembler", "big_body", b"\x55" + frame("KrnMsg", 3, krn_msg(0x100, "Echo", "ui", "Diagnostics", b"z" * 5000)))
    # krn_msg: a push's body.
    write("krn_msg", "posted", krn_msg(0x101, "com_ui_restartwindow", "VTKERNEL", "DOZAZOZU1234"))
    write("krn_msg", "sent_payload", krn_msg(0x100, "Exam_Opt_Scan_Result", "SysOptEngine", "DOZAZOZU77", b"\x08\x01\x12\x03abc"))
    write("krn_msg", "long_fields", krn_msg(0x100, "C" * 39, "S" * 45, "T" * 39, b"\0"))
    write("krn_msg", "chinese", krn_msg(0x101, "漏洞修复", "LeakRepair", "DOZAZOZU5", "完成".encode("utf-8")))
    write("krn_msg", "cut_payload", krn_msg(0x101, "Pushed", "Diagnostics", "ui", b"payload")[:-3])
    write("krn_msg", "type_only", struct.pack("<i", 0x101))
    write("krn_msg", "init_task", struct.pack("<ii", 0, 4242))


# ---- the emulation's files ---------------------------------------------------------------

def profile_seeds():
    text = "; settings\r\n[General]\r\nLanguage = zh-CN\r\nCount=0x1F\r\n\r\n[Paths]\r\nHome=\"C:\\Velto\"\r\nflag\r\n"
    write("profile", "crlf.ini", text)
    write("profile", "lf_no_final_break.ini", "top=1\n[A]\nx = 1\n[a]\ny=2\n[B]\nz=3")
    write("profile", "utf8_bom.ini", b"\xEF\xBB\xBF[\xE8\xAE\xBE\xE7\xBD\xAE]\nname=\xE5\x80\xBC\n")
    write("profile", "utf16le.ini", b"\xFF\xFE" + u16("[Section]\r\nkey=value\r\n[Other]\r\nn=-12\r\n"))
    write("profile", "utf16be.ini", b"\xFE\xFF" + "[S]\rk=v\r".encode("utf-16-be"))
    write("profile", "odd_utf16.ini", b"\xFF\xFE" + u16("[S]\r\nk=v") + b"X")
    write("profile", "odd.ini", "[ spaced ]\n  k  =  'q'  \n[broken\n=novalue\n;[C]\n[D]x\nk=\"\n")


def registry_seeds():
    write("registry", "hive", "velto-registry 1\nkey SOFTWARE\nkey SOFTWARE\\Velto\nvalue 1 43003a005c000000 Path\n"
                              "value 4 01000000 AUOptions\nvalue 3 - @\n")
    write("registry", "escapes", "velto-registry 1\nkey A%25B\nkey A%25B\\%40at\nvalue 1 4100 %40name\nvalue 7 610000000000 multi\n")
    write("registry", "crlf", "velto-registry 1\r\nvalue 1 78000000 root\r\nkey K\r\n")
    write("registry", "damaged", "velto-registry 1\nkey K\nvalue x 00 bad\nsomething else\n")
    write("registry", "unicode", "velto-registry 1\nkey 软件\\Tidewell\nvalue 1 - 名称\n")
    write("registry", "no_header", "key K\nvalue 4 01000000 v\n")
    # a key name with an escaped separator (split in two when rewritten, once)
    write("registry", "escaped_separator", "velto-registry 1\nkey A%5CB\nvalue 4 01000000 v\n")
    # a name with a replacement character and malformed UTF-8 (grew on every rewrite once)
    write("registry", "replacement_char", b"velto-registry 1\nkey K\nvalue 1 - \xef\xbf\xbd\xff\xe7\xa7\xb0\n")


# ---- installation files ------------------------------------------------------------------

def settings_seeds():
    write("url_ini", "plain", "[DataReport]\r\nReportURL=http://report.example/r\r\n")
    write("url_ini", "default_key", "[DataReport]\nReportURL=http://%host%/r?x=%host%\n[host]\ndefault=cn\ncn=cn.example\n")
    write("url_ini", "zones", "[DataReport]\nReportURL=http://%zone%/r\n[zone]\n{+08:00,+09:00}=asia.example\n"
                              "(-12:00,+00:00}=west.example\n{+00:00,+00:30)=utc.example\ndefault=any.example\n")
    write("url_ini", "self_reference", "[DataReport]\nReportURL=%a%%a%\n[a]\ndefault=%a%%a%\n")
    write("url_ini", "unused_percent", "[DataReport]\nReportURL=100%% sure %x% and %\n")
    write("version_xml", "version", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<VersionInfo>\n"
                                    "  <ProgramVersion Time=\"2024-05-01 10:00\">3.7.0.1024</ProgramVersion>\n</VersionInfo>\n")
    write("version_xml", "case", "<versioninfo><other/><PROGRAMVERSION time=\"x\" Time=\"2024-05-01T10:00:00\">3.7</PROGRAMVERSION></versioninfo>")
    write("version_xml", "no_text", "<VersionInfo><ProgramVersion/></VersionInfo>")
    write("version_xml", "broken", "<VersionInfo><ProgramVersion>3.7</VersionInfo>")
    # ending in a UTF-8 lead byte (TinyXML read past the buffer, once)
    write("version_xml", "trailing_lead_byte", b"<VersionInfo><ProgramVersion Time=\"2023-05<Versi\xec")


# ---- LeakRepair ---------------------------------------------------------------------------

def varint(value):
    out = b""
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, data):
    return varint(number << 3 | 2) + varint(len(data)) + data


def leak_seeds():
    header = field_varint(1, 2)
    write("leak_repair_records", "header", header)
    write("leak_repair_records", "windows_update", field_bytes(1, header) + field_varint(2, 1))
    write("leak_repair_records", "predownload", field_bytes(1, field_varint(1, 1)) + field_varint(2, 1) + field_varint(3, 5))
    write("leak_repair_records", "big_numbers", field_bytes(1, field_varint(1, 3)) + field_varint(2, 0xFFFFFFFF) + field_varint(3, 1 << 40))
    write("leak_repair_records", "unknown_type", field_bytes(1, field_varint(1, 99)) + field_varint(2, 1))
    write("leak_repair_records", "unknown_field", field_varint(1, 1) + field_bytes(15, b"extra"))
    write("leak_state", "state", "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<leakrepair-state>\n"
                                 "    <installed id=\"4012212\" date=\"2024-05-01\" />\n    <windows-update start=\"1\" />\n"
                                 "    <predownload enable=\"1\" number=\"5\" />\n</leakrepair-state>\n")
    write("leak_state", "empty", "<leakrepair-state/>")
    write("leak_state", "bad_number", "<leakrepair-state><installed id=\"-1\" date=\"x\"/></leakrepair-state>")
    # a date the XML library wrote into a file it could not read back (once)
    write("leak_state", "malformed_date", b"<leakrepair-state><installed id=\"101\" date=\xc7 /></leakrepair-state>")
    write("leak_state", "odd_date", "<leakrepair-state><installed id=\"7\" date=\"a &amp; b  c&#10;\"/></leakrepair-state>")


# ---- the kernel service's engines ---------------------------------------------------------

def shell_payload(program, parameters, words=(1, 1)):
    def field(text, units):
        data = u16(text)[:2 * (units - 1)]
        return data + b"\0" * (2 * units - len(data))
    return struct.pack("<II", *words) + field(program, 260) + field(parameters, 1024)


def link(base, suffix, environment="", strings=("..\\relative.exe", "--flag"), item_list=b""):
    flags = 0x2 | 0x8 | 0x20 | 0x80 | (0x200 if environment else 0) | (0x1 if item_list else 0)
    out = struct.pack("<I", 0x4C) + bytes([0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46])
    out += struct.pack("<I", flags)
    out += b"\0" * (0x4C - len(out))
    if item_list:
        out += struct.pack("<H", len(item_list)) + item_list
    base_offset = 28
    suffix_offset = base_offset + len(base) + 1
    size = suffix_offset + len(suffix) + 1
    out += struct.pack("<IIIIIII", size, 28, 1, 0, base_offset, 0, suffix_offset)
    out += base.encode("latin-1") + b"\0" + suffix.encode("latin-1") + b"\0"
    for text in strings:
        out += struct.pack("<H", len(text)) + u16(text)
    if environment:
        ansi = environment.encode("latin-1")
        out += struct.pack("<II", 0x314, 0xA0000001) + ansi + b"\0" * (260 - len(ansi))
        wide = u16(environment)
        out += wide + b"\0" * (520 - len(wide))
    return out + struct.pack("<I", 0)


def network_link():
    # LinkInfo with a network share (CommonNetworkRelativeLink) and a suffix, 8-bit strings.
    out = struct.pack("<I", 0x4C) + bytes([0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46])
    out += struct.pack("<I", 0x2)
    out += b"\0" * (0x4C - len(out))
    share = b"\\\\server\\share\0"
    network = struct.pack("<IIIII", 20 + len(share), 0, 20, 0, 0) + share
    suffix = b"dir\\tool.exe\0"
    network_offset = 28
    suffix_offset = network_offset + len(network)
    size = suffix_offset + len(suffix)
    out += struct.pack("<IIIIIII", size, 28, 2, 0, 0, network_offset, suffix_offset) + network + suffix
    return out + struct.pack("<I", 0)


def engine_seeds():
    write("vtkernel_payloads", "notepad", shell_payload("C:\\Windows\\notepad.exe", "C:\\readme.txt"))
    write("vtkernel_payloads", "chinese", shell_payload("C:\\程序\\工具.exe", ""))
    write("vtkernel_payloads", "long", shell_payload("P" * 259, "a" * 1023))
    write("vtkernel_payloads", "no_program", shell_payload("", "x"))
    write("vtkernel_payloads", "wrong_words", shell_payload("x.exe", "", words=(2, 1)))
    write("vtkernel_payloads", "short", shell_payload("x.exe", "")[:100])
    write("shell_link", "local", link("C:\\Program Files\\", "App\\app.exe", "%ProgramFiles%\\App\\app.exe"))
    write("shell_link", "item_list", link("C:\\", "tool.exe", item_list=b"\x14\x00" + b"\x1f\x50" + b"\0" * 18 + b"\0\0"))
    write("shell_link", "latin1", link("C:\\", "caf\xe9.exe", strings=("w\xe9", "", "args")))
    write("shell_link", "network", network_link())
    write("key_file", "desktop", "[Desktop Entry]\nType=Application\nName=Velto\nName[zh_CN]=维尔托\n"
                                 "Exec=env LANG=C \"/opt/velto/bin/velto\" --start %U\nX-GNOME-Autostart-enabled=true\n")
    write("key_file", "unit", "# unit\n[Unit]\nDescription=Velto\n[Service]\nExecStart=-/usr/bin/velto \\\n  --daemon\n"
                              "ExecStart=/bin/sh -c 'echo %h'\n[Install]\nWantedBy=default.target\n")
    write("key_file", "odd", "junk line\n[unterminated\n=value\n ; comment\n[G]\r\nk = v \r\n")
    write("record_text", "backup", "# startup backup record\nid=3\nlocation=C:\\Users\\me\\Start Menu\\x.lnk\n"
                                   "value=line1\\nline2\\rend\\0\\\\\nkind=shortcut\n")
    write("record_text", "crlf", "a=1\r\nb=\r\n#c=3\r\n")
    write("record_text", "bad", "ok=1\nno equals here\n")
    write("record_text", "made", "k1\x01v\\al\nue\x01k2\x01\x00\r")
    write("command_line", "desktop_exec", "env -u HOME LANG=C \\\"/opt/My\\sApp/app\\\" --flag \"quoted arg\" \"a\\\\$b\"")
    write("command_line", "unit", "-@/usr/bin/velto --home %h --percent %% 'single q' \"double \\\" q\"")
    write("command_line", "windows", "C:\\Program Files\\Velto\\velto.exe /silent")
    write("command_line", "windows_quoted", "  \"C:\\Program Files\\Velto\\velto.exe\" --start")


def main():
    ipc_seeds()
    profile_seeds()
    registry_seeds()
    settings_seeds()
    leak_seeds()
    engine_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
