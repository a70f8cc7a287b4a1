import { createHash, createHmac } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { buildVectors, VECTORS_FILE } from '../scripts/make-signing-vectors.ts';
import { NonceCache, signedBody, verifyRequest } from '../src/signing.ts';

interface Vector {
  name: string;
  client: 'web' | 'extension';
  method: string;
  url: string;
  body: string;
  timestamp: string;
  nonce: string;
  path: string;
  canonical: string;
  signature: string;
}

const file = JSON.parse(readFileSync(VECTORS_FILE, 'utf8')) as { key: string; vectors: Vector[] };

function verify(v: Vector, change: Partial<{ method: string; rawPath: string; body: string; timestamp: string; nonce: string; signature: string; key: string; now: number }> = {}, nonces = new NonceCache(300_000, 1000)) {
  return verifyRequest(
    { key: change.key ?? file.key, windowMs: 300_000, nonces, now: () => change.now ?? Number(v.timestamp) },
    {
      method: (change.method ?? v.method).toUpperCase(),
      rawPath: change.rawPath ?? new URL(v.url).pathname,
      body: Buffer.from(change.body ?? v.body, 'utf8'),
      contentType: v.body ? 'application/json' : undefined,
      headers: { client: 'desktop', timestamp: change.timestamp ?? v.timestamp, nonce: change.nonce ?? v.nonce, signature: change.signature ?? v.signature },
    },
  );
}

describe('signing vectors', () => {
  it('are current with their generator and use a 30-character test key', () => {
    expect(file).toEqual(buildVectors());
    expect(file.key).toHaveLength(30);
    expect(file.key).not.toBe(JSON.parse(readFileSync(new URL('../../deployment.json', import.meta.url), 'utf8')).signing_key);
  });

  it('cover both clients and the awkward inputs', () => {
    const has = (f: (v: Vector) => boolean) => expect(file.vectors.some(f)).toBe(true);
    has((v) => v.client === 'web' && v.path.endsWith('/'));
    has((v) => v.client === 'web' && v.path.includes('%20'));
    has((v) => v.client === 'extension' && v.path.includes(' ') && /[^\x00-\x7f]/.test(v.path));
    has((v) => /[^\x00-\x7f]/.test(v.body));
    has((v) => v.body === '' && v.method !== 'GET');
    has((v) => v.url.includes('?'));
    for (const v of file.vectors) expect(v.nonce).toMatch(v.client === 'web' ? /^[0-9a-f]{32}[0-9a-f]{8,}$/ : /^[0-9a-f]{32}$/);
  });

  // Recomputed here from the vector's own fields, independently of the service's signer.
  it.each(file.vectors.map((v) => [v.name, v] as const))('%s: canonical text and signature agree', (_n, v) => {
    const bodyText = v.method.toUpperCase() === 'GET' || v.body === '{}' || v.body === '[]' ? '' : v.body;
    const canonical = [v.method.toUpperCase(), v.path, v.timestamp, v.nonce, createHash('sha256').update(bodyText, 'utf8').digest('hex')].join('\n');
    expect(v.canonical).toBe(canonical);
    expect(v.signature).toBe(createHmac('sha256', file.key).update(canonical, 'utf8').digest('hex'));
    expect(v.path.includes('?')).toBe(false);
  });

  it.each(file.vectors.map((v) => [v.name, v] as const))('%s: accepted by the verifier', (_n, v) => {
    expect(verify(v)).toEqual({ ok: true });
  });
});

describe('verifier refusals', () => {
  const web = file.vectors.find((v) => v.name === 'web POST JSON with non-ASCII characters')!;
  const cases: [string, Parameters<typeof verify>[1], string][] = [
    ['a changed body', { body: web.body.replace('42', '43') }, 'invalid'],
    ['a changed path', { rawPath: '/api/client/v1/drive/move' }, 'invalid'],
    ['a changed method', { method: 'PUT' }, 'invalid'],
    ['another key', { key: 'x'.repeat(30) }, 'invalid'],
    ['a timestamp six minutes old', { now: Number(web.timestamp) + 360_000 }, 'window'],
    ['a timestamp from the future', { now: Number(web.timestamp) - 360_000 }, 'window'],
    ['a malformed signature', { signature: 'zz' }, 'malformed'],
    ['a nonce with upper-case letters', { nonce: web.nonce.toUpperCase() }, 'malformed'],
  ];
  it.each(cases)('rejects %s', (_n, change, reason) => {
    const r = verify(web, change);
    expect(r.ok).toBe(false);
    expect(!r.ok && r.reason).toContain(reason);
  });

  it('rejects a replayed nonce but not the first use', () => {
    const nonces = new NonceCache(300_000, 1000);
    expect(verify(web, {}, nonces).ok).toBe(true);
    const again = verify(web, {}, nonces);
    expect(again.ok === false && again.reason).toContain('already used');
  });

  it('does not let a bad signature use up the nonce', () => {
    const nonces = new NonceCache(300_000, 1000);
    expect(verify(web, { signature: '0'.repeat(64) }, nonces).ok).toBe(false);
    expect(verify(web, {}, nonces).ok).toBe(true);
  });

  // Only a form is signed as the empty text; bytes no client could have signed are refused, not read as empty.
  it.each([
    ['a multipart form', 'POST', Buffer.from('--b\r\ncontent\r\n--b--'), 'multipart/form-data; boundary=b', { form: 'multipart', text: '' }],
    ['bytes that are not UTF-8', 'PUT', Buffer.from([0xff, 0xfe, 0x00]), 'application/json', null],
    ['the same bytes without a content type', 'PUT', Buffer.from([0xff, 0xfe, 0x00]), undefined, null],
    ['a body on a GET', 'GET', Buffer.from('{"a":1}'), 'application/json', null],
    ['an empty object', 'PUT', Buffer.from('{}'), 'application/json', { form: 'text', text: '' }],
    ['an empty body', 'DELETE', Buffer.alloc(0), undefined, { form: 'none', text: '' }],
  ] as const)('signs %s as the clients do', (_n, method, body, type, expected) => {
    expect(signedBody(method, body, type)).toEqual(expected);
  });

  it('refuses a body that is not UTF-8 under a signature of the empty text', () => {
    const nonces = new NonceCache(300_000, 1000);
    const emptyPut = file.vectors.find((v) => v.name === 'extension PUT with an empty object body')!;
    const r = verifyRequest(
      { key: file.key, windowMs: 300_000, nonces, now: () => Number(emptyPut.timestamp) },
      { method: 'PUT', rawPath: '/api/client/v1/drive/entries/7', body: Buffer.from([0xff, 0xfe, 0x00]), headers: { client: 'desktop', timestamp: emptyPut.timestamp, nonce: emptyPut.nonce, signature: emptyPut.signature } },
    );
    expect(r).toEqual({ ok: false, reason: expect.stringContaining('not covered') });
    // The nonce was not used up by the refused request.
    expect(verify(emptyPut, {}, nonces).ok).toBe(true);
  });
});
