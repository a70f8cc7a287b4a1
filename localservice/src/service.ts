import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo, Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Accounts } from './accounts.ts';
import { originAllowed, type ServiceConfig } from './config.ts';
import { type DB, getState, openDatabase, setState } from './db.ts';
import { Drive } from './drive.ts';
import { HarnessState } from './harness.ts';
import { requestScope } from './context.ts';
import { applyFault, type FaultContext } from './http/faults.ts';
import { continueBody } from './http/early-answer.ts';
import { sendReply, writeReply } from './http/reply.ts';
import { ObjectStorage } from './storage.ts';
import { Uploads } from './uploads.ts';
import type { Vault } from './routes/vault.ts';
import { RuntimeSettings } from './runtime-settings.ts';
import { HttpError, isReply, type Reply, type RequestContext, Router } from './http/router.ts';
import { ObjectStore } from './objects.ts';
import { Realtime } from './realtime.ts';
import { Hasher } from './hasher.ts';
import { ConnectionCut, readForm } from './http/multipart.ts';
import { API_PREFIX, type BodyForm, checkSignatureHeaders, isMultipartType, NonceCache, signedBody, verifyRequest } from './signing.ts';
import authRoutes from './routes/auth.ts';
import broadcastingRoutes from './routes/broadcasting.ts';
import driveRoutes from './routes/drive.ts';
import harnessRoutes from './routes/harness.ts';
import pagesRoutes from './routes/pages.ts';
import settingsRoutes from './routes/settings.ts';
import uploadRoutes from './routes/uploads.ts';
import downloadRoutes from './routes/downloads.ts';
import sharingRoutes from './routes/sharing.ts';
import fileRequestRoutes from './routes/requests.ts';
import duplicateRoutes from './routes/duplicates.ts';
import vaultRoutes from './routes/vault.ts';
import remoteDownloadRoutes from './routes/remote-downloads.ts';

const KEEP_ALIVE_MS = 65_000;

/** A group of routes; further areas of the interface plug in the same way. */
export type ServiceModule = (router: Router, service: Service) => void;

export const CORE_MODULES: ServiceModule[] = [
  settingsRoutes,
  authRoutes,
  vaultRoutes,
  driveRoutes,
  uploadRoutes,
  downloadRoutes,
  sharingRoutes,
  fileRequestRoutes,
  duplicateRoutes,
  remoteDownloadRoutes,
  broadcastingRoutes,
  pagesRoutes,
];

export interface Maintenance {
  active: boolean;
  message: string | null;
  retry_after: number | null;
}

const ALLOWED_HEADERS = [
  'Authorization',
  'Content-Type',
  'Accept',
  'Accept-Language',
  'X-QX-Client',
  'X-QX-Timestamp',
  'X-QX-Nonce',
  'X-QX-Signature',
  // previews are read in byte ranges (text previews read only their first part)
  'Range',
].join(', ');
const EXPOSED_HEADERS = 'Retry-After, X-QX-Error, ETag, Content-Length, Content-Disposition, Content-Range, Accept-Ranges';

export type ListingForm = 'both' | 'lists' | 'paginated';
export type MoreSignal = 'all' | 'has_more' | 'next_page_url' | 'pages';
export interface ListingShape {
  form: ListingForm;
  more: MoreSignal;
  favoriteFlag: boolean;
}
export const DEFAULT_LISTING_SHAPE: Readonly<ListingShape> = { form: 'both', more: 'all', favoriteFlag: true };
export const LISTING_FORMS: readonly ListingForm[] = ['both', 'lists', 'paginated'];
export const MORE_SIGNALS: readonly MoreSignal[] = ['all', 'has_more', 'next_page_url', 'pages'];

export class Service {
  readonly router = new Router();
  readonly db: DB;
  readonly accounts: Accounts;
  readonly drive: Drive;
  readonly objects: ObjectStore;
  readonly realtime: Realtime;
  readonly harness = new HarnessState();
  readonly nonces: NonceCache;
  readonly dataDir: string;
  readonly storage: ObjectStorage;
  readonly uploads: Uploads;
  /** Hashes received files on worker threads while they arrive. */
  readonly hasher = new Hasher();
  /** Reads a stored web-import credential; set by the web-import area. */
  remoteCookies: ((userId: number, provider: string) => Record<string, string> | null) | null = null;
  /** Set by the vault area when it is registered. */
  vault: Vault | null = null;
  /** Behaviour a test may change at run time (upload modes and sizes, …). */
  readonly settings = new RuntimeSettings();
  /** Work to stop at close and at a harness reset (background imports). */
  readonly stoppers = new Set<() => void>();
  /** Page size set by the harness; wins over the configured one. */
  pageSizeOverride: number | null = null;
  /**
   * How listings are shaped, set by the harness so that clients are tried
   * against each form a real service may send: both lists and the paginated
   * form at once (the default), or only one of them; every has-more signal,
   * or only one; favourites with or without their flag.
   */
  listingShape: ListingShape = { ...DEFAULT_LISTING_SHAPE };
  private server: Server;
  private port = 0;
  private hanging = new Set<ServerResponse>();
  private ephemeral: boolean;

