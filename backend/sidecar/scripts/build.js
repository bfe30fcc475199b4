// Builds dist/ from src/: the sources are plain JavaScript for Node 20, so
// the build checks that each one compiles and copies it. Idempotent.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const root = path.resolve(__dirname, '..');
const src = path.join(root, 'src');
const dist = path.join(root, 'dist');

fs.mkdirSync(dist, { recursive: true });
for (const name of fs.readdirSync(src).sort()) {
  if (!name.endsWith('.js')) continue;
  const text = fs.readFileSync(path.join(src, name), 'utf8');
  // Throws a SyntaxError naming the file when the source does not compile.
  new vm.Script(text, { filename: path.join(src, name) });
  const target = path.join(dist, name);
  const tmp = `${target}.tmp`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, target);
}
console.log(`sidecar built into ${dist}`);
