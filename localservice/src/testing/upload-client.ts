import { createHash, randomUUID } from 'node:crypto';
import { request } from 'node:http';
import type { ApiClient, ApiResponse } from './api-client.ts';

/**
 * Uploads bytes the way the clients do, over raw requests: the chunk form
 * of the extension, part PUTs and the direct PUT to object storage without
 * credentials, and the single-request form. For suites and benchmarks that
 * need an upload without a client of their own.
 */

export function sha256(data: Buffer | Uint8Array): string {
  return createHash('sha256').update(data).digest('hex');
}

/** The extension's chunk form in the pieces that go on the wire (the chunk itself is not copied). */
function chunkFormPieces(uploadId: string, index: number, chunk: Buffer): { pieces: Buffer[]; contentType: string } {
  const b = `Boundary-${randomUUID().toUpperCase()}`;
  const pieces = [
    Buffer.from(`--${b}\r\nContent-Disposition: form-data; name="upload_id"\r\n\r\n${uploadId}\r\n`),
    Buffer.from(`--${b}\r\nContent-Disposition: form-data; name="index"\r\n\r\n${index}\r\n`),
    Buffer.from(`--${b}\r\nContent-Disposition: form-data; name="chunk"; filename="chunk"\r\nContent-Type: application/octet-stream\r\n\r\n`),
    chunk,
    Buffer.from(`\r\n--${b}--\r\n`),
  ];
  return { pieces, contentType: `multipart/form-data; boundary=${b}` };
}

/** The extension's chunk form: "Boundary-" + an upper-case UUID, fields upload_id, index, chunk. */
export function chunkForm(uploadId: string, index: number, chunk: Buffer): { body: Buffer; contentType: string } {
  const { pieces, contentType } = chunkFormPieces(uploadId, index, chunk);
  return { body: Buffer.concat(pieces), contentType };
}

/**
 * One request with a body in memory, over node:http: it hands a large body
 * to the socket at once, where fetch copies it in small pieces and would be
 * what limits an upload benchmark. Answers a fetch Response.
 */
function sendBody(method: string, url: string, headers: Record<string, string>, body: Buffer | Buffer[]): Promise<Response> {
  const pieces = Array.isArray(body) ? body : [body];
  const length = pieces.reduce((n, p) => n + p.length, 0);
  return new Promise((ok, fail) => {
    const req = request(url, { method, headers: { ...headers, 'Content-Length': String(length) } }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c: Buffer) => chunks.push(c));
      res.on('error', fail);
      res.on('end', () => {
        const h = new Headers();
        for (const [k, v] of Object.entries(res.headers)) if (v !== undefined) h.set(k, Array.isArray(v) ? v.join(', ') : v);
        const status = res.statusCode ?? 0;
        ok(new Response(status === 204 || status === 304 ? null : Buffer.concat(chunks), { status, headers: h }));
      });
    });
    req.on('error', fail);
    for (const p of pieces) req.write(p);
    req.end();
  });
}

/** A signed POST of a multipart form (the signature covers the empty text, as for every form). */
export async function postForm(api: ApiClient, url: string, body: Buffer | Buffer[], contentType: string): Promise<ApiResponse> {
  const headers: Record<string, string> = { Accept: 'application/json', ...api.sign('POST', url, ''), 'Content-Type': contentType };
  if (api.token) headers.Authorization = `Bearer ${api.token}`;
  const res = await sendBody('POST', url, headers, body);
  const text = await res.text();
  let parsed: unknown = text;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = text;
  }
  return { status: res.status, headers: res.headers, body: parsed, text };
}

/** A PUT to object storage as the clients send it: no bearer, no signature. */
export async function rawPut(url: string, body: Buffer, headers: Record<string, string> = {}): Promise<Response> {
  return sendBody('PUT', url, headers, body);
}

export interface UploadOptions {
  name: string;
  parentId?: number | null;
  /** Absent: the extension's request (no behaviour sent). */
  behavior?: 'keep_both' | 'skip';
  relativePath?: string;
  checksum?: boolean;
  isVault?: boolean;
  /** Parallel parts or chunks. */
  parallel?: number;
}

export interface UploadOutcome {
  init: any;
  final: any;
  method: string | null;
}

