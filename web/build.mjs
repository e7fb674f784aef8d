// Bundles a page into one self-contained HTML file: the script and the styles are inlined, so
// the page needs nothing but what it is served with.
//
//   node build.mjs [--page webui|replay] [--out PATH]
//
// webui (default, dist/webui.html): the interface page the agent serves at "/".
// replay (dist/replay_page.html): the template of the standalone 2D replay page; the program
// embeds it and fills its placeholders for one battle.
import { build } from 'esbuild';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outAt = args.indexOf('--out');
const pageAt = args.indexOf('--page');
const page = pageAt >= 0 ? args[pageAt + 1] : 'webui';
const PAGES = {
  webui: { entry: join(here, 'src', 'main.jsx'), template: join(here, 'src', 'index.html') },
  replay: { entry: join(here, 'replay', 'main.js'), template: join(here, 'replay', 'index.html') },
};
if (!PAGES[page]) throw new Error(`unknown page ${page}`);
const out = outAt >= 0 ? args[outAt + 1] : join(here, 'dist', page === 'webui' ? 'webui.html' : 'replay_page.html');

const result = await build({
  entryPoints: [PAGES[page].entry],
  bundle: true,
  write: false,
  minify: true,
  format: 'iife',
  target: ['chrome100', 'safari15', 'firefox100'],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  outdir: 'out',
  charset: 'utf8',
  legalComments: 'none',
  logLevel: 'warning',
});

let js = '';
let css = '';
for (const file of result.outputFiles) {
  if (file.path.endsWith('.js')) js += file.text;
  else if (file.path.endsWith('.css')) css += file.text;
}
// An inlined script ends at the first "</script" anywhere in its text, strings included.
js = js.replace(/<\/(script)/gi, '<\\/$1');
css = css.replace(/<\/(style)/gi, '<\\/$1');

const template = readFileSync(PAGES[page].template, 'utf8');
const html = template
  .replace('/*STYLES*/', () => css)
  .replace('/*SCRIPT*/', () => js);

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out + '.tmp', html);
renameSync(out + '.tmp', out);
console.log(`${page}: ${out} (${(Buffer.byteLength(html) / 1024).toFixed(1)} KB)`);
