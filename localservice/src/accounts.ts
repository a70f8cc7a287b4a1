import { createHash, randomBytes, scrypt, timingSafeEqual } from 'node:crypto';
import type { DB } from './db.ts';
import { now } from './db.ts';

export interface UserRow {
  id: number;
  email: string;
  password_hash: string | null;
  first_name: string;
  last_name: string;
  avatar_url: string | null;
  is_admin: number;
  seasonal_effects_enabled: number;
  storage_limit: number;
  created_at: string;
  updated_at: string;
}

export interface AuthSession {
  user: UserRow;
  tokenId: number;
  deviceId: string | null;
}

export interface DeviceInfo {
  device_id?: string | null;
  device_name?: string | null;
  device_type?: string | null;
}

const SCRYPT = { N: 16384, r: 8, p: 1, keylen: 32 };

function scryptAsync(password: string, salt: Buffer, N: number, r: number, p: number, keylen: number): Promise<Buffer> {
  return new Promise((resolve, reject) =>
    scrypt(password, salt, keylen, { N, r, p, maxmem: 64 * 1024 * 1024 }, (err, key) => (err ? reject(err) : resolve(key))),
  );
}

/** The longest password a share link or a file request takes, like the service's other text fields. */
export const MAX_LINK_PASSWORD = 255;
export const LINK_PASSWORD_TOO_LONG = `The password may not be greater than ${MAX_LINK_PASSWORD} characters.`;

export async function hashPassword(password: string): Promise<string> {
  const salt = randomBytes(16);
  const key = await scryptAsync(password, salt, SCRYPT.N, SCRYPT.r, SCRYPT.p, SCRYPT.keylen);
  return ['scrypt', SCRYPT.N, SCRYPT.r, SCRYPT.p, salt.toString('base64'), key.toString('base64')].join('$');
}

export async function verifyPassword(password: string, stored: string | null): Promise<boolean> {
  if (!stored) return false;
  const [scheme, n, r, p, saltB64, keyB64] = stored.split('$');
  if (scheme !== 'scrypt' || !keyB64) return false;
  const expected = Buffer.from(keyB64, 'base64');
  const key = await scryptAsync(password, Buffer.from(saltB64, 'base64'), Number(n), Number(r), Number(p), expected.length);
  return timingSafeEqual(key, expected);
}

function secretHash(secret: string): string {
  return createHash('sha256').update(secret, 'utf8').digest('hex');
}

/** Accounts, sessions ("id|secret" tokens) and device records. */
export class Accounts {
  constructor(private db: DB) {}

  findByEmail(email: string): UserRow | undefined {
    return this.db.prepare('SELECT * FROM users WHERE email = ?').get(email.trim()) as UserRow | undefined;
  }

  get(id: number): UserRow | undefined {
    return this.db.prepare('SELECT * FROM users WHERE id = ?').get(id) as UserRow | undefined;
  }

  async create(fields: { email: string; password: string | null; first_name?: string; last_name?: string; is_admin?: boolean }): Promise<UserRow> {
    const t = now();
    const hash = fields.password === null ? null : await hashPassword(fields.password);
    const info = this.db
      .prepare(
        `INSERT INTO users (email, password_hash, first_name, last_name, is_admin, created_at, updated_at)
         VALUES (?, ?, ?, ?, ?, ?, ?)`,
      )
      .run(fields.email.trim(), hash, fields.first_name ?? '', fields.last_name ?? '', fields.is_admin ? 1 : 0, t, t);
    return this.get(Number(info.lastInsertRowid))!;
  }

  update(id: number, fields: Partial<Pick<UserRow, 'first_name' | 'last_name' | 'avatar_url' | 'seasonal_effects_enabled'>>): UserRow {
    const keys = Object.keys(fields) as (keyof typeof fields)[];
    if (keys.length > 0) {
      const sets = keys.map((k) => `${k} = @${k}`).join(', ');
      this.db.prepare(`UPDATE users SET ${sets}, updated_at = @updated_at WHERE id = @id`).run({ ...fields, updated_at: now(), id });
    }
    return this.get(id)!;
  }

  /** Opens a session for a device and returns its token "id|secret". */
  issueToken(userId: number, device: DeviceInfo): { token: string; tokenId: number } {
    const t = now();
    const deviceId = typeof device.device_id === 'string' && device.device_id ? device.device_id.slice(0, 200) : null;
    if (deviceId) {
      this.db
        .prepare(
          `INSERT INTO devices (user_id, device_id, name, type, first_seen_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?)
           ON CONFLICT(user_id, device_id) DO UPDATE SET name = excluded.name, type = excluded.type, last_seen_at = excluded.last_seen_at`,
        )
        .run(userId, deviceId, String(device.device_name ?? '').slice(0, 200), String(device.device_type ?? '').slice(0, 50), t, t);
    }
    const secret = randomBytes(30).toString('base64url');
    const info = this.db
      .prepare('INSERT INTO tokens (user_id, secret_hash, device_id, created_at) VALUES (?, ?, ?, ?)')
      .run(userId, secretHash(secret), deviceId, t);
    const tokenId = Number(info.lastInsertRowid);
    return { token: `${tokenId}|${secret}`, tokenId };
  }