async function pool(count: number, parallel: number, work: (i: number) => Promise<void>): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < count) await work(next++);
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(parallel, count)) }, worker));
}

function check(r: ApiResponse | Response, what: string): void {
  if (r.status < 200 || r.status > 299) throw new Error(`${what} failed with ${r.status}: ${'text' in r && typeof r.text === 'string' ? r.text : ''}`);
}

/** Runs one upload in whichever mode the service answers. */
export async function uploadBytes(api: ApiClient, data: Buffer, o: UploadOptions): Promise<UploadOutcome> {
  const initBody: Record<string, unknown> = { filename: o.name, size: data.length, is_vault: !!o.isVault };
  if (o.parentId !== undefined && o.parentId !== null) initBody.parent_id = o.parentId;
  if (o.behavior) initBody.behavior = o.behavior;
  if (o.relativePath) initBody.relative_path = o.relativePath;
  if (o.checksum) initBody.checksum = sha256(data);
  const init = await api.post('drive/upload/init', initBody);
  check(init, 'init');
  const a = init.body;
  if (a.skipped || a.deduplicated) return { init: a, final: a, method: null };
  const finalizeBody: Record<string, unknown> = { upload_id: a.upload_id };
  if (o.parentId !== undefined && o.parentId !== null) finalizeBody.parent_id = o.parentId;
  if (o.behavior) finalizeBody.behavior = o.behavior;
  const parallel = o.parallel ?? 3;
  if (a.method === 'chunked') {
    await pool(a.total_chunks, parallel, async (i) => {
      const { pieces, contentType } = chunkFormPieces(a.upload_id, i, data.subarray(i * a.chunkSize, (i + 1) * a.chunkSize));
      check(await postForm(api, a.endpoints.upload, pieces, contentType), `chunk ${i}`);
    });
  } else if (a.method === 's3-multipart') {
    const parts: { part_number: number; etag: string }[] = [];
    await pool(a.total_parts, parallel, async (i) => {
      const n = i + 1;
      const p = await api.request('POST', a.endpoints.part, { json: { upload_id: a.upload_id, part_number: n } });
      check(p, `part url ${n}`);
      const put = await rawPut(p.body.url, data.subarray(i * a.partSize, n * a.partSize), p.body.headers);
      check(put, `part ${n}`);
      parts.push({ part_number: n, etag: (put.headers.get('etag') ?? '').replace(/"/g, '') });
    });
    parts.sort((x, y) => x.part_number - y.part_number);
    finalizeBody.parts = parts;
  } else if (a.method === 's3-direct' || a.method === 'direct') {
    check(await rawPut(a.url, data, a.headers), 'direct PUT');
  } else throw new Error(`unknown method ${a.method}`);
  const fin = await api.post('drive/upload/finalize', finalizeBody);
  check(fin, 'finalize');
  return { init: a, final: fin.body, method: a.method };
}

/** The single-request form upload (`drive/upload`). */
export async function uploadSingle(
  api: ApiClient,
  data: Buffer,
  o: { name: string; parentId?: number | null; relativePath?: string; behavior?: string; type?: string },
): Promise<ApiResponse> {
  const b = `----korvantis${randomUUID().replace(/-/g, '')}`;
  const field = (name: string, value: string) => Buffer.from(`--${b}\r\nContent-Disposition: form-data; name="${name}"\r\n\r\n${value}\r\n`);
  const pieces: Buffer[] = [];
  if (o.parentId !== undefined && o.parentId !== null) pieces.push(field('parent_id', String(o.parentId)));
  if (o.relativePath) pieces.push(field('relative_path', o.relativePath));
  if (o.behavior) pieces.push(field('behavior', o.behavior));
  pieces.push(
    Buffer.from(`--${b}\r\nContent-Disposition: form-data; name="file"; filename="${o.name.replace(/"/g, '%22')}"\r\nContent-Type: ${o.type ?? 'application/octet-stream'}\r\n\r\n`),
    data,
    Buffer.from(`\r\n--${b}--\r\n`),
  );
  return postForm(api, api.url('drive/upload'), pieces, `multipart/form-data; boundary=${b}`);
}
