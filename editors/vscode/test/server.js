// Starts `vek lsp` for a test and talks to it through vscode-jsonrpc, the protocol library of VS
// Code itself. VEK names the binary; the default is the one the README's build makes.
'use strict';

const path = require('node:path');
const { spawn } = require('node:child_process');
const rpc = require('vscode-jsonrpc/node');

const VEK = process.env.VEK || path.resolve(__dirname, '../../../build/vek');

function start({ env } = {}) {
  const child = spawn(VEK, ['lsp'], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const reader = new rpc.StreamMessageReader(child.stdout);
  const writer = new rpc.StreamMessageWriter(child.stdin);
  const conn = rpc.createMessageConnection(reader, writer);

  // Every publishDiagnostics, in order, per document.
  const published = new Map();
  const waiters = [];
  conn.onNotification('textDocument/publishDiagnostics', (p) => {
    if (!published.has(p.uri)) published.set(p.uri, []);
    published.get(p.uri).push(p);
    for (const w of waiters.splice(0)) w();
  });
  conn.listen();

  // Resolves with the first publication for `uri` that `accept` takes, looking at the earlier
  // ones first.
  async function diagnostics(uri, accept = () => true, timeoutMs = 10000) {
    const deadline = Date.now() + timeoutMs;
    for (let seen = 0; ; ) {
      const list = published.get(uri) || [];
      for (; seen < list.length; ++seen) if (accept(list[seen])) return list[seen];
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no matching diagnostics for ${uri}; got ${JSON.stringify(list)}`);
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        waiters.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
  }

  return { child, conn, exited, published, diagnostics, stderr: () => stderr };
}

const capabilities = {
  textDocument: { documentSymbol: { hierarchicalDocumentSymbolSupport: true } },
  general: { positionEncodings: ['utf-16'] },
};

async function initialized(options) {
  const s = start(options);
  const result = await s.conn.sendRequest('initialize', { processId: process.pid, rootUri: null, capabilities });
  s.conn.sendNotification('initialized', {});
  s.initializeResult = result;
  return s;
}

function open(s, uri, text, version = 1) {
  s.conn.sendNotification('textDocument/didOpen', {
    textDocument: { uri, languageId: 'vek', version, text },
  });
}

function change(s, uri, text, version) {
  s.conn.sendNotification('textDocument/didChange', {
    textDocument: { uri, version },
    contentChanges: [{ text }],
  });
}

async function stop(s) {
  await s.conn.sendRequest('shutdown');
  s.conn.sendNotification('exit');
  const status = await s.exited;
  s.conn.dispose();
  return status;
}

module.exports = { VEK, start, initialized, open, change, stop, rpc };
