import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';
import { LOG_LIMIT } from './harness.ts';
import { HttpError } from './http/router.ts';
import type { Service } from './service.ts';
import {
  type FromStorage,
  StorageError,
  type StorageFailure,
  type StorageRequest,
  type StorageThreadData,
  storageSignature,
  type ToStorage,
} from './storage-thread.ts';
import type { StoragePiece } from './uploads.ts';

export { STORAGE_PREFIX, StorageError, type StorageRequest } from './storage-thread.ts';

/** A secret kept in the data directory, made on first start and readable by the owner only. */
export function dataDirSecret(dataDir: string, name: string): Buffer {
  const file = join(dataDir, name);
  if (existsSync(file)) {
    const hex = readFileSync(file, 'utf8').trim();
    if (/^[0-9a-f]{64}$/.test(hex)) return Buffer.from(hex, 'hex');
  }
  const key = randomBytes(32);
  writeFileSync(file, key.toString('hex') + '\n', { mode: 0o600 });
  return key;
}

const here = dirname(fileURLToPath(import.meta.url));

/**
 * The storage thread's script. The bundled service has it beside itself;
 * from the sources (the test runner, the TypeScript loader) it is bundled
 * on first use into a cache keyed by the sources' state.
 */
function threadScript(): string {
  const beside = join(here, 'storage-thread.mjs');
  if (existsSync(beside)) return beside;
  const parts: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      const st = statSync(p);
      if (st.isDirectory()) walk(p);
      else if (name.endsWith('.ts')) parts.push(`${p}:${st.size}:${st.mtimeMs}`);
    }
  };
  walk(here);
  const key = createHash('sha256').update(parts.sort().join('\n')).digest('hex').slice(0, 16);
  const cacheDir = join(here, '..', 'node_modules', '.cache', 'localservice');
  const out = join(cacheDir, `storage-thread-${key}.mjs`);
  if (existsSync(out)) return out;
  const { buildSync } = createRequire(import.meta.url)('esbuild') as typeof import('esbuild');
  mkdirSync(cacheDir, { recursive: true });
  const tmp = `${out}.${process.pid}.${randomBytes(4).toString('hex')}.tmp.mjs`;
  buildSync({ entryPoints: [join(here, 'storage-thread.ts')], bundle: true, platform: 'node', format: 'esm', target: 'node20', packages: 'external', outfile: tmp, logLevel: 'silent' });
  renameSync(tmp, out);
  for (const old of readdirSync(cacheDir)) {
    if (old.startsWith('storage-thread-') && !old.includes('.tmp') && join(cacheDir, old) !== out) rmSync(join(cacheDir, old), { force: true });
  }
  return out;
}

/** How an error of the main thread's upload records is answered by object storage. */
function storageFailure(err: unknown): StorageFailure {
  if (err instanceof StorageError) return { status: err.status, code: err.code, message: err.message };
  if (err instanceof HttpError) {
    const status = err.status;
    return { status, code: status === 404 || status === 410 ? 'NoSuchUpload' : 'InvalidRequest', message: err.message };
  }
  process.stderr.write(`[localservice] storage request failed: ${(err as Error)?.message ?? String(err)}\n`);
  return { status: 500, code: 'InternalError', message: 'We encountered an internal error. Please try again.' };
}

/**
 * The object-storage stand-in: a second HTTP server on another loopback
 * address, with paths outside "/api/", reached only through pre-signed URLs.
 * Signatures are HMAC-SHA256 over method, path, expiry and the signed query
 * parameters, with a key from the data directory. It is served by a thread
 * of its own, so that the bytes of uploads and downloads do not wait behind
 * the service's requests (nor these behind them); this side signs its URLs,
 * keeps the uploads' records, and holds the harness's faults and log.
 */
export class ObjectStorage {
  private worker: Worker | null = null;
  private port = 0;
  private key: Buffer;
  private seq = 0;
  private pieces = new Map<number, StoragePiece>();
  private stopping = new Map<number, () => void>();
  private flushes = new Map<number, (m: Extract<FromStorage, { t: 'log' }>) => void>();
  private closed: Promise<void> | null = null;

  constructor(private service: Service) {
    this.key = dataDirSecret(service.dataDir, 'storage.key');
  }

  get host(): string {
    return this.service.config.storageHost;
  }

