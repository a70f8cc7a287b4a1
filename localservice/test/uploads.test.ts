import { randomBytes } from 'node:crypto';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { chunkForm, postForm, rawPut, sha256, uploadBytes, uploadSingle } from '../src/testing/upload-client.ts';
import { decodeDriveEntry, decodeUploadInit } from './extension-models.ts';
import { startTestService, type TestService } from './helpers.ts';

let t: TestService;
beforeAll(async () => {
  t = await startTestService();
});
afterAll(() => t.close());
afterEach(async () => {
  await t.harness.configure({ uploads: { mode: 'auto', part_size: 8 * 1024 * 1024, chunk_size: 5 * 1024 * 1024, direct_max: 16 * 1024 * 1024, url_ttl_ms: 900_000 } });
  await t.harness.clearFaults();
});

const small = { part_size: 1000, chunk_size: 700 };

async function downloaded(api: any, id: number): Promise<Buffer> {
  const r = await fetch(api.url(`drive/entries/${id}/download`), { headers: { ...api.sign('GET', api.url(`drive/entries/${id}/download`), ''), Authorization: `Bearer ${api.token}` } });
  expect(r.status).toBe(200);
  return Buffer.from(await r.arrayBuffer());
}

describe('upload modes', () => {
  const cases = [
    { mode: 'chunked', behavior: 'keep_both', expect: 'chunked', size: 2500 },
    { mode: 'chunked', behavior: undefined, expect: 'chunked', size: 1400 },
    { mode: 's3-multipart', behavior: 'keep_both', expect: 's3-multipart', size: 3001 },
    // The extension knows no multipart: it is given chunks instead.
    { mode: 's3-multipart', behavior: undefined, expect: 'chunked', size: 3001 },
    { mode: 's3-direct', behavior: 'keep_both', expect: 's3-direct', size: 1234 },
    { mode: 'direct', behavior: undefined, expect: 'direct', size: 10 },
    // The web client knows no "direct": it gets the same PUT under its own name.
    { mode: 'direct', behavior: 'keep_both', expect: 's3-direct', size: 10 },
    { mode: 'chunked', behavior: undefined, expect: 'chunked', size: 0 },
  ] as const;

  it.each(cases)('$mode for a $behavior client uploads $size bytes as $expect', async (c) => {
    await t.harness.configure({ uploads: { mode: c.mode, ...small } });
    const u = await t.user([{ name: 'In', children: [] }]);
    const data = randomBytes(c.size);
    const out = await uploadBytes(u.api, data, { name: 'blob.bin', parentId: u.ids['In'], behavior: c.behavior });
    expect(out.method).toBe(c.expect);
    decodeUploadInit(out.init);
    decodeDriveEntry(out.final);
    if (c.expect !== 's3-direct' && c.expect !== 'direct') expect(out.init.endpoints[c.expect === 'chunked' ? 'upload' : 'part']).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/api\/client\/v1\//);
    else expect(new URL(out.init.url).hostname).toBe('127.0.0.2');
    expect(out.final).toMatchObject({ name: 'blob.bin', size: c.size, parent_id: u.ids['In'], hash: sha256(data) });
    expect(sha256(await downloaded(u.api, out.final.id))).toBe(sha256(data));
    expect((await t.harness.storage()).authorization_seen).toBe(false);
  });

  it('picks direct up to the limit and parts above it, and answers the extension with integers and strings', async () => {
    await t.harness.configure({ uploads: { direct_max: 2000, ...small } });
    const u = await t.user();
    const at = async (size: number, behavior?: 'keep_both') => (await u.api.post('drive/upload/init', { filename: 'x.bin', size, is_vault: false, ...(behavior ? { behavior } : {}) })).body;
    expect((await at(2000, 'keep_both')).method).toBe('s3-direct');
    expect((await at(2001, 'keep_both')).method).toBe('s3-multipart');
    const ext = decodeUploadInit(await at(2001));
    expect(ext).toMatchObject({ method: 'chunked', chunkSize: 700, total_chunks: 3 });
    expect(typeof ext.upload_id).toBe('string');
  });
});

