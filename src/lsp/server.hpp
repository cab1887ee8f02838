// `vek lsp`: a language server for Vek on two file descriptors, speaking the Language Server
// Protocol (3.17) with full document sync.
//
// One thread reads and answers messages; a worker thread checks documents and publishes their
// diagnostics. A change that arrives while a document is being checked supersedes that check: the
// worker always takes the newest text, and a result for an older one is thrown away unpublished.
#pragma once

int runLanguageServer(int inFd, int outFd);
