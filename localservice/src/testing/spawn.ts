import { spawn, type ChildProcess } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { HarnessClient } from './harness-client.ts';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

export interface SpawnedService {
  url: string;
  /** Origin of the object-storage stand-in (from the second line). */
  storageUrl: string;
  harness: HarnessClient;
  child: ChildProcess;
  stop(): Promise<void>;
}

/**
 * Starts `node localservice --port 0 --test` as a child process and waits for
 * its address line; `nodeArgs` go to Node itself (a profiler's flags).
 */
export function spawnLocalService(opts: { dataDir?: string; args?: string[]; nodeArgs?: string[]; timeoutMs?: number } = {}): Promise<SpawnedService> {
  const args = [...(opts.nodeArgs ?? []), join(REPO, 'localservice'), '--port', '0', '--test', ...(opts.dataDir ? ['--data', opts.dataDir] : []), ...(opts.args ?? [])];
  const child = spawn(process.execPath, args, { cwd: REPO, stdio: ['pipe', 'pipe', 'pipe'] });
  return new Promise((ok, fail) => {
    let out = '';
    let err = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      fail(new Error(`local service did not start: ${err}`));
    }, opts.timeoutMs ?? 15000);
    child.stderr!.on('data', (d) => (err += d));
    child.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`local service exited with ${code}: ${err}`));
    });
    child.stdout!.on('data', (d) => {
      out += d;
      const lines = out.split('\n');
      if (lines.length < 3) return;
      clearTimeout(timer);
      const url = lines[0].trim();
      const storageUrl = lines[1].replace(/^Storage:\s*/, '').trim();
      ok({
        url,
        storageUrl,
        harness: new HarnessClient(url),
        child,
        stop: () =>
          new Promise<void>((done) => {
            if (child.exitCode !== null) return done();
            child.once('exit', () => done());
            child.stdin!.end();
          }),
      });
    });
  });
}
