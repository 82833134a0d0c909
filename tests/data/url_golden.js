// Regenerates url_golden.json from node's WHATWG URL (run once by hand:
// node tests/data/url_golden.js > tests/data/url_golden.json).
const inputs = [
  // schemes, case, default ports
  "ws://example.com", "WS://EXAMPLE.COM:80/", "WSS://Example.Com:443/", "wss://example.com:8788",
  "http://example.com:80/x", "https://example.com:443", "ws://example.com:0", "ws://example.com:65535",
  "ws://example.com:65536", "ws://example.com:", "ws://example.com:8a", "ws://example.com:+1",
  "ws://example.com:00080/", "ws:example.com", "ws:/example.com", "ws:\\\\example.com\\p",
  "ws:///example.com", "ws://", "ws:///", "ws://:80", "Ws+x://host", "1ws://host", "example.com",
  "//example.com", "foo://host/x", "foo:bar baz", "foo://", "foo:/a/../b", "mailto:a@b",
  "foo://a b", "foo://h:99999",
  // userinfo
  "ws://user@host", "ws://user:pass@host", "ws://:pass@host", "ws://@host", "ws://user:@host",
  "ws://a@b@host", "ws://us er@host", "ws://user:pa:ss@host", "ws://@", "ws://u@:80",
  "ws://ü:p;w@host",
  // query and fragment
  "ws://host?", "ws://host#", "ws://host/?a=1&b='x' \"y\"<>", "ws://host/#a b`<>\"", "ws://host?#",
  "http://host/?q='", "foo://host/?q='", "ws://host/?ä", "ws://host/#ä",
  // paths
  "ws://host/a/b/", "ws://host/a/./b/../c", "ws://host/a/..", "ws://host/a/.", "ws://host/..",
  "ws://host/%2e/%2E%2e/x", "ws://host/a/.%2e/b", "ws://host/a%2fb", "ws://host/a b{c}`d^e|f",
  "ws://host/ä/€", "ws://host/a\\b\\..\\c", "ws://host//", "ws://host/%zz", "ws://host/\"<>",
  // IPv4
  "ws://127.0.0.1", "ws://127.1", "ws://0x7f.1", "ws://0177.0.0.1", "ws://2130706433",
  "ws://0x7F000001:9000", "ws://0", "ws://0.0.0.0", "ws://0x0", "ws://00", "ws://1.2.3.4.",
  "ws://1.2.3.4.5", "ws://1.2.3.256", "ws://1.2.65536", "ws://4294967295", "ws://4294967296",
  "ws://1.2.3.09", "ws://0x", "ws://a.b.0x", "ws://a.1", "ws://1.a", "ws://09", "ws://0x1g",
  "ws://999999999999999999999", "ws://1..2",
  // IPv6
  "ws://[::1]", "ws://[::1]:9000/x", "ws://[0:0:0:0:0:0:0:1]", "ws://[::]", "ws://[0::0]",
  "ws://[1:0:0:2:0:0:0:3]", "ws://[1:0:0:0:2:0:0:3]", "ws://[::ffff:127.0.0.1]",
  "ws://[::127.0.0.1]", "ws://[1::2::3]", "ws://[1:2:3:4:5:6:7:8:9]", "ws://[1:2:3:4:5:6:7]",
  "ws://[12345::]", "ws://[::1", "ws://::1]", "ws://[::1]x", "ws://[FE80::AbCd]",
  "ws://[::1.2.3]", "ws://[::1.2.3.4.5]", "ws://[::01.2.3.4]", "ws://[::256.1.1.1]",
  "ws://[1:2:3:4:5:6:1.2.3.4]", "ws://[1:2:3:4:5:6:7:1.2.3.4]", "ws://[:1]", "ws://[1:]",
  "ws://[0:0:1:0:0:1:0:0]",
  // domains and IDNA
  "ws://EXAMPLE.com.", "ws://a..b", "ws://x_y.com", "ws://-x.com", "ws://ex%41mple.com",
  "ws://ex%4", "ws://a%20b", "ws://a<b", "ws://a^b", "ws://a|b", "ws://a%00b", "ws://%",
  "ws://faß.de", "ws://Bücher.example", "ws://пример.рф:8788", "ws://xn--a.com",
  "ws://xn--80ak6aa92e.com", "ws://ＥＸＡＭＰＬＥ.com", "ws://example。com", "ws://a\u00adb.com",
  "ws://%C3%BC.com", "ws://%C3.com", "ws://localhost", "ws://LOCALHOST:9000", "ws://localhost.",
  "ws://\u200d.com", "ws://a\u200db.com", "ws://\u0627\u0644\u0639.com",
  "ws://ab--cd.com", "ws://a.b.c.d.e.f", "ws://1.2.3.4x",
  // whitespace and controls around and inside
  "  ws://host  ", "\tws://ho\nst/p\ra", "\u0001ws://host\u001f", "ws://host/\u007f",
  // file
  "file:///etc/passwd", "file://localhost/x", "file://host/x", "file:///C:/a/../..",
  "file:///c|/x", "file:c:/x", "file:/x/../..",
];
const out = inputs.map((input) => {
  try {
    const u = new URL(input);
    return { input, href: u.href, hostname: u.hostname, port: u.port, pathname: u.pathname,
             username: u.username, password: u.password };
  } catch (e) {
    return { input, href: null };
  }
});
process.stdout.write(JSON.stringify(out, null, 1) + "\n");
