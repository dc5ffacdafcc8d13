// Writes url_cases.json: how a WHATWG-conformant parser (Node's URL class) reads each input,
// alone and against a base, and what the homeserver URL rule makes of it. Run once by hand:
//   node make_url_cases.js > url_cases.json
// The rule is written out here a second time, independently of the C++ code, on top of
// Node's parser, so the table checks both the parser and the rule.
'use strict';

const whiteSpace = /[\u0009-\u000D\u0020\u0085\u00A0\u1680\u2000-\u200A\u2028\u2029\u202F\u205F\u3000]/u;
const control = /[\u0000-\u001F\u007F-\u009F]/u;

function parse(input, base) {
    try {
        return base === undefined ? new URL(input) : new URL(input, base);
    } catch (e) {
        return null;
    }
}

function hasQuery(href) {
    const q = href.indexOf('?');
    const f = href.indexOf('#');
    return q >= 0 && (f < 0 || q < f);
}

function checkHomeserverUrl(text) {
    if (Buffer.byteLength(text, 'utf8') > 2048) return null;
    if (whiteSpace.test(text) || control.test(text) || text.includes('\\')) return null;
    if (!text.startsWith('https://')) return null;
    const rest = text.slice(8);
    const slash = rest.indexOf('/');
    const authority = slash < 0 ? rest : rest.slice(0, slash);
    if (authority.length === 0 || authority.includes('@')) return null;
    const url = parse(text);
    if (url === null || url.protocol !== 'https:' || url.host === '') return null;
    if (url.username !== '' || url.password !== '') return null;
    if (hasQuery(url.href) || url.href.includes('#')) return null;
    if (!url.pathname.endsWith('/')) url.pathname = url.pathname + '/';
    return url.href;
}

// Where libidn2 and Node's parser part ways. Both map names to the same "xn--" form
// wherever both accept them, but libidn2 follows IDNA2008 more strictly and refuses some
// names that Node maps. Such cases are kept out of the comparison, marked with the reason,
// and our parser must refuse them (never map them differently).
const { domainToUnicode } = require('node:url');
function libidn2Refusal(href) {
    if (href === null) return null;
    const hostname = new URL(href).hostname;
    // libidn2 holds a name it maps to the DNS limits (63 octets a label, 255 a name); the URL
    // parser asks for no such check.
    if (hostname.includes('xn--') &&
        (hostname.length > 253 || hostname.split('.').some((label) => label.length > 63)))
        return 'length';
    for (const label of domainToUnicode(hostname).split('.')) {
        if (/^[\x00-\x7f]*$/u.test(label)) continue;
        // Beside non-ASCII letters it allows only ASCII letters, digits, "-" and "_", where
        // Node allows any ASCII that a host may hold.
        if (/[^a-z0-9_\-\u0080-\u{10ffff}]/u.test(label)) return 'ascii punctuation';
        // IDNA2008 leaves symbols and emoji out of names.
        if (/[\p{S}\p{Extended_Pictographic}]/u.test(label)) return 'symbol';
        // libidn2 always checks hyphens; the URL parser asks for no such check.
        if (label.startsWith('-') || label.endsWith('-') || label.slice(2, 4) === '--')
            return 'hyphens';
        // libidn2 holds a right-to-left label to start with a letter, not an Arabic digit.
        if (/^[\u0660-\u0669\u06f0-\u06f9]/u.test(label)) return 'bidi digit';
    }
    return null;
}

function record(input, base) {
    const url = parse(input, base);
    const out = { input };
    if (base !== undefined) out.base = base;
    if (url === null || !['http:', 'https:', 'ws:', 'wss:', 'ftp:'].includes(url.protocol)) {
        // Other schemes are outside what our parser reads; both sides call them "no URL".
        out.href = null;
    } else {
        out.href = url.href;
    }
    const refusal = libidn2Refusal(out.href);
    if (refusal !== null) out.libidn2Refuses = refusal;
    if (base === undefined) out.homeserver = checkHomeserverUrl(input);
    return out;
}

