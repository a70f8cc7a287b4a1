import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startTestService, type TestService } from './helpers.ts';

let t: TestService;
beforeAll(async () => {
  t = await startTestService();
});
afterAll(() => t.close());

const device = { device_name: 'Korvantis Desktop (Linux)', device_type: 'desktop', device_id: 'dev-1' };

describe('accounts and sessions', () => {
  it('registers, signs in with an "id|secret" token, and never stores the password in clear', async () => {
    const email = `reg-${Date.now()}@korvantis.test`;
    const reg = await t.api.post('register', { first_name: 'Ada', last_name: 'L', email, password: 'correct horse', password_confirmation: 'correct horse', ...device });
    expect(reg.status).toBe(201);
    expect(reg.body.token).toMatch(/^\d+\|[A-Za-z0-9_-]+$/);
    expect(reg.body.user).toMatchObject({ email, first_name: 'Ada', name: 'Ada L', abilities: { access_admin: false } });
    const row = t.service.db.prepare('SELECT password_hash FROM users WHERE email = ?').get(email) as { password_hash: string };
    expect(row.password_hash).toMatch(/^scrypt\$/);
    expect(row.password_hash).not.toContain('correct horse');

    const login = await t.api.post('login', { email: email.toUpperCase(), password: 'correct horse', ...device });
    expect(login.status).toBe(200);
    const me = await t.api.withToken(login.body.token).get('user');
    expect(me.body.data).toMatchObject({ email, used_storage: 0, storage_limit: expect.any(Number) });
  });

  const badRegistrations: [string, Record<string, unknown>][] = [
    ['a short password', { password: 'short', password_confirmation: 'short' }],
    ['a mismatched confirmation', { password: 'long enough 1', password_confirmation: 'long enough 2' }],
    ['an invalid e-mail', { email: 'not-an-address' }],
    ['a missing first name', { first_name: '' }],
  ];
  it.each(badRegistrations)('refuses a registration with %s (422 with message)', async (_n, change) => {
    const r = await t.api.post('register', { first_name: 'A', last_name: 'B', email: `x${Math.random()}@k.test`, password: 'password123', password_confirmation: 'password123', ...change });
    expect(r.status).toBe(422);
    expect(typeof r.body.message).toBe('string');
  });

  it('refuses a taken e-mail, a wrong password, and registration when it is switched off', async () => {
    const u = await t.user([], 'taken@korvantis.test');
    expect(u.id).toBeGreaterThan(0);
    const taken = await t.api.post('register', { first_name: 'A', last_name: 'B', email: 'taken@korvantis.test', password: 'password123', password_confirmation: 'password123' });
    expect(taken.body.message).toBe('The email has already been taken.');
    const wrong = await t.api.post('login', { email: 'taken@korvantis.test', password: 'nope-nope' });
    expect(wrong.status).toBe(422);
    expect(wrong.body.token).toBeUndefined();
    await t.harness.configure({ settings: { registration_enabled: false } });
    try {
      expect((await t.api.get('settings')).body.registration_enabled).toBe(false);
      expect((await t.api.post('register', { first_name: 'A', last_name: 'B', email: 'new@k.test', password: 'password123', password_confirmation: 'password123' })).status).toBe(403);
    } finally {
      await t.harness.configure({ settings: {} });
    }
  });

  it('ends the session at logout and records the device', async () => {
    const u = await t.user([], 'logout@korvantis.test');
    const login = await t.api.post('login', { email: 'logout@korvantis.test', password: 'password123', ...device });
    const api = t.api.withToken(login.body.token);
    expect((await api.post('logout', { device_id: 'dev-1' })).status).toBe(200);
    expect((await api.get('user')).status).toBe(401);
    expect((await u.api.get('user')).status).toBe(200);
    const devices = (await fetch(`${t.url}/__test/devices/${u.id}`).then((r) => r.json())) as { devices: unknown[] };
    expect(devices.devices).toContainEqual(expect.objectContaining({ device_id: 'dev-1', name: 'Korvantis Desktop (Linux)', type: 'desktop' }));
  });

  it('updates the user record with PUT and refuses wrong types', async () => {
    const u = await t.user([]);
    const r = await u.api.put('user', { seasonal_effects_enabled: false });
    expect(r.body.data.seasonal_effects_enabled).toBe(false);
    expect((await u.api.put('user', { seasonal_effects_enabled: 'no' })).status).toBe(422);
  });
});

describe('social sign-in', () => {
  it('redirects only to the loopback port with code and state, and the code works once', async () => {
    const q = new URLSearchParams({ client: 'desktop', port: '45678', state: 'st/ate 1', device_name: 'D', device_type: 'desktop', device_id: 'dev-s', email: 'social@korvantis.test' });
    const res = await fetch(`${t.url}/auth/google/redirect?${q}`, { redirect: 'manual' });
    expect(res.status).toBe(302);
    const loc = new URL(res.headers.get('location')!);
    expect(loc.origin).toBe('http://127.0.0.1:45678');
    expect(loc.searchParams.get('state')).toBe('st/ate 1');
    const code = loc.searchParams.get('code')!;
    const first = await t.api.post('social/exchange', { code, ...device });
    expect(first.status).toBe(200);
    expect(first.body.user.email).toBe('social@korvantis.test');
    expect((await t.api.post('social/exchange', { code, ...device })).status).toBe(422);
  });

  it('shows a consent page without an address, and sends the cancel back as an error', async () => {
    const q = new URLSearchParams({ port: '4000', state: 's<b>' });
    const page = await fetch(`${t.url}/auth/apple/redirect?${q}`);
    const html = await page.text();
    expect(page.headers.get('content-type')).toContain('text/html');
    expect(html).toContain('s&lt;b&gt;');
    expect(html).not.toContain('s<b>');
    const cancel = await fetch(`${t.url}/auth/apple/callback?${q}&cancel=1`, { redirect: 'manual' });
    expect(new URL(cancel.headers.get('location')!).searchParams.get('error')).toBe('access_denied');
  });

  it.each([
    ['an unknown provider', '/auth/myspace/redirect?port=4000&state=s', 404],
    ['no port', '/auth/google/redirect?state=s', 400],
    ['a port out of range', '/auth/google/redirect?port=70000&state=s', 400],
    ['no state', '/auth/google/redirect?port=4000', 400],
  ])('refuses %s', async (_n, path, status) => {
    const r = await fetch(t.url + path, { redirect: 'manual' });
    expect(r.status).toBe(status);
  });
});

describe('settings and maintenance', () => {
  it('hands out the broadcast configuration of this instance', async () => {
    const s = (await t.api.get('settings')).body;
    expect(s.broadcast).toMatchObject({ enabled: true, driver: 'reverb', reverb: { app_key: t.service.config.realtime.appKey, host: '127.0.0.1', port: t.service.boundPort, scheme: 'http' } });
    expect(s).toMatchObject({ maintenance_mode: false, social_google_enabled: true, posthog_api_key: null });
    expect(JSON.stringify(s)).not.toContain(t.service.config.realtime.appSecret);
  });

  it('answers 503 with Retry-After and message while maintenance is on', async () => {
    await t.harness.configure({ maintenance: { active: true, message: 'Back soon', retry_after: 120 } });
    try {
      const r = await t.api.get('settings');
      expect(r.status).toBe(503);
      expect(r.headers.get('retry-after')).toBe('120');
      expect(r.body).toEqual({ message: 'Back soon', retry_after: 120 });
    } finally {
      await t.harness.configure({ maintenance: { active: false } });
    }
    expect((await t.api.get('settings')).status).toBe(200);
  });
});
