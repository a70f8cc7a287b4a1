import { createHash, createHmac, timingSafeEqual } from 'node:crypto';

/**
 * Request signing of the desktop clients. Two clients sign with the same key
 * but differ in details: the web client signs the path as it appears in the
 * URL (percent-encoded, trailing "/" kept) and sends a nonce of 32 hex digits
 * followed by the time in hex; the extension signs the percent-decoded path
 * without surrounding "/" and a bare 32-hex nonce. The verifier accepts both.
 */

export const API_PREFIX = '/api/client/v1/';

export function sha256Hex(data: string | Buffer): string {
  return createHash('sha256').update(data).digest('hex');
}

export function hmacSha256Hex(key: string, text: string): string {
  return createHmac('sha256', Buffer.from(key, 'utf8')).update(Buffer.from(text, 'utf8')).digest('hex');
}

export function canonicalText(method: string, path: string, timestamp: string, nonce: string, bodyText: string): string {
  return [method.toUpperCase(), path, timestamp, nonce, sha256Hex(Buffer.from(bodyText, 'utf8'))].join('\n');
}

/** The web client's PATH line for a URL path (query already removed). */
export function webSignedPath(rawPath: string): string {
  let p = rawPath;
  const at = p.indexOf(API_PREFIX);
  if (at >= 0) p = p.slice(at);
  else {
    const v1 = p.indexOf('/api/v1/');
    if (v1 >= 0) p = p.slice(v1);
  }
  return '/' + p.replace(/^\/+/, '');
}

/** The extension's PATH line: decoded path without "/" at either end. */
export function extensionSignedPath(rawPath: string): string | null {
  let decoded: string;
  try {
    decoded = decodeURIComponent(rawPath);
  } catch {
    return null;
  }
  return '/' + decoded.replace(/^\/+|\/+$/g, '');
}

/**
 * How a body reached the signature. Both clients sign a multipart form as
 * the empty text, so its bytes are covered by nothing and may only be read
 * as a form; any other body is signed as its UTF-8 text and may be read as
 * that text. A body that is neither (bytes that are not UTF-8, a body on a
 * GET) cannot have been signed at all.
 */
export type BodyForm = 'none' | 'text' | 'multipart';

export function isMultipartType(contentType: string | undefined): boolean {
  return !!contentType && /^multipart\//i.test(contentType.trim());
}

/** One decoder for every body: a whole decode (no streaming) keeps nothing from one call to the next. */
const UTF8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });

/** The body text whose hash a genuine client signed, and the form it was signed as; null when no client signs such a body. */
export function signedBody(method: string, body: Buffer, contentType: string | undefined): { form: BodyForm; text: string } | null {
  const m = method.toUpperCase();
  if (body.length === 0) return { form: isMultipartType(contentType) ? 'multipart' : 'none', text: '' };
  if (m === 'GET' || m === 'HEAD') return null;
  if (isMultipartType(contentType)) return { form: 'multipart', text: '' };
  let text: string;
  try {
    text = UTF8.decode(body);
  } catch {
    return null;
  }
  return { form: 'text', text: text === '{}' || text === '[]' ? '' : text };
}

/** Every PATH line a genuine client could have signed for this request path. */
export function candidatePaths(rawPath: string): string[] {
  const out = new Set<string>();
  const web = webSignedPath(rawPath);
  out.add(web);
  if (web.length > 1 && web.endsWith('/')) out.add(web.replace(/\/+$/, ''));
  const ext = extensionSignedPath(rawPath);
  if (ext !== null) {
    out.add(ext);
    const extWeb = extensionSignedPath(web);
    if (extWeb !== null) out.add(extWeb);
  }
  return [...out];
}

export interface SignatureHeaders {
  client?: string;
  timestamp?: string;
  nonce?: string;
  signature?: string;
}

export type VerifyResult = { ok: true } | { ok: false; reason: string };

/** Remembers nonces inside the time window so a captured request cannot be replayed. */
export class NonceCache {
  private seen = new Map<string, number>();
  constructor(
    private windowMs: number,
    private capacity: number,
  ) {}

  configure(windowMs: number, capacity: number): void {
    this.windowMs = windowMs;
    this.capacity = capacity;
  }

  /** Whether the nonce was used inside the window (nothing is recorded). */
  has(nonce: string, now: number): boolean {
    this.evict(now);
    return this.seen.has(nonce);
  }

