// Memory of the local service under 16 concurrent 200 MiB uploads: unsigned
// forms (refused), signed chunk forms and direct PUTs to object storage
// (received). Each case runs on a fresh service; the figure is the
// service's peak resident memory (VmHWM) against its resident memory at
// rest in the same run. A service that reads bodies into memory would need
// the bytes in flight, 3,200 MiB here; one that streams them stays near its
// resting size.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { request } from 'node:http';
import { loadConfig } from '../../localservice/src/config.ts';
import { ApiClient } from '../../localservice/src/testing/api-client.ts';
import { spawnLocalService, type SpawnedService } from '../../localservice/src/testing/spawn.ts';
import { record } from '../bench_results.ts';

const UPLOADS = 16;
const SIZE = 200 * 1024 * 1024;
const PIECE = Buffer.alloc(1024 * 1024);
for (let i = 0; i < PIECE.length; i++) PIECE[i] = (i * 2654435761) >>> 24;
const DIGEST = (() => {
  const h = createHash('sha256');
  for (let i = 0; i < SIZE / PIECE.length; i++) h.update(PIECE);
  return h.digest('hex');
})();

const config = loadConfig({ port: 0 });
const mib = (kb: number) => kb / 1024;

function status(pid: number, key: 'VmHWM' | 'VmRSS'): number {
  const m = new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

/** Sends head, SIZE bytes and tail as they are asked for; answers the status (0 when the connection was cut). */
function send(url: string, method: string, headers: Record<string, string>, head = Buffer.alloc(0), tail = Buffer.alloc(0)): Promise<{ status: number; body: string }> {
  return new Promise((ok) => {
    let answered: { status: number; body: string } | null = null;
    const req = request(url, { method, headers: { ...headers, 'Content-Length': String(head.length + SIZE + tail.length) } }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => {
        answered = { status: res.statusCode ?? 0, body };
        ok(answered);
      });
    });
    req.on('error', () => {
      // A refusal before the body closes the connection; the answer may have come first.
      setTimeout(() => ok(answered ?? { status: 0, body: '' }), 50);
    });
    req.write(head);
    let sent = 0;
    const pump = () => {
      while (sent < SIZE) {
        sent += PIECE.length;
        if (!req.write(PIECE)) return void req.once('drain', pump);
      }
      req.end(tail);
    };
    pump();
  });
}

async function measure(name: string, run: (s: SpawnedService, api: ApiClient) => Promise<string>): Promise<void> {
  const s = await spawnLocalService();
  try {
    const seeded = await s.harness.seed({ user: { email: 'bench@korvantis.test', password: 'password123' } });
    const api = new ApiClient({ baseUrl: s.url, signingKey: config.signingKey, token: seeded.token });
    const pid = s.child.pid!;
    await new Promise((r) => setTimeout(r, 300));
    const rest = status(pid, 'VmRSS');
    const t0 = performance.now();
    const outcome = await run(s, api);
    const seconds = (performance.now() - t0) / 1000;
    const peak = status(pid, 'VmHWM');
    console.log(
      `${name.padEnd(34)} ${mib(rest).toFixed(0).padStart(6)} ${mib(peak).toFixed(0).padStart(6)} ${(peak / rest).toFixed(2).padStart(9)}  ${seconds.toFixed(1).padStart(6)} s  ${outcome}`,
    );
    record({ group: `service memory, ${UPLOADS} concurrent uploads of ${SIZE / 1024 / 1024} MiB`, figure: `${name}: peak RSS`, value: mib(peak), unit: 'MiB', reference: mib(rest), referenceName: 'its RSS at rest' });
  } finally {
    await s.stop();
  }
}

const tally = (codes: number[]) =>
  Object.entries(codes.reduce<Record<string, number>>((m, c) => ((m[c] = (m[c] ?? 0) + 1), m), {}))
    .map(([c, n]) => `${n}× ${c === '0' ? 'cut' : c}`)
    .join(', ');

console.log(`${UPLOADS} concurrent uploads of ${SIZE / 1024 / 1024} MiB each`);
console.log('case                               rest   peak  peak/rest  time     answers');

await measure('unsigned chunk forms', async (s) => {
  const url = `${s.url}/api/client/v1/drive/upload/chunk`;
  const answers = await Promise.all(Array.from({ length: UPLOADS }, () => send(url, 'POST', { 'Content-Type': 'multipart/form-data; boundary=b' })));
  return tally(answers.map((a) => a.status));
});

await measure('signed chunk forms', async (s, api) => {
  await s.harness.configure({ uploads: { mode: 'chunked', chunk_size: SIZE } });
  const answers = await Promise.all(
    Array.from({ length: UPLOADS }, async (_, i) => {
      const init = (await api.post('drive/upload/init', { filename: `c${i}.bin`, size: SIZE, is_vault: false })).body;
      const b = `Boundary-${i}`;
      const head = Buffer.from(
        `--${b}\r\nContent-Disposition: form-data; name="upload_id"\r\n\r\n${init.upload_id}\r\n--${b}\r\nContent-Disposition: form-data; name="index"\r\n\r\n0\r\n` +
          `--${b}\r\nContent-Disposition: form-data; name="chunk"; filename="chunk"\r\nContent-Type: application/octet-stream\r\n\r\n`,
      );
      const headers = { ...api.sign('POST', init.endpoints.upload, ''), Authorization: `Bearer ${api.token}`, 'Content-Type': `multipart/form-data; boundary=${b}` };
      const r = await send(init.endpoints.upload, 'POST', headers, head, Buffer.from(`\r\n--${b}--\r\n`));
      if (r.status !== 200) return r.status;
      const fin = await api.post('drive/upload/finalize', { upload_id: init.upload_id });
      return fin.body.hash === DIGEST ? 200 : -1;
    }),
  );
  return tally(answers) + ' (finalized, hash checked)';
});

await measure('direct PUTs to object storage', async (s, api) => {
  await s.harness.configure({ uploads: { mode: 's3-direct', direct_max: SIZE } });
  const answers = await Promise.all(
    Array.from({ length: UPLOADS }, async (_, i) => {
      const init = (await api.post('drive/upload/init', { filename: `d${i}.bin`, size: SIZE, behavior: 'keep_both', is_vault: false })).body;
      const r = await send(init.url, 'PUT', {});
      if (r.status !== 200) return r.status;
      const fin = await api.post('drive/upload/finalize', { upload_id: init.upload_id });
      return fin.body.hash === DIGEST ? 200 : -1;
    }),
  );
  return tally(answers) + ' (finalized, hash checked)';
});
