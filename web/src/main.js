// The playground page: Vek on the left, its SQF on the right, the warnings and errors below, all
// brought up to date after every change. The translator is the library itself, compiled to
// WebAssembly (vek.js and vek.wasm beside this script).
import { EditorState } from '@codemirror/state';
import {
  EditorView, drawSelection, highlightActiveLine, highlightActiveLineGutter,
  highlightSpecialChars, keymap, lineNumbers,
} from '@codemirror/view';
import {
  defaultKeymap, history, historyKeymap, indentLess, insertNewline, insertTab,
} from '@codemirror/commands';
import { HighlightStyle, bracketMatching, syntaxHighlighting } from '@codemirror/language';
import { lintGutter, setDiagnostics } from '@codemirror/lint';
import { tags } from '@lezer/highlight';

import { constructs, warnings } from './examples.js';
import { byteOffsetsToIndices } from './positions.js';
import { decodeFragment, encodeFragment, kMaxLinkLength } from './share.js';
import { vekLanguage } from './vek-language.js';

const $ = (id) => document.getElementById(id);

const highlight = HighlightStyle.define([
  { tag: tags.comment, color: '#6a737d', fontStyle: 'italic' },
  { tag: tags.keyword, color: '#8250df', fontWeight: 'bold' },
  { tag: tags.invalid, color: '#cf222e', fontWeight: 'bold' },
  { tag: tags.bool, color: '#0550ae' },
  { tag: tags.deleted, color: '#cf222e', textDecoration: 'line-through' },
  { tag: [tags.brace, tags.paren], color: '#57606a' },
  { tag: [tags.separator, tags.operator], color: '#953800' },
  { tag: tags.special(tags.function(tags.variableName)), color: '#0a3069', fontWeight: 'bold' },
  { tag: tags.processingInstruction, color: '#116329', fontWeight: 'bold' },
  { tag: tags.string, color: '#116329' },
  { tag: tags.number, color: '#0550ae' },
]);

// Only a newline ends a line, as for the translator: a carriage return stays in the text (and
// shows as a mark), so the bytes translated are the bytes typed.
const bytesAsTyped = EditorState.lineSeparator.of('\n');

// The keys put in what they name and nothing more: Enter a newline without the indentation of the
// line above, Tab a tab (with a selection it indents the lines). Text typed in is then the text
// translated and the text a share link holds.
const typedKeys = [
  { key: 'Enter', run: insertNewline },
  { key: 'Tab', run: insertTab, shift: indentLess },
];

class Translator {
  constructor(module) {
    this.m = module;
    this.input = 0;
    this.capacity = 0;
    this.encoder = new TextEncoder();
    this.decoder = new TextDecoder();
  }

  warningCodes() {
    return JSON.parse(this.m.UTF8ToString(this.m._vek_warning_codes()));
  }

  // The result for `text`, with the source's UTF-8 length and the translation's raw bytes.
  translate(text, engine) {
    const m = this.m;
    const most = text.length * 3;  // UTF-8 takes at most three bytes per UTF-16 unit
    if (most + 1 > this.capacity) {
      if (this.input) m._free(this.input);
      this.capacity = Math.max(most + 1, 1 << 16);
      this.input = m._malloc(this.capacity);
      if (!this.input) throw new Error('out of memory');
    }
    const { written } = this.encoder.encodeInto(text, m.HEAPU8.subarray(this.input, this.input + most));
    const stack = m.stackSave();
    let result;
    try {
      result = JSON.parse(m.UTF8ToString(m._vek_translate(this.input, written, engine ? 1 : 0)));
    } catch (e) {
      m.stackRestore(stack);
      throw e;
    }
    const data = m._vek_output_data();
    result.outputBytes = m.HEAPU8.slice(data, data + m._vek_output_size());
    result.output = this.decoder.decode(result.outputBytes);
    result.sourceBytes = written;
    return result;
  }
}

