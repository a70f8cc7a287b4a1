import { randomBytes } from 'node:crypto';
import Database from 'better-sqlite3';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, renameSync, rmSync } from 'node:fs';
import { connect, type Socket } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { chunkForm, postForm, rawPut, sha256, uploadBytes, uploadSingle } from '../src/testing/upload-client.ts';
import { startTestService, type TestService } from './helpers.ts';

let t: TestService;
beforeAll(async () => {
  t = await startTestService();
});
afterAll(() => t.close());
afterEach(async () => {
  await t.harness.configure({ uploads: { mode: 'auto', part_size: 8 * 1024 * 1024, chunk_size: 5 * 1024 * 1024, direct_max: 16 * 1024 * 1024 } });
  await t.harness.clearFaults();
});

/** A PUT that announces `length` bytes and is cut off after `bytes`; resolves once the service has seen it go. */
async function cutPut(url: string, bytes: Buffer, length: number): Promise<void> {
  const target = new URL(url);
  const seen = async () => (await t.harness.storage()).requests.filter((r) => r.method === 'PUT' && r.path === target.pathname && r.status === 0).length;
  const before = await seen();
  const socket = connect(Number(target.port), target.hostname);
  socket.on('error', () => {});
  await new Promise<void>((ok) => socket.on('connect', () => ok()));
  socket.write(`PUT ${target.pathname}${target.search} HTTP/1.1\r\nHost: x\r\nContent-Length: ${length}\r\n\r\n`);
  await new Promise<void>((ok) => socket.write(bytes, () => ok()));
  socket.destroy();
  await expect.poll(seen, { timeout: 10_000, interval: 20 }).toBe(before + 1);
}

/** Sends `head` (and nothing of the body it announces) and reads until an answer's head arrives. */
function headOnly(base: string, head: string): Promise<{ lines: string[]; socket: Socket }> {
  const { hostname, port } = new URL(base);
  return new Promise((ok, fail) => {
    const socket = connect(Number(port), hostname, () => socket.write(head));
    let data = '';
    const timer = setTimeout(() => fail(new Error(`no answer before the body; got ${JSON.stringify(data)}`)), 3000);
    socket.on('data', (d) => {
      data += d;
      if (data.includes('\r\n\r\n')) {
        clearTimeout(timer);
        ok({ lines: data.slice(0, data.indexOf('\r\n\r\n')).split('\r\n'), socket });
      }
    });
    socket.on('error', fail);
  });
}

const names = async (api: any, parentId?: number) => {
  const r = await api.get('drive/entries', { parent_id: parentId, per_page: 500 });
  return (r.body.entries.data as any[]).map((e) => e.name).sort();
};

