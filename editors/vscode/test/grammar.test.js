// The TextMate grammar through vscode-textmate and vscode-oniguruma, the engine VS Code uses: each
// fixture NAME.vek beside NAME.scopes lists every token that has a scope of its own as
// "LINE:COLUMN TEXT SCOPE..." (line and column from 1, the scopes below source.vek).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vsctm = require('vscode-textmate');
const oniguruma = require('vscode-oniguruma');

const DIR = path.join(__dirname, 'grammar');
const GRAMMAR = path.join(__dirname, '..', 'syntaxes', 'vek.tmLanguage.json');

async function loadGrammar() {
  const wasm = fs.readFileSync(require.resolve('vscode-oniguruma/release/onig.wasm'));
  await oniguruma.loadWASM(wasm.buffer.slice(wasm.byteOffset, wasm.byteOffset + wasm.byteLength));
  const registry = new vsctm.Registry({
    onigLib: Promise.resolve({
      createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
      createOnigString: (s) => new oniguruma.OnigString(s),
    }),
    loadGrammar: async (scope) =>
      scope === 'source.vek' ? vsctm.parseRawGrammar(fs.readFileSync(GRAMMAR, 'utf8'), GRAMMAR) : null,
  });
  return registry.loadGrammar('source.vek');
}

function scopesOf(grammar, text) {
  const out = [];
  let stack = vsctm.INITIAL;
  text.split('\n').forEach((line, i) => {
    const r = grammar.tokenizeLine(line, stack);
    for (const t of r.tokens) {
      const scopes = t.scopes.slice(1);
      const piece = line.slice(t.startIndex, t.endIndex);
      if (scopes.length > 0 && piece.trim() !== '') out.push(`${i + 1}:${t.startIndex + 1} ${piece} ${scopes.join(' ')}`);
    }
    stack = r.ruleStack;
  });
  return out;
}

test('every fixture gets the scopes it expects', async () => {
  const grammar = await loadGrammar();
  const fixtures = fs.readdirSync(DIR).filter((f) => f.endsWith('.vek'));
  assert.ok(fixtures.length > 0);
  for (const f of fixtures) {
    const got = scopesOf(grammar, fs.readFileSync(path.join(DIR, f), 'utf8'));
    const expectedFile = path.join(DIR, f.replace(/\.vek$/, '.scopes'));
    if (process.env.VEK_WRITE_SCOPES) fs.writeFileSync(expectedFile, got.join('\n') + '\n');
    const expected = fs.readFileSync(expectedFile, 'utf8').trimEnd().split('\n');
    assert.deepEqual(got, expected, f);
  }
});
