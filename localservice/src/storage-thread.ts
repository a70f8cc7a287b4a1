/*
 * The object-storage stand-in's own thread: its HTTP server on the storage
 * address, the pre-signed URL check, downloads of stored objects and the
 * bytes of every PUT. What a PUT means for its upload (is the upload open,
 * which piece it is, its record once all bytes are in) stays with the
 * service's main thread, which this thread asks through messages: a small
 * upload then costs the main thread two messages instead of an HTTP request.
 */
import { createHmac, timingSafeEqual } from 'node:crypto';
import { createReadStream, statSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { isMainThread, parentPort, workerData } from 'node:worker_threads';
import { originAllowed } from './config.ts';
import { type FaultRule, type LoggedRequest, preciseNow } from './harness.ts';
import { applyFault } from './http/faults.ts';
import { byteRange } from './http/range.ts';
import { closeAfterAnswer, continueBody } from './http/early-answer.ts';
import { writeReply } from './http/reply.ts';
import { FileWriter } from './file-writer.ts';
import { ObjectStore } from './objects.ts';

export const STORAGE_PREFIX = '/storage/';

const KEEP_ALIVE_MS = 65_000;
/** A large piece's progress reaches the main thread's hash in steps of this size (and at the end). */
const PROGRESS_STEP = 1024 * 1024;

/** What the main thread gives the storage thread at its start. */
export interface StorageThreadData {
  host: string;
  preferredPort: number;
  key: Buffer;
  objectsRoot: string;
  corsOrigins: string[];
  testMode: boolean;
  logLimit: number;
  /** Element 0 is the number of fault rules installed; the thread asks for a rule only while there are some. */
  faultRules: Int32Array;
}

export interface StorageRequest {
  method: string;
  path: string;
  status: number;
  /** The request carried an Authorization header. */
  authorization: boolean;
  /** The request carried the service's request-signature headers. */
  signed: boolean;
  at: string;
}

/** An error as the storage thread answers it. */
export interface StorageFailure {
  status: number;
  code: string;
  message: string;
}

/** How a piece the main thread accepted is to be written. */
export interface PieceTarget {
  file: string;
  start: number;
  expected: number;
  /** The piece is the whole of a small file: it is hashed as it passes and written on the serving thread. */
  inline: boolean;
}

/** Messages from the storage thread to the main thread. */
export type FromStorage =
  | { t: 'listening'; port: number }
  | { t: 'listen-failed'; code: string | undefined; message: string }
  | { t: 'fault'; q: number; method: string; path: string; part: number | undefined }
  | { t: 'begin'; q: number; id: string; part: number | null; declared: number }
  | { t: 'progress'; q: number; bytes: number }
  | { t: 'commit'; q: number; size: number; md5: string; sha256: string | null }
  | { t: 'discard'; q: number; code: string | undefined }
  | { t: 'stopped'; q: number }
  | { t: 'log'; q: number; requests: StorageRequest[]; harness: (LoggedRequest & { began: number })[] }
  | { t: 'closed' };

/** Messages from the main thread to the storage thread. */
export type ToStorage =
  | { t: 'fault'; q: number; rule: FaultRule | null }
  | { t: 'begun'; q: number; target: PieceTarget }
  | { t: 'committed'; q: number; etag: string }
  | { t: 'refused'; q: number; error: StorageFailure }
  | { t: 'stop'; q: number }
  | { t: 'flush'; q: number }
  | { t: 'clear-log' }
  | { t: 'clear-requests' }
  | { t: 'close' };

export class StorageError extends Error {
  constructor(
    public status: number,
    public code: string,
    message: string,
  ) {
    super(message);
  }
}

/** The connection was cut on purpose (an injected fault) or by the client: nothing is answered. */
class Cut extends Error {}

/** HMAC-SHA256 over method, path, expiry and the signed query parameters. */
export function storageSignature(key: Buffer, method: string, path: string, expires: string, params: [string, string][]): string {
  const extra = params
    .filter(([k]) => k !== 'X-Expires' && k !== 'X-Signature')
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([k, v]) => `${k}=${v}`)
    .join('&');
  return createHmac('sha256', key).update([method, path, expires, extra].join('\n')).digest('hex');
}

/** S3-style XML error body, the form the clients' message extraction reads. */
function xmlError(code: string, message: string): string {
  const esc = (t: string) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  return `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${esc(code)}</Code><Message>${esc(message)}</Message></Error>`;
}

const NO_SUCH_KEY = (): StorageError => new StorageError(404, 'NoSuchKey', 'The specified key does not exist.');

