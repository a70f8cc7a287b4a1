// Entry of `node localservice`. The TypeScript sources run without a build
// step: they are bundled on first start into a cache keyed by the sources'
// state (loading a TypeScript loader at every start costs more than the
// service's whole start-up), and loaded through a TypeScript loader when no
// bundler is at hand.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, renameSync, rmSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

function sourceKey() {
  const parts = [];
  const walk = (dir) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      const st = statSync(p);
      if (st.isDirectory()) walk(p);
      else if (name.endsWith('.ts')) parts.push(`${relative(here, p)}:${st.size}:${st.mtimeMs}`);
    }
  };
  walk(join(here, 'src'));
  return createHash('sha256').update(parts.sort().join('\n')).digest('hex').slice(0, 16);
}

async function bundled() {
  const cacheDir = join(here, 'node_modules', '.cache', 'localservice');
  const out = join(cacheDir, `main-${sourceKey()}.mjs`);
  if (existsSync(out)) return out;
  const { buildSync } = await import('esbuild');
  mkdirSync(cacheDir, { recursive: true });
  const tmp = `${out}.${process.pid}.tmp.mjs`;
  buildSync({
    entryPoints: [join(here, 'src', 'main.ts')],
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node20',
    packages: 'external',
    outfile: tmp,
    logLevel: 'silent',
  });
  renameSync(tmp, out);
  for (const old of readdirSync(cacheDir)) {
    if (old.startsWith('main-') && join(cacheDir, old) !== out && !old.includes('.tmp')) rmSync(join(cacheDir, old), { force: true });
  }
  return out;
}

let entry = null;
try {
  entry = await bundled();
} catch {
  entry = null;
}
if (entry) {
  await import(pathToFileURL(entry).href);
} else {
  const { register } = await import('tsx/esm/api');
  register();
  await import('./src/main.ts');
}