  /** Resolves a bearer token; null for a malformed, unknown or revoked one. */
  authenticate(token: string): AuthSession | null {
    const m = /^(\d{1,15})\|([A-Za-z0-9_-]{1,200})$/.exec(token);
    if (!m) return null;
    // The token and its user in one query: every signed request asks this.
    const row = this.db
      .prepare(
        `SELECT t.id AS token_id, t.secret_hash AS token_secret_hash, t.device_id AS token_device_id, t.revoked_at AS token_revoked_at,
           t.last_used_at AS token_last_used_at, u.* FROM tokens t JOIN users u ON u.id = t.user_id WHERE t.id = ?`,
      )
      .get(Number(m[1])) as
      | (UserRow & { token_id: number; token_secret_hash: string; token_device_id: string | null; token_revoked_at: string | null; token_last_used_at: string | null })
      | undefined;
    if (!row || row.token_revoked_at) return null;
    const a = Buffer.from(secretHash(m[2]), 'hex');
    const b = Buffer.from(row.token_secret_hash, 'hex');
    if (a.length !== b.length || !timingSafeEqual(a, b)) return null;
    const { token_id: tokenId, token_secret_hash: _secret, token_device_id: deviceId, token_revoked_at: _revoked, token_last_used_at: lastUsed, ...user } = row;
    const t = Date.now();
    // Writing on every request would serialise reads behind the journal; a minute's precision is enough.
    if (!lastUsed || t - Date.parse(lastUsed) > 60_000) {
      this.db.prepare('UPDATE tokens SET last_used_at = ? WHERE id = ?').run(new Date(t).toISOString(), tokenId);
    }
    return { user, tokenId, deviceId };
  }

  revokeToken(tokenId: number): void {
    this.db.prepare('UPDATE tokens SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL').run(now(), tokenId);
  }

  /** Revokes every session of a device; returns the ids of the revoked tokens. */
  revokeDevice(userId: number, deviceId: string): number[] {
    const rows = this.db
      .prepare('SELECT id FROM tokens WHERE user_id = ? AND device_id = ? AND revoked_at IS NULL')
      .all(userId, deviceId) as { id: number }[];
    for (const r of rows) this.revokeToken(r.id);
    return rows.map((r) => r.id);
  }

  tokenOwner(tokenId: number): { user_id: number; device_id: string | null } | undefined {
    return this.db.prepare('SELECT user_id, device_id FROM tokens WHERE id = ?').get(tokenId) as
      | { user_id: number; device_id: string | null }
      | undefined;
  }

  devices(userId: number): { device_id: string; name: string; type: string; last_seen_at: string }[] {
    return this.db
      .prepare('SELECT device_id, name, type, last_seen_at FROM devices WHERE user_id = ? ORDER BY last_seen_at DESC')
      .all(userId) as { device_id: string; name: string; type: string; last_seen_at: string }[];
  }

  /** A one-time code for the social sign-in exchange, valid for five minutes. */
  issueSocialCode(userId: number, provider: string): string {
    const code = randomBytes(24).toString('base64url');
    this.db.prepare('DELETE FROM social_codes WHERE expires_at < ?').run(Date.now());
    this.db
      .prepare('INSERT INTO social_codes (code_hash, user_id, provider, expires_at) VALUES (?, ?, ?, ?)')
      .run(secretHash(code), userId, provider, Date.now() + 5 * 60_000);
    return code;
  }

  consumeSocialCode(code: string): UserRow | null {
    const h = secretHash(code);
    const row = this.db.prepare('SELECT user_id, expires_at FROM social_codes WHERE code_hash = ?').get(h) as
      | { user_id: number; expires_at: number }
      | undefined;
    if (!row) return null;
    this.db.prepare('DELETE FROM social_codes WHERE code_hash = ?').run(h);
    if (row.expires_at < Date.now()) return null;
    return this.get(row.user_id) ?? null;
  }

  usedStorage(userId: number): number {
    const r = this.db.prepare('SELECT COALESCE(SUM(size), 0) AS s FROM entries WHERE user_id = ? AND is_folder = 0').get(userId) as { s: number };
    return r.s;
  }

  hasCameraUploads(userId: number): boolean {
    return !!this.db
      .prepare("SELECT 1 FROM entries WHERE user_id = ? AND folder_type = 'camera_uploads' AND in_trash = 0 LIMIT 1")
      .get(userId);
  }

  /** The user record as the clients read it. */
  present(user: UserRow): Record<string, unknown> {
    const name = [user.first_name, user.last_name].filter(Boolean).join(' ') || user.email.split('@')[0];
    return {
      id: user.id,
      email: user.email,
      name,
      first_name: user.first_name,
      last_name: user.last_name,
      avatar_url: user.avatar_url,
      abilities: { access_admin: user.is_admin === 1 },
      seasonal_effects_enabled: user.seasonal_effects_enabled === 1,
      storage_limit: user.storage_limit,
      used_storage: this.usedStorage(user.id),
      has_camera_uploads: this.hasCameraUploads(user.id),
      created_at: user.created_at,
      updated_at: user.updated_at,
    };
  }
}
