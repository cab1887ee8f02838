// The playground in a real browser: headless Chromium, driven by puppeteer-core, loads the built
// site from a static server started here, and the page is used as a person would use it.
//
//   node web/test/playground.test.mjs SITE_DIR NODE_MODULES VEK_BINARY [SCREENSHOT]
//
// VEK_BINARY is the native translator, whose bytes the page must reproduce. SCREENSHOT, when
// given, is where a picture of the page is saved.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { deflateRawSync } from 'node:zlib';

const [siteDir, nodeModules, vekBinary, screenshot] = process.argv.slice(2).map((p) => p && resolve(p));
if (!siteDir || !nodeModules || !vekBinary) {
  console.error('usage: node playground.test.mjs SITE_DIR NODE_MODULES VEK_BINARY [SCREENSHOT]');
  process.exit(2);
}
const puppeteer = createRequire(join(nodeModules, 'noop.js'))('puppeteer-core');
const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const chromium = process.env.CHROMIUM ?? '/usr/bin/chromium';

// What the native binary prints for `source` after the stripped source: its translation.
function nativeTranslation(source) {
  const dir = mkdtempSync(join(tmpdir(), 'vek-web-'));
  try {
    mkdirSync(join(dir, 'in'));
    writeFileSync(join(dir, 'in', 'simple.vek'), source);
    const stdout = execFileSync(vekBinary, [], { cwd: dir, maxBuffer: 1 << 30 });
    const prefix = Buffer.concat([stripComments(Buffer.from(source)), Buffer.from('\n')]);
    assert.ok(stdout.subarray(0, prefix.length).equals(prefix), 'the native run starts with the stripped source');
    return stdout.subarray(prefix.length);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Comment stripping, written again from its rules: `//` runs to the end of the line and takes
// the newline, `/*` runs to the first `*/` (its own `*` counts) or to the end.
function stripComments(bytes) {
  const out = [];
  let i = 0;
  while (i < bytes.length) {
    if (bytes[i] === 0x2f && bytes[i + 1] === 0x2f) {
      while (i < bytes.length && bytes[i] !== 0x0a) ++i;
      ++i;
    } else if (bytes[i] === 0x2f && bytes[i + 1] === 0x2a) {
      let j = i + 1;
      while (j + 1 < bytes.length && !(bytes[j] === 0x2a && bytes[j + 1] === 0x2f)) ++j;
      i = j + 2;
    } else {
      out.push(bytes[i++]);
    }
  }
  return Buffer.from(out);
}

// A plain file server, as a user might have: the site lives below a folder of its own, and
// vek.wasm comes without the application/wasm label (only compiling while it arrives needs it).
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
const folder = '/some/folder/';
let server;
let base;
let browser;

before(async () => {
  server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const file = join(siteDir, path === folder ? 'index.html' : path.slice(folder.length));
    try {
      if (!path.startsWith(folder)) throw new Error('outside the site');
      const body = readFileSync(file);
      res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  base = `http://127.0.0.1:${server.address().port}${folder}`;
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
});

// The picture in the README: a short program with a warning, its SQF, and the list below.
async function takeScreenshot() {
  const page = await openPage();
  await page.setViewport({ width: 1200, height: 620 });
  await setSource(page, [
    '// Vek on the left, its SQF on the right, as you type.',
    'func greet(who) {', '    $hint()(who);', '}', '',
    'var tries = 0;', 'while tries < 3 {', '    greet(tries);', '    tries = tries+1;', '}', '',
    'if tries > 2 {', '    ready = true;', '} else {', '    variable = 1;', '}', '',
  ].join('\n'));
  await page.waitForFunction(() => playground.link);
  await page.screenshot({ path: screenshot });
  await page.close();
}

after(async () => {
  if (screenshot && browser) await takeScreenshot();
  await browser?.close();
  server?.close();
});

async function openPage(url = base) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warn') problems.push(m.text()); });
  page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} ${r.url()}`); });
  page.problems = problems;
  await page.goto(url);
  await page.waitForSelector('body.ready', { timeout: 20000 });
  return page;
}

// Replaces the editor's text by typing it, and waits for its translation.
async function typeProgram(page, text) {
  await page.focus('#editor .cm-content');
  await page.keyboard.down('Control');
  await page.keyboard.press('a');
  await page.keyboard.up('Control');
  await page.keyboard.press('Backspace');
  const count = await page.evaluate(() => playground.translations);
  await page.keyboard.type(text);
  await page.waitForFunction((n) => playground.translations > n && playground.editor.state.doc.toString().length > 0, {}, count);
  await settle(page);
}

// Waits until no translation is pending, so the page shows the editor's current text.
async function settle(page) {
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok))));
}

async function setSource(page, text) {
  const count = await page.evaluate(() => playground.translations);
  await page.evaluate((t) => playground.setSource(t), text);
  await page.waitForFunction((n) => playground.translations > n, {}, count);
  await settle(page);
}

// The SQF pane's text as the page shows it.
const shownOutput = (page) => page.$$eval('#output .cm-line', (lines) => lines.map((l) => l.textContent).join('\n'));

const diagnosticsShown = (page) => page.$$eval('#diagnostics li', (items) => items.map((li) => ({
  code: li.dataset.code, line: Number(li.dataset.line), column: Number(li.dataset.column),
  severity: li.dataset.severity, text: li.textContent,
})));

describe('the playground', () => {
  test('translates the demo into the same bytes as the native binary', async () => {
    const page = await openPage();
    const demo = readFileSync(join(repo, 'in', 'simple.vek'));
    assert.equal(await page.evaluate(() => playground.editor.state.doc.toString()), demo.toString());
    const bytes = Buffer.from(await page.evaluate(() => Array.from(playground.result.outputBytes)));
    assert.ok(bytes.equals(nativeTranslation(demo)), 'the page and the native binary differ');
    assert.equal(await shownOutput(page), bytes.toString());
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('shows the translation of a typed program, and its error with line and column', async () => {
    const page = await openPage();
    await typeProgram(page, 'var x = 1;\nif x {\nreport(x);\n}\n');
    assert.equal(await shownOutput(page), 'x = 1;\nif (x) then {\n[x] call report;\n};\n\n');
    assert.deepEqual(await diagnosticsShown(page), []);

    // The keys put in what is typed: no indentation carried to the next line, Tab a tab.
    const indented = 'func f(a) {\n    if a {\n\t\treturn a;\n    }\n}\nf(\t1);\n';
    await typeProgram(page, indented);
    assert.equal(await page.evaluate(() => playground.editor.state.doc.toString()), indented);
    assert.ok(Buffer.from(await shownOutput(page)).equals(nativeTranslation(indented)));

    await typeProgram(page, 'var x = 1;\nx = a < b;\n');
    const [error] = await diagnosticsShown(page);
    assert.deepEqual({ ...error, text: undefined }, { code: 'syntax-error', line: 2, column: 7, severity: 'error', text: undefined });
    assert.match(error.text, /^2:7 error: Parse error, expected ';' but was '<' \[syntax-error\]$/);
    assert.match(await shownOutput(page), /^panic: Parse error, expected ';' but was '<'/);
    // Marked in the editor, on exactly the token.
    assert.equal(await page.$eval('#editor .cm-lintRange-error', (e) => e.textContent), '<');
    assert.equal((await page.$$('#editor .cm-lint-marker-error')).length, 1);

    // A source that stops in the middle: the word dropped at the end warns, and the error at the
    // end of the file is marked too.
    for (const [source, marked] of [['var x = 1', '1'], ['x = 😀', '😀'], ['x = 1;\nx =', '']]) {
      await setSource(page, source);
      assert.deepEqual((await diagnosticsShown(page)).map((d) => d.severity).sort(),
        marked === '' ? ['error'] : ['error', 'warning'], source);
      assert.deepEqual(await page.$$eval('#editor .cm-lintRange-error, #editor .cm-lintPoint-error',
        (marks) => marks.map((e) => e.textContent)), [marked], source);
    }
    await page.close();
  });

  test('places marks and keeps bytes right around text that is not ASCII', async () => {
    const page = await openPage();
    // é takes two bytes and one UTF-16 unit, 😀 four bytes and two units.
    for (const [source, line, column] of [
      ['x = "é" < b;\n', 1, 10],
      ['var s = "😀é😀";\nx = "😀" < b;\n', 2, 12],
      ['var s = 1;\r\nx = a < b;\n', 2, 7],
      // A NUL is a byte like any other; a lone surrogate is sent as the three bytes of U+FFFD.
      ['x = "\0\uD800" < b;\n', 1, 12],
    ]) {
      await setSource(page, source);
      const error = (await diagnosticsShown(page)).find((d) => d.severity === 'error');
      assert.deepEqual([error.line, error.column], [line, column], source);
      assert.equal(await page.$eval('#editor .cm-lintRange-error', (e) => e.textContent), '<', source);
    }
    // `var` cuts the word and drops the first byte of `é`; the second one, alone, is written out
    // as the character of that number.
    await setSource(page, 'varé = 1;\n');
    const bytes = Buffer.from(await page.evaluate(() => Array.from(playground.result.outputBytes)));
    assert.ok(bytes.equals(nativeTranslation('varé = 1;\n')), bytes.toString('hex'));
    assert.equal(await shownOutput(page), '\u00a9 = 1;\n\n');
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('highlights words as the translator cuts them', async () => {
    const page = await openPage();
    await setSource(page, 'variable = 1; // note\nmyvar = 2;\n$hint()("a");\nsqf: diag_log x; sqf\nif x {\n} else {\n}\nVAR y;\n');
    // Each piece of text with the highlighting class around it; the lint marks wrap their own.
    const spans = await page.$$eval('#editor .cm-line', (lines) => lines.flatMap((line) => {
      const pieces = [];
      const walk = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        let style = '';
        for (let e = n.parentElement; e !== line && !style; e = e.parentElement) {
          style = e.className.replace(/cm-lint\S*/g, '').trim();
        }
        pieces.push({ text: n.textContent.trim(), style });
      }
      return pieces;
    }));
    const styleOf = (text) => {
      const found = spans.filter((s) => s.text === text);
      assert.ok(found.length > 0, `no span holds ${text}`);
      return found[0].style;
    };
    // Each group shares one style, and no two groups share one: `var` is cut from `variable` and
    // the `i` after it dropped, `myvar` is a plain name, `VAR` cuts but acts as no keyword.
    const groups = [['var', 'if', 'else'], ['i'], ['VAR'], ['// note'], ['$', 'hint'], ['sqf:', 'sqf'],
      ['diag_log', 'x;'], ['able', 'myvar'], ['1', '2']];
    const styles = groups.map((g) => {
      const style = styleOf(g[0]);
      for (const text of g) assert.equal(styleOf(text), style, `${text} is not styled as ${g[0]}`);
      return style;
    });
    assert.equal(new Set(styles).size, groups.length, JSON.stringify(styles));
    await page.close();
  });

  test('shows a warning, and has an example for every warning', async () => {
    const page = await openPage();
    await typeProgram(page, 'variable = 1;\n');
    const shown = await diagnosticsShown(page);
    assert.deepEqual(shown.map((d) => [d.code, d.line, d.column, d.severity]), [['keyword-prefix', 1, 1, 'warning']]);
    assert.equal((await page.$$('#editor .cm-lintRange-warning')).length, 1);
    const { codes, names } = await page.evaluate(() => ({
      codes: playground.warningCodes, names: playground.examples.map((e) => e.name),
    }));
    assert.ok(codes.length > 0);
    for (const code of codes) {
      const count = await page.evaluate(() => playground.translations);
      await page.select('#examples', String(names.indexOf(code)));
      await page.waitForFunction((n) => playground.translations > n, {}, count);
      await settle(page);
      assert.ok((await diagnosticsShown(page)).some((d) => d.code === code), `the example for ${code} shows no ${code}`);
    }
    await page.close();
  });

  test('picking an example puts it in the editor and translates it', async () => {
    const page = await openPage();
    // For the engine: the plain translation of a `return` or a built-in call draws a warning.
    await page.click('#engine');
    const examples = await page.evaluate(() => playground.examples);
    for (const [i, example] of examples.entries()) {
      const count = await page.evaluate(() => playground.translations);
      await page.select('#examples', String(i));
      await page.waitForFunction((n) => playground.translations > n, {}, count);
      await settle(page);
      assert.equal(await page.evaluate(() => playground.editor.state.doc.toString()), example.source);
      const ok = await page.evaluate(() => playground.result.ok);
      const warned = (await diagnosticsShown(page)).filter((d) => d.severity === 'warning');
      if (example.name === 'A syntax error') {
        assert.equal(ok, false);
      } else if (!example.name.includes('-')) {
        // The constructs translate for the engine without a warning; the slips are named by theirs.
        assert.equal(ok, true, `${example.name} fails to translate`);
        assert.deepEqual(warned, [], example.name);
      }
    }
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  test('every example gives the native command line\'s translation and diagnostics, in both modes', async () => {
    const page = await openPage();
    const examples = await page.evaluate(() => playground.examples);
    for (const engine of [false, true]) {
      if (engine) await page.click('#engine');
      for (const { name, source } of examples) {
        await setSource(page, `${source} `);  // a change, so that each one translates anew
        const args = ['--check', '--error-format', 'json', ...(engine ? ['--engine'] : []), '-'];
        const lines = spawnSync(vekBinary, args, { input: `${source} ` }).stderr.toString();
        const native = lines.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l))
          .map((d) => [d.severity, d.code, d.line, d.column]);
        const shown = (await diagnosticsShown(page)).map((d) => [d.severity, d.code, d.line, d.column]);
        assert.deepEqual(shown, native, `${name}, engine ${engine}`);
        if (await page.evaluate(() => playground.result.ok)) {
          const out = execFileSync(vekBinary, [...(engine ? ['--engine'] : []), '-'], { input: `${source} ` });
          const bytes = Buffer.from(await page.evaluate(() => Array.from(playground.result.outputBytes)));
          assert.ok(bytes.equals(out), `${name}, engine ${engine}: the page and the native binary differ`);
        }
      }
    }
    await page.close();
  });

  test('the engine switch translates for the engine, and a share link keeps it', async () => {
    const page = await openPage();
    await typeProgram(page, '$hint()("hello");\n');
    assert.match(await shownOutput(page), /^\[\] hint \["hello"\];\n/);
    const count = await page.evaluate(() => playground.translations);
    await page.click('#engine');
    await page.waitForFunction((n) => playground.translations > n, {}, count);
    await settle(page);
    assert.match(await shownOutput(page), /^hint \("hello"\);\n/);
    await page.waitForFunction(() => playground.link?.endsWith('&engine=1'));
    const other = await openPage(await page.evaluate(() => playground.link));
    assert.equal(await other.$eval('#engine', (e) => e.checked), true);
    assert.equal(await shownOutput(other), await shownOutput(page));
    await other.close();
    await page.close();
  });

  test('a share link brings the program back', async () => {
    const page = await openPage();
    const program = 'var grüße = 1;\r\nif grüße {\n    log("😀");\n}\n';
    await setSource(page, program);
    await page.click('#share');
    await page.waitForFunction(() => playground.link);
    const link = await page.evaluate(() => playground.link);
    assert.equal(page.url(), link);
    assert.ok(link.startsWith(`${base}#code=`));

    const other = await openPage(link);
    assert.equal(await other.evaluate(() => playground.editor.state.doc.toString()), program);
    assert.deepEqual(await shownOutput(other), await shownOutput(page));
    // A link opened in a tab that already shows the page replaces its program.
    await setSource(other, 'x = 2;\n');
    await other.waitForFunction((l) => playground.link && playground.link !== l, {}, link);
    await other.evaluate((l) => { location.href = l; }, link);
    await other.waitForFunction((p) => playground.editor.state.doc.toString() === p, {}, program);
    await other.close();

    // A link made elsewhere, by any raw deflate and base64url, opens as well.
    const made = await openPage(`${base}#code=${deflateRawSync(Buffer.from(program)).toString('base64url')}&engine=1`);
    assert.equal(await made.evaluate(() => playground.editor.state.doc.toString()), program);
    assert.equal(await made.$eval('#engine', (e) => e.checked), true);
    await made.close();

    // Too large once compressed: no link, and the page says why; a small program gets one again.
    let varied = '';
    for (let i = 0; varied.length < 60000; ++i) varied += `v${(i * 7919) % 100003} = w${(i * 104729) % 99991};\n`;
    await setSource(page, varied);
    await page.waitForFunction(() => playground.link === null);
    assert.match(await page.$eval('#share-status', (e) => e.textContent), /too large for a share link/);
    assert.equal(await page.evaluate(() => location.hash), '');
    await setSource(page, program);
    await page.waitForFunction((l) => playground.link === l, {}, link);
    assert.equal(await page.$eval('#share-status', (e) => e.textContent), '');
    await page.close();
  });

  test('a damaged link says so until the source is edited', async () => {
    const page = await openPage(`${base}#code=!!`);
    const notice = () => page.$eval('#share-status', (e) => e.textContent);
    assert.match(await notice(), /link is damaged/);
    // The demo comes up instead, and its own link follows it; the notice stays.
    await page.waitForFunction(() => playground.link);
    assert.match(await notice(), /link is damaged/);
    await typeProgram(page, 'x = 1;\n');
    await page.waitForFunction(() => document.getElementById('share-status').textContent === '');
    await page.close();
  });

  test('translating a large source again and again gives its memory back', async () => {
    const page = await openPage();
    // Large enough that the token list's buffers are mapped rather than taken from malloc.
    let source = '';
    for (let i = 0; source.length < 600 << 10; ++i) source += `var v${i} = ${i};\n`;
    await setSource(page, source);
    const before = await page.evaluate(() => playground.memoryBytes());
    // Each translation takes a few MiB; kept, a hundred of them would outgrow the memory.
    for (let i = 0; i < 100; ++i) await setSource(page, `${source}x = ${i};\n`);
    assert.equal(await page.evaluate(() => playground.result.ok), true);
    assert.equal(await page.evaluate(() => playground.memoryBytes()), before);
  });

  test('a 1 MiB source translates within 100 ms of typing, and too large for a link', async () => {
    const page = await openPage();
    const lines = [];
    let size = 0;
    for (let i = 0; size < 1 << 20; ++i) {
      const line = i % 3 === 0
        ? `var v${i} = v${i - 1}+${(i * 7919) % 10007};\n`
        : i % 3 === 1 ? `if v${i - 1} < ${i} {\n    f${i % 97}(v${i - 1}, ${i});\n}\n` : `x${i} = y${(i * 31) % 1009};\n`;
      lines.push(line);
      size += line.length;
    }
    const source = lines.join('');
    await setSource(page, source);
    const bytes = Buffer.from(await page.evaluate(() => Array.from(playground.result.outputBytes)));
    assert.ok(bytes.equals(nativeTranslation(source)), 'the page and the native binary differ');

    // Typing into a name half-way down changes the translation there.
    const at = source.indexOf('\nx2000 = ') + 6;
    assert.ok(at > 6);
    await page.evaluate((a) => playground.editor.dispatch({ selection: { anchor: a } }), at);
    await page.focus('#editor .cm-content');
    const latencies = [];
    const translateTimes = [];
    for (let k = 0; k < 7; ++k) {
      await page.evaluate(() => { playground.lastLatency = null; });
      await page.keyboard.press('KeyQ');
      await page.waitForFunction(() => playground.lastLatency !== null);
      latencies.push(await page.evaluate(() => playground.lastLatency));
      translateTimes.push(await page.evaluate(() => playground.lastTranslateMs));
    }
    const median = (a) => [...a].sort((x, y) => x - y)[a.length >> 1];
    console.log(`# 1 MiB source: key press to painted translation ${latencies.map((t) => t.toFixed(1)).join(' ')} ms ` +
      `(median ${median(latencies).toFixed(1)}); translation alone ${translateTimes.map((t) => t.toFixed(1)).join(' ')} ms`);
    assert.ok(median(latencies) < 100, `median latency ${median(latencies)} ms`);
    const typed = `${source.slice(0, at)}qqqqqqq${source.slice(at)}`;
    assert.equal(await page.evaluate(() => playground.editor.state.doc.toString()), typed);
    const shown = await page.evaluate(() => playground.output.state.doc.toString());
    assert.ok(Buffer.from(shown).equals(nativeTranslation(typed)), 'the pane does not show the translation of the typed text');

    await page.waitForFunction(() => document.getElementById('share-status').textContent !== '', { timeout: 20000 });
    assert.match(await page.$eval('#share-status', (e) => e.textContent), /too large for a share link/);
    assert.equal(await page.evaluate(() => location.hash), '');
    await page.close();
  });

  test('nesting to the limit translates, one level more fails, and the page goes on working', async () => {
    const page = await openPage();
    const nested = (depth) => `${'if a {'.repeat(depth)}${'}'.repeat(depth)}\n`;
    await setSource(page, nested(10000));
    assert.equal(await page.evaluate(() => playground.result.ok), true);
    await setSource(page, nested(10001));
    const [error] = await diagnosticsShown(page);
    assert.equal(error.severity, 'error');
    assert.match(error.text, /^1:60007 error: Nesting deeper than 10000 levels/);
    await typeProgram(page, 'x = 1;\n');
    assert.equal(await shownOutput(page), 'x = 1;\n\n');
    assert.deepEqual(page.problems, []);
    await page.close();
  });
});