describe('the signature is checked before a body is read', () => {
  const chunkPath = '/api/client/v1/drive/upload/chunk';
  const big = 200 * 1024 * 1024;

  it.each([
    ['no signature', ''],
    ['a signature from another client', 'X-QX-Client: web\r\nX-QX-Timestamp: 1\r\nX-QX-Nonce: abcdefgh\r\nX-QX-Signature: ' + '0'.repeat(64) + '\r\n'],
    ['a timestamp from long ago', `X-QX-Client: desktop\r\nX-QX-Timestamp: ${Date.now() - 3_600_000}\r\nX-QX-Nonce: abcdefgh12\r\nX-QX-Signature: ${'0'.repeat(64)}\r\n`],
  ])('answers a 200 MiB form with %s at once, without waiting for its body', async (_name, signature) => {
    const { lines, socket } = await headOnly(
      t.url,
      `POST ${chunkPath} HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: ${big}\r\n${signature}\r\n`,
    );
    socket.destroy();
    expect(lines[0]).toMatch(/^HTTP\/1\.1 403/);
    expect(lines).toContain('X-QX-Error: unauthentic_client');
    expect(lines).toContain('Connection: close');
  });

  it('tells a client that waits for it to send its body only once the signature holds', async () => {
    const u = await t.user();
    const url = `${t.url}${chunkPath}`;
    const sig = Object.entries(u.api.sign('POST', url, '')).map(([k, v]) => `${k}: ${v}\r\n`).join('');
    const head = (extra: string) =>
      `POST ${chunkPath} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${u.token}\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: ${big}\r\nExpect: 100-continue\r\n${extra}\r\n`;
    const signed = await headOnly(t.url, head(sig));
    signed.socket.destroy();
    expect(signed.lines[0]).toBe('HTTP/1.1 100 Continue');
    const unsigned = await headOnly(t.url, head(''));
    unsigned.socket.destroy();
    expect(unsigned.lines[0]).toMatch(/^HTTP\/1\.1 403/);
  });

  it('tells a client of object storage to send its body only once its URL holds', async () => {
    await t.harness.configure({ uploads: { mode: 's3-direct' } });
    const u = await t.user();
    const init = (await u.api.post('drive/upload/init', { filename: 'e.bin', size: big, behavior: 'keep_both', is_vault: false })).body;
    const put = (url: URL) => `PUT ${url.pathname}${url.search} HTTP/1.1\r\nHost: x\r\nContent-Length: ${big}\r\nExpect: 100-continue\r\n\r\n`;
    const good = new URL(init.url);
    const forged = new URL(init.url);
    forged.searchParams.set('X-Signature', forged.searchParams.get('X-Signature')!.replace(/./g, (c) => (c === '0' ? '1' : '0')));
    const asked = await headOnly(good.origin, put(good));
    asked.socket.destroy();
    expect(asked.lines[0]).toBe('HTTP/1.1 100 Continue');
    const refused = await headOnly(forged.origin, put(forged));
    refused.socket.destroy();
    expect(refused.lines[0]).toMatch(/^HTTP\/1\.1 403/);
  });
});

describe('a body is read only as what its signature covers', () => {
  const folderBody = JSON.stringify({ name: 'Planted', parent_id: null });

  it.each([
    // The clients sign every form as the empty text, so a JSON body passed off as a form would carry its own content.
    ['a JSON body labelled as a form', 'multipart/form-data; boundary=x', Buffer.from(folderBody)],
    ['bytes that are not UTF-8', 'application/json', Buffer.concat([Buffer.from(folderBody), Buffer.from([0xff])])],
    ['a JSON body without a content type but with bytes that are not UTF-8', '', Buffer.from([0xc3, 0x28])],
  ])('refuses %s under a signature of the empty body and changes nothing', async (_name, type, body) => {
    const u = await t.user();
    const url = u.api.url('drive/folders');
    const headers: Record<string, string> = { ...u.api.sign('POST', url, ''), Authorization: `Bearer ${u.token}`, Accept: 'application/json' };
    if (type) headers['Content-Type'] = type;
    const r = await fetch(url, { method: 'POST', headers, body });
    expect(r.status).toBe(403);
    expect(r.headers.get('x-qx-error')).toBe('unauthentic_client');
    expect(await names(u.api)).toEqual([]);
  });

  it('still takes the genuine requests: the JSON body signed as its text, and a form signed as the empty text', async () => {
    const u = await t.user();
    expect((await u.api.post('drive/folders', { name: 'Real' })).status).toBeLessThan(300);
    const form = await uploadSingle(u.api, Buffer.from('hello'), { name: 'hi.txt', behavior: 'keep_both' });
    expect(form.status).toBe(201);
    expect(await names(u.api)).toEqual(['Real', 'hi.txt']);
  });

  it('refuses a body sent with a GET, which no signature covers', async () => {
    const u = await t.user();
    const url = u.api.url('user');
    const sig = Object.entries(u.api.sign('GET', url, '')).map(([k, v]) => `${k}: ${v}\r\n`).join('');
    const { lines, socket } = await headOnly(
      t.url,
      `GET /api/client/v1/user HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${u.token}\r\nContent-Type: application/json\r\nContent-Length: 2\r\n${sig}\r\n{}`,
    );
    socket.destroy();
    expect(lines[0]).toMatch(/^HTTP\/1\.1 403/);
  });
});