  /** Starts the storage thread on the service's port when it is free there, else on any port. */
  async listen(preferredPort: number): Promise<void> {
    const config = this.service.config;
    const storageThread: StorageThreadData = {
      host: this.host,
      preferredPort,
      key: this.key,
      objectsRoot: join(this.service.dataDir, 'objects'),
      corsOrigins: config.corsOrigins,
      testMode: config.testMode,
      logLimit: LOG_LIMIT,
      faultRules: this.service.harness.ruleCount,
    };
    const worker = new Worker(threadScript(), { workerData: { storageThread } });
    worker.unref();
    this.worker = worker;
    await new Promise<void>((ok, fail) => {
      worker.once('error', fail);
      worker.once('exit', (code) => fail(new Error(`the storage thread stopped (${code})`)));
      worker.on('message', (m: FromStorage) => {
        if (m.t === 'listening') {
          this.port = m.port;
          ok();
        } else if (m.t === 'listen-failed') fail(Object.assign(new Error(m.message), { code: m.code }));
        else this.onMessage(m);
      });
    });
    worker.removeAllListeners('error');
    worker.removeAllListeners('exit');
    worker.on('error', (e) => process.stderr.write(`[localservice] the storage thread failed: ${e.message}\n`));
  }

  private post(m: ToStorage): void {
    this.worker?.postMessage(m);
  }

  private onMessage(m: FromStorage): void {
    switch (m.t) {
      case 'fault':
        this.post({ t: 'fault', q: m.q, rule: this.service.harness.takeFault(m.method, m.path, { part_number: m.part }) });
        return;
      case 'begin': {
        const stop = () => new Promise<void>((ok) => {
          this.stopping.set(m.q, ok);
          this.post({ t: 'stop', q: m.q });
        });
        this.service.uploads.beginStoragePiece(m.id, m.part, m.declared, stop).then(
          (piece) => {
            this.pieces.set(m.q, piece);
            this.post({ t: 'begun', q: m.q, target: piece.target });
          },
          (e) => this.post({ t: 'refused', q: m.q, error: storageFailure(e) }),
        );
        return;
      }
      case 'progress':
        this.pieces.get(m.q)?.progress(m.bytes);
        return;
      case 'commit': {
        const piece = this.pieces.get(m.q);
        this.pieces.delete(m.q);
        if (!piece) return this.post({ t: 'refused', q: m.q, error: storageFailure(new Error('no such receive')) });
        piece.commit(m).then(
          (etag) => this.post({ t: 'committed', q: m.q, etag }),
          (e) => this.post({ t: 'refused', q: m.q, error: storageFailure(e) }),
        );
        return;
      }
      case 'discard': {
        const piece = this.pieces.get(m.q);
        this.pieces.delete(m.q);
        const error = piece?.discard(m.code) ?? new StorageError(500, 'InternalError', 'We encountered an internal error. Please try again.');
        this.post({ t: 'refused', q: m.q, error: storageFailure(error) });
        return;
      }
      case 'stopped':
        this.stopping.get(m.q)?.();
        this.stopping.delete(m.q);
        return;
      case 'log':
        this.flushes.get(m.q)?.(m);
        this.flushes.delete(m.q);
        return;
    }
  }

  baseUrl(): string {
    return `http://${this.host}:${this.port}`;
  }

  close(): Promise<void> {
    const worker = this.worker;
    if (!worker) return Promise.resolve();
    this.closed ??= new Promise<void>((ok) => {
      const done = () => {
        for (const ok of this.stopping.values()) ok();
        this.stopping.clear();
        void worker.terminate().finally(ok);
      };
      worker.on('message', (m: FromStorage) => m.t === 'closed' && done());
      worker.once('exit', done);
      this.post({ t: 'close' });
    });
    return this.closed;
  }

  /** Hands the storage thread's entries of the service's request log over to it; answers the storage's own log. */
  async flushLog(): Promise<StorageRequest[]> {
    if (!this.worker) return [];
    const q = ++this.seq;
    const m = await new Promise<Extract<FromStorage, { t: 'log' }>>((ok) => {
      this.flushes.set(q, ok);
      this.post({ t: 'flush', q });
    });
    this.service.harness.merge(m.harness);
    return m.requests;
  }

  async requests(): Promise<{ requests: StorageRequest[]; authorization_seen: boolean; signature_seen: boolean }> {
    const requests = await this.flushLog();
    return {
      requests,
      authorization_seen: requests.some((r) => r.authorization),
      signature_seen: requests.some((r) => r.signed),
    };
  }

  clearLog(): void {
    this.post({ t: 'clear-log' });
  }

  /** Drops the storage thread's entries not yet handed to the service's request log. */
  clearRequests(): void {
    this.post({ t: 'clear-requests' });
  }

  /** A URL on the storage address valid for `ttlMs`; `params` are signed with it. */
  presign(method: 'GET' | 'PUT', path: string, ttlMs: number, params: Record<string, string> = {}): string {
    const expires = String(Date.now() + ttlMs);
    const sig = storageSignature(this.key, method, path, expires, Object.entries(params));
    const q = new URLSearchParams({ ...params, 'X-Expires': expires, 'X-Signature': sig });
    return `${this.baseUrl()}${path}?${q.toString()}`;
  }
}
