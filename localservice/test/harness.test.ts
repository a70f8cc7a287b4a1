import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { inflateSync } from 'node:zlib';
import { makeReportPdf } from '../src/seed.ts';
import { uploadBytes } from '../src/testing/upload-client.ts';
import { startTestService, type TestService } from './helpers.ts';

let t: TestService;
beforeAll(async () => {
  t = await startTestService();
});
afterEach(() => t.harness.clearFaults());
afterAll(() => t.close());

describe('fault injection', () => {
  it('answers an injected status for the matching method and path only, as often as asked', async () => {
    const u = await t.user([]);
    await t.harness.addFault({ method: 'GET', path: '/api/client/v1/drive/entries', status: 500, body: { message: 'boom' }, times: 2 });
    expect((await u.api.get('drive/entries')).body).toEqual({ message: 'boom' });
    expect((await u.api.get('drive/tree')).status).toBe(200);
    expect((await u.api.post('drive/folders', { name: 'x' })).status).toBe(201);
    expect((await u.api.get('drive/entries')).status).toBe(500);
    expect((await u.api.get('drive/entries')).status).toBe(200);
  });

  it('matches patterns and passes headers and text bodies through', async () => {
    const u = await t.user([]);
    await t.harness.addFault({ path: '/api/client/v1/drive/*', status: 503, body: '<html>down</html>', headers: { 'Retry-After': '7' } });
    const r = await u.api.get('drive/recent');
    expect(r.status).toBe(503);
    expect(r.headers.get('retry-after')).toBe('7');
    expect(r.text).toBe('<html>down</html>');
    expect((await u.api.get('user')).status).toBe(200);
  });

  it('delays an answer by the injected latency', async () => {
    const u = await t.user([]);
    await t.harness.addFault({ path: '/api/client/v1/user', latency_ms: 300 });
    const started = Date.now();
    expect((await u.api.get('user')).status).toBe(200);
    expect(Date.now() - started).toBeGreaterThanOrEqual(280);
  });

  it('hangs a request until the client gives up, and drops a connection', async () => {
    const u = await t.user([]);
    await t.harness.addFault({ path: '/api/client/v1/user', hang: true, times: 1 });
    const url = u.api.url('user');
    await expect(fetch(url, { headers: { Authorization: `Bearer ${u.token}`, ...u.api.sign('GET', url, '') }, signal: AbortSignal.timeout(300) })).rejects.toThrow();
    await t.harness.addFault({ path: '/api/client/v1/user', drop: true, times: 1 });
    await expect(u.api.get('user')).rejects.toThrow();
    expect((await u.api.get('user')).status).toBe(200);
  });

  it('counts requests per method and path, leaving the harness out', async () => {
    const u = await t.user([]);
    await t.harness.clearRequests();
    await u.api.get('drive/entries', { page: 1 });
    await u.api.get('drive/entries', { page: 2 });
    await u.api.post('drive/folders', { name: 'n' });
    const { counts, requests } = await t.harness.requests();
    expect(counts).toEqual({ 'GET /api/client/v1/drive/entries': 2, 'POST /api/client/v1/drive/folders': 1 });
    expect(requests.map((r) => r.query)).toEqual(['?page=1', '?page=2', '']);
    expect(await t.harness.count('post', '/api/client/v1/drive/folders')).toBe(1);
  });

  it('logs object storage\'s requests in their place among the service\'s, and faults reach them', async () => {
    await t.harness.configure({ uploads: { mode: 's3-direct' } });
    const u = await t.user([]);
    await t.harness.addFault({ method: 'PUT', path: '/storage/uploads/*', status: 503, body: 'busy', times: 1 });
    await t.harness.clearRequests();
    await expect(uploadBytes(u.api, Buffer.from('logged'), { name: 'l.txt', behavior: 'keep_both' })).rejects.toThrow(/direct PUT failed with 503/);
    await uploadBytes(u.api, Buffer.from('logged'), { name: 'l.txt', behavior: 'keep_both' });
    const { counts, requests } = await t.harness.requests();
    const put = (status: number) => ({ method: 'PUT', status, host: 'storage' });
    const api = (path: string) => ({ method: 'POST', path: `/api/client/v1/drive/upload/${path}`, status: 200 });
    expect(requests).toEqual([api('init'), put(503), api('init'), put(200), api('finalize')].map((r) => expect.objectContaining(r)));
    expect(Object.entries(counts).filter(([k]) => k.startsWith('PUT /storage/')).map(([, n]) => n)).toEqual([1, 1]);
    await t.harness.clearRequests();
    expect((await t.harness.requests()).requests).toEqual([]);
  });

  it('resets to an empty service, or to the demo seed', async () => {
    const r = (await t.harness.reset({ seed: 'demo' })) as { user: { email: string }; token: string };
    expect(r.user.email).toBe(t.service.config.demo.email);
    const login = await t.api.post('login', { email: t.service.config.demo.email, password: t.service.config.demo.password });
    expect(login.status).toBe(200);
    const root = await t.api.withToken(login.body.token).get('drive/entries', { per_page: 100 });
    expect(root.body.folders.map((f: any) => f.name)).toEqual(expect.arrayContaining(['Documents', 'Pictures', 'Camera Uploads']));
    await t.harness.reset();
    expect((await t.api.post('login', { email: t.service.config.demo.email, password: t.service.config.demo.password })).status).toBe(422);
  });
});

describe('generated documents', () => {
  it('a report PDF has the pages asked for, each with its page number, and its cross-reference finds every object', () => {
    const pdf = makeReportPdf(3, 'Plan');
    const text = pdf.toString('latin1');
    expect(text.startsWith('%PDF-1.4')).toBe(true);
    expect(text).toMatch(/\/Type \/Pages \/Kids \[(\d+ 0 R ?){3}\] \/Count 3/);
    const offsets = [...text.matchAll(/^(\d{10}) 00000 n $/gm)].map((m) => Number(m[1]));
    offsets.forEach((at, i) => expect(text.slice(at, at + 12)).toMatch(new RegExp(`^${i + 1} 0 obj`)));
    const streams = [...text.matchAll(/(?<!end)stream\n/g)].map((m) => {
      const start = m.index! + m[0].length;
      return inflateSync(pdf.subarray(start, text.indexOf('\nendstream', start))).toString('latin1');
    });
    expect(streams.map((s) => /\(Page (\d) of 3\)/.exec(s)?.[1])).toEqual(['1', '2', '3']);
    expect(() => makeReportPdf(0)).toThrow('1 to 500 pages');
  });
});

describe('harness availability', () => {
  it('is absent without test mode', async () => {
    const plain = await startTestService({ testMode: false });
    try {
      expect((await fetch(`${plain.url}/__test/requests`)).status).toBe(404);
    } finally {
      await plain.close();
    }
  });
});
