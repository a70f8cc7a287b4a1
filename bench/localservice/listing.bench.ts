// Listing cost of the local service against the size of the folder. Folders
// of 1,000, 10,000 and 50,000 entries are listed at two page sizes: the
// first page, the last 20 pages read in order (how a client reads a whole
// folder, deep in it) and the last page asked for on its own. Each figure is
// a median latency printed as a ratio to the same figure on the 1,000-entry
// folder, measured in the same run with the folders taken in turn: a ratio
// near 1 means a page costs what it holds, not what the folder holds.
import { loadConfig } from '../../localservice/src/config.ts';
import { Service } from '../../localservice/src/service.ts';
import { ApiClient } from '../../localservice/src/testing/api-client.ts';
import { HarnessClient } from '../../localservice/src/testing/harness-client.ts';
import { record } from '../bench_results.ts';

const SIZES = [1_000, 10_000, 50_000];
const PAGE_SIZES = [50, 500];
const RUNS = 9;

const config = loadConfig({ port: 0, testMode: true, dataDir: null, signatureWindowMs: 600_000, nonceCacheSize: 1_000_000 });
const service = new Service(config);
const url = await service.listen();
const harness = new HarnessClient(url);

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function timed(api: ApiClient, folder: number, page: number, perPage: number): Promise<number> {
  const t0 = performance.now();
  const r = await api.get('drive/entries', { parent_id: folder, page, per_page: perPage });
  const ms = performance.now() - t0;
  if (r.status !== 200) throw new Error(`listing failed: ${r.status}`);
  return ms;
}

const folders: { size: number; api: ApiClient; folder: number }[] = [];
for (const size of SIZES) {
  const seeded = await harness.seed({
    user: { email: `bench-${size}@korvantis.test`, password: 'password123' },
    entries: [{ name: 'Big', generate: { count: size, prefix: 'file-', ext: 'txt' } }],
  });
  folders.push({ size, api: new ApiClient({ baseUrl: url, signingKey: config.signingKey, token: seeded.token }), folder: seeded.ids['Big'] });
}
for (let i = 0; i < 30; i++) for (const f of folders) await timed(f.api, f.folder, 1, 50); // warm-up

const WINDOW = 20;
const samples = new Map<string, { first: number[]; sequential: number[]; last: number[] }>();
for (let run = 0; run < RUNS; run++) {
  for (const perPage of PAGE_SIZES) {
    for (const { size, api, folder } of folders) {
      const key = `${size}:${perPage}`;
      const s = samples.get(key) ?? { first: [], sequential: [], last: [] };
      samples.set(key, s);
      const pages = Math.ceil(size / perPage);
      s.first.push(await timed(api, folder, 1, perPage));
      // The last page on its own: the page before it was last served at another page size.
      await timed(api, folder, pages - 1, perPage === 50 ? 500 : 50);
      s.last.push(await timed(api, folder, pages, perPage));
      const start = Math.max(2, pages - WINDOW + 1);
      await timed(api, folder, start - 1, perPage);
      for (let page = start; page <= pages; page++) s.sequential.push(await timed(api, folder, page, perPage));
    }
  }
}
const figures = new Map([...samples].map(([k, s]) => [k, { first: median(s.first), sequential: median(s.sequential), last: median(s.last) }]));

console.log('folder   per_page  first page          pages in order (deep)   last page alone');
for (const perPage of PAGE_SIZES) {
  const ref = figures.get(`${SIZES[0]}:${perPage}`)!;
  for (const size of SIZES) {
    const f = figures.get(`${size}:${perPage}`)!;
    const cell = (ms: number, r: number) => `${ms.toFixed(2).padStart(6)} ms ${(ms / r).toFixed(2).padStart(5)}×`;
    console.log(`${String(size).padStart(6)}  ${String(perPage).padStart(8)}  ${cell(f.first, ref.first)}  ${cell(f.sequential, ref.sequential)}         ${cell(f.last, ref.last)}`);
    if (size === SIZES[0]) continue;
    for (const [what, key] of [['first page', 'first'], ['pages in order (deep)', 'sequential'], ['last page alone', 'last']] as const) {
      record({ group: 'listing', figure: `${size} entries, ${perPage} per page: ${what}`, value: f[key], unit: 'ms', reference: ref[key], referenceName: `the same on the ${SIZES[0]}-entry folder` });
    }
  }
}
console.log(`ratios against the ${SIZES[0]}-entry folder at the same page size`);
await service.close();
