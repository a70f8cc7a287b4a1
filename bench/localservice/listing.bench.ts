// Listing latency of the local service against the page size, on a folder of
// 10,000 entries. Prints each page size's median latency as a ratio to the
// reference (the median of page 1 at 50 entries, measured in the same run),
// and the ratio of the last page to the first at the same size: a flat
// ratio means no slow-down deep into the folder.
import { loadConfig } from '../../localservice/src/config.ts';
import { Service } from '../../localservice/src/service.ts';
import { ApiClient } from '../../localservice/src/testing/api-client.ts';
import { HarnessClient } from '../../localservice/src/testing/harness-client.ts';

const ENTRIES = 10_000;
const RUNS = 15;

const config = loadConfig({ port: 0, testMode: true, dataDir: null, signatureWindowMs: 600_000, nonceCacheSize: 1_000_000 });
const service = new Service(config);
const url = await service.listen();
const harness = new HarnessClient(url);
const seeded = await harness.seed({
  user: { email: 'bench@korvantis.test', password: 'password123' },
  entries: [{ name: 'Big', generate: { count: ENTRIES, prefix: 'file-', ext: 'txt' } }],
});
const api = new ApiClient({ baseUrl: url, signingKey: config.signingKey, token: seeded.token });
const folder = seeded.ids['Big'];

async function median(perPage: number, page: number): Promise<number> {
  const times: number[] = [];
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    const r = await api.get('drive/entries', { parent_id: folder, page, per_page: perPage });
    if (r.status !== 200) throw new Error(`listing failed: ${r.status}`);
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

for (let i = 0; i < 4; i++) await median(50, 1); // warm-up
const reference = await median(50, 1);
console.log(`reference: page 1 of 50 entries, median ${reference.toFixed(2)} ms`);
console.log('per_page  first/ref  last/ref  last/first');
for (const perPage of [10, 50, 100, 200, 500]) {
  const first = await median(perPage, 1);
  const last = await median(perPage, Math.ceil(ENTRIES / perPage));
  console.log(`${String(perPage).padStart(8)}  ${(first / reference).toFixed(2).padStart(9)}  ${(last / reference).toFixed(2).padStart(8)}  ${(last / first).toFixed(2).padStart(10)}`);
}
await service.close();
