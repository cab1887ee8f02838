// The Vek extension: starts `vek lsp` for .vek files and shows a document's SQF beside it.
'use strict';

const vscode = require('vscode');
const { LanguageClient } = require('vscode-languageclient/node');

// The SQF view's documents: vek-sqf:<source path>.sqf?<source uri>.
const SCHEME = 'vek-sqf';

let client;

class SqfViews {
  constructor() {
    this.changed = new vscode.EventEmitter();
    this.onDidChange = this.changed.event;
    this.open = new Map(); // source uri -> view uri
  }

  viewFor(source) {
    const key = source.toString();
    let view = this.open.get(key);
    if (!view) {
      view = vscode.Uri.from({ scheme: SCHEME, path: source.path + '.sqf', query: key });
      this.open.set(key, view);
    }
    return view;
  }

  async provideTextDocumentContent(view) {
    const settings = vscode.workspace.getConfiguration('vek');
    const engine = settings.get('showSqf.engine', false) || settings.get('engine', false);
    const answer = await client.sendRequest('vek/translation', {
      textDocument: { uri: view.query },
      engine,
    });
    if (answer.ok) return answer.sqf;
    const lines = String(answer.error || 'the translation failed').trimEnd().split('\n');
    return lines.map((line) => '// ' + line).join('\n') + '\n';
  }

  // Called when a source changes: its view, if open, asks for the translation again.
  refresh(source) {
    const view = this.open.get(source.toString());
    if (view) this.changed.fire(view);
  }
}

async function activate(context) {
  const command = vscode.workspace.getConfiguration('vek').get('server.path') || 'vek';
  client = new LanguageClient(
    'vek',
    'Vek',
    { command, args: ['lsp'] },
    {
      documentSelector: [{ language: 'vek' }],
      initializationOptions: { engine: vscode.workspace.getConfiguration('vek').get('engine', false) },
    },
  );
  await client.start();

  const views = new SqfViews();
  let timer;
  context.subscriptions.push(
    client,
    vscode.workspace.registerTextDocumentContentProvider(SCHEME, views),
    vscode.workspace.onDidChangeTextDocument((e) => {
      if (e.document.languageId !== 'vek') return;
      clearTimeout(timer);
      timer = setTimeout(() => views.refresh(e.document.uri), 150);
    }),
    vscode.commands.registerCommand('vek.showSqf', async () => {
      const editor = vscode.window.activeTextEditor;
      if (!editor || editor.document.languageId !== 'vek') {
        vscode.window.showInformationMessage('Show SQF works on a Vek file.');
        return;
      }
      const doc = await vscode.workspace.openTextDocument(views.viewFor(editor.document.uri));
      try {
        await vscode.languages.setTextDocumentLanguage(doc, 'sqf');
      } catch {
        // No SQF language is installed: the view stays plain text.
      }
      await vscode.window.showTextDocument(doc, {
        viewColumn: vscode.ViewColumn.Beside,
        preserveFocus: true,
        preview: true,
      });
    }),
  );
}

function deactivate() {
  return client ? client.stop() : undefined;
}

module.exports = { activate, deactivate };