/** The storage thread: one HTTP server, its request log, and the receives under way. */
class StorageThread {
  private server: Server;
  private objects: ObjectStore;
  private log: StorageRequest[] = [];
  /** Entries for the service's request log with the time each began, handed over when the main thread asks for its log. */
  private harnessLog: (LoggedRequest & { began: number })[] = [];
  private seq = 0;
  private waiting = new Map<number, { ok: (m: ToStorage) => void }>();
  /** Receives the main thread may stop (a newer PUT of the same piece replaces them). */
  private receives = new Map<number, { stop: () => Promise<void> }>();
  private hanging = new Set<ServerResponse>();

  constructor(
    private readonly port: NonNullable<typeof parentPort>,
    private readonly data: StorageThreadData,
  ) {
    this.objects = new ObjectStore(data.objectsRoot);
    const serve = (req: IncomingMessage, res: ServerResponse) => {
      this.handle(req, res).catch((err) => this.fail(res, err));
    };
    this.server = createServer(serve);
    // A client asking before it sends a body hears "go on" only once its URL holds.
    this.server.on('checkContinue', serve);
    // Clients keep idle connections for about 5 s (Node's own agent does); a
    // server that closes them at the same moment races a reused socket into
    // ECONNRESET, so idle connections are kept well past that.
    this.server.keepAliveTimeout = KEEP_ALIVE_MS;
    this.server.headersTimeout = KEEP_ALIVE_MS + 1000;
    this.server.on('clientError', (_err, socket) => {
      if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    });
    port.on('message', (m: ToStorage) => this.onMessage(m));
  }

  /** Binds the storage address on the service's port when it is free there, else on any port. */
  listen(): void {
    const attempt = (port: number, retry: boolean) => {
      const onError = (e: Error & { code?: string }) => {
        if (retry && e.code === 'EADDRINUSE') attempt(0, false);
        else this.send({ t: 'listen-failed', code: e.code, message: e.message });
      };
      this.server.once('error', onError);
      this.server.listen(port, this.data.host, () => {
        this.server.off('error', onError);
        this.send({ t: 'listening', port: (this.server.address() as AddressInfo).port });
      });
    };
    attempt(this.data.preferredPort, true);
  }

  private send(m: FromStorage): void {
    this.port.postMessage(m);
  }

  /** Sends a question to the main thread and waits for its answer. */
  private ask(m: FromStorage & { q: number }): Promise<ToStorage> {
    return new Promise((ok) => {
      this.waiting.set(m.q, { ok });
      this.send(m);
    });
  }

  private onMessage(m: ToStorage): void {
    switch (m.t) {
      case 'stop': {
        const r = this.receives.get(m.q);
        if (!r) this.send({ t: 'stopped', q: m.q });
        else void r.stop().finally(() => this.send({ t: 'stopped', q: m.q }));
        return;
      }
      case 'flush': {
        const harness = this.harnessLog;
        this.harnessLog = [];
        this.send({ t: 'log', q: m.q, requests: this.log.slice(-this.data.logLimit), harness });
        return;
      }
      case 'clear-log':
        this.log = [];
        return;
      case 'clear-requests':
        this.harnessLog = [];
        return;
      case 'close':
        for (const res of this.hanging) res.destroy();
        this.server.close(() => {
          this.send({ t: 'closed' });
          this.port.close();
        });
        this.server.closeAllConnections();
        return;
      default: {
        const w = this.waiting.get(m.q);
        this.waiting.delete(m.q);
        w?.ok(m);
      }
    }
  }

