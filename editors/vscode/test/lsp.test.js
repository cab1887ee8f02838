// The server through a real client: a whole session, and a burst of typing.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./server.js');

const URI = 'file:///work/demo.vek';

// The error stands on the '(' of the second statement: character 20 in UTF-16 code units (the
// emoji takes two), where a count of bytes would say 24.
const BROKEN = 'var s = "é😀"; x = f(é);\n';
const FIXED = [
  'func add(a, b) {',
  '    var sum = a+b;',
  '    return sum;',
  '}',
  'var total = 0;',
  'if total > 1 {',
  '    log(total);',
  '}',
  '',
].join('\n');

const range = (l1, c1, l2, c2) => ({ start: { line: l1, character: c1 }, end: { line: l2, character: c2 } });

test('a session: open, diagnostics, change, symbols, hover, translation, shutdown', async () => {
  const s = await h.initialized();
  const caps = s.initializeResult.capabilities;
  assert.equal(caps.textDocumentSync.change, 1);
  assert.equal(caps.hoverProvider, true);
  assert.equal(caps.documentSymbolProvider, true);

  h.open(s, URI, BROKEN, 1);
  const broken = await s.diagnostics(URI, (p) => p.version === 1);
  const errors = broken.diagnostics.filter((d) => d.severity === 1);
  assert.equal(errors.length, 1);
  assert.equal(errors[0].code, 'syntax-error');
  assert.match(errors[0].message, /expected ';' but was '\('/);
  assert.deepEqual(errors[0].range, range(0, 20, 0, 21));

  h.change(s, URI, FIXED, 2);
  const fixed = await s.diagnostics(URI, (p) => p.version === 2);
  assert.deepEqual(fixed.diagnostics.filter((d) => d.severity === 1), []);

  const symbols = await s.conn.sendRequest('textDocument/documentSymbol', { textDocument: { uri: URI } });
  assert.deepEqual(
    symbols.map((x) => [x.name, x.kind, x.detail, x.range, x.selectionRange, x.children.map((c) => c.name)]),
    [
      ['add', 12, '(a, b)', range(0, 0, 3, 1), range(0, 5, 0, 8), ['sum']],
      ['total', 13, undefined, range(4, 0, 4, 9), range(4, 4, 4, 9), []],
    ],
  );
  assert.deepEqual(symbols[0].children[0].selectionRange, range(1, 8, 1, 11));

  // Inside the function's body: that statement alone. On the `if`: the whole statement.
  const inner = await s.conn.sendRequest('textDocument/hover', {
    textDocument: { uri: URI },
    position: { line: 2, character: 6 },
  });
  assert.equal(inner.contents.value, '```sqf\nreturn sum;\n```');
  assert.deepEqual(inner.range, range(2, 4, 2, 15));
  const outer = await s.conn.sendRequest('textDocument/hover', {
    textDocument: { uri: URI },
    position: { line: 5, character: 1 },
  });
  assert.equal(outer.contents.value, '```sqf\nif (total>1) then {\n[total] call log;\n};\n```');
  const nothing = await s.conn.sendRequest('textDocument/hover', {
    textDocument: { uri: URI },
    position: { line: 8, character: 0 },
  });
  assert.equal(nothing, null);

  const sqf = await s.conn.sendRequest('vek/translation', { textDocument: { uri: URI } });
  assert.equal(sqf.ok, true);
  assert.equal(
    sqf.sqf,
    'add = {\na = _this select 0;\nb = _this select 1;\nsum = a+b;\nreturn sum;\n};\ntotal = 0;\n' +
      'if (total>1) then {\n[total] call log;\n};\n\n',
  );
  const engine = await s.conn.sendRequest('vek/translation', { textDocument: { uri: URI }, engine: true });
  assert.equal(engine.ok, true);
  // The document named as `{uri}` alone, as some clients send it.
  assert.deepEqual(await s.conn.sendRequest('vek/translation', { uri: URI }), sqf);

  h.change(s, URI, BROKEN, 3);
  await s.diagnostics(URI, (p) => p.version === 3);
  const failed = await s.conn.sendRequest('vek/translation', { textDocument: { uri: URI } });
  assert.equal(failed.ok, false);
  assert.equal(failed.sqf, '');
  assert.match(failed.error, /demo\.vek:1:/);

  // Closing clears the squiggles.
  s.conn.sendNotification('textDocument/didClose', { textDocument: { uri: URI } });
  const closed = await s.diagnostics(URI, (p) => p.diagnostics.length === 0 && p.version === undefined);
  assert.deepEqual(closed.diagnostics, []);
  await assert.rejects(
    s.conn.sendRequest('textDocument/documentSymbol', { textDocument: { uri: URI } }),
    (e) => e.code === -32602,
  );

  assert.deepEqual(await h.stop(s), { code: 0, signal: null });
});