describe('"skip" under concurrency', () => {
  const modes = [
    { mode: 's3-direct', send: (api: any, data: Buffer) => uploadBytes(api, data, { name: 'same.bin', behavior: 'skip' }).then((o) => o.final) },
    { mode: 's3-multipart', send: (api: any, data: Buffer) => uploadBytes(api, data, { name: 'same.bin', behavior: 'skip', parallel: 2 }).then((o) => o.final) },
    { mode: 'chunked', send: (api: any, data: Buffer) => uploadBytes(api, data, { name: 'same.bin', behavior: 'skip', parallel: 2 }).then((o) => o.final) },
    { mode: 'single form', send: (api: any, data: Buffer) => uploadSingle(api, data, { name: 'same.bin', behavior: 'skip' }).then((r) => r.body.data ?? r.body) },
  ];

  it.each(modes)('20 simultaneous uploads of one name ($mode) leave one entry', async ({ mode, send }) => {
    if (mode !== 'single form') await t.harness.configure({ uploads: { mode: mode as 's3-direct', part_size: 1000, chunk_size: 1000 } });
    const u = await t.user();
    const answers = await Promise.all(Array.from({ length: 20 }, (_, i) => send(u.api, randomBytes(2500 + i))));
    expect(await names(u.api)).toEqual(['same.bin']);
    const kept = answers.filter((a) => !a.skipped);
    expect(kept).toHaveLength(1);
    expect(answers.filter((a) => a.skipped)).toHaveLength(19);
    // No upload is left open behind the skipped ones.
    expect((await t.harness.uploads()).uploads.filter((x) => x.user_id === u.id)).toEqual([]);
  });
});