  constructor(
    readonly config: ServiceConfig,
    modules: ServiceModule[] = CORE_MODULES,
  ) {
    this.ephemeral = !config.dataDir;
    this.dataDir = config.dataDir ? resolve(config.dataDir) : mkdtempSync(join(tmpdir(), 'korvantis-localservice-'));
    mkdirSync(this.dataDir, { recursive: true, mode: 0o700 });
    this.db = openDatabase(this.dataDir);
    this.objects = new ObjectStore(join(this.dataDir, 'objects'));
    this.accounts = new Accounts(this.db);
    this.drive = new Drive(this.db, this.objects, () => this.baseUrl());
    this.storage = new ObjectStorage(this);
    this.uploads = new Uploads(this);
    this.nonces = new NonceCache(config.signatureWindowMs, config.nonceCacheSize);
    this.realtime = new Realtime({
      appKey: config.realtime.appKey,
      appSecret: config.realtime.appSecret,
      originAllowed: (o) => o === undefined || this.originAllowed(o),
    });
    this.drive.onChange = (userId, event, entries) => {
      if (!this.realtime.listening(userId)) return;
      for (const entry of entries) this.realtime.publish(userId, event, { ...entry, entry_id: entry.id, user_id: userId });
    };
    for (const m of modules) m(this.router, this);
    if (config.testMode) harnessRoutes(this.router, this);
    this.server = createServer((req, res) => {
      this.handle(req, res).catch((err) => this.fail(res, err));
    });
    // A client that asks before sending its body ("Expect: 100-continue") is
    // told to go on only once its request has passed the checks that need no body.
    this.server.on('checkContinue', (req, res) => {
      this.handle(req, res).catch((err) => this.fail(res, err));
    });
    // Clients keep idle connections for about 5 s (Node's own agent does); a
    // server that closes them at the same moment races a reused socket into
    // ECONNRESET, so idle connections are kept well past that.
    this.server.keepAliveTimeout = KEEP_ALIVE_MS;
    this.server.headersTimeout = KEEP_ALIVE_MS + 1000;
    this.server.on('upgrade', (req: IncomingMessage, socket: Socket, head: Buffer) => {
      if (!this.realtime.handleUpgrade(req, socket, head)) socket.destroy();
    });
    this.server.on('clientError', (_err, socket) => {
      if (socket.writable) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    });
  }

  async listen(): Promise<string> {
    await new Promise<void>((ok, fail) => {
      this.server.once('error', fail);
      this.server.listen(this.config.port, this.config.host, () => ok());
    });
    this.port = (this.server.address() as AddressInfo).port;
    try {
      await this.storage.listen(this.port);
    } catch (e) {
      await this.storage.close();
      await new Promise<void>((ok) => this.server.close(() => ok()));
      throw e;
    }
    return this.baseUrl();
  }

  /** The address clients use; a wildcard bind is reached over loopback. */
  baseUrl(): string {
    let host = this.config.host;
    if (host === '0.0.0.0' || host === '') host = '127.0.0.1';
    if (host === '::') host = '::1';
    if (host.includes(':')) host = `[${host}]`;
    return `http://${host}:${this.port}`;
  }

  get boundPort(): number {
    return this.port;
  }

  pageSize(): number {
    return this.pageSizeOverride ?? this.config.pageSize;
  }

  maintenance(): Maintenance {
    return getState<Maintenance>(this.db, 'maintenance', { active: false, message: null, retry_after: null });
  }

  setMaintenance(m: Maintenance): void {
    setState(this.db, 'maintenance', m);
  }

  originAllowed(origin: string): boolean {
    return originAllowed(this.config.corsOrigins, this.config.testMode, origin);
  }

  publish(userId: number, event: string, payload: unknown): number {
    return this.realtime.publish(userId, event, payload);
  }

  stopBackgroundWork(): void {
    for (const stop of this.stoppers) stop();
  }

  async close(): Promise<void> {
    this.stopBackgroundWork();
    await this.storage.close();
    this.realtime.close();
    for (const res of this.hanging) res.destroy();
    this.hanging.clear();
    await new Promise<void>((ok) => {
      this.server.close(() => ok());
      this.server.closeAllConnections();
    });
    await this.hasher.close();
    this.db.close();
    if (this.ephemeral) rmSync(this.dataDir, { recursive: true, force: true });
  }

