#!/usr/bin/python3
"""Writes the seed corpora fuzz/corpus/<target>/ from the inputs the unit and
end-to-end tests use (and the shipped cfg/ files). Run it again after a test
gains an input worth seeding; the files are named by their content's hash,
so a second run adds only what is new.

    /usr/bin/python3 fuzz/make_corpus.py
"""
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
E2E = os.path.join(ROOT, "tests", "e2e")
CFG = os.path.join(ROOT, "programdir", "cfg")
SEPARATOR = b"\n----\n"


def cfg(name):
    with open(os.path.join(CFG, name), "rb") as f:
        return f.read()


def b(text):
    return text if isinstance(text, bytes) else text.encode("utf-8")


def joined(*parts):
    return SEPARATOR.join(b(p) for p in parts)


# ---- HTTP: heads from the request and security tests
HEADS = [
    "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
    "GET /index.html HTTP/1.0\r\n\r\n",
    "HEAD /sub/info.php/extra/path?x=1&y=%20 HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
    "POST /form.php HTTP/1.1\r\nHost: a\r\nContent-Type: multipart/form-data; boundary=xyz\r\n"
    "Content-Length: 12\r\nExpect: 100-continue\r\n\r\nhello world!",
    "PUT /dav/file.txt HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "PROPFIND /dav/ HTTP/1.1\r\nHost: a\r\nDepth: 1\r\nContent-Length: 0\r\n\r\n",
    "GET http://www.site.test:8080/extra/a%2fb?q HTTP/1.1\r\nHost: other\r\n\r\n",
    "GET /../../etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /%2e%2e/%2e%2e/x HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /a/./b/../c//d\\e HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /Mixed/%C3%A4.txt HTTP/1.1\r\nHost: a\r\nRange: bytes=0-9\r\nIf-Modified-Since: x\r\n\r\n",
    "\r\n\r\nGET / HTTP/1.1\nHost: a\nHost: a\n\n",
    "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
    "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
    "MOVE /dav/a HTTP/1.1\r\nHost: a\r\nDestination: http://a/dav/b\r\nOverwrite: F\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\n folded: line\r\n\r\n",
    "GET /x HTTP/1.1\r\nHost: a\rb\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nCookie: a=b; c=d\r\nUser-Agent: t\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n",
]

URIS = ["/", "/a//b\\d?x=1?y=2", "/%41%42", "/%4G", "/abc%", "/a%00.txt", "/x/info.phpx",
        "/extra/x/../y", "/dav/x.php/y", "/sub/info.php/a/b.php/c", "/Mixed/../mixed/x",
        "/a/%2e%2e/%2e%2e/b", "/a%5c..%5c..%5cb", "/webdav/%E4%F6", "/a/./b/../../..", "x?a"]

RANGES = [("bytes=0-0", ""), ("bytes=100-199", ""), ("Bytes = 7 - 9 ", ""), ("bytes=100-", ""),
          ("bytes=-100", ""), ("bytes=-0", ""), ("bytes=5-4", ""), ("bytes=0-1,3-4", ""),
          ("bytes=99999999999999999999-", ""), ("bytes=0-", "Mon, 01 Jan 2024 00:00:00 GMT"),
          ("bytes=50-", "Tue, 02 Jan 2024 00:00:00 GMT"), ("", "Mon, 01 Jan 2024 00:00:00 GMT")]

CGI_OUTPUTS = [
    "Status: 404 Not Here\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\nSet-Cookie: b=2\r\n\r\nbody\r\nmore",
    "status:   302\r\nLocation: /x\r\n\r\n",
    "Status: 404\nStatus: 500\n\n",
    "A: 1\n\r\nrest",
    "Content-Type: text/html\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
    "X-Long: " + "v" * 300 + "\r\nTransfer-Encoding: chunked\r\n\r\n",
    "Location: http://example.test/\r\nStatus: 301\r\n\r\n",
    "Content-Encoding: gzip\nVary: Accept\nVary: Cookie\n\nbody",
]


def fcgi_record(kind, content, padding=0):
    return struct.pack(">BBHHBB", 1, kind, 1, len(content), padding, 0) + content + b"\0" * padding


def fcgi_answers():
    out = []
    for text in CGI_OUTPUTS[:4]:
        body = b(text)
        end = fcgi_record(3, b"\0" * 8)
        out.append(fcgi_record(6, body) + fcgi_record(6, b"") + end)
        out.append(fcgi_record(7, b"PHP Warning: x\n") + fcgi_record(6, body[:7], 3) +
                   fcgi_record(6, body[7:]) + end)
    out.append(fcgi_record(9, b"\0" * 8) + fcgi_record(6, b"A: 1\n\nx") + end)
    return out