  private verify(method: string, path: string, url: URL): void {
    const expires = url.searchParams.get('X-Expires') ?? '';
    const given = url.searchParams.get('X-Signature') ?? '';
    if (!/^\d{1,16}$/.test(expires) || !/^[0-9a-f]{64}$/.test(given)) {
      throw new StorageError(403, 'AccessDenied', 'Request is missing a valid signature');
    }
    const signedMethod = method === 'HEAD' ? 'GET' : method;
    const expected = Buffer.from(storageSignature(this.data.key, signedMethod, path, expires, [...url.searchParams.entries()]), 'hex');
    if (!timingSafeEqual(expected, Buffer.from(given, 'hex'))) {
      throw new StorageError(403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided');
    }
    if (Date.now() > Number(expires)) throw new StorageError(403, 'AccessDenied', 'Request has expired');
  }

  private allowed(origin: string): boolean {
    return originAllowed(this.data.corsOrigins, this.data.testMode, origin);
  }

  private track(req: IncomingMessage, res: ServerResponse, method: string, path: string, search: string): void {
    const began = preciseNow();
    const started = Date.now();
    const entry: StorageRequest = {
      method,
      path,
      status: 0,
      authorization: req.headers.authorization !== undefined,
      signed: Object.keys(req.headers).some((h) => h.startsWith('x-qx-')),
      at: new Date(started).toISOString(),
    };
    this.log.push(entry);
    if (this.log.length >= 2 * this.data.logLimit) this.log.splice(0, this.log.length - this.data.logLimit);
    let logged = false;
    const record = (status: number) => {
      if (logged) return;
      logged = true;
      entry.status = status;
      this.harnessLog.push({ method, path, query: search, status, at: entry.at, duration_ms: Date.now() - started, host: 'storage', authorization: entry.authorization, began });
      if (this.harnessLog.length >= 2 * this.data.logLimit) this.harnessLog.splice(0, this.harnessLog.length - this.data.logLimit);
    };
    res.on('finish', () => record(res.statusCode));
    res.on('close', () => record(0));
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const method = (req.method ?? 'GET').toUpperCase();
    const url = new URL(req.url ?? '/', 'http://storage');
    const path = url.pathname;
    this.track(req, res, method, path, url.search);

    const origin = req.headers.origin;
    if (origin && this.allowed(origin)) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Access-Control-Expose-Headers', 'ETag, Content-Length, Content-Disposition, Content-Range, Accept-Ranges');
      res.setHeader('Vary', 'Origin');
    }
    if (method === 'OPTIONS') {
      if (origin && !this.allowed(origin)) {
        res.writeHead(403).end();
        return;
      }
      res.setHeader('Access-Control-Allow-Methods', 'GET, HEAD, PUT');
      const asked = String(req.headers['access-control-request-headers'] ?? '');
      if (asked && /^[\w-]+(\s*,\s*[\w-]+)*$/.test(asked)) res.setHeader('Access-Control-Allow-Headers', asked);
      res.setHeader('Access-Control-Max-Age', '600');
      res.writeHead(204).end();
      return;
    }

    const parts = path.split('/').filter(Boolean);
    const partMatch = parts.length === 5 && parts[0] === 'storage' && parts[1] === 'uploads' && parts[3] === 'parts' && /^\d{1,5}$/.test(parts[4]);
    const partNumber = partMatch ? Number(parts[4]) : undefined;

    let dropAt: number | undefined;
    // The rules live with the service's harness; while none is installed no request asks.
    if (this.data.testMode && Atomics.load(this.data.faultRules, 0) > 0) {
      const answer = await this.ask({ t: 'fault', q: ++this.seq, method, path, part: partNumber });
      const rule = answer.t === 'fault' ? answer.rule : null;
      if (rule) {
        dropAt = rule.drop_request_after_bytes;
        const context = { req, res, hanging: this.hanging, send: (status: number, body: unknown, headers: Record<string, string>) => writeReply(res, status, body, headers) };
        if (await applyFault(rule, context)) return;
      }
    }

    if (!path.startsWith(STORAGE_PREFIX)) throw NO_SUCH_KEY();
    this.verify(method, path, url);

    if (method === 'PUT') continueBody(req, res);
    if (method === 'PUT' && (partMatch || (parts.length === 4 && parts[1] === 'uploads' && parts[3] === 'direct'))) {
      const etag = await this.receive(req, parts[2], partMatch ? partNumber! : null, dropAt);
      res.writeHead(200, { ETag: `"${etag}"`, 'Content-Length': 0 }).end();
      return;
    }
    if ((method === 'GET' || method === 'HEAD') && parts.length === 3 && parts[1] === 'objects' && ObjectStore.isHash(parts[2])) {
      this.serveObject(req, res, method, parts[2], url);
      return;
    }
    throw new StorageError(method === 'PUT' || method === 'GET' || method === 'HEAD' ? 404 : 405, 'NoSuchKey', 'The specified key does not exist.');
  }

