import { type DeviceInfo, type UserRow, verifyPassword } from '../accounts.ts';
import { HttpError, type Router, json, unprocessable } from '../http/router.ts';
import type { Service } from '../service.ts';
import { clientSettings } from './settings.ts';

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const MIN_PASSWORD = 8;

function device(body: Record<string, unknown>): DeviceInfo {
  const s = (v: unknown) => (typeof v === 'string' ? v : null);
  return { device_id: s(body.device_id), device_name: s(body.device_name), device_type: s(body.device_type) };
}

function text(body: Record<string, unknown>, field: string, errors: Record<string, string[]>, required = true): string {
  const v = body[field];
  if (typeof v === 'string' && v.trim() !== '') return v;
  if (required) errors[field] = [`The ${field.replace(/_/g, ' ')} field is required.`];
  return '';
}

function failIf(errors: Record<string, string[]>): void {
  const first = Object.values(errors)[0];
  if (first) throw unprocessable(first[0], errors);
}

export default function authRoutes(router: Router, service: Service): void {
  const { accounts } = service;

  const session = (user: UserRow, body: Record<string, unknown>, status = 200) => {
    const { token } = accounts.issueToken(user.id, device(body));
    return json({ token, token_type: 'Bearer', user: accounts.present(user) }, status);
  };

  router.post(
    '/api/client/v1/login',
    async (ctx) => {
      const body = ctx.json();
      const errors: Record<string, string[]> = {};
      const email = text(body, 'email', errors);
      const password = typeof body.password === 'string' ? body.password : '';
      if (!password) errors.password = ['The password field is required.'];
      failIf(errors);
      const user = accounts.findByEmail(email);
      // Both unknown users and wrong passwords answer the same, after the same work.
      const ok = await verifyPassword(password, user?.password_hash ?? DUMMY_HASH);
      if (!user || !ok) throw unprocessable('These credentials do not match our records.', { email: ['These credentials do not match our records.'] });
      return session(user, body);
    },
    { auth: 'none' },
  );

  router.post(
    '/api/client/v1/register',
    async (ctx) => {
      if (clientSettings(service).registration_enabled === false) throw new HttpError(403, 'Registration is disabled.');
      const body = ctx.json();
      const errors: Record<string, string[]> = {};
      const first = text(body, 'first_name', errors);
      const last = text(body, 'last_name', errors);
      const email = text(body, 'email', errors);
      if (email && !EMAIL.test(email.trim())) errors.email = ['The email must be a valid email address.'];
      const password = typeof body.password === 'string' ? body.password : '';
      if (!password) errors.password = ['The password field is required.'];
      else if (password.length < MIN_PASSWORD) errors.password = [`The password must be at least ${MIN_PASSWORD} characters.`];
      else if (body.password_confirmation !== password) errors.password = ['The password confirmation does not match.'];
      if (email && !errors.email && accounts.findByEmail(email)) errors.email = ['The email has already been taken.'];
      failIf(errors);
      const user = await accounts.create({ email, password, first_name: first.trim(), last_name: last.trim() });
      return session(user, body, 201);
    },
    { auth: 'none' },
  );

  router.post(
    '/api/client/v1/social/exchange',
    (ctx) => {
      const body = ctx.json();
      const errors: Record<string, string[]> = {};
      const code = text(body, 'code', errors);
      failIf(errors);
      const user = accounts.consumeSocialCode(code.trim());
      if (!user) throw unprocessable('The authorization code is invalid or has expired.', { code: ['The authorization code is invalid or has expired.'] });
      return session(user, body);
    },
    { auth: 'none' },
  );

  router.get('/api/client/v1/user', (ctx) => ({ data: accounts.present(ctx.session!.user) }));

  router.put('/api/client/v1/user', (ctx) => {
    const body = ctx.json();
    const changes: Parameters<typeof accounts.update>[1] = {};
    const errors: Record<string, string[]> = {};
    for (const f of ['first_name', 'last_name'] as const) {
      if (body[f] === undefined) continue;
      if (typeof body[f] !== 'string' || (body[f] as string).length > 100) errors[f] = [`The ${f.replace('_', ' ')} must be a text of at most 100 characters.`];
      else changes[f] = (body[f] as string).trim();
    }
    if (body.seasonal_effects_enabled !== undefined) {
      if (typeof body.seasonal_effects_enabled !== 'boolean') errors.seasonal_effects_enabled = ['The seasonal effects enabled field must be true or false.'];
      else changes.seasonal_effects_enabled = body.seasonal_effects_enabled ? 1 : 0;
    }
    failIf(errors);
    const user = accounts.update(ctx.session!.user.id, changes);
    const presented = accounts.present(user);
    service.publish(user.id, 'UserUpdated', presented);
    return { data: presented };
  });

  router.post('/api/client/v1/logout', (ctx) => {
    const s = ctx.session!;
    accounts.revokeToken(s.tokenId);
    service.publish(s.user.id, 'DeviceRevoked', { token_id: s.tokenId, device_id: s.deviceId });
    return { message: 'Logged out.' };
  });
}

// A hash of a random password, so that a login for an unknown address costs as much as a real one.
const DUMMY_HASH = 'scrypt$16384$8$1$AAAAAAAAAAAAAAAAAAAAAA==$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=';