const alone = [
    'https://example.org', 'https://example.org/', 'https://example.org/matrix',
    'https://example.org/matrix/', 'https://EXAMPLE.org/', 'https://example.org:443/',
    'https://example.org:8448', 'https://example.org:0', 'https://example.org:65535',
    'https://example.org:65536', 'https://example.org:00443/', 'https://example.org:/',
    'https://example.org:x/', 'https://example.org.', 'https://127.0.0.1/', 'https://127.1/',
    'https://0x7f.1/', 'https://0177.0.0.1/', 'https://2130706433/', 'https://256.0.0.1/',
    'https://1.2.3.4.5/', 'https://1.2.3.08/', 'https://1.2.3.0x/', 'https://foo.0x/',
    'https://foo.09/', 'https://foo.1.2/', 'https://[::1]/', 'https://[::1]:8448/',
    'https://[0:0:0:0:0:0:0:1]/', 'https://[2001:db8::1:0:0:1]/', 'https://[2001:DB8:0:0:1:0:0:1]/',
    'https://[::ffff:192.168.0.1]/', 'https://[1:2:3:4:5:6:7:8]/', 'https://[1:2:3:4:5:6:7:8:9]/',
    'https://[::1/', 'https://[:1]/', 'https://[1::2::3]/', 'https://[::1.2.3.256]/',
    'https://[1:2:3:4:5:6:1.2.3.4]/', 'https://[fe80::1%25eth0]/', 'https://exa%6dple.org/',
    'https://exa%2Fmple.org/', 'https://exa%25mple.org/', 'https://exa_mple.org/',
    'https://exa!mple.org/', 'https://exa^mple.org/', 'https://exa|mple.org/', 'https://ex<a.org/',
    'https://user@example.org/', 'https://user:pw@example.org/', 'https://:pw@example.org/',
    'https://@example.org/', 'https://example.org/?', 'https://example.org/?a=b',
    'https://example.org/#', 'https://example.org/#frag', 'https://example.org/a/./b/../c',
    'https://example.org/a/%2e/b/%2E%2e/c', 'https://example.org/..', 'https://example.org/a/..',
    'https://example.org/a/.', 'https://example.org/a%2fb', 'https://example.org/a b',
    'https://example.org/ä', 'https://example.org/a"b<c>d`e{f}g^h', 'https://example.org//',
    'https://example.org//x', 'https://example.org/%zz', 'https://example.org/~user/',
    'https:example.org', 'https:/example.org', 'https:///example.org', 'https:////example.org/x',
    'https:', 'https://', 'https:///', 'HTTPS://example.org/', 'Https://example.org/',
    'http://example.org/', 'ftp://example.org/', 'wss://example.org/', 'mailto:a@example.org',
    'javascript:alert(1)', 'file:///etc/passwd', 'example.org', '/relative', '//example.org/',
    'https://example.org\\x', 'https://example.org/ x', ' https://example.org/',
    'https://example.org/\t', 'https://exa\tmple.org/', 'https://example.org/\u00a0',
    'https://example.org/\u2028', 'https://example.org/\u0085', 'https://example.org/\u007f',
    'https://example.org:443:443/', 'https://a.b.c.d.e.f/',
    'https://example.org/%00', 'https://example.org/a?b#c', 'https://1.2.3/', 'https://0x100.1/',
    'https://4294967295/', 'https://4294967296/', 'https://0xffffffff/', 'https://1.0xffffff/',
    'https://1.0x1000000/', 'https://..', 'https://./', 'https://../', 'https://a..b/',
    'https://a.b..', 'https://xn--bcher-kva.example/', 'https://example.org/' + 'a'.repeat(2028),
    'https://example.org/' + 'a'.repeat(2029), 'https://example.org:8448/path/to/matrix',
    'https://[::]/', 'https://[0::0:0]/', 'https://[1:0:0:2:0:0:0:3]/', 'https://[1:0:0:2:0:0:3:4]/',
];