  /**
   * Receives a PUT's bytes into the place the main thread names and answers
   * the piece's ETag. What holds across a kill of the service: the answer is
   * sent only once every byte was written into the upload's file (by the
   * system, which keeps it when this process dies) and the main thread has
   * committed the piece's record, so an answered PUT is there for its
   * finalize after a restart, and a PUT cut off before its answer is not recorded.
   */
  private async receive(req: IncomingMessage, id: string, part: number | null, dropAt: number | undefined): Promise<string> {
    const q = ++this.seq;
    const declared = Number(req.headers['content-length'] ?? NaN);
    const begun = await this.ask({ t: 'begin', q, id, part, declared });
    if (begun.t === 'refused') throw new StorageError(begun.error.status, begun.error.code, begun.error.message);
    if (begun.t !== 'begun') throw new Error('unexpected answer');
    const target = begun.target;
    let reported = 0;
    const writer = new FileWriter(target.file, {
      start: target.start,
      md5: true,
      sha256: target.inline,
      sync: target.inline,
      onDurable: target.inline
        ? undefined
        : (bytes) => {
            if (bytes - reported < PROGRESS_STEP) return;
            reported = bytes;
            this.send({ t: 'progress', q, bytes });
          },
    });
    let stopped = false;
    this.receives.set(q, {
      stop: async () => {
        stopped = true;
        req.destroy();
        await writer.abort();
      },
    });
    const refused = (m: ToStorage): never => {
      if (m.t === 'refused') throw new StorageError(m.error.status, m.error.code, m.error.message);
      throw new Error('unexpected answer');
    };
    let size = 0;
    let got: { size: number; md5: string | null; sha256: string | null };
    try {
      try {
        for await (const chunk of req.iterator({ destroyOnReturn: false }) as AsyncIterable<Buffer>) {
          size += chunk.length;
          if (dropAt !== undefined && size >= dropAt) {
            req.socket.destroy();
            throw new Cut('the connection was cut');
          }
          if (writer.accepted + chunk.length > target.expected) throw new StorageError(413, 'EntityTooLarge', 'Your proposed upload exceeds the maximum allowed size');
          await writer.write(chunk);
        }
        if (Number.isFinite(declared) && declared !== size) throw new StorageError(400, 'IncompleteBody', 'The request body is shorter than its Content-Length.');
        got = await writer.end();
      } catch (e) {
        await writer.abort();
        const m = await this.ask({ t: 'discard', q, code: (e as { code?: string }).code });
        if (stopped || e instanceof Cut || (!req.complete && req.destroyed)) throw new Cut('the client went away');
        // A write that failed because the upload's file is gone is answered as the main thread names it.
        if ((e as { code?: string }).code === 'ENOENT') refused(m);
        throw e;
      }
      const answer = await this.ask({ t: 'commit', q, size: got.size, md5: got.md5!, sha256: got.sha256 });
      if (answer.t === 'committed') return answer.etag;
      return refused(answer);
    } finally {
      this.receives.delete(q);
    }
  }

  private serveObject(req: IncomingMessage, res: ServerResponse, method: string, hash: string, url: URL): void {
    if (!this.objects.has(hash)) throw NO_SUCH_KEY();
    const file = this.objects.pathOf(hash);
    const size = statSync(file).size;
    const name = url.searchParams.get('name') ?? hash;
    const fallback = name.replace(/[^\x20-\x7e]|["\\]/g, '_');
    // Object storage serves one byte range, as the real one does.
    const range = byteRange(req.headers.range, size);
    if (!range) {
      res.writeHead(416, { 'Content-Range': `bytes */${size}` }).end();
      return;
    }
    res.writeHead(range.partial ? 206 : 200, {
      'Content-Type': url.searchParams.get('type') ?? 'application/octet-stream',
      'Content-Length': size === 0 ? 0 : range.end - range.start + 1,
      'Content-Disposition': `attachment; filename="${fallback}"; filename*=UTF-8''${encodeURIComponent(name)}`,
      'Accept-Ranges': 'bytes',
      ...(range.partial ? { 'Content-Range': `bytes ${range.start}-${range.end}/${size}` } : {}),
      ETag: `"${hash}"`,
    });
    if (method === 'HEAD' || size === 0) res.end();
    else createReadStream(file, { start: range.start, end: range.end }).pipe(res);
  }

  private fail(res: ServerResponse, err: unknown): void {
    if (res.headersSent || err instanceof Cut) {
      res.destroy();
      return;
    }
    let status = 500;
    let code = 'InternalError';
    let message = 'We encountered an internal error. Please try again.';
    if (err instanceof StorageError) ({ status, code, message } = err);
    else process.stderr.write(`[localservice] storage request failed: ${(err as Error)?.message ?? String(err)}\n`);
    const body = xmlError(code, message);
    closeAfterAnswer(res);
    res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  }
}

if (!isMainThread && parentPort && (workerData as { storageThread?: StorageThreadData } | null)?.storageThread) {
  new StorageThread(parentPort, (workerData as { storageThread: StorageThreadData }).storageThread).listen();
}