  /** Records the nonce; false when it was already used. */
  use(nonce: string, now: number): boolean {
    this.evict(now);
    if (this.seen.has(nonce)) return false;
    this.seen.set(nonce, now);
    while (this.seen.size > this.capacity) {
      const oldest = this.seen.keys().next().value as string;
      this.seen.delete(oldest);
    }
    return true;
  }

  clear(): void {
    this.seen.clear();
  }

  private evict(now: number): void {
    // Insertion order is time order, so stop at the first live entry.
    for (const [nonce, at] of this.seen) {
      if (now - at <= 2 * this.windowMs) break;
      this.seen.delete(nonce);
    }
  }
}

export interface VerifierOptions {
  key: string;
  windowMs: number;
  nonces: NonceCache;
  now?: () => number;
}

/**
 * The checks that need no body: every header present and well formed, the
 * time inside the window, the nonce unused. Run before a body is read, so
 * that a request that cannot be genuine costs no more than its headers.
 */
export function checkSignatureHeaders(opts: VerifierOptions, headers: SignatureHeaders): VerifyResult {
  const { client, timestamp, nonce, signature } = headers;
  if (!client || !timestamp || !nonce || !signature) return { ok: false, reason: 'Request signature is missing.' };
  if (client !== 'desktop') return { ok: false, reason: 'Unknown client.' };
  if (!/^\d{1,16}$/.test(timestamp)) return { ok: false, reason: 'Request timestamp is malformed.' };
  if (!/^[0-9a-z]{8,128}$/.test(nonce)) return { ok: false, reason: 'Request nonce is malformed.' };
  if (!/^[0-9a-fA-F]{64}$/.test(signature)) return { ok: false, reason: 'Request signature is malformed.' };
  const now = (opts.now ?? Date.now)();
  if (Math.abs(now - Number(timestamp)) > opts.windowMs) {
    return { ok: false, reason: 'Request timestamp is outside the allowed window.' };
  }
  if (opts.nonces.has(nonce, now)) return { ok: false, reason: 'Request nonce was already used.' };
  return { ok: true };
}

export function verifyRequest(
  opts: VerifierOptions,
  req: { method: string; rawPath: string; body: Buffer; contentType?: string; headers: SignatureHeaders },
): VerifyResult {
  const pre = checkSignatureHeaders(opts, req.headers);
  if (!pre.ok) return pre;
  const { timestamp, nonce, signature } = req.headers as Required<SignatureHeaders>;
  const signed = signedBody(req.method, req.body, req.contentType);
  if (!signed) return { ok: false, reason: 'The request body is not covered by its signature.' };
  const given = Buffer.from(signature.toLowerCase(), 'hex');
  const matched = candidatePaths(req.rawPath).some((path) => {
    const expected = Buffer.from(hmacSha256Hex(opts.key, canonicalText(req.method, path, timestamp, nonce, signed.text)), 'hex');
    return timingSafeEqual(expected, given);
  });
  if (!matched) return { ok: false, reason: 'Request signature is invalid.' };
  if (!opts.nonces.use(nonce, (opts.now ?? Date.now)())) return { ok: false, reason: 'Request nonce was already used.' };
  return { ok: true };
}

/** Signs like the web client; used by the test clients and the vector generator. */
export function signAsWeb(
  key: string,
  method: string,
  url: string,
  body: string,
  timestamp: string,
  nonce: string,
): { path: string; canonical: string; signature: string } {
  const rawPath = new URL(url, 'http://x').pathname;
  const path = webSignedPath(rawPath);
  const m = method.toUpperCase();
  let text = m === 'GET' || m === 'HEAD' ? '' : body;
  if (text === '{}' || text === '[]') text = '';
  const canonical = canonicalText(m, path, timestamp, nonce, text);
  return { path, canonical, signature: hmacSha256Hex(key, canonical) };
}

/** Signs like the extension. */
export function signAsExtension(
  key: string,
  method: string,
  url: string,
  body: string,
  timestamp: string,
  nonce: string,
): { path: string; canonical: string; signature: string } {
  const rawPath = new URL(url).pathname;
  const path = extensionSignedPath(rawPath) ?? '/';
  const m = method.toUpperCase();
  let text = m === 'GET' || m === 'HEAD' ? '' : body;
  if (text === '{}' || text === '[]') text = '';
  const canonical = canonicalText(m, path, timestamp, nonce, text);
  return { path, canonical, signature: hmacSha256Hex(key, canonical) };
}
