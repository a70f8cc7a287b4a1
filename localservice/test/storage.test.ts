import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { spawnLocalService, type SpawnedService } from '../src/testing/spawn.ts';

let s: SpawnedService;
beforeAll(async () => {
  s = await spawnLocalService();
});
afterAll(() => s.stop());

describe('object storage address', () => {
  it('listens on another loopback address, named on the second line, with paths outside the interface', async () => {
    const service = new URL(s.url);
    const storage = new URL(s.storageUrl);
    expect(service.hostname).toBe('127.0.0.1');
    expect(storage.hostname).toBe('127.0.0.2');
    expect(storage.port).toBe(service.port);
    const unsigned = await fetch(`${s.storageUrl}/storage/objects/${'a'.repeat(64)}`);
    expect(unsigned.status).toBe(403);
    expect(await unsigned.text()).toMatch(/<Error><Code>AccessDenied<\/Code>/);
    expect((await fetch(`${s.storageUrl}/api/client/v1/settings`)).status).toBe(404);
  });

  it('answers the page origin\'s preflight and exposes the ETag', async () => {
    const r = await fetch(`${s.storageUrl}/storage/uploads/x/direct`, {
      method: 'OPTIONS',
      headers: { Origin: 'korvantis://localhost', 'Access-Control-Request-Method': 'PUT', 'Access-Control-Request-Headers': 'x-amz-acl' },
    });
    expect(r.status).toBe(204);
    expect(r.headers.get('access-control-allow-origin')).toBe('korvantis://localhost');
    expect(r.headers.get('access-control-allow-headers')).toBe('x-amz-acl');
    expect(r.headers.get('access-control-expose-headers')).toContain('ETag');
    const foreign = await fetch(`${s.storageUrl}/storage/uploads/x/direct`, { method: 'OPTIONS', headers: { Origin: 'https://evil.test', 'Access-Control-Request-Method': 'PUT' } });
    expect(foreign.status).toBe(403);
  });
});
