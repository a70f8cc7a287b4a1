import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { createReadStream, existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { LOG_LIMIT } from './harness.ts';
import { applyFault } from './http/faults.ts';
import { byteRange } from './http/range.ts';
import { closeAfterAnswer, continueBody } from './http/early-answer.ts';
import { ConnectionCut } from './http/multipart.ts';
import { HttpError } from './http/router.ts';
import { ObjectStore } from './objects.ts';
import type { Service } from './service.ts';

const KEEP_ALIVE_MS = 65_000;

export const STORAGE_PREFIX = '/storage/';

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

/** S3-style XML error body, the form the clients' message extraction reads. */
function xmlError(code: string, message: string): string {
  const esc = (t: string) => t.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  code = esc(code);
  message = esc(message);
  return `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`;
}

export class StorageError extends Error {
  constructor(
    public status: number,
    public code: string,
    message: string,
  ) {
    super(message);
  }
}

/**
 * The object-storage stand-in: a second HTTP server on another loopback
 * address, with paths outside "/api/", reached only through pre-signed URLs.
 * Signatures are HMAC-SHA256 over method, path, expiry and the signed query
 * parameters, with a key from the data directory.
 */
export class ObjectStorage {
  private server: Server;
  private port = 0;
  private key: Buffer;
  private log: StorageRequest[] = [];

  constructor(private service: Service) {
    this.key = dataDirSecret(service.dataDir, 'storage.key');
    this.server = createServer((req, res) => {
      this.handle(req, res).catch((err) => this.fail(res, err));
    });
    // A client asking before it sends a body hears "go on" only once its URL holds.
    this.server.on('checkContinue', (req, res) => {
      this.handle(req, res).catch((err) => this.fail(res, err));
    });
    // Clients keep idle connections for about 5 s (Node's own agent does); a
    // server that closes them at the same moment races a reused socket into
    // ECONNRESET, so idle connections are kept well past that.
    this.server.keepAliveTimeout = KEEP_ALIVE_MS;
    this.server.headersTimeout = KEEP_ALIVE_MS + 1000;
    this.server.on('clientError', (_err, socket) => {
      if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    });
  }

  get host(): string {
    return this.service.config.storageHost;
  }

  /** Binds the storage address on the service's port when it is free there, else on any port. */
  async listen(preferredPort: number): Promise<void> {
    const attempt = (port: number) =>
      new Promise<void>((ok, fail) => {
        const onError = (e: Error) => fail(e);
        this.server.once('error', onError);
        this.server.listen(port, this.host, () => {
          this.server.off('error', onError);
          ok();
        });
      });
    try {
      await attempt(preferredPort);
    } catch (e) {
      if ((e as { code?: string }).code !== 'EADDRINUSE') throw e;
      await attempt(0);
    }
    this.port = (this.server.address() as AddressInfo).port;
  }

  baseUrl(): string {
    return `http://${this.host}:${this.port}`;
  }

  close(): Promise<void> {
    return new Promise((ok) => {
      if (!this.server.listening) return ok();
      this.server.close(() => ok());
      this.server.closeAllConnections();
    });
  }

  requests(): { requests: StorageRequest[]; authorization_seen: boolean; signature_seen: boolean } {
    const requests = this.log.slice(-LOG_LIMIT);
    return {
      requests,
      authorization_seen: requests.some((r) => r.authorization),
      signature_seen: requests.some((r) => r.signed),
    };
  }

  clearLog(): void {
    this.log = [];
  }

  private signature(method: string, path: string, expires: string, params: [string, string][]): string {
    const extra = params
      .filter(([k]) => k !== 'X-Expires' && k !== 'X-Signature')
      .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
      .map(([k, v]) => `${k}=${v}`)
      .join('&');
    return createHmac('sha256', this.key).update([method, path, expires, extra].join('\n')).digest('hex');
  }

  /** A URL on the storage address valid for `ttlMs`; `params` are signed with it. */
  presign(method: 'GET' | 'PUT', path: string, ttlMs: number, params: Record<string, string> = {}): string {
    const expires = String(Date.now() + ttlMs);
    const sig = this.signature(method, path, expires, Object.entries(params));
    const q = new URLSearchParams({ ...params, 'X-Expires': expires, 'X-Signature': sig });
    return `${this.baseUrl()}${path}?${q.toString()}`;
  }

  private verify(method: string, path: string, url: URL): void {
    const expires = url.searchParams.get('X-Expires') ?? '';
    const given = url.searchParams.get('X-Signature') ?? '';
    if (!/^\d{1,16}$/.test(expires) || !/^[0-9a-f]{64}$/.test(given)) {
      throw new StorageError(403, 'AccessDenied', 'Request is missing a valid signature');
    }
    const signedMethod = method === 'HEAD' ? 'GET' : method;
    const expected = Buffer.from(this.signature(signedMethod, path, expires, [...url.searchParams.entries()]), 'hex');
    if (!timingSafeEqual(expected, Buffer.from(given, 'hex'))) {
      throw new StorageError(403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided');
    }
    if (Date.now() > Number(expires)) throw new StorageError(403, 'AccessDenied', 'Request has expired');
  }

  private cors(req: IncomingMessage, res: ServerResponse): void {
    const origin = req.headers.origin;
    if (origin && this.service.originAllowed(origin)) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Access-Control-Expose-Headers', 'ETag, Content-Length, Content-Disposition, Content-Range, Accept-Ranges');
      res.setHeader('Vary', 'Origin');
    }
  }

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const started = Date.now();
    const method = (req.method ?? 'GET').toUpperCase();
    const url = new URL(req.url ?? '/', 'http://storage');
    const path = url.pathname;
    const entry: StorageRequest = {
      method,
      path,
      status: 0,
      authorization: req.headers.authorization !== undefined,
      signed: Object.keys(req.headers).some((h) => h.startsWith('x-qx-')),
      at: new Date(started).toISOString(),
    };
    this.log.push(entry);
    if (this.log.length >= 2 * LOG_LIMIT) this.log.splice(0, this.log.length - LOG_LIMIT);
    let logged = false;
    const record = (status: number) => {
      if (logged) return;
      logged = true;
      entry.status = status;
      this.service.harness.record({ method, path, query: url.search, status, at: entry.at, duration_ms: Date.now() - started, host: 'storage', authorization: entry.authorization });
    };
    res.on('finish', () => record(res.statusCode));
    res.on('close', () => record(0));

    this.cors(req, res);
    if (method === 'OPTIONS') {
      const origin = req.headers.origin;
      if (origin && !this.service.originAllowed(origin)) {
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
    if (this.service.config.testMode) {
      const rule = this.service.harness.takeFault(method, path, { part_number: partNumber });
      if (rule) {
        dropAt = rule.drop_request_after_bytes;
        if (await applyFault(rule, this.service.faultContext(req, res))) return;
      }
    }

    if (!path.startsWith(STORAGE_PREFIX)) throw new StorageError(404, 'NoSuchKey', 'The specified key does not exist.');
    this.verify(method, path, url);

    const uploads = this.service.uploads;
    if (method === 'PUT') continueBody(req, res);
    if (method === 'PUT' && partMatch) {
      const etag = await uploads.receivePart(parts[2], partNumber!, req, dropAt);
      res.writeHead(200, { ETag: `"${etag}"`, 'Content-Length': 0 }).end();
      return;
    }
    if (method === 'PUT' && parts.length === 4 && parts[1] === 'uploads' && parts[3] === 'direct') {
      const etag = await uploads.receiveDirect(parts[2], req, dropAt);
      res.writeHead(200, { ETag: `"${etag}"`, 'Content-Length': 0 }).end();
      return;
    }
    if ((method === 'GET' || method === 'HEAD') && parts.length === 3 && parts[1] === 'objects' && ObjectStore.isHash(parts[2])) {
      const hash = parts[2];
      if (!this.service.objects.has(hash)) throw new StorageError(404, 'NoSuchKey', 'The specified key does not exist.');
      const file = this.service.objects.pathOf(hash);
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
      return;
    }
    throw new StorageError(method === 'PUT' || method === 'GET' || method === 'HEAD' ? 404 : 405, 'NoSuchKey', 'The specified key does not exist.');
  }

  private fail(res: ServerResponse, err: unknown): void {
    if (res.headersSent || err instanceof ConnectionCut) {
      res.destroy();
      return;
    }
    let status = 500;
    let code = 'InternalError';
    let message = 'We encountered an internal error. Please try again.';
    if (err instanceof StorageError) ({ status, code, message } = err);
    else if (err instanceof HttpError) {
      status = err.status;
      code = status === 404 ? 'NoSuchUpload' : status === 410 ? 'NoSuchUpload' : 'InvalidRequest';
      message = err.message;
    } else process.stderr.write(`[localservice] storage request failed: ${(err as Error)?.message ?? String(err)}\n`);
    const body = xmlError(code, message);
    closeAfterAnswer(res);
    res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  }
}