describe('resuming and finalizing a multipart upload', () => {
  async function startMultipart(size: number) {
    await t.harness.configure({ uploads: { mode: 's3-multipart', part_size: 1000 } });
    const u = await t.user();
    const data = randomBytes(size);
    const init = (await u.api.post('drive/upload/init', { filename: 'big.dat', size, behavior: 'keep_both', is_vault: false })).body;
    const putPart = async (n: number, bytes = data.subarray((n - 1) * 1000, n * 1000)) => {
      const p = await u.api.post('drive/upload/part', { upload_id: init.upload_id, part_number: n });
      const r = await rawPut(p.body.url, bytes);
      return { status: r.status, etag: (r.headers.get('etag') ?? '').replace(/"/g, ''), text: await r.text() };
    };
    return { u, data, init, putPart };
  }

  it('reports the parts already received and completes with the bytes that were sent', async () => {
    const { u, data, init, putPart } = await startMultipart(4500);
    expect(init.total_parts).toBe(5);
    const etags: string[] = [];
    for (const n of [1, 2, 3]) etags[n] = (await putPart(n)).etag;
    const status = await u.api.post('drive/upload/status', { upload_id: init.upload_id });
    expect(status.body).toMatchObject({ part_size: 1000, total_parts: 5 });
    expect(status.body.completed_parts).toEqual([1, 2, 3].map((n) => ({ part_number: n, etag: etags[n], size: 1000 })));
    // The resumed upload sends only what is missing.
    for (const n of [4, 5]) etags[n] = (await putPart(n)).etag;
    const parts = [1, 2, 3, 4, 5].map((n) => ({ part_number: n, etag: `"${etags[n]}"` }));
    const fin = await u.api.post('drive/upload/finalize', { upload_id: init.upload_id, parts, behavior: 'keep_both' });
    expect(fin.status).toBe(200);
    expect(fin.body.hash).toBe(sha256(data));
    expect(fin.body.size).toBe(4500);
    // A finished upload is gone.
    expect((await u.api.post('drive/upload/status', { upload_id: init.upload_id })).status).toBe(404);
  });

  it('refuses a finalize whose part list is wrong or incomplete, and still accepts the right one', async () => {
    const { u, data, init, putPart } = await startMultipart(2500);
    const e1 = (await putPart(1)).etag;
    const e2 = (await putPart(2)).etag;
    const fin = (parts: unknown) => u.api.post('drive/upload/finalize', { upload_id: init.upload_id, parts });
    const bad = [
      { why: 'part 3 never sent', parts: [{ part_number: 1, etag: e1 }, { part_number: 2, etag: e2 }, { part_number: 3, etag: e2 }] },
      { why: 'a part left out', parts: [{ part_number: 1, etag: e1 }, { part_number: 2, etag: e2 }] },
      { why: 'a wrong ETag', parts: [{ part_number: 1, etag: e2 }, { part_number: 2, etag: e2 }] },
      { why: 'no list', parts: undefined },
    ];
    for (const b of bad) {
      const r = await fin(b.parts);
      expect(r.status, b.why).toBe(422);
      expect(r.body.message).toBeTruthy();
    }
    const e3 = (await putPart(3)).etag;
    const ok = await fin([e1, e2, e3].map((etag, i) => ({ part_number: i + 1, etag })));
    expect(ok.status).toBe(200);
    expect(ok.body.hash).toBe(sha256(data));
  });

  it('refuses a part of the wrong length, an expired URL and a forged one', async () => {
    const { u, init, putPart } = await startMultipart(2500);
    const short = await putPart(1, randomBytes(999));
    expect(short.status).toBe(400);
    expect(short.text).toContain('<Code>InvalidPart</Code>');
    const p = (await u.api.post('drive/upload/part', { upload_id: init.upload_id, part_number: 2 })).body.url as string;
    const forged = p.replace(/parts\/2/, 'parts/1');
    expect((await rawPut(forged, randomBytes(1000))).status).toBe(403);
    await t.harness.configure({ uploads: { url_ttl_ms: 1 } });
    const late = (await u.api.post('drive/upload/part', { upload_id: init.upload_id, part_number: 2 })).body.url as string;
    await new Promise((r) => setTimeout(r, 10));
    const r = await rawPut(late, randomBytes(1000));
    expect(r.status).toBe(403);
    expect(await r.text()).toContain('Request has expired');
  });

  it('answers 410 once an upload expired and 404 for one it never knew', async () => {
    const { u, init } = await startMultipart(1500);
    await t.harness.expireUploads(init.upload_id);
    expect((await u.api.post('drive/upload/status', { upload_id: init.upload_id })).status).toBe(410);
    expect((await u.api.post('drive/upload/finalize', { upload_id: init.upload_id, parts: [] })).status).toBe(410);
    expect((await u.api.post('drive/upload/status', { upload_id: 'f'.repeat(32) })).status).toBe(404);
    // Someone else's upload is not found either.
    const other = await t.user();
    const mine = (await u.api.post('drive/upload/init', { filename: 'a', size: 1, behavior: 'keep_both', is_vault: false })).body;
    expect((await other.api.post('drive/upload/status', { upload_id: mine.upload_id })).status).toBe(404);
  });
});

describe('names, skipping and deduplication', () => {
  it('numbers a same-named newcomer, skips it on request, and reuses stored content by checksum', async () => {
    await t.harness.configure({ uploads: { mode: 'chunked', ...small } });
    const u = await t.user([{ name: 'report.pdf', content: 'old' }]);
    const data = Buffer.from('new report');
    const ext = await uploadBytes(u.api, data, { name: 'report.pdf' });
    expect(ext.final.name).toBe('report (1).pdf');
    const skipped = await uploadBytes(u.api, data, { name: 'report.pdf', behavior: 'skip' });
    expect(skipped.init).toEqual({ skipped: true, message: expect.any(String) });
    const again = await uploadBytes(u.api, data, { name: 'copy.pdf', behavior: 'keep_both', checksum: true });
    expect(again.init).toMatchObject({ deduplicated: true, entry: { name: 'copy.pdf', hash: sha256(data) } });
    expect(again.method).toBeNull();
  });

  it('refuses a finished upload whose bytes do not match the announced checksum', async () => {
    await t.harness.configure({ uploads: { mode: 's3-direct' } });
    const u = await t.user();
    const init = (await u.api.post('drive/upload/init', { filename: 'c.txt', size: 3, behavior: 'keep_both', is_vault: false, checksum: sha256(Buffer.from('abc')) })).body;
    expect((await rawPut(init.url, Buffer.from('abd'))).status).toBe(200);
    const fin = await u.api.post('drive/upload/finalize', { upload_id: init.upload_id });
    expect(fin.status).toBe(422);
    expect((await u.api.get('drive/entries')).body.files).toEqual([]);
  });

  it('puts files of an uploaded folder into one created folder', async () => {
    await t.harness.configure({ uploads: { mode: 's3-direct' } });
    const u = await t.user();
    const a = await uploadBytes(u.api, Buffer.from('a'), { name: 'a.txt', behavior: 'keep_both', relativePath: 'Trip/Day 1' });
    const b = await uploadBytes(u.api, Buffer.from('b'), { name: 'b.txt', behavior: 'keep_both', relativePath: 'Trip/Day 1' });
    expect(a.final.parent_id).toBe(b.final.parent_id);
    const root = (await u.api.get('drive/entries')).body;
    expect(root.folders.map((f: any) => f.name)).toEqual(['Trip']);
    const bad = await u.api.post('drive/upload/init', { filename: 'x', size: 1, behavior: 'keep_both', relative_path: 'a/../b', is_vault: false });
    expect(bad.status).toBe(422);
  });
});

describe('the single-request form and the chunk form on the wire', () => {
  it('stores a form upload under its relative path and answers the entry in data', async () => {
    const u = await t.user([{ name: 'Dest', children: [] }]);
    const r = await uploadSingle(u.api, Buffer.from('hello'), { name: 'hi.txt', parentId: u.ids['Dest'], relativePath: 'Sub/hi.txt', behavior: 'keep_both', type: 'text/plain' });
    expect(r.status).toBe(201);
    expect(r.body.data).toMatchObject({ name: 'hi.txt', size: 5, mime: 'text/plain' });
    const sub = (await u.api.get('drive/entries', { parent_id: u.ids['Dest'] })).body.folders;
    expect(sub).toMatchObject([{ name: 'Sub', id: r.body.data.parent_id }]);
    const skip = await uploadSingle(u.api, Buffer.from('again'), { name: 'hi.txt', parentId: u.ids['Dest'], relativePath: 'Sub/hi.txt', behavior: 'skip' });
    expect(skip.body.skipped).toBe(true);
  });

  it('checks the chunk index and length', async () => {
    await t.harness.configure({ uploads: { mode: 'chunked', chunk_size: 4 } });
    const u = await t.user();
    const init = (await u.api.post('drive/upload/init', { filename: 'c.bin', size: 6, is_vault: false })).body;
    const send = (i: number, bytes: Buffer) => {
      const f = chunkForm(init.upload_id, i, bytes);
      return postForm(u.api, init.endpoints.upload, f.body, f.contentType);
    };
    expect((await send(2, Buffer.from('xx'))).status).toBe(422);
    expect((await send(1, Buffer.from('xxx'))).status).toBe(422);
    expect((await send(1, Buffer.from('ef'))).status).toBe(200);
    const status = (await u.api.post('drive/upload/status', { upload_id: init.upload_id })).body;
    expect(status.uploaded_chunks).toEqual([1]);
    expect((await u.api.post('drive/upload/finalize', { upload_id: init.upload_id })).status).toBe(422);
    expect((await send(0, Buffer.from('abcd'))).status).toBe(200);
    const fin = await u.api.post('drive/upload/finalize', { upload_id: init.upload_id });
    expect(fin.body.hash).toBe(sha256(Buffer.from('abcdef')));
  });
});

describe('faults and events of uploads', () => {
  it('fails the chosen part, and a part cut off mid-way leaves nothing behind', async () => {
    await t.harness.configure({ uploads: { mode: 's3-multipart', part_size: 1000 } });
    const u = await t.user();
    const data = randomBytes(3000);
    await t.harness.addFault({ method: 'PUT', path: '/storage/*', part_number: 2, status: 500, body: 'boom', times: 1 });
    await expect(uploadBytes(u.api, data, { name: 'f.bin', behavior: 'keep_both', parallel: 1 })).rejects.toThrow(/part 2 failed with 500/);
    const [open] = (await t.harness.uploads()).uploads.filter((x) => x.user_id === u.id);
    expect(open.pieces).toBe(1);

    await t.harness.addFault({ method: 'PUT', path: '/storage/*', part_number: 2, drop_request_after_bytes: 500, times: 1 });
    const p = await u.api.post('drive/upload/part', { upload_id: open.id, part_number: 2 });
    await expect(rawPut(p.body.url, data.subarray(1000, 2000))).rejects.toThrow();
    const status = (await u.api.post('drive/upload/status', { upload_id: open.id })).body;
    expect(status.completed_parts.map((x: any) => x.part_number)).toEqual([1]);
  });

  it('fails the chosen chunk', async () => {
    await t.harness.configure({ uploads: { mode: 'chunked', chunk_size: 10 } });
    const u = await t.user();
    await t.harness.addFault({ path: '/api/client/v1/drive/upload/chunk', chunk_index: 1, status: 503, times: 1 });
    await expect(uploadBytes(u.api, randomBytes(25), { name: 'c.bin', parallel: 1 })).rejects.toThrow(/chunk 1 failed with 503/);
  });

  it('tells the user\'s other devices about the new file', async () => {
    const spy = vi.spyOn(t.service.realtime, 'publish');
    // Another device is listening: events are made only for someone to hear them.
    const listening = vi.spyOn(t.service.realtime, 'listening').mockReturnValue(true);
    try {
      await t.harness.configure({ uploads: { mode: 's3-direct' } });
      const u = await t.user();
      const out = await uploadBytes(u.api, Buffer.from('x'), { name: 'e.txt', behavior: 'keep_both' });
      expect(spy).toHaveBeenCalledWith(u.id, 'DriveEntryCreated', expect.objectContaining({ id: out.final.id, name: 'e.txt' }));
    } finally {
      listening.mockRestore();
      spy.mockRestore();
    }
  });

  it('records a request that reached object storage with credentials', async () => {
    await t.harness.configure({ uploads: { mode: 's3-direct' } });
    const u = await t.user();
    await t.harness.clearStorage();
    const init = (await u.api.post('drive/upload/init', { filename: 'a', size: 1, behavior: 'keep_both', is_vault: false })).body;
    await rawPut(init.url, Buffer.from('a'), { Authorization: `Bearer ${u.token}` });
    const log = await t.harness.storage();
    expect(log.authorization_seen).toBe(true);
    expect(log.requests).toMatchObject([{ method: 'PUT', authorization: true, status: 200 }]);
  });
});