# ---- files
def htaccess_samples():
    sys.path.insert(0, E2E)
    import test_htaccess  # the end-to-end suite's site, its .htaccess files included
    files = [v for k, v in sorted(test_htaccess.SITE.items()) if k.endswith(".htaccess")]
    files += [
        "AuthType Basic\nAuthName \"x\"\nAuthUserFile /nonexistent\nrequire valid-user\n",
        "Order deny,allow\nDeny from all\nAllow from 127.0.0.1\n",
        "<Files \"*.txt\">\nHeader set X-T \"%{REQUEST_URI}e\"\n</Files>\nErrorDocument 404 /missing.html\n",
        "RewriteEngine on\nRewriteRule ^(.*)$ /sub/$1 [N]\n",
        "RewriteEngine on\nRewriteCond %{QUERY_STRING} (.+)\nRewriteRule ^x$ /y?%1 [QSA,B,NE,L]\n",
    ]
    heads = ["GET /sub/info.php/x?y=1 HTTP/1.1\nHost: www.example.test\n",
             "GET /front/a/b?q=1 HTTP/1.1\nHost: www.a\nX-Num: 12\nX-Forwarded-Proto: https\n"]
    return [b(f) for f in files] + [joined(files[0], heads[1]), joined(files[3], heads[0])]


FTP_SESSIONS = [
    "USER test\r\nPASS secret\r\nSYST\r\nFEAT\r\nPWD\r\nCWD /sub\r\nCDUP\r\nTYPE I\r\nPASV\r\nLIST -la\r\nQUIT\r\n",
    "PORT 127,0,0,1,4,1\r\nRETR ../../etc/passwd\r\nSTOR a\\..\\..\\b\r\n",
    "EPRT |1|127.0.0.1|1025|\r\nEPRT |2|::1|1026|\r\nEPSV\r\nMLSD /\r\n",
    "CWD dir\r\nCWD ..\r\nCWD ../..\r\nMKD new dir\r\nRNFR a\r\nRNTO /b/c\r\nDELE x\r\nRMD y\r\n",
    "SIZE file.bin\r\nMDTM file.bin\r\nREST 100\r\nAPPE log\r\nNLST\r\nNOOP\r\n",
    "PORT 1,2,3,4,5\r\nPORT 256,0,0,1,1,1\r\nPORT 1,2,3,4,5,6,7\r\nEPRT x\r\n",
]


def dns_query(name, qtype, qclass=1, flags=0x0100, qd=1):
    wire = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".") if p) + b"\0"
    head = struct.pack(">HHHHHH", 0x1234, flags, qd, 0, 0, 0)
    return head + (wire + struct.pack(">HH", qtype, qclass)) * qd


def dns_messages():
    out = []
    for name, qtype in [("www.example.test", 1), ("www.example.test", 28), ("alias.example.test", 1),
                        ("x.wild.example.test", 1), ("example.test", 15), ("txt.example.test", 16),
                        ("10.2.0.192.in-addr.arpa", 12), ("loop.example.test", 1), ("unknown.test", 1),
                        ("box", 255), ("www.example.test", 6)]:
        for mode in (0, 1, 2):
            out.append(bytes([mode]) + dns_query(name, qtype))
    out.append(bytes([0]) + dns_query("www.example.test", 1, qclass=3))
    out.append(bytes([1]) + dns_query("www.example.test", 1, qd=3))
    compressed = dns_query("www.example.test", 1)
    out.append(bytes([0]) + compressed + b"\xc0\x0c\x00\x01\x00\x01")
    out.append(bytes([0]) + struct.pack(">HHHHHH", 1, 0, 1, 0, 0, 0) + b"\xc0\x0c\x00\x01\x00\x01")
    return out


def dns_records():
    sys.path.insert(0, E2E)
    import test_dns
    return [b(test_dns.RECORDS), cfg("dnsrecord.txt"),
            b"$ORIGIN t.\n" + b"".join(b"big IN A 10.0.0.%d\n" % i for i in range(40)) +
            b"one IN A 10.0.1.1\nloop IN CNAME loop2\nloop2 IN CNAME loop\n"]


CRONTABS = [
    "*/5 * * * * exec sh -c x\n  30\t2  * *\t* EXEC   backup.sh   now \r\n",
    "0 3 * * 0 http://h/x log/cron.html\n0 */2 */3 */4 1 http://h/\n",
    "1,2 1-5 10/7 x 2 exec y\n-3 -1 * * * exec y\n# comment\n\n",
    "@startup * * * * exec a\n@shutdown 4 * * * exec a\n@start * * * * exec a\n@stop * * * * exec a\n",
    "@Stop * * * * exec a\n*/0 * * * * exec x\n15 * 4 1 * exec x\n0 0 * * exec\n",
]

CLIENT_CASES = [
    ("http://example.test:8080/a/b?c=1", "/new", "HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\n\r\n"),
    ("example.test/x", "z?k", "HTTP/1.0 200 OK\nServer: x\n\nbody\n\nmore"),
    ("https://a.test:8443/x", "//b.test/p", "HTTP/1.1 204 \r\nX-A :\t v \r\nno colon\r\n\r\n"),
    ("http://a.test/x/y?q=1/2", "https://b.test/z",
     "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nT: 1\r\n\r\n"),
    ("ftp://files.test/pub", "", "HTTP/1.1 200 OK\r\nno end of head"),
    ("http://127.0.0.1:8080", "/", "garbage\r\n\r\n"),
]


