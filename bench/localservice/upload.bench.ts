// Upload throughput of the local service per upload mode, against a plain
// `curl` PUT of the same bytes to the same service's object storage in the
// same run. Prints each mode's median throughput as a ratio to curl's: the
// ratio shows what the mode's protocol (signing, forms, parts, finalize)
// costs over moving the bytes once. At 1.0 or above the service is not what
// limits a client. Rounds interleave the reference and the modes, so that a
// change in the machine's load shows in both.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { loadConfig } from '../../localservice/src/config.ts';
import { ApiClient } from '../../localservice/src/testing/api-client.ts';
import { spawnLocalService } from '../../localservice/src/testing/spawn.ts';
import { sha256, uploadBytes, uploadSingle } from '../../localservice/src/testing/upload-client.ts';
import { record } from '../bench_results.ts';

const SIZE = 48 * 1024 * 1024; // below the single-request limit, so every mode moves the same bytes
const RUNS = 5;

const config = loadConfig({ port: 0 });
const service = await spawnLocalService();
const scratch = mkdtempSync(join(tmpdir(), 'korvantis-upload-bench-'));
try {
  const seeded = await service.harness.seed({ user: { email: 'bench@korvantis.test', password: 'password123' } });
  const api = new ApiClient({ baseUrl: service.url, signingKey: config.signingKey, token: seeded.token });
  const data = randomBytes(SIZE);
  const file = join(scratch, 'payload.bin');
  writeFileSync(file, data);
  const digest = sha256(data);
  let n = 0;

  const mode = async (m: string, extra: Record<string, number> = {}) =>
    service.harness.configure({ uploads: { mode: m as 'chunked', direct_max: SIZE * 2, ...extra } });
  const checked = (entry: any) => {
    if (entry?.hash !== digest) throw new Error(`stored bytes differ: ${JSON.stringify(entry).slice(0, 200)}`);
  };

  const cases: [string, () => Promise<void>][] = [
    ['s3-direct (one PUT)', async () => {
      await mode('s3-direct');
      checked((await uploadBytes(api, data, { name: `d-${n++}.bin`, behavior: 'keep_both' })).final);
    }],
    ['s3-multipart (8 MiB parts, 3 at once)', async () => {
      await mode('s3-multipart');
      checked((await uploadBytes(api, data, { name: `m-${n++}.bin`, behavior: 'keep_both', parallel: 3 })).final);
    }],
    ['chunked (5 MiB chunks, 3 at once)', async () => {
      await mode('chunked');
      checked((await uploadBytes(api, data, { name: `c-${n++}.bin`, behavior: 'keep_both', parallel: 3 })).final);
    }],
    ['chunked, one after another (extension)', async () => {
      await mode('chunked');
      checked((await uploadBytes(api, data, { name: `e-${n++}.bin`, parallel: 1 })).final);
    }],
    ['single request form', async () => {
      const r = await uploadSingle(api, data, { name: `s-${n++}.bin`, behavior: 'keep_both' });
      checked(r.body.data);
    }],
  ];
  // The reference: curl PUTs the file to a pre-signed direct URL; only the PUT is timed.
  const curlPut = async (): Promise<number> => {
    await mode('s3-direct');
    const init = (await api.post('drive/upload/init', { filename: `curl-${n++}.bin`, size: SIZE, behavior: 'keep_both', is_vault: false })).body;
    const t0 = performance.now();
    execFileSync('curl', ['-sS', '-f', '-o', '/dev/null', '-T', file, init.url]);
    const ms = performance.now() - t0;
    checked((await api.post('drive/upload/finalize', { upload_id: init.upload_id })).body);
    return ms;
  };

  const reference: number[] = [];
  const times = cases.map(() => [] as number[]);
  for (let round = 0; round < RUNS; round++) {
    reference.push(await curlPut());
    for (const [i, [, work]] of cases.entries()) {
      const t0 = performance.now();
      await work();
      times[i].push(performance.now() - t0);
    }
  }
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const curlRef = median(reference);
  const mb = (ms: number) => SIZE / 1024 / 1024 / (ms / 1000);
  console.log(`reference: curl PUT of ${SIZE / 1024 / 1024} MiB, median of ${RUNS} ${curlRef.toFixed(0)} ms (${mb(curlRef).toFixed(0)} MiB/s)`);
  console.log('mode                                      MiB/s   throughput/curl');
  for (const [i, [name]] of cases.entries()) {
    const ms = median(times[i]);
    console.log(`${name.padEnd(40)} ${mb(ms).toFixed(0).padStart(6)}   ${(curlRef / ms).toFixed(2).padStart(8)}`);
    record({ group: `service uploads, ${SIZE / 1024 / 1024} MiB`, figure: name, value: mb(ms), unit: 'MiB/s', reference: mb(curlRef), referenceName: 'curl PUT to object storage' });
  }
} finally {
  rmSync(scratch, { recursive: true, force: true });
  await service.stop();
}