describe('pieces written in place', () => {
  it('assembles parts sent out of order and sent again with other bytes into exactly the last bytes sent', async () => {
    await t.harness.configure({ uploads: { mode: 's3-multipart', part_size: 700 } });
    const u = await t.user();
    const data = randomBytes(700 * 6 + 123);
    const init = (await u.api.post('drive/upload/init', { filename: 'mixed.bin', size: data.length, behavior: 'keep_both', is_vault: false })).body;
    const etags: Record<number, string> = {};
    const put = async (n: number, bytes: Buffer) => {
      const p = await u.api.post('drive/upload/part', { upload_id: init.upload_id, part_number: n });
      const r = await rawPut(p.body.url, bytes);
      expect(r.status).toBe(200);
      etags[n] = (r.headers.get('etag') ?? '').replace(/"/g, '');
    };
    const part = (n: number) => data.subarray((n - 1) * 700, n * 700);
    // Part 1 first holds other bytes, so the hash of the first pass over it is stale once it is sent again.
    await put(1, randomBytes(700));
    for (const n of [7, 3, 2, 6, 4, 5]) await put(n, part(n));
    await put(1, part(1));
    const parts = [1, 2, 3, 4, 5, 6, 7].map((n) => ({ part_number: n, etag: etags[n] }));
    const fin = await u.api.post('drive/upload/finalize', { upload_id: init.upload_id, parts });
    expect(fin.status).toBe(200);
    expect(fin.body.hash).toBe(sha256(data));
  });

  it('lets a newer send of a piece replace one still under way, and keeps only the newer bytes', async () => {
    await t.harness.configure({ uploads: { mode: 's3-multipart', part_size: 100_000 } });
    const u = await t.user();
    const data = randomBytes(200_000);
    const init = (await u.api.post('drive/upload/init', { filename: 'retry.bin', size: data.length, behavior: 'keep_both', is_vault: false })).body;
    const urlOf = async (n: number) => (await u.api.post('drive/upload/part', { upload_id: init.upload_id, part_number: n })).body.url as string;
    // A first attempt at part 1 stalls half-way with other bytes.
    const stalled = new URL(await urlOf(1));
    const socket = connect(Number(stalled.port), stalled.hostname);
    await new Promise<void>((ok) => socket.on('connect', () => ok()));
    const closed = new Promise<void>((ok) => socket.on('close', () => ok()));
    socket.on('error', () => {});
    socket.write(`PUT ${stalled.pathname}${stalled.search} HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n`);
    socket.write(randomBytes(50_000));
    await new Promise((r) => setTimeout(r, 100));
    const p1 = await rawPut(await urlOf(1), data.subarray(0, 100_000));
    const p2 = await rawPut(await urlOf(2), data.subarray(100_000));
    expect([p1.status, p2.status]).toEqual([200, 200]);
    await closed;
    const parts = [p1, p2].map((r, i) => ({ part_number: i + 1, etag: r.headers.get('etag')! }));
    const fin = await u.api.post('drive/upload/finalize', { upload_id: init.upload_id, parts });
    expect(fin.body.hash).toBe(sha256(data));
  });

  it('refuses a part that was still arriving when its upload was aborted', async () => {
    await t.harness.configure({ uploads: { mode: 's3-multipart', part_size: 100_000 } });
    const u = await t.user();
    const init = (await u.api.post('drive/upload/init', { filename: 'gone.bin', size: 100_000, behavior: 'keep_both', is_vault: false })).body;
    const part = new URL((await u.api.post('drive/upload/part', { upload_id: init.upload_id, part_number: 1 })).body.url);
    const socket = connect(Number(part.port), part.hostname);
    await new Promise<void>((ok) => socket.on('connect', () => ok()));
    let answer = '';
    socket.on('data', (d) => (answer += d));
    const ended = new Promise<void>((ok) => socket.on('close', () => ok()));
    socket.write(`PUT ${part.pathname}${part.search} HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n`);
    socket.write(randomBytes(50_000));
    await new Promise((r) => setTimeout(r, 100));
    expect((await u.api.post('drive/upload/abort', { upload_id: init.upload_id })).status).toBe(200);
    socket.write(randomBytes(50_000));
    await ended;
    expect(answer).toMatch(/^HTTP\/1\.1 404/);
    expect(answer).toContain('<Code>NoSuchUpload</Code>');
  });

  it('places a chunk whose form names the upload after it', async () => {
    await t.harness.configure({ uploads: { mode: 'chunked', chunk_size: 4 } });
    const u = await t.user();
    const init = (await u.api.post('drive/upload/init', { filename: 'late.bin', size: 6, is_vault: false })).body;
    const send = async (index: number, bytes: Buffer) => {
      const normal = chunkForm(init.upload_id, index, bytes);
      // The same parts with the chunk first.
      const text = normal.body.toString('latin1');
      const boundary = normal.contentType.split('boundary=')[1];
      const pieces = text.split(`--${boundary}`).slice(1, -1);
      const reordered = `--${boundary}${pieces[2]}--${boundary}${pieces[0]}--${boundary}${pieces[1]}--${boundary}--\r\n`;
      return postForm(u.api, init.endpoints.upload, Buffer.from(reordered, 'latin1'), normal.contentType);
    };
    expect((await send(1, Buffer.from('ef'))).status).toBe(200);
    expect((await send(0, Buffer.from('abcd'))).status).toBe(200);
    expect((await send(0, Buffer.from('abcde'))).status).toBe(422);
    // The refused chunk 0 took the earlier one's record with it.
    expect((await u.api.post('drive/upload/status', { upload_id: init.upload_id })).body.uploaded_chunks).toEqual([1]);
    expect((await send(0, Buffer.from('abcd'))).status).toBe(200);
    const fin = await u.api.post('drive/upload/finalize', { upload_id: init.upload_id });
    expect(fin.body.hash).toBe(sha256(Buffer.from('abcdef')));
  });

  // A small file of one piece is hashed while it arrives; whatever reached the piece before, the entry holds the last bytes sent in full.
  it.each([
    ['sent once', [] as string[]],
    ['sent again with other bytes', ['other']],
    ['cut off half-way, then sent again', ['cut']],
    ['cut off, sent with other bytes, cut off again', ['cut', 'other', 'cut']],
  ])('stores a small direct upload %s as the last bytes sent', async (_name, before) => {
    const u = await t.user();
    const data = Buffer.from(randomBytes(150).toString('hex'));
    const init = (await u.api.post('drive/upload/init', { filename: 'small.bin', size: data.length, behavior: 'keep_both', is_vault: false })).body;
    expect(init.method).toBe('s3-direct');
    for (const attempt of before) {
      if (attempt === 'other') expect((await rawPut(init.url, randomBytes(300))).status).toBe(200);
      else await cutPut(init.url, data.subarray(0, 150), data.length);
    }
    expect((await rawPut(init.url, data)).status).toBe(200);
    const fin = await u.api.post('drive/upload/finalize', { upload_id: init.upload_id });
    expect(fin.status).toBe(200);
    expect(fin.body.hash).toBe(sha256(data));
    expect((await u.api.get(`drive/entries/${fin.body.id}/download`)).text).toBe(data.toString());
  });

  it('finishes uploads begun before the service restarted, one whose finalize was cut off too, and answers one left in the older layout as expired', async () => {
    const dataDir = mkdtempSync(join(tmpdir(), 'ls-restart-'));
    try {
      const first = await startTestService({ dataDir });
      await first.harness.configure({ uploads: { mode: 's3-multipart', part_size: 1000 } });
      const u = await first.user();
      const data = randomBytes(2500);
      const init = (await u.api.post('drive/upload/init', { filename: 'later.bin', size: data.length, behavior: 'keep_both', is_vault: false })).body;
      const put = async (api: any, n: number) => {
        const p = await api.post('drive/upload/part', { upload_id: init.upload_id, part_number: n });
        return (await rawPut(p.body.url, data.subarray((n - 1) * 1000, n * 1000))).headers.get('etag')!;
      };
      const e1 = await put(u.api, 1);
      const e2 = await put(u.api, 2);
      // A small direct upload whose bytes arrived before the restart, and one kept as an older service kept them.
      await first.harness.configure({ uploads: { mode: 'auto' } });
      const small = randomBytes(200);
      const direct = (await u.api.post('drive/upload/init', { filename: 'small.bin', size: small.length, behavior: 'keep_both', is_vault: false })).body;
      expect((await rawPut(direct.url, small)).status).toBe(200);
      const old = (await u.api.post('drive/upload/init', { filename: 'old.bin', size: small.length, behavior: 'keep_both', is_vault: false })).body;
      expect((await rawPut(old.url, small)).status).toBe(200);
      await first.close();
      // The small upload's finalize was cut off by the kill of an older service that stored its claim.
      const db = new Database(join(dataDir, 'service.sqlite'));
      db.prepare("UPDATE uploads SET state = 'finalizing' WHERE id = ?").run(direct.upload_id);
      db.close();
      const oldFolder = join(dataDir, 'uploads', old.upload_id);
      mkdirSync(oldFolder);
      renameSync(join(dataDir, 'uploads', `${old.upload_id}.data`), join(oldFolder, 'data'));
      const second = await startTestService({ dataDir });
      try {
        const api = second.api.withToken(u.token);
        const e3 = await put(api, 3);
        const fin = await api.post('drive/upload/finalize', { upload_id: init.upload_id, parts: [e1, e2, e3].map((etag, i) => ({ part_number: i + 1, etag })) });
        expect(fin.body.hash).toBe(sha256(data));
        expect((await api.post('drive/upload/finalize', { upload_id: direct.upload_id })).body.hash).toBe(sha256(small));
        expect((await api.post('drive/upload/finalize', { upload_id: old.upload_id })).status).toBe(410);
        expect(existsSync(oldFolder)).toBe(false);
        expect(readdirSync(join(dataDir, 'uploads'))).toEqual([]);
      } finally {
        await second.close();
      }
    } finally {
      rmSync(dataDir, { recursive: true, force: true });
    }
  });
});
