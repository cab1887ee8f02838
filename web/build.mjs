// Bundles the page with esbuild into the site folder: node build.mjs NODE_MODULES SITE_DIR
import { copyFileSync, mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const [nodeModules, site] = process.argv.slice(2);
if (!nodeModules || !site) {
  console.error('usage: node build.mjs NODE_MODULES SITE_DIR');
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const esbuild = createRequire(join(nodeModules, 'noop.js'))('esbuild');

mkdirSync(site, { recursive: true });
esbuild.buildSync({
  entryPoints: [join(here, 'src', 'main.js')],
  bundle: true,
  minify: true,
  format: 'iife',
  target: 'es2020',
  outfile: join(site, 'playground.js'),
  nodePaths: [nodeModules],
  loader: { '.vek': 'text' },
  logLevel: 'warning',
});
for (const file of ['index.html', 'style.css']) copyFileSync(join(here, 'src', file), join(site, file));
