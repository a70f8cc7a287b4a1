import { randomUUID } from 'node:crypto';
import { signAsExtension, signAsWeb } from '../signing.ts';

export interface ApiResponse<T = any> {
  status: number;
  headers: Headers;
  body: T;
  text: string;
}

export interface ApiClientOptions {
  baseUrl: string;
  signingKey: string;
  token?: string | null;
  /** Which client's signing form to use; both are accepted by the service. */
  form?: 'web' | 'extension';
}

/**
 * A small signed client of the service for test suites: it signs every
 * request the way the desktop clients do and decodes JSON answers.
 */
export class ApiClient {
  token: string | null;
  constructor(private opts: ApiClientOptions) {
    this.token = opts.token ?? null;
  }

  withToken(token: string | null): ApiClient {
    return new ApiClient({ ...this.opts, token });
  }

  /** Signed headers for a request; exposed so tests can tamper with them. */
  sign(method: string, url: string, body: string): Record<string, string> {
    const timestamp = String(Date.now());
    const form = this.opts.form ?? 'web';
    const uuid = randomUUID().replace(/-/g, '');
    const nonce = form === 'web' ? uuid + Date.now().toString(16) : uuid;
    const signed = (form === 'web' ? signAsWeb : signAsExtension)(this.opts.signingKey, method, url, body, timestamp, nonce);
    return { 'X-QX-Client': 'desktop', 'X-QX-Timestamp': timestamp, 'X-QX-Nonce': nonce, 'X-QX-Signature': signed.signature };
  }

  url(path: string, query?: Record<string, string | number | undefined | null>): string {
    const u = new URL(path.startsWith('http') ? path : this.opts.baseUrl + '/api/client/v1/' + path.replace(/^\/+/, ''));
    for (const [k, v] of Object.entries(query ?? {})) if (v !== undefined && v !== null) u.searchParams.set(k, String(v));
    return u.toString();
  }

  async request<T = any>(
    method: string,
    path: string,
    opts: { query?: Record<string, string | number | undefined | null>; json?: unknown; body?: string; headers?: Record<string, string> } = {},
  ): Promise<ApiResponse<T>> {
    const url = this.url(path, opts.query);
    const body = opts.json !== undefined ? JSON.stringify(opts.json) : (opts.body ?? '');
    const headers: Record<string, string> = { Accept: 'application/json', ...this.sign(method, url, body) };
    if (body) headers['Content-Type'] = 'application/json';
    if (this.token) headers.Authorization = `Bearer ${this.token}`;
    Object.assign(headers, opts.headers ?? {});
    const res = await fetch(url, { method, headers, body: body && method !== 'GET' && method !== 'HEAD' ? body : undefined });
    const text = await res.text();
    let parsed: unknown = text;
    if ((res.headers.get('content-type') ?? '').includes('json')) {
      try {
        parsed = JSON.parse(text);
      } catch {
        parsed = text;
      }
    }
    return { status: res.status, headers: res.headers, body: parsed as T, text };
  }

  get<T = any>(path: string, query?: Record<string, string | number | undefined | null>) {
    return this.request<T>('GET', path, { query });
  }
  post<T = any>(path: string, json?: unknown) {
    return this.request<T>('POST', path, { json });
  }
  put<T = any>(path: string, json?: unknown) {
    return this.request<T>('PUT', path, { json });
  }
  delete<T = any>(path: string, json?: unknown) {
    return this.request<T>('DELETE', path, { json });
  }
}
