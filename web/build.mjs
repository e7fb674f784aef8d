// Bundles the interface page into one self-contained HTML file: the script and the styles are
// inlined, so the page needs nothing but the agent's own origin.
//
//   node build.mjs [--out PATH]      (default: dist/webui.html)
import { build } from 'esbuild';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const outAt = args.indexOf('--out');
const out = outAt >= 0 ? args[outAt + 1] : join(here, 'dist', 'webui.html');

const result = await build({
  entryPoints: [join(here, 'src', 'main.jsx')],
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

const template = readFileSync(join(here, 'src', 'index.html'), 'utf8');
const html = template
  .replace('/*STYLES*/', () => css)
  .replace('/*SCRIPT*/', () => js);

mkdirSync(dirname(out), { recursive: true });
writeFileSync(out + '.tmp', html);
renameSync(out + '.tmp', out);
console.log(`webui: ${out} (${(Buffer.byteLength(html) / 1024).toFixed(1)} KB)`);
