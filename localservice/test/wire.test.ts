import { mkdtempSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { loadConfig } from '../src/config.ts';
import { ApiClient } from '../src/testing/api-client.ts';
import { spawnLocalService, type SpawnedService } from '../src/testing/spawn.ts';
import { rawPut, sha256, uploadBytes } from '../src/testing/upload-client.ts';

/** One raw HTTP/1.1 exchange over a socket: what goes over the wire, byte for byte. */
function rawRequest(base: string, text: string): Promise<{ status: number; headers: Record<string, string>; body: string }> {
  const { hostname, port } = new URL(base);
  return new Promise((ok, fail) => {
    // Written without half-closing: the server ends the exchange (Connection: close).
    const sock = connect(Number(port), hostname, () => sock.write(text));
    let data = '';
    sock.on('data', (d) => (data += d));
    sock.on('error', fail);
    sock.on('end', () => {
      const [head, ...rest] = data.split('\r\n\r\n');
      const [statusLine, ...lines] = head.split('\r\n');
      const headers: Record<string, string> = {};
      for (const l of lines) headers[l.slice(0, l.indexOf(':')).toLowerCase()] = l.slice(l.indexOf(':') + 1).trim();
      ok({ status: Number(statusLine.split(' ')[1]), headers, body: rest.join('\r\n\r\n') });
    });
  });
}

const key = loadConfig().signingKey;
let svc: SpawnedService;
let dataDir: string;

beforeAll(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'ls-wire-'));
  svc = await spawnLocalService({ dataDir });
});
afterAll(async () => {
  await svc?.stop();
  rmSync(dataDir, { recursive: true, force: true });
});