  // ---- request pipeline ---------------------------------------------------

  private async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const started = Date.now();
    const method = (req.method ?? 'GET').toUpperCase();
    const target = req.url ?? '/';
    const q = target.indexOf('?');
    const rawPath = q >= 0 ? target.slice(0, q) : target;
    const url = new URL(target.startsWith('/') ? target : '/', 'http://localhost');

    const origin = req.headers.origin;
    if (origin && this.originAllowed(origin)) {
      res.setHeader('Access-Control-Allow-Origin', origin);
      res.setHeader('Access-Control-Expose-Headers', EXPOSED_HEADERS);
      res.setHeader('Vary', 'Origin');
    }
    if (method === 'OPTIONS') {
      if (origin && !this.originAllowed(origin)) return this.send(res, { kind: 'json', status: 403, body: { message: 'Origin not allowed.' } });
      res.setHeader('Access-Control-Allow-Methods', 'GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS');
      res.setHeader('Access-Control-Allow-Headers', ALLOWED_HEADERS);
      res.setHeader('Access-Control-Max-Age', '600');
      res.writeHead(204).end();
      return;
    }

    const isHarness = rawPath.startsWith('/__test/');
    if (!isHarness) {
      let logged = false;
      const log = (status: number) => {
        if (logged) return;
        logged = true;
        this.harness.record({ method, path: rawPath, query: url.search, status, at: new Date(started).toISOString(), duration_ms: Date.now() - started });
      };
      res.on('finish', () => log(res.statusCode));
      res.on('close', () => log(0));
    }

    let dropRequestAt: number | undefined;
    if (this.config.testMode && !isHarness) {
      const rule = this.harness.takeFault(method, rawPath);
      if (rule) {
        dropRequestAt = rule.drop_request_after_bytes;
        if (await applyFault(rule, this.faultContext(req, res))) return;
      }
    }

    const { found, allowed } = this.router.match(method, rawPath);
    const isApi = rawPath.startsWith(API_PREFIX);

    if (isApi) {
      const m = this.maintenance();
      if (m.active) {
        const headers: Record<string, string> = m.retry_after ? { 'Retry-After': String(m.retry_after) } : {};
        return this.send(res, {
          kind: 'json',
          status: 503,
          body: { message: m.message ?? 'Service is down for maintenance.', retry_after: m.retry_after },
          headers,
        });
      }
    }

    const contentType = header(req, 'content-type');
    const verifier = { key: this.config.signingKey, windowMs: this.config.signatureWindowMs, nonces: this.nonces };
    const signature = {
      client: header(req, 'x-qx-client'),
      timestamp: header(req, 'x-qx-timestamp'),
      nonce: header(req, 'x-qx-nonce'),
      signature: header(req, 'x-qx-signature'),
    };
    const unauthentic = (reason: string) => this.send(res, { kind: 'json', status: 403, body: { message: reason }, headers: { 'X-QX-Error': 'unauthentic_client' } });
    if (isApi) {
      // Not a byte of the body is read for a request that cannot be genuine.
      const pre = checkSignatureHeaders(verifier, signature);
      if (!pre.ok) return unauthentic(pre.reason);
    }

    // A form on a streaming route is read by its handler as it arrives. Its
    // signature covers the empty text, so it is checked in full right here.
    const streamed = found?.route.options.body === 'stream' && isMultipartType(contentType);
    let body: Buffer = EMPTY;
    let bodyForm: BodyForm = streamed ? 'multipart' : 'none';
    if (streamed) {
      if (isApi) {
        const result = verifyRequest(verifier, { method, rawPath, body, contentType, headers: signature });
        if (!result.ok) return unauthentic(result.reason);
      }
    } else {
      const options = found?.route.options;
      const limit = options?.body === 'stream' ? this.config.maxBodyBytes : (options?.maxBody ?? this.config.maxBodyBytes);
      const read = await this.readBody(req, res, limit, dropRequestAt);
      if (read === null) return;
      body = read;
      if (isApi) {
        const result = verifyRequest(verifier, { method, rawPath, body, contentType, headers: signature });
        if (!result.ok) return unauthentic(result.reason);
        bodyForm = signedBody(method, body, contentType)!.form;
      }
    }

    if (!found) {
      if (allowed.length > 0) {
        return this.send(res, { kind: 'json', status: 405, body: { message: 'Method not allowed.' }, headers: { Allow: allowed.join(', ') } });
      }
      return this.send(res, { kind: 'json', status: 404, body: { message: 'Not found.' } });
    }

