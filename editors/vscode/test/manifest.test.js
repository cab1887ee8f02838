// What vsce does not check: the files the manifest names exist and parse, and each command it
// contributes is one the extension registers.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const dir = path.join(__dirname, '..');
const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));

test('the manifest names files that exist and parse, and commands the extension registers', () => {
  const source = fs.readFileSync(path.join(dir, manifest.main), 'utf8');
  new vm.Script(source, { filename: manifest.main }); // throws on a syntax error
  for (const l of manifest.contributes.languages) JSON.parse(fs.readFileSync(path.join(dir, l.configuration), 'utf8'));
  for (const g of manifest.contributes.grammars) {
    assert.equal(JSON.parse(fs.readFileSync(path.join(dir, g.path), 'utf8')).scopeName, g.scopeName);
  }
  for (const c of manifest.contributes.commands) assert.ok(source.includes(`registerCommand('${c.command}'`), c.command);
});
