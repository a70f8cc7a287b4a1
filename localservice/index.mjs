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
  // The service and its storage thread, side by side in a folder of their own.
  const dir = join(cacheDir, `service-${sourceKey()}`);
  const out = join(dir, 'main.mjs');
  if (existsSync(out)) return out;
  const { buildSync } = await import('esbuild');
  mkdirSync(cacheDir, { recursive: true });
  const tmp = `${dir}.${process.pid}.tmp`;
  buildSync({
    entryPoints: [join(here, 'src', 'main.ts'), join(here, 'src', 'storage-thread.ts')],
    bundle: true,
    platform: 'node',
    format: 'esm',
    target: 'node20',
    packages: 'external',
    outdir: tmp,
    outExtension: { '.js': '.mjs' },
    logLevel: 'silent',
  });
  try {
    renameSync(tmp, dir);
  } catch (e) {
    // Another start made the same folder first.
    rmSync(tmp, { recursive: true, force: true });
    if (!existsSync(out)) throw e;
  }
  for (const old of readdirSync(cacheDir)) {
    const p = join(cacheDir, old);
    if ((old.startsWith('main-') || old.startsWith('service-')) && p !== dir && !old.includes('.tmp')) rmSync(p, { recursive: true, force: true });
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