    let formRead = false;
    const ctx: RequestContext = {
      req,
      res,
      method,
      url,
      rawPath,
      params: found.params,
      body,
      session: null,
      json: () => {
        // A form's bytes are covered by no signature: they are never read as anything else.
        if (isApi && bodyForm === 'multipart') {
          throw new HttpError(403, 'The request body is not covered by its signature.', {}, { 'X-QX-Error': 'unauthentic_client' });
        }
        return parseJsonObject(body);
      },
      form: (opts) => {
        if (!streamed) throw new HttpError(422, 'The request must be a multipart form.');
        if (formRead) throw new Error('the form was read already');
        formRead = true;
        continueBody(req, res);
        return readForm(req, contentType, { ...opts, maxBytes: found.route.options.maxBody ?? this.config.maxBodyBytes, dropAfterBytes: dropRequestAt });
      },
      query: (name) => url.searchParams.get(name),
    };
    const auth = found.route.options.auth ?? (isApi ? 'required' : 'none');
    if (auth !== 'none') {
      const m = /^Bearer\s+(\S+)$/i.exec(header(req, 'authorization') ?? '');
      ctx.session = m ? this.accounts.authenticate(m[1]) : null;
      if (auth === 'required' && !ctx.session) {
        return this.send(res, { kind: 'json', status: 401, body: { message: 'Unauthenticated.' } });
      }
    }
    const out = await requestScope.run({ session: ctx.session }, () => found.route.handler(ctx));
    if (isReply(out)) {
      if (out.kind !== 'handled') this.send(res, out);
    } else {
      this.send(res, { kind: 'json', status: out === undefined ? 204 : 200, body: out });
    }
  }

  /** The pieces an injected fault needs to answer, drop or hold a request. */
  faultContext(req: IncomingMessage, res: ServerResponse): FaultContext {
    return {
      req,
      res,
      hanging: this.hanging,
      send: (status, body, headers) => writeReply(res, status, body, headers),
    };
  }

  private readBody(req: IncomingMessage, res: ServerResponse, limit: number, dropAt?: number): Promise<Buffer | null> {
    const declared = Number(req.headers['content-length'] ?? 0);
    // The answer closes the connection (the body is not read to its end).
    const tooLarge = () => this.send(res, { kind: 'json', status: 413, body: { message: 'The request body is too large.' } });
    if (declared > limit) {
      tooLarge();
      return Promise.resolve(null);
    }
    continueBody(req, res);
    return new Promise((ok) => {
      const chunks: Buffer[] = [];
      let size = 0;
      let done = false;
      req.on('data', (c: Buffer) => {
        if (done) return;
        size += c.length;
        if (dropAt !== undefined && size >= dropAt) {
          done = true;
          req.socket.destroy();
          ok(null);
          return;
        }
        if (size > limit) {
          // What still arrives is dropped by the check above.
          done = true;
          tooLarge();
          ok(null);
          return;
        }
        chunks.push(c);
      });
      req.on('end', () => {
        if (!done) {
          done = true;
          ok(Buffer.concat(chunks));
        }
      });
      req.on('error', () => {
        if (!done) {
          done = true;
          ok(null);
        }
      });
    });
  }

  private send(res: ServerResponse, reply: Reply): void {
    sendReply(res, reply);
  }

  private fail(res: ServerResponse, err: unknown): void {
    if (err instanceof ConnectionCut) {
      res.destroy();
      return;
    }
    if (err instanceof HttpError) {
      return this.send(res, { kind: 'json', status: err.status, body: { message: err.message, ...err.extra }, headers: err.headers });
    }
    const e = err as { code?: string; message?: string };
    if (e && e.code === 'SQLITE_CONSTRAINT_UNIQUE') {
      return this.send(res, { kind: 'json', status: 409, body: { message: 'The item already exists.' } });
    }
    process.stderr.write(`[localservice] request failed: ${e?.message ?? String(err)}\n`);
    if (!res.headersSent) this.send(res, { kind: 'json', status: 500, body: { message: 'Server error.' } });
    else res.destroy();
  }
}

const EMPTY = Buffer.alloc(0);

function header(req: IncomingMessage, name: string): string | undefined {
  const v = req.headers[name];
  return Array.isArray(v) ? v[0] : v;
}

function parseJsonObject(body: Buffer): Record<string, unknown> {
  if (body.length === 0) return {};
  let v: unknown;
  try {
    v = JSON.parse(body.toString('utf8'));
  } catch {
    throw new HttpError(422, 'The request body is not valid JSON.');
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new HttpError(422, 'The request body must be a JSON object.');
  return v as Record<string, unknown>;
}

export async function startService(config: ServiceConfig, modules?: ServiceModule[]): Promise<Service> {
  const service = new Service(config, modules);
  await service.listen();
  return service;
}