# ---- ACME: directory and order answers, times, challenge paths
ACME_CASES = [
    ("https://127.0.0.1:14000/dir",
     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nReplay-Nonce: abc\r\nContent-Length: 48\r\n\r\n"
     '{"newNonce":"https://a/n","newOrder":"https://a/o"}',
     '{"status":"pending","authorizations":["https://a/z/1"],"n":[1,2.5e3,true,null],"t":"\\u00e9\\ud83d\\ude00"}',
     "2025-01-02T03:04:05.123+01:00", "/.well-known/acme-challenge/fuzz-token_1"),
    ("https://[::1]:8443/acme/order/1?x=y",
     "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 3600\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n",
     '{"type":"urn:ietf:params:acme:error:badNonce","detail":"x"}', "Sun, 06 Nov 1994 08:49:37 GMT",
     "/.well-known/acme-challenge/../x"),
]


# ---- HTTP/2: a client's start (preface, SETTINGS) and requests
def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def hpack_literal(name, value):
    # Literal field without indexing, new name, no Huffman (lengths below 127).
    return b"\x00" + bytes([len(name)]) + b(name) + bytes([len(value)]) + b(value)


def h2_request(stream, method, path, extra=(), end_stream=True):
    block = b"".join(hpack_literal(n, v) for n, v in
                     [(":method", method), (":scheme", "https"), (":authority", "a.test"), (":path", path)]
                     + list(extra))
    return h2_frame(1, 0x4 | (0x1 if end_stream else 0), stream, block)


def h2_sessions():
    start = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, struct.pack(">HI", 4, 65535)) \
        + h2_frame(4, 0x1, 0)
    post = h2_request(3, "POST", "/up.php", [("content-length", "5")], end_stream=False) \
        + h2_frame(0, 0x1, 3, b"hello")
    return [bytes([piece]) + start + h2_request(1, "GET", "/") + post
            + h2_frame(6, 0, 0, b"12345678") + h2_frame(8, 0, 1, struct.pack(">I", 1000))
            + h2_frame(3, 0, 5, struct.pack(">I", 8)) + h2_frame(7, 0, 0, struct.pack(">II", 0, 0))
            for piece in (0, 9)]


def corpora():
    yield "fuzz_request_head", [b(h) for h in HEADS]
    yield "fuzz_uri", [bytes([flags | (method << 3)]) + b(u) for u in URIS for flags, method in ((3, 0), (7, 9))]
    yield "fuzz_range_date", [bytes([i % 3]) + b(r + "\n" + d + "\n") + b"\x00\x65\xa6\x92\x00\x00\x00\x00"
                              for i, (r, d) in enumerate(RANGES)]
    yield "fuzz_cgi_header", [bytes([piece]) + b(o) for o in CGI_OUTPUTS for piece in (0, 7)]
    yield "fuzz_fastcgi_records", [bytes([piece]) + a for a in fcgi_answers() for piece in (0, 5)]
    yield "fuzz_settings", [joined(cfg("init.txt"), cfg("dns.txt"), cfg("speed.txt"), cfg("webdav.txt"),
                                   cfg("ftp.txt"), cfg("ftpuser.txt")),
                            joined("httpPort=8080\nhttpsPort=0\ndocPath=www\nkeepAlive=1\n", "dns=1\n")]
    yield "fuzz_cfg_tables", [joined(cfg("vhost.txt"), "", cfg("cgi.txt"), cfg("mime.txt"), cfg("ftpuser.txt")),
                              joined("site=www.site.test,.site.test;/srv/site;site.log\nother;/srv/o\n",
                                     "extra;/srv/extra\n/Dav/;/srv/dav\n", ".php .php5;PHPFCGI\n.cgi;CGI\n",
                                     "html text/html\njpg image/jpeg\n", "u;hash;/home/u\n",
                                     "files;/srv/files\n", ".pl;/usr/bin/perl\n")]
    yield "fuzz_htaccess", htaccess_samples()
    yield "fuzz_ftp_command", [b(s) for s in FTP_SESSIONS]
    yield "fuzz_dns_message", dns_messages()
    yield "fuzz_dns_records", dns_records()
    yield "fuzz_crontab", [b(c) for c in CRONTABS] + [cfg("crontab.txt")]
    yield "fuzz_url_client", [joined(*case) for case in CLIENT_CASES]
    yield "fuzz_http2_session", h2_sessions()
    yield "fuzz_acme_answer", [joined(*case) for case in ACME_CASES]


def main():
    for target, inputs in corpora():
        folder = os.path.join(HERE, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        for data in inputs:
            name = hashlib.sha1(data).hexdigest()[:16]
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print(f"{target}: {len(os.listdir(folder))} files")


if __name__ == "__main__":
    main()