// Whatever warnings the translator finds are shown as warnings, each with its code, before the
// error, with ranges inside the document.
test('warnings are published with severity 2 and a code, the error with severity 1', async () => {
  const s = await h.initialized();
  const text = 'variable = 1;\nx = not ready;\nf("a,b");\nIf(a) {\n}\nVAR y;\nreturn a';
  h.open(s, URI, text);
  const { diagnostics } = await s.diagnostics(URI);
  const lines = text.split('\n');
  for (const d of diagnostics) {
    assert.equal(typeof d.code, 'string');
    assert.equal(d.source, 'vek');
    assert.equal(d.severity, d.code === 'syntax-error' ? 1 : 2);
    assert.ok(d.range.start.line < lines.length);
  }
  assert.equal(diagnostics.at(-1).code, 'syntax-error');
  assert.equal(diagnostics.filter((d) => d.severity === 1).length, 1);
  await h.stop(s);
});

// Typing fast: every change but the last may be superseded; the last one is always published,
// and nothing is published for a version older than one already published.
test('a burst of changes ends with the diagnostics of the last version', async (t) => {
  const s = await h.initialized();
  const big = 'x = 1;\n'.repeat(150000); // about 1 MiB
  h.open(s, URI, big, 0);
  const versions = 60;
  for (let v = 1; v <= versions; ++v) {
    // Odd versions are broken at their last line, even ones are not.
    h.change(s, URI, v % 2 ? big + 'x = f(;\n' : big + 'y = 2;\n', v);
  }
  const last = await s.diagnostics(URI, (p) => p.version === versions, 30000);
  assert.deepEqual(last.diagnostics, []);
  const seen = s.published.get(URI).map((p) => p.version);
  assert.deepEqual(seen, [...seen].sort((a, b) => a - b));
  t.diagnostic(`versions published: ${seen.join(' ')}`);

  h.change(s, URI, big + 'x = f(;\n', versions + 1);
  const broken = await s.diagnostics(URI, (p) => p.version === versions + 1);
  assert.deepEqual(broken.diagnostics.map((d) => d.range.start), [{ line: 150000, character: 5 }]);
  await h.stop(s);
});

test('engine mode and plain-text hovers, asked for at initialize', async () => {
  const s = h.start();
  await s.conn.sendRequest('initialize', {
    processId: null,
    rootUri: null,
    capabilities: { textDocument: { hover: { contentFormat: ['plaintext', 'markdown'] } } },
    initializationOptions: { engine: true },
  });
  const text = 'func f(a) {\n    return a;\n}\n';
  h.open(s, URI, text);
  const published = await s.diagnostics(URI);
  assert.deepEqual(published.diagnostics.filter((d) => d.code === 'literal-sqf'), []);
  const hover = await s.conn.sendRequest('textDocument/hover', { textDocument: { uri: URI }, position: { line: 1, character: 6 } });
  // Plain text, the format the client put first. The `return` is translated on its own, so it
  // brings the scope it leaves.
  assert.deepEqual(hover.contents, { kind: 'plaintext', value: 'scopeName "vekReturn";\n(a) breakOut "vekReturn";' });
  const sqf = await s.conn.sendRequest('vek/translation', { textDocument: { uri: URI } });
  assert.match(sqf.sqf, /scopeName "vekReturn"/);
  await h.stop(s);
});

test('a flat symbol list for a client that cannot nest them', async () => {
  const s = h.start();
  await s.conn.sendRequest('initialize', { processId: null, rootUri: null, capabilities: {} });
  h.open(s, URI, 'func f() {\n    var inner;\n}\nsqf: var notme; sqf\nvar outer;\n');
  const symbols = await s.conn.sendRequest('textDocument/documentSymbol', { textDocument: { uri: URI } });
  assert.deepEqual(
    symbols.map((x) => [x.name, x.kind, x.containerName, x.location.range.start.line]),
    [
      ['f', 12, undefined, 0],
      ['inner', 13, 'f', 1],
      ['outer', 13, undefined, 4],
    ],
  );
  // Each also carries the places of a DocumentSymbol, for a client that reads it as one.
  assert.deepEqual([symbols[2].range, symbols[2].selectionRange], [range(4, 0, 4, 9), range(4, 4, 4, 9)]);
  await h.stop(s);
});