// A fresh instance of the translator. Its code is fetched here, once, and compiled while it
// arrives where the server labels it application/wasm; any other label (a plain file server may
// give none) has it compiled from its bytes instead, so the folder serves as it is from anywhere.
function loadTranslator() {
  return new Promise((resolve, reject) => {
    const instantiateWasm = (imports, receive) => {
      (async () => {
        const response = await fetch('vek.wasm', { credentials: 'same-origin' });
        if (!response.ok) throw new Error(`vek.wasm could not be fetched (HTTP ${response.status})`);
        const streams = (response.headers.get('content-type') ?? '').startsWith('application/wasm');
        const { instance, module } = streams
          ? await WebAssembly.instantiateStreaming(response, imports)
          : await WebAssembly.instantiate(await response.arrayBuffer(), imports);
        receive(instance, module);
      })().catch(reject);
      return {};
    };
    createVek({ instantiateWasm }).then((m) => resolve(new Translator(m)), reject);
  });
}

function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1 << 20) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1 << 20)).toFixed(2)} MiB`;
}

async function main() {
  let translator = await loadTranslator();
  const codes = translator.warningCodes();

  // The menu of examples: the constructs, then one slip per warning.
  const examples = $('examples');
  const menu = [];
  const addGroup = (label, items) => {
    const group = document.createElement('optgroup');
    group.label = label;
    for (const item of items) {
      const option = document.createElement('option');
      option.value = String(menu.length);
      option.textContent = item.name;
      menu.push(item);
      group.append(option);
    }
    examples.append(group);
  };
  addGroup('Constructs', constructs);
  addGroup('Warnings', codes.filter((c) => c in warnings).map((c) => ({ name: c, source: warnings[c] })));

  const engine = $('engine');
  const status = $('status');
  const list = $('diagnostics');
  const shareStatus = $('share-status');
  const shareLink = $('share-link');

  const output = new EditorView({
    parent: $('output'),
    state: EditorState.create({
      doc: '',
      extensions: [
        bytesAsTyped, lineNumbers(), highlightSpecialChars(), EditorState.readOnly.of(true),
        EditorView.editable.of(false), EditorView.contentAttributes.of({ 'aria-label': 'SQF' }),
      ],
    }),
  });

  let pending = false;
  let keyAt = null;
  let picking = false;  // the change being made is an example put in from the menu
  const playground = {
    translations: 0,  // how many translations the page has shown
    lastTranslateMs: 0,  // the time the last one took, from source text to result
    lastLatency: null,  // from a key press to the frame that shows its translation
    result: null,
    // The bytes of the translator's memory, which only grows: for a test that repeated
    // translations give back what they take.
    memoryBytes: () => translator.m.HEAPU8.length,
  };
  window.playground = playground;

  const schedule = () => {
    if (pending) return;
    pending = true;
    // After the editor's update has finished: the lint marks are a transaction of their own.
    queueMicrotask(run);
  };

  const editor = new EditorView({
    parent: $('editor'),
    state: EditorState.create({
      doc: '',
      extensions: [
        bytesAsTyped, lineNumbers(), highlightActiveLineGutter(), highlightSpecialChars(), history(),
        drawSelection(), bracketMatching(), highlightActiveLine(), lintGutter(), vekLanguage,
        syntaxHighlighting(highlight), keymap.of([...typedKeys, ...defaultKeymap, ...historyKeymap]),
        EditorView.contentAttributes.of({ 'aria-label': 'Vek source' }),
        EditorView.updateListener.of((u) => {
          if (!u.docChanged) return;
          // Once edited, the text is no longer the example the menu names.
          if (!picking) {
            examples.selectedIndex = 0;
            if (shareStatus.className === 'damaged') shareStatus.className = '';
          }
          schedule();
        }),
      ],
    }),
  });
  editor.dom.addEventListener('keydown', () => {
    keyAt ??= performance.now();
  }, true);

  const setSource = (text, example = false) => {
    picking = example;
    editor.dispatch({ changes: { from: 0, to: editor.state.doc.length, insert: text } });
    picking = false;
  };

  // Only the stretch that differs from what the pane shows is replaced: an edit changes a few
  // lines of the translation, and rebuilding a pane of megabytes would cost more than translating.
  let shownText = '';
  function showOutput(text) {
    const old = shownText;
    const most = Math.min(old.length, text.length);
    // Whole stretches compare at the speed of memory; single characters only near a difference.
    let start = 0;
    for (let step = 1 << 16; step >= 1; step >>= 4) {
      while (start + step <= most && old.slice(start, start + step) === text.slice(start, start + step)) {
        start += step;
      }
    }
    let end = 0;
    for (let step = 1 << 16; step >= 1; step >>= 4) {
      while (end + step <= most - start &&
             old.slice(old.length - end - step, old.length - end) ===
               text.slice(text.length - end - step, text.length - end)) {
        end += step;
      }
    }
    shownText = text;
    if (start === old.length && start === text.length) return;
    output.dispatch({
      changes: { from: start, to: old.length - end, insert: text.slice(start, text.length - end) },
    });
  }

  function show(result, text) {
    const failed = !result.ok;
    showOutput(failed ? `panic: ${result.failure}\n${result.explanation}` : result.output);
    $('output').classList.toggle('failed', failed);

    const diagnostics = result.diagnostics;
    const ends = byteOffsetsToIndices(
      text, result.sourceBytes, diagnostics.flatMap((d) => [d.offset, d.offset + d.length]));
    const marks = diagnostics.map((d, i) => ({
      from: ends[2 * i],
      to: Math.max(ends[2 * i + 1], ends[2 * i]),
      severity: d.severity,
      source: d.code,
      message: d.message,
    }));
    // The editor draws nothing for a mark with no width at the end of the text once another mark
    // ends there (`var x = 1` warns of the `1` and fails at the end): such a mark takes the last
    // character instead.
    const end = text.length;
    if (marks.some((m) => m.to === end && m.from < end)) {
      const last = end >= 2 && /[\uDC00-\uDFFF]/.test(text[end - 1]) && /[\uD800-\uDBFF]/.test(text[end - 2])
        ? end - 2 : end - 1;
      for (const m of marks) if (m.from === end) m.from = last;
    }
    editor.dispatch(setDiagnostics(editor.state, marks));

    list.replaceChildren(...diagnostics.map((d, i) => {
      const item = document.createElement('li');
      item.className = `diagnostic ${d.severity}`;
      item.dataset.severity = d.severity;
      item.dataset.code = d.code;
      item.dataset.line = d.line;
      item.dataset.column = d.column;
      const where = document.createElement('span');
      where.className = 'where';
      where.textContent = `${d.line}:${d.column}`;
      where.title = `line ${d.line}, column ${d.column}`;
      const severity = document.createElement('span');
      severity.className = 'severity';
      severity.textContent = `${d.severity}:`;
      const code = document.createElement('span');
      code.className = 'code';
      code.textContent = `[${d.code}]`;
      item.append(where, ' ', severity, ' ', d.message, ' ', code);
      item.addEventListener('click', () => {
        editor.dispatch({ selection: { anchor: marks[i].from }, scrollIntoView: true });
        editor.focus();
      });
      return item;
    }));
    $('diagnostics-empty').hidden = diagnostics.length !== 0;
  }

  function run() {
    pending = false;
    const text = editor.state.doc.toString();
    const started = performance.now();
    let result;
    try {
      result = translator.translate(text, engine.checked);
    } catch (e) {
      // A trap, such as running out of memory: the instance is not to be trusted after one, so a
      // fresh one serves the next change.
      const message = `the browser stopped the translator (${e?.message ?? e}); the vek command ` +
        'translates this source';
      result = {
        ok: false, output: '', sourceBytes: 0, explanation: '', failure: message,
        diagnostics: [{
          severity: 'error', code: 'internal-error', offset: 0, length: 0, line: 1, column: 1, message,
        }],
      };
      loadTranslator().then((t) => {
        translator = t;
      });
    }
    playground.lastTranslateMs = performance.now() - started;
    playground.result = result;
    show(result, text);
    status.textContent = `${formatSize(result.sourceBytes)} translated in ` +
      `${playground.lastTranslateMs.toFixed(1)} ms`;
    playground.translations++;
    if (keyAt !== null) {
      const from = keyAt;
      keyAt = null;
      // The frame that paints the new translation runs after this callback.
      requestAnimationFrame(() => setTimeout(() => {
        playground.lastLatency = performance.now() - from;
      }));
    }
    scheduleLink();
  }

  // The share link follows the source, a moment after typing stops.
  let linkTimer = 0;
  let linkSerial = 0;
  function scheduleLink() {
    clearTimeout(linkTimer);
    linkTimer = setTimeout(updateLink, 300);
  }
  async function updateLink() {
    const serial = ++linkSerial;
    const text = editor.state.doc.toString();
    const base = location.href.replace(/#.*$/, '');
    // A source of more than a hundred times the limit would not compress below it.
    const fragment = text.length > 100 * kMaxLinkLength ? null : await encodeFragment(text, engine.checked);
    if (serial !== linkSerial) return;
    const link = fragment === null ? null : `${base}#${fragment}`;
    if (link === null || link.length > kMaxLinkLength) {
      window.history.replaceState(null, '', base);
      shareLink.value = '';
      const length = link === null ? 'far more than' : `${link.length} characters, more than`;
      shareStatus.textContent = `This source is too large for a share link: its link would take ` +
        `${length} the ${kMaxLinkLength} a link may hold, so the address does not hold it.`;
      shareStatus.className = 'too-large';
      playground.link = null;
    } else {
      if (location.href !== link) window.history.replaceState(null, '', link);
      shareLink.value = link;
      // A damaged link's notice stays until the source is edited; the notice of a large one goes.
      if (shareStatus.className !== 'damaged') {
        shareStatus.textContent = '';
        shareStatus.className = '';
      }
      playground.link = link;
    }
  }
  $('share').addEventListener('click', async () => {
    clearTimeout(linkTimer);
    await updateLink();
    if (!playground.link) return;
    shareLink.select();
    try {
      await navigator.clipboard.writeText(playground.link);
      shareStatus.textContent = 'Link copied.';
    } catch {
      shareStatus.textContent = 'Copy the link from the box.';
    }
  });

  async function openFragment() {
    try {
      const shared = await decodeFragment(location.hash);
      if (shared === null) return false;
      engine.checked = shared.engine;
      if (shared.source !== editor.state.doc.toString()) setSource(shared.source);
      else schedule();
      return true;
    } catch {
      shareStatus.textContent = 'The link is damaged: its program could not be read.';
      shareStatus.className = 'damaged';
      return false;
    }
  }
  window.addEventListener('hashchange', openFragment);

  examples.addEventListener('change', () => {
    setSource(menu[Number(examples.value)].source, true);
    editor.focus();
  });
  engine.addEventListener('change', schedule);

  playground.editor = editor;
  playground.output = output;
  playground.setSource = setSource;
  playground.warningCodes = codes;
  playground.examples = menu;

  // WebAssembly starts in quickly compiled code and moves the routines that run often to faster
  // code later: the first large source would take twice as long as the next. A few translations
  // of a program of some size, while the page is idle, make the first one a person types fast.
  const sample = constructs.filter((c) => c.name !== 'A syntax error').map((c) => c.source).join('\n');
  const warmUp = sample.repeat(Math.ceil((256 << 10) / sample.length));
  let rounds = 6;
  const warm = () => {
    if (rounds-- <= 0) return;
    translator.translate(warmUp, false);
    setTimeout(warm, 20);
  };
  setTimeout(warm, 100);

  if (!(await openFragment())) {
    examples.value = '0';
    setSource(constructs[0].source, true);
  }
  document.body.classList.add('ready');
}

main().catch((e) => {
  // A browser fetches nothing from a page opened as a file: the folder must be served.
  const hint = location.protocol === 'file:' ? '; serve this folder with any static file server' : '';
  $('status').textContent = `The translator could not be loaded: ${e?.message ?? e}${hint}`;
});
