// A stream of random messages at `vek lsp` for a while: well-formed requests with random
// documents, positions and parameters, mixed with invalid JSON, wrong Content-Length values,
// missing headers and stray bytes. The server must stay up throughout, answer with well-formed
// messages only, and still shut down cleanly at the end.
//
//   node test/fuzz-stream.js [SECONDS] [SEED]
'use strict';

const { spawn } = require('node:child_process');
const h = require('./server.js');

const seconds = Number(process.argv[2] || 10);
let seed = Number(process.argv[3] || Date.now() % 1000000);
console.log(`fuzzing vek lsp for ${seconds} s, seed ${seed}`);

// A small, seeded generator, so that a failure can be replayed.
function random() {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}
const below = (n) => Math.floor(random() * n);
const pick = (a) => a[below(a.length)];

const pieces = [
  'func f(a, b) {', '}', '{', 'var x = 1;', 'x = y;', 'if a {', '} else {', 'while n < 3 {', 'for var i = 0; i < 3; i = i+1; {',
  'each xs {', 'switch m {', 'case 1:', 'default:', 'return a;', 'sqf: hint "a"; sqf\n', '$hint()(x);', 'f(a, "b,c");',
  '// note\n', '/* c */', '/*/', '"', 'é', '😀', '\r\n', '\n', '\t', ' ', 'variable', 'VAR', 'If(', 'elseif', '\u0000', '\uFFFD',
];
function source() {
  if (random() < 0.01) return pick(['func f() {', '{', 'if a {', 'sqf: ', '(']).repeat(1 + below(20000));
  let s = '';
  const n = below(40);
  for (let i = 0; i < n; ++i) {
    s += random() < 0.9 ? pick(pieces) : String.fromCharCode(below(0x3000));
  }
  return s;
}
const uris = ['file:///a.vek', 'file:///b.vek', 'untitled:c', ''];
const anything = () => pick([null, true, -1, 1.5, 1e300, 'x', [], {}, [1, 2], { uri: 3 }, 2 ** 53, -(2 ** 63)]);
const position = () =>
  random() < 0.8 ? { line: below(30), character: below(60) } : { line: anything(), character: anything() };
const document = () => ({ uri: random() < 0.95 ? pick(uris) : anything() });

let nextId = 1;
function message() {
  const r = random();
  const versions = () => (random() < 0.9 ? below(1000) : anything());
  if (r < 0.2) return { method: 'textDocument/didOpen', params: { textDocument: { ...document(), languageId: 'vek', version: versions(), text: source() } } };
  if (r < 0.4) {
    const change = random() < 0.7 ? { text: source() } : { range: { start: position(), end: position() }, text: source() };
    return { method: 'textDocument/didChange', params: { textDocument: { ...document(), version: versions() }, contentChanges: random() < 0.9 ? [change] : anything() } };
  }
  if (r < 0.5) return { id: nextId++, method: 'textDocument/hover', params: { textDocument: document(), position: position() } };
  if (r < 0.6) return { id: nextId++, method: 'textDocument/documentSymbol', params: { textDocument: document() } };
  if (r < 0.7) return { id: nextId++, method: 'vek/translation', params: { textDocument: document(), engine: random() < 0.8 ? random() < 0.5 : anything() } };
  if (r < 0.75) return { method: 'textDocument/didClose', params: { textDocument: document() } };
  if (r < 0.8) return { method: 'textDocument/didSave', params: { textDocument: document() } };
  if (r < 0.85) return { id: random() < 0.5 ? nextId++ : anything(), method: pick(['x', '$/x', 'initialize', 'textDocument/hover', 'shutdown!']), params: anything() };
  if (r < 0.9) return { method: anything(), params: anything() };
  return { id: nextId++, method: pick(['textDocument/hover', 'textDocument/documentSymbol', 'vek/translation']), params: anything() };
}

