import { gzipSync } from 'node:zlib';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { startTestService, type TestService } from './helpers.ts';

let t: TestService;
beforeAll(async () => {
  t = await startTestService();
});
afterAll(() => t.close());
beforeEach(() => t.harness.clearAnalytics());

const event = (name: string, extra: Record<string, unknown> = {}) => ({
  event: name,
  properties: { distinct_id: 'd1', token: 'project', ...extra },
  timestamp: '2024-05-01T10:00:00.000Z',
});

describe('analytics sink', () => {
  // The analytics client picks its body encoding per request; each must read back the same.
  it.each([
    ['plain JSON', '', (text: string) => text, 'application/json'],
    ['gzip', '?compression=gzip-js', (text: string) => gzipSync(text), 'text/plain'],
    ['base64 form', '?compression=base64', (text: string) => `data=${encodeURIComponent(Buffer.from(text).toString('base64'))}`, 'application/x-www-form-urlencoded'],
  ])('decodes a %s batch', async (_name, query, encode, type) => {
    const body = JSON.stringify([event('app_opened'), event('$exception', { $exception_message: 'boom' })]);
    const res = await fetch(`${t.harness.analyticsHost()}/e/${query}`, { method: 'POST', body: encode(body) as string | Uint8Array, headers: { 'Content-Type': type } });
    expect(res.status).toBe(200);
    const { events, requests } = await t.harness.analytics();
    expect(events.map((e) => [e.event, e.timestamp, e.distinct_id])).toEqual([
      ['app_opened', '2024-05-01T10:00:00.000Z', 'd1'],
      ['$exception', '2024-05-01T10:00:00.000Z', 'd1'],
    ]);
    expect(requests[0].text).toBe(body);
  });

  it('answers flag and configuration requests without recording events, and is emptied by reset', async () => {
    const flags = await fetch(`${t.harness.analyticsHost()}/flags/?v=2`, { method: 'POST', body: JSON.stringify({ token: 'x', distinct_id: 'd' }) });
    expect(await flags.json()).toMatchObject({ featureFlags: {} });
    await fetch(`${t.harness.analyticsHost()}/batch/`, { method: 'POST', body: JSON.stringify({ batch: [event('one')] }) });
    expect((await t.harness.analytics()).events.map((e) => e.event)).toEqual(['one']);
    await t.harness.reset();
    expect(await t.harness.analytics()).toEqual({ events: [], requests: [] });
  });
});