// Hosts outside ASCII, which go through the IDNA mapping: several scripts, upper case,
// ideographic and full-width dots, percent-encoded UTF-8, labels already in "xn--" form, and
// names the mapping refuses (a lone combining mark, a bidi violation, a misplaced joiner,
// broken Punycode, bytes that are not UTF-8).
const international = [
    'https://bücher.example/', 'https://BÜCHER.example/', 'https://Bücher.Example:8448/matrix/',
    'https://café.fr/', 'https://città.it/', 'https://пример.рф/', 'https://ПРИМЕР.РФ/',
    'https://παράδειγμα.δοκιμή/', 'https://ΠΑΡΆΔΕΙΓΜΑ.δοκιμή/', 'https://例子.中国/',
    'https://例え．テスト/', 'https://例え。テスト/', 'https://ｅｘａｍｐｌｅ．ｃｏｍ/',
    'https://bücher．example/', 'https://Straße.de/', 'https://faß.de/', 'https://😀.example/',
    'https://Ⅻ.example/', 'https://ﬁ.example/', 'https://a\u00adb.example/',
    'https://a\u0301.example/', 'https://cafe\u0301.fr/', 'https://אב.example/',
    'https://a.אב/', 'https://١٢٣.example/', 'https://क्\u200dष.example/',
    'https://b%C3%BCcher.example/', 'https://b%c3%bccher.example/', 'https://xn--bcher-kva.example/',
    'https://XN--BCHER-KVA.example/', 'https://xn--bcher-kva.bücher.example/',
    'https://xn--zca.de/', 'https://xn--ls8h.la/', 'https://bücher..example/',
    'https://bücher.example./', 'https://bü_cher.example/', 'https://-bücher-.example/',
    'https://bü--cher.example/', 'https://user@bücher.example/', 'https://bücher.example/ä?ö#ü',
    'https://\u0301.example/', 'https://\u0301bücher.example/', 'https://אa.example/',
    'https://a\u200db.example/', 'https://xn--a.example/', 'https://xn--.example/',
    'https://xn--bcher-kva.xn--a.example/', 'https://ü.xn--/', 'https://b%FCcher.example/',
    'https://b%C3cher.example/', 'https://ü%00.example/', 'https://bü cher.example/',
    'https://bü%20cher.example/', 'https://bü<cher.example/', 'https://ü.1/',
    'https://١.example/', 'https://\u0660\u06f0.example/', 'https://\ufffd.example/',
    'https://\u2028.example/', 'https://\ue000.example/',
    'https://ü' + 'a'.repeat(70) + '.example/',
    'https://' + 'ü.'.repeat(90) + 'example/',
];

const bases = ['https://example.org/', 'https://example.org/matrix/', 'https://example.org:8448/a/b'];
const relative = [
    '/', '/x', '/x/', 'x', 'x/', './x', '../x', '../../../x', '..', '.', '', '?q', '#f', '//other.org/',
    '//other.org:8448/p', '///x', 'https:', 'https:/', 'https:/x', 'https:x', 'https:?q',
    'https://other.org/', 'HTTPS://other.org/', 'http://other.org/', 'http:/x', 'http:x',
    '\\x', '/\\x', '//user@other.org/', '%2e%2e/x', '/a/%2e%2E/b', '_matrix/client/versions',
    '_matrix/client/v3/login', '//[::1]:8448/', '//256.0.0.1/', 'mailto:x', 'foo:bar', 'a:b/c',
    '1http://x/', '/?', '/#',
];

// Random texts over the characters that steer a URL parser, from a fixed seed so the file
// is the same on every run.
let seed = 20261217;
function random(n) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
}
const alphabet = ['h', 't', 'p', 's', ':', '/', '\\', '@', '?', '#', '[', ']', '%', '.', '0', '1',
    '2', '7', '8', '9', 'a', 'b', 'c', 'e', 'f', 'x', 'X', 'F', ' ', '\t', '~', '!', '$', '&',
    "'", '(', ')', '*', '+', ',', ';', '=', '"', '<', '>', '^', '`', '{', '|', '}', '\u00e4'];
const prefixes = ['', 'https://', 'https://a', 'https://1.2', 'https://[', '//', '/', 'https:', 'HTTPS://'];
const randomInputs = [];
for (let i = 0; i < 2000; ++i) {
    let input = prefixes[random(prefixes.length)];
    const length = random(24);
    for (let k = 0; k < length; ++k) input += alphabet[random(alphabet.length)];
    randomInputs.push(input);
}

const cases = [];
for (const input of alone) cases.push(record(input));
for (const input of international) cases.push(record(input));
for (const base of bases) for (const input of relative) cases.push(record(input, base));
for (const input of randomInputs) {
    cases.push(record(input));
    cases.push(record(input, bases[random(bases.length)]));
}
process.stdout.write('[\n' + cases.map((c) => JSON.stringify(c)).join(',\n') + '\n]\n');
