// Bad input on the wire. Framing faults cannot be made with a client library, so these write raw
// bytes; the answers are still read with vscode-jsonrpc's reader. Each case ends with a request
// that must be answered, to show that the server went on.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const h = require('./server.js');

const frame = (body, length = Buffer.byteLength(body)) =>
  Buffer.concat([Buffer.from(`Content-Length: ${length}\r\n\r\n`), Buffer.from(body)]);
const msg = (o) => frame(JSON.stringify({ jsonrpc: '2.0', ...o }));
const initialize = msg({ id: 1, method: 'initialize', params: { capabilities: {} } });
const ping = (id) => msg({ id, method: 'textDocument/documentSymbol', params: { textDocument: { uri: 'file:///none' } } });
const openDoc = (text) =>
  msg({ method: 'textDocument/didOpen', params: { textDocument: { uri: 'file:///d.vek', languageId: 'vek', version: 1, text } } });

// Writes `parts` one after another (a number waits that many milliseconds) and collects every
// message until the one with id `until` arrives; then closes the input.
async function exchange(parts, until = 99) {
  const child = spawn(h.VEK, ['lsp'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  child.stdin.on('error', () => {});
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const reader = new h.rpc.StreamMessageReader(child.stdout);
  const got = [];
  const done = new Promise((resolve) => {
    reader.listen((m) => {
      got.push(m);
      if (m.id === until) resolve();
    });
  });
  for (const part of parts) {
    if (typeof part === 'number') await new Promise((r) => setTimeout(r, part));
    else child.stdin.write(part);
  }
  const timeout = new Promise((_, reject) => setTimeout(() => reject(new Error(`no answer ${until}; got ${JSON.stringify(got)}; stderr ${stderr}`)), 15000));
  await Promise.race([done, timeout]);
  child.stdin.end();
  const status = await exited;
  reader.dispose();
  return { got, stderr, status };
}

const errorOf = (got, id) => got.find((m) => m.id === id)?.error?.code;

const cases = [
  ['invalid JSON', [initialize, frame('{"jsonrpc": "2.0", "id": 5, "method": '), ping(99)], (r) => {
    assert.deepEqual(r.got.find((m) => m.id === null).error.code, -32700);
    assert.match(r.stderr, /invalid JSON/);
  }],
  ['unknown method', [initialize, msg({ id: 5, method: 'vek/nothing' }), ping(99)], (r) => {
    assert.equal(errorOf(r.got, 5), -32601);
  }],
  ['unknown notification', [initialize, msg({ method: 'vek/nothing' }), ping(99)], (r) => {
    assert.equal(r.got.length, 2);
  }],
  ['a request before initialize', [ping(5), initialize, ping(99)], (r) => {
    assert.equal(errorOf(r.got, 5), -32002);
  }],
  ['initialize twice', [initialize, msg({ id: 5, method: 'initialize', params: {} }), ping(99)], (r) => {
    assert.equal(errorOf(r.got, 5), -32600);
  }],
  ['JSON that is no request', [initialize, frame('[1, 2]'), frame('{"jsonrpc": "2.0", "id": 5}'), ping(99)], (r) => {
    assert.equal(errorOf(r.got, null), -32600);
    assert.equal(errorOf(r.got, 5), -32600);
  }],
  ['invalid params', [initialize, msg({ id: 5, method: 'textDocument/hover', params: { textDocument: {} } }),
    msg({ method: 'textDocument/didOpen', params: { textDocument: { uri: 7 } } }), ping(99)], (r) => {
    assert.equal(errorOf(r.got, 5), -32602);
    assert.match(r.stderr, /didOpen dropped/);
  }],
  ['Content-Length shorter than the body', [initialize, frame(JSON.stringify({ jsonrpc: '2.0', id: 5, method: 'shutdown' }), 20), ping(99)], (r) => {
    assert.equal(errorOf(r.got, null), -32700);
    assert.equal(errorOf(r.got, 5), undefined);
  }],
  ['Content-Length longer than the body, another message after it', [initialize, frame(JSON.stringify({ jsonrpc: '2.0', id: 5, method: 'x' }), 70), ping(99)], (r) => {
    assert.equal(errorOf(r.got, null), -32700);
  }],
  ['Content-Length longer than the body, nothing after it', [initialize, frame(JSON.stringify({ jsonrpc: '2.0', id: 99, method: 'x' }), 60)], (r) => {
    assert.equal(errorOf(r.got, 99), -32601);
    assert.match(r.stderr, /shorter than its Content-Length/);
  }],
  // A wait after the bytes, then a message: the reader must look again once that arrives.
  ['Content-Length longer than the body, a pause, then another message', [initialize, frame('{"jsonrpc": "2.0", "id": 5, ', 500), 1500, ping(99)], (r) => {
    assert.match(r.stderr, /shorter than its Content-Length/);
  }],
  ['Content-Length with no body at all, then another message', [initialize, frame('', 500), ping(99)], (r) => {
    assert.match(r.stderr, /shorter than its Content-Length/);
  }],
  ['a Content-Length over the limit, then another message', [initialize, frame('', 999999999999), ping(99)], (r) => {
    assert.match(r.stderr, /over the limit/);
  }],
  ['no Content-Length', [initialize, Buffer.from('Content-Type: application/json\r\n\r\n'), ping(99)], (r) => {
    assert.match(r.stderr, /without Content-Length/);
  }],
  ['a Content-Length that is no number or too large for any', [initialize,
    Buffer.from('Content-Length: twelve\r\n\r\nContent-Length: 99999999999999999999999999\r\n\r\n'), ping(99)], (r) => {
    assert.equal((r.stderr.match(/invalid header/g) || []).length, 2);
  }],
  ['headers in lower case and lines ended by LF alone', [initialize,
    Buffer.from(`content-length: ${Buffer.byteLength(JSON.stringify({ jsonrpc: '2.0', id: 99, method: 'x' }))}\n\n`),
    Buffer.from(JSON.stringify({ jsonrpc: '2.0', id: 99, method: 'x' }))], (r) => {
    assert.equal(errorOf(r.got, 99), -32601);
  }],
  ['a message split into single bytes', [...[...initialize].map((b) => Buffer.from([b])), ping(99)], (r) => {
    assert.ok(r.got[0].result.capabilities);
  }],
  ['a document that is not UTF-8', [initialize, (() => {
    const head = Buffer.from('{"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":{"uri":"file:///d.vek","languageId":"vek","version":1,"text":"');
    // "éÿ x = f(;" in Latin-1: the '(' stands at character 8 when each of the two bytes counts one.
    const text = Buffer.from([0xE9, 0xFF, 0x20, 0x78, 0x20, 0x3D, 0x20, 0x66, 0x28, 0x3B]);
    const body = Buffer.concat([head, text, Buffer.from('\\n"}}}')]);
    return Buffer.concat([Buffer.from(`Content-Length: ${body.length}\r\n\r\n`), body]);
  })(), 300, ping(99)], (r) => {
    const p = r.got.find((m) => m.method === 'textDocument/publishDiagnostics');
    const error = p.params.diagnostics.find((d) => d.code === 'syntax-error');
    assert.deepEqual(error.range.start, { line: 0, character: 8 });
    assert.match(r.stderr, /not UTF-8/);
  }],
  // JSON.stringify writes a lone surrogate as an escape: it is read as U+FFFD, one code unit.
  ['a document with a lone surrogate', [initialize, openDoc('x = "\udcff"; y = f(;\n'), 300, ping(99)], (r) => {
    const p = r.got.find((m) => m.method === 'textDocument/publishDiagnostics');
    const error = p.params.diagnostics.find((d) => d.code === 'syntax-error');
    assert.deepEqual(error.range.start, { line: 0, character: 14 });
    assert.match(r.stderr, /lone surrogates/);
  }],
  ['JSON nested a million levels deep', [initialize,
    frame(`{"jsonrpc":"2.0","id":5,"method":"textDocument/hover","params":${'['.repeat(1e6)}${']'.repeat(1e6)}}`), ping(99)], (r) => {
    assert.equal(errorOf(r.got, null), -32600);
  }],
  ['200 MiB of bytes without a header end', [initialize, Buffer.alloc(200 * 1024 * 1024, 0x78), Buffer.from('\r\n\r\n'), ping(99)], (r) => {
    assert.equal((r.stderr.match(/without an end/g) || []).length, 1);
  }],
  ['a huge message is skipped', [initialize, Buffer.from(`Content-Length: ${300 * 1024 * 1024}\r\n\r\n`), Buffer.alloc(300 * 1024 * 1024, 0x20), ping(99)], (r) => {
    assert.match(r.stderr, /over the limit/);
  }],
  ['shutdown, then a request, then exit', [initialize, msg({ id: 5, method: 'shutdown' }), msg({ id: 99, method: 'textDocument/hover', params: {} }), msg({ method: 'exit' })], (r) => {
    assert.equal(errorOf(r.got, 99), -32600);
  }],
];

for (const [name, parts, check] of cases) {
  test(name, async () => {
    const r = await exchange(parts);
    check(r);
    assert.equal(r.status.signal, null);
  });
}

test('exit without shutdown ends with status 1, exit after it with 0, and so does the end of input', async () => {
  const statusOf = async (parts) => {
    const child = spawn(h.VEK, ['lsp'], { stdio: ['pipe', 'ignore', 'pipe'] });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    for (const p of parts) child.stdin.write(p);
    child.stdin.end();
    return exited;
  };
  assert.deepEqual(await statusOf([initialize, msg({ method: 'exit' })]), { code: 1, signal: null });
  assert.deepEqual(await statusOf([initialize, msg({ id: 2, method: 'shutdown' }), msg({ method: 'exit' })]), { code: 0, signal: null });
  assert.deepEqual(await statusOf([initialize, frame('{"jsonrpc"', 100)]), { code: 1, signal: null });
});
