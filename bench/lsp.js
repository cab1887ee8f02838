// The language server's response times on a generated program: from a change sent to its
// diagnostics received (all the protocol's costs included), the check alone as the server times
// it, and hover, symbols and the whole translation on the same document. Needs the extension's
// npm packages (cd editors/vscode && npm ci) and a build (vek and bench/vekgen).
//
//   node bench/lsp.js [--build build] [--mib 1] [--runs 21]
'use strict';

const path = require('node:path');
const { execFileSync } = require('node:child_process');

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? args[i + 1] : fallback;
};
const root = path.resolve(__dirname, '..');
const build = path.resolve(root, option('build', 'build'));
const mib = Number(option('mib', 1));
const runs = Number(option('runs', 21));
process.env.VEK = path.join(build, 'vek');
const h = require(path.join(root, 'editors/vscode/test/server.js'));

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const max = (xs) => Math.max(...xs);
const show = (name, xs) => console.log(`${name.padEnd(44)} median ${median(xs).toFixed(1)} ms, max ${max(xs).toFixed(1)} ms`);

async function main() {
  const program = execFileSync(path.join(build, 'bench/vekgen'), ['ordinary', String(Math.round(mib * 1048576)), '1'], {
    maxBuffer: 1 << 30,
  }).toString('latin1');
  const text = Buffer.from(program, 'latin1').toString('utf8');
  const s = await h.initialized({ env: { VEK_LSP_TRACE: '1' } });
  const uri = 'file:///bench.vek';
  const lines = text.split('\n').length;
  console.log(`document: ${(Buffer.byteLength(text) / 1048576).toFixed(2)} MiB, ${lines} lines; ${runs} runs`);

  const roundTrip = [];
  h.open(s, uri, text, 0);
  await s.diagnostics(uri, (p) => p.version === 0, 60000);
  for (let v = 1; v <= runs; ++v) {
    // A different last line each time, so that every check has new text to work on.
    const started = process.hrtime.bigint();
    h.change(s, uri, text + `x = ${v};\n`, v);
    await s.diagnostics(uri, (p) => p.version === v, 60000);
    roundTrip.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  const timed = async (name, request) => {
    const xs = [];
    for (let i = 0; i < runs; ++i) {
      const started = process.hrtime.bigint();
      await request(i);
      xs.push(Number(process.hrtime.bigint() - started) / 1e6);
    }
    show(name, xs);
  };
  show('change -> diagnostics, as the client sees it', roundTrip);
  const checks = [...s.stderr().matchAll(/checked .* in ([0-9.]+) ms/g)].map((m) => Number(m[1])).slice(1);
  show('the check alone (translate and placing)', checks);
  await timed('hover', (i) =>
    s.conn.sendRequest('textDocument/hover', { textDocument: { uri }, position: { line: (i * 7919) % lines, character: 2 } }));
  await timed('documentSymbol', () => s.conn.sendRequest('textDocument/documentSymbol', { textDocument: { uri } }));
  await timed('vek/translation', () => s.conn.sendRequest('vek/translation', { textDocument: { uri } }));
  await h.stop(s);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