function frame() {
  const body = Buffer.from(JSON.stringify({ jsonrpc: '2.0', ...message() }));
  const r = random();
  const header = (n) => Buffer.from(`Content-Length: ${n}\r\n\r\n`);
  if (r < 0.85) return Buffer.concat([header(body.length), body]);
  if (r < 0.88) return Buffer.concat([header(Math.max(0, body.length - 1 - below(20))), body]);
  if (r < 0.91) return Buffer.concat([header(body.length + 1 + below(20)), body]);
  if (r < 0.93) return Buffer.concat([header(body.length), body.subarray(0, below(body.length + 1))]);
  if (r < 0.95) return Buffer.concat([Buffer.from(`Content-Type: x\r\n\r\n`), body]);
  if (r < 0.97) return Buffer.from(Array.from({ length: below(64) }, () => below(256)));
  const junk = Buffer.from(pick(['{', '[', '[['.repeat(50000), '"\\ud800"', '{"jsonrpc":"2.0","id":1,"method":"x"', '\u00e9\u00ff', 'null']));
  return Buffer.concat([header(junk.length), junk]);
}

async function main() {
  const child = spawn(h.VEK, ['lsp'], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderrLines = 0;
  child.stderr.on('data', (d) => (stderrLines += String(d).split('\n').length - 1));
  child.stdin.on('error', () => {});
  let exit;
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve((exit = { code, signal }))));
  const reader = new h.rpc.StreamMessageReader(child.stdout);
  let answers = 0, notifications = 0, bad = 0, shutdownAnswered = false;
  reader.listen((m) => {
    if (m.jsonrpc !== '2.0') ++bad;
    if ('id' in m) {
      ++answers;
      if (('result' in m) === ('error' in m)) ++bad;
      if (m.id === 'final') shutdownAnswered = true;
    } else if (m.method === 'textDocument/publishDiagnostics') {
      ++notifications;
    } else {
      ++bad;
    }
  });
  const write = (b) => new Promise((resolve) => (child.stdin.write(b) ? resolve() : child.stdin.once('drain', resolve)));
  const init = Buffer.from(JSON.stringify({ jsonrpc: '2.0', id: 0, method: 'initialize', params: {} }));
  await write(Buffer.concat([Buffer.from(`Content-Length: ${init.length}\r\n\r\n`), init]));
  const end = Date.now() + seconds * 1000;
  let frames = 0, bytes = 0;
  while (Date.now() < end && !exit) {
    const batch = [];
    for (let i = 0; i < 50; ++i) batch.push(frame());
    const b = Buffer.concat(batch);
    frames += batch.length;
    bytes += b.length;
    await write(b);
  }
  // A message cut short above may still wait for its bytes: the stall timer ends it, and blank
  // lines end a header that garbage left open.
  await write(Buffer.from('\r\n\r\n'));
  await new Promise((r) => setTimeout(r, 1500));
  const last = Buffer.from(JSON.stringify({ jsonrpc: '2.0', id: 'final', method: 'shutdown' }));
  await write(Buffer.concat([Buffer.from(`Content-Length: ${last.length}\r\n\r\n`), last]));
  const deadline = Date.now() + 20000;
  while (!shutdownAnswered && Date.now() < deadline && !exit) await new Promise((r) => setTimeout(r, 50));
  await write(Buffer.from('Content-Length: 33\r\n\r\n{"jsonrpc":"2.0","method":"exit"}'));
  child.stdin.end();
  const status = await exited;
  console.log(`${frames} frames (${(bytes / 1048576).toFixed(1)} MiB), ${answers} answers, ` +
    `${notifications} diagnostics, ${stderrLines} lines on stderr, exit ${JSON.stringify(status)}`);
  // The last shutdown may meet a server already shut down by a random one: then it is refused,
  // which is an answer too. Exit gives 0 after any shutdown.
  const ok = bad === 0 && shutdownAnswered && status.signal === null && status.code === 0;
  if (!ok) {
    console.log(`FAILED: ${bad} malformed messages, shutdown answered: ${shutdownAnswered}`);
    process.exit(1);
  }
}

main();
