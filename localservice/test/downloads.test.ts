import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { sha256 } from '../src/testing/upload-client.ts';
import { crc32Update } from '../src/zip.ts';
import { startTestService, type TestService } from './helpers.ts';

let t: TestService;
let scratch: string;
beforeAll(async () => {
  t = await startTestService();
  scratch = mkdtempSync(join(tmpdir(), 'korvantis-zip-'));
});
afterAll(async () => {
  await t.close();
  rmSync(scratch, { recursive: true, force: true });
});

/** A signed POST over a plain socket, answer read whole (status, headers, bytes). */
function rawPost(api: any, path: string, body: unknown): Promise<{ status: number; headers: Record<string, unknown>; data: Buffer }> {
  const url = new URL(api.url(path));
  const text = JSON.stringify(body);
  return new Promise((ok, fail) => {
    const req = request(url, { method: 'POST', headers: { ...api.sign('POST', url.toString(), text), Authorization: `Bearer ${api.token}`, 'Content-Type': 'application/json' } }, (res) => {
      const chunks: Buffer[] = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => ok({ status: res.statusCode!, headers: res.headers, data: Buffer.concat(chunks) }));
      res.on('error', fail);
    });
    req.on('error', fail);
    req.end(text);
  });
}

/** Unpacks with Python's zipfile, which checks every CRC: name → sha256, and the directory entries. */
function unzip(data: Buffer): { files: Record<string, string>; dirs: string[] } {
  const file = join(scratch, `a-${Date.now()}.zip`);
  writeFileSync(file, data);
  const script = [
    'import zipfile, hashlib, json, sys',
    'z = zipfile.ZipFile(sys.argv[1])',
    'bad = z.testzip()',
    'assert bad is None, bad',
    'out = {"files": {}, "dirs": []}',
    'for i in z.infolist():',
    '    if i.is_dir(): out["dirs"].append(i.filename)',
    '    else: out["files"][i.filename] = hashlib.sha256(z.read(i)).hexdigest()',
    'print(json.dumps(out))',
  ].join('\n');
  return JSON.parse(execFileSync('python3', ['-c', script, file], { encoding: 'utf8' }));
}

describe('downloads', () => {
  it('answers one file as itself and several entries as a ZIP with folders, unique names and exact bytes', async () => {
    const u = await t.user([
      { name: 'Album', children: [{ name: 'Ünïcode 1.txt', content: 'one' }, { name: 'Empty', children: [] }, { name: 'Deep', children: [{ name: 'b.bin', base64: Buffer.from([0, 1, 2, 255]).toString('base64') }] }] },
      { name: 'notes.txt', content: 'top' },
      { name: 'Other', children: [{ name: 'notes.txt', content: 'second notes' }] },
    ]);
    const one = await rawPost(u.api, 'drive/download', { ids: [u.ids['notes.txt']] });
    expect(one.status).toBe(200);
    expect(one.data.toString()).toBe('top');

    const zip = await rawPost(u.api, 'drive/download', { ids: [u.ids['Album'], u.ids['notes.txt'], u.ids['Other/notes.txt']] });
    expect(zip.status).toBe(200);
    expect(zip.headers['content-type']).toBe('application/zip');
    expect(zip.headers['transfer-encoding']).toBe('chunked');
    const got = unzip(zip.data);
    expect(got.files).toEqual({
      'Album/Ünïcode 1.txt': sha256(Buffer.from('one')),
      'Album/Deep/b.bin': sha256(Buffer.from([0, 1, 2, 255])),
      'notes.txt': sha256(Buffer.from('top')),
      'notes (1).txt': sha256(Buffer.from('second notes')),
    });
    expect(got.dirs.sort()).toEqual(['Album/', 'Album/Deep/', 'Album/Empty/']);

    const folder = await rawPost(u.api, 'drive/download', { ids: [u.ids['Album']] });
    expect(String(folder.headers['content-disposition'])).toContain('Album.zip');
  });

  it('lists download URLs for files and folder contents, on object storage or the service', async () => {
    const u = await t.user([{ name: 'F', children: [{ name: 'x.txt', content: 'xx' }, { name: 'Sub', children: [{ name: 'y.txt', content: 'yyy' }] }] }]);
    const r = await u.api.post('drive/download-urls', { ids: [u.ids['F']] });
    const byName = Object.fromEntries(r.body.files.map((f: any) => [f.name, f]));
    expect(Object.keys(byName).sort()).toEqual(['F/Sub/y.txt', 'F/x.txt']);
    expect(byName['F/x.txt'].size).toBe(2);
    const viaStorage = byName['F/Sub/y.txt'].url as string;
    expect(new URL(viaStorage).hostname).toBe('127.0.0.2');
    const fetched = await fetch(viaStorage);
    expect(await fetched.text()).toBe('yyy');
    // The signature covers the object and the name: changing either is refused.
    expect((await fetch(viaStorage.replace('name=y.txt', 'name=z.txt'))).status).toBe(403);
    // One byte range at a time, as the client reads large files: a part, the tail, past the end.
    for (const [range, status, body, contentRange] of [
      ['bytes=1-1', 206, 'y', 'bytes 1-1/3'],
      ['bytes=-2', 206, 'yy', 'bytes 1-2/3'],
      ['bytes=1-99', 206, 'yy', 'bytes 1-2/3'],
      ['bytes=3-', 416, '', 'bytes */3'],
    ] as const) {
      const part = await fetch(viaStorage, { headers: { Range: range } });
      expect([range, part.status, await part.text(), part.headers.get('content-range')]).toEqual([range, status, body, contentRange]);
    }

    await t.harness.configure({ downloads: { url_host: 'service' } });
    try {
      const s = await u.api.post('drive/download-urls', { ids: [u.ids['F/x.txt']] });
      expect(s.body.files[0].url).toBe(`${t.url}/api/client/v1/drive/entries/${u.ids['F/x.txt']}/download`);
    } finally {
      await t.harness.configure({ downloads: { url_host: 'storage' } });
    }
    const stranger = await t.user();
    expect((await stranger.api.post('drive/download', { ids: [u.ids['F']] })).status).toBe(404);
  });

  it('cuts a download after the given number of bytes', async () => {
    const content = 'z'.repeat(5000);
    const u = await t.user([{ name: 'big.txt', content }]);
    await t.harness.addFault({ path: '/api/client/v1/drive/download', drop_after_bytes: 1000, times: 1 });
    const cut = await rawPost(u.api, 'drive/download', { ids: [u.ids['big.txt']] }).catch((e: Error) => e);
    if (cut instanceof Error) expect(cut.message).toMatch(/aborted|socket|ECONNRESET/i);
    else expect(cut.data.length).toBe(1000);
    const whole = await rawPost(u.api, 'drive/download', { ids: [u.ids['big.txt']] });
    expect(whole.data.toString()).toBe(content);
  });

  it('computes the standard CRC-32', () => {
    expect(crc32Update(0, Buffer.from('123456789')).toString(16)).toBe('cbf43926');
  });
});