describe('the wire format, from a child process started like the other suites do', () => {
  it('prints only the base address on its first line', () => {
    expect(svc.url).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
  });

  it('answers a preflight from the app origin with the allowed and exposed headers', async () => {
    const r = await rawRequest(svc.url, 'OPTIONS /api/client/v1/drive/entries HTTP/1.1\r\nHost: x\r\nOrigin: korvantis://localhost\r\nAccess-Control-Request-Method: DELETE\r\nAccess-Control-Request-Headers: authorization,x-qx-signature\r\nConnection: close\r\n\r\n');
    expect(r.status).toBe(204);
    expect(r.headers['access-control-allow-origin']).toBe('korvantis://localhost');
    for (const h of ['Authorization', 'Content-Type', 'Accept', 'Accept-Language', 'X-QX-Client', 'X-QX-Timestamp', 'X-QX-Nonce', 'X-QX-Signature']) {
      expect(r.headers['access-control-allow-headers']).toContain(h);
    }
    expect(r.headers['access-control-allow-methods']).toContain('DELETE');
    const other = await rawRequest(svc.url, 'OPTIONS /api/client/v1/user HTTP/1.1\r\nHost: x\r\nOrigin: https://evil.example\r\nConnection: close\r\n\r\n');
    expect(other.headers['access-control-allow-origin']).toBeUndefined();
  });

  it('refuses an unsigned request with 403 and X-QX-Error, readable cross-origin', async () => {
    const r = await rawRequest(svc.url, 'GET /api/client/v1/settings HTTP/1.1\r\nHost: x\r\nOrigin: korvantis://localhost\r\nConnection: close\r\n\r\n');
    expect(r.status).toBe(403);
    expect(r.headers['x-qx-error']).toBe('unauthentic_client');
    expect(r.headers['access-control-expose-headers']).toMatch(/Retry-After.*X-QX-Error.*ETag/);
    expect(JSON.parse(r.body).message).toMatch(/signature/i);
  });

  it('signs in and lists over raw HTTP, with JSON numbers for ids', async () => {
    await svc.harness.seed({ user: { email: 'wire@korvantis.test', password: 'password123' }, entries: [{ name: 'Raw', children: [] }], token: false });
    const body = '{"email":"wire@korvantis.test","password":"password123","device_name":"Korvantis Desktop (Linux)","device_type":"desktop","device_id":"w1"}';
    const api = new ApiClient({ baseUrl: svc.url, signingKey: key, form: 'extension' });
    const login = `${svc.url}/api/client/v1/login`;
    const sig = api.sign('POST', login, body);
    const head = Object.entries(sig).map(([k, v]) => `${k}: ${v}\r\n`).join('');
    const r = await rawRequest(svc.url, `POST /api/client/v1/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n${head}Connection: close\r\n\r\n${body}`);
    expect(r.status).toBe(200);
    expect(r.headers['content-type']).toBe('application/json; charset=utf-8');
    const { token } = JSON.parse(r.body);
    const listUrl = `${svc.url}/api/client/v1/drive/entries?page=1`;
    const s2 = api.sign('GET', listUrl, '');
    const h2 = Object.entries(s2).map(([k, v]) => `${k}: ${v}\r\n`).join('');
    const list = await rawRequest(svc.url, `GET /api/client/v1/drive/entries?page=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\nAccept: application/json\r\n${h2}Connection: close\r\n\r\n`);
    expect(list.status).toBe(200);
    expect(list.body).toMatch(/"id":\d+,"name":"Raw"/);
    expect(list.body).toMatch(/"entries":\{"data":\[/);
    // The same signed request sent again is a replay.
    const again = await rawRequest(svc.url, `GET /api/client/v1/drive/entries?page=1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\n${h2}Connection: close\r\n\r\n`);
    expect(again.status).toBe(403);
  });
});

describe('the command line', () => {
  // Two starts and the demo seed take longer than the suite's usual limit on a loaded machine.
  it('keeps everything when started twice on the same data, and seeds the demo only once', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'ls-twice-'));
    try {
      const count = async (s: SpawnedService) => {
        const api = new ApiClient({ baseUrl: s.url, signingKey: key });
        const cfg = loadConfig();
        const login = await api.post('login', { email: cfg.demo.email, password: cfg.demo.password });
        expect(login.status).toBe(200);
        const authed = api.withToken(login.body.token);
        const docs = (await authed.get('drive/entries', { per_page: 100 })).body.folders.find((f: any) => f.name === 'Documents');
        await authed.post('drive/folders', { name: 'Made by the first run' });
        return { docs: docs.id, root: (await authed.get('drive/entries', { per_page: 100 })).body.entries.total };
      };
      const first = await spawnLocalService({ dataDir: dir, args: ['--seed', 'demo'] });
      const a = await count(first);
      await first.stop();
      const second = await spawnLocalService({ dataDir: dir, args: ['--seed', 'demo'] });
      const b = await count(second);
      await second.stop();
      expect(b.docs).toBe(a.docs);
      expect(b.root).toBe(a.root + 1);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 60_000);

  it('exits when its standard input closes', async () => {
    const s = await spawnLocalService();
    const exited = new Promise<number | null>((ok) => s.child.once('exit', (c) => ok(c)));
    s.child.stdin!.end();
    expect(await exited).toBe(0);
  });
});

describe('a kill of the service in the middle of many small uploads', () => {
  it('keeps every upload it answered, with its bytes, and leaves no entry without them', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'ls-kill-'));
    try {
      const first = await spawnLocalService({ dataDir: dir });
      const seeded = await first.harness.seed({ user: { email: 'kill@korvantis.test', password: 'password123' }, entries: [{ name: 'In', children: [] }] });
      const folder = seeded.ids['In'];
      const api = new ApiClient({ baseUrl: first.url, signingKey: key, token: seeded.token! });
      const answered = new Map<number, string>();
      const content = (i: number) => Buffer.from(`small file ${i} ${'x'.repeat(i % 97)}\n`);
      let next = 0;
      let killed = false;
      const exited = new Promise<void>((ok) => first.child.once('exit', () => ok()));
      await Promise.all(
        Array.from({ length: 8 }, async () => {
          while (next < 600 && !killed) {
            const i = next++;
            try {
              const out = await uploadBytes(api, content(i), { name: `f${i}.txt`, parentId: folder, behavior: 'keep_both' });
              answered.set(out.final.id, sha256(content(i)));
            } catch {
              // cut off by the kill
            }
            // Killed while the other uploads are at every step of theirs.
            if (answered.size === 250 && !killed) {
              killed = true;
              first.child.kill('SIGKILL');
            }
          }
        }),
      );
      await exited;
      const second = await spawnLocalService({ dataDir: dir });
      try {
        const again = new ApiClient({ baseUrl: second.url, signingKey: key, token: seeded.token! });
        const listed = new Map<number, string>();
        for (let page = 1; ; page++) {
          const r = await again.get('drive/entries', { parent_id: folder, page, per_page: 500 });
          for (const e of r.body.files) listed.set(e.id, e.hash);
          if (!r.body.has_more) break;
        }
        for (const [id, hash] of answered) expect(listed.get(id)).toBe(hash);
        // Every entry, answered or not, has its bytes.
        for (const [id, hash] of listed) expect(sha256(Buffer.from((await again.get(`drive/entries/${id}/download`)).text))).toBe(hash);
      } finally {
        await second.stop();
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 60_000);
});

describe('a kill of the service right after object storage answered PUTs', () => {
  it('keeps the bytes of every answered PUT for its finalize after the restart', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'ls-kill-put-'));
    try {
      const first = await spawnLocalService({ dataDir: dir });
      const seeded = await first.harness.seed({ user: { email: 'kill-put@korvantis.test', password: 'password123' }, entries: [{ name: 'In', children: [] }] });
      const api = new ApiClient({ baseUrl: first.url, signingKey: key, token: seeded.token! });
      // Small files and one of several hashing steps, so that both ways a PUT is hashed are killed after their answer.
      const contents = [...Array.from({ length: 30 }, (_, i) => Buffer.from(`put then kill ${i}\n`)), Buffer.alloc(3 * 1024 * 1024 + 17, 7)];
      const sent = await Promise.all(
        contents.map(async (data, i) => {
          const init = await api.post('drive/upload/init', { filename: `p${i}.bin`, size: data.length, parent_id: seeded.ids['In'], behavior: 'keep_both' });
          expect(init.body.method).toBe('s3-direct');
          expect((await rawPut(init.body.url, data, init.body.headers)).status).toBe(200);
          return { id: init.body.upload_id as string, hash: sha256(data) };
        }),
      );
      const exited = new Promise<void>((ok) => first.child.once('exit', () => ok()));
      first.child.kill('SIGKILL');
      await exited;
      const second = await spawnLocalService({ dataDir: dir });
      try {
        const again = new ApiClient({ baseUrl: second.url, signingKey: key, token: seeded.token! });
        for (const s of sent) {
          const fin = await again.post('drive/upload/finalize', { upload_id: s.id });
          expect(fin.status).toBe(200);
          expect(fin.body.hash).toBe(s.hash);
          expect(sha256(Buffer.from((await again.get(`drive/entries/${fin.body.id}/download`)).text))).toBe(s.hash);
        }
      } finally {
        await second.stop();
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 60_000);
});
