import { hashPassword, verifyPassword } from '../accounts.ts';
import { currentSession } from '../context.ts';
import { now } from '../db.ts';
import { parseIds, parseParent } from '../drive.ts';
import { HttpError, type RequestContext, type Router, unprocessable } from '../http/router.ts';
import type { Service } from '../service.ts';
import { LISTING_VIEWS } from './drive.ts';
import { listingBody, pageParams } from './listing.ts';

const P = '/api/client/v1/drive/vault';
const PIN = /^\d{4}$/;

interface Attempts {
  failures: number;
  windowStart: number;
  lockedUntil: number;
}

/**
 * The PIN-protected vault. The lock state belongs to the session (the
 * token), so unlocking on one device opens nothing on another. PIN checks
 * are counted per user across sessions: after a few failures every check
 * is refused for a while, whether the PIN is right or not.
 */
export class Vault {
  private attempts = new Map<number, Attempts>();

  constructor(private service: Service) {}

  hasPin(userId: number): boolean {
    return !!this.service.db.prepare('SELECT 1 FROM vault_pins WHERE user_id = ?').get(userId);
  }

  isUnlocked(tokenId: number): boolean {
    return !!this.service.db.prepare('SELECT 1 FROM vault_sessions WHERE token_id = ?').get(tokenId);
  }

  /** Requests without a session are the service's own work (seeding, imports) and pass. */
  openForCurrentRequest(userId: number): boolean {
    const session = currentSession();
    if (!session) return true;
    return session.user.id === userId && this.isUnlocked(session.tokenId);
  }

  state(ctx: RequestContext): { is_unlocked: boolean; has_pin: boolean } {
    const s = ctx.session!;
    return { is_unlocked: this.isUnlocked(s.tokenId), has_pin: this.hasPin(s.user.id) };
  }

  reset(): void {
    this.attempts.clear();
  }

  private unlockSession(tokenId: number): void {
    this.service.db.prepare('INSERT OR REPLACE INTO vault_sessions (token_id, unlocked_at) VALUES (?, ?)').run(tokenId, now());
  }

  private refuseWhileLockedOut(userId: number): void {
    const a = this.attempts.get(userId);
    const t = Date.now();
    if (a && a.lockedUntil > t) {
      const seconds = Math.ceil((a.lockedUntil - t) / 1000);
      throw new HttpError(429, `Too many incorrect PIN attempts. Try again in ${seconds} seconds.`, { retry_after: seconds }, { 'Retry-After': String(seconds) });
    }
  }

  private recordFailure(userId: number): void {
    const cfg = this.service.settings.vault;
    const t = Date.now();
    let a = this.attempts.get(userId);
    if (!a || t - a.windowStart > cfg.window_ms) a = { failures: 0, windowStart: t, lockedUntil: 0 };
    a.failures += 1;
    if (a.failures >= cfg.max_attempts) {
      // Each further lock-out within the window lasts twice as long as the one before.
      const rounds = a.failures - cfg.max_attempts;
      a.lockedUntil = t + cfg.lockout_ms * 2 ** Math.min(rounds, 10);
    }
    this.attempts.set(userId, a);
  }

  /** Checks a PIN against the stored hash, counting failures. */
  async checkPin(userId: number, pin: unknown, message = 'Invalid Vault PIN'): Promise<void> {
    this.refuseWhileLockedOut(userId);
    const row = this.service.db.prepare('SELECT pin_hash FROM vault_pins WHERE user_id = ?').get(userId) as { pin_hash: string } | undefined;
    if (!row) throw unprocessable('Set up a vault PIN first.');
    const ok = typeof pin === 'string' && PIN.test(pin) && (await verifyPassword(pin, row.pin_hash));
    if (!ok) {
      this.recordFailure(userId);
      this.refuseWhileLockedOut(userId);
      throw unprocessable(message, { pin: [message] });
    }
    this.attempts.delete(userId);
  }

  async setup(ctx: RequestContext) {
    const s = ctx.session!;
    const pin = ctx.json().pin;
    if (typeof pin !== 'string' || !PIN.test(pin)) throw unprocessable('The PIN must be 4 digits.', { pin: ['The PIN must be 4 digits.'] });
    if (this.hasPin(s.user.id)) throw new HttpError(409, 'A vault PIN is already set. Change it instead.');
    const hash = await hashPassword(pin);
    // Two set-ups racing: the first one wins, the second sees the PIN.
    const info = this.service.db.prepare('INSERT OR IGNORE INTO vault_pins (user_id, pin_hash, updated_at) VALUES (?, ?, ?)').run(s.user.id, hash, now());
    if (info.changes === 0) throw new HttpError(409, 'A vault PIN is already set. Change it instead.');
    this.unlockSession(s.tokenId);
    return { success: true, unlocked: true, vault: this.state(ctx) };
  }

  async unlock(ctx: RequestContext) {
    const s = ctx.session!;
    await this.checkPin(s.user.id, ctx.json().pin);
    this.unlockSession(s.tokenId);
    return { success: true, unlocked: true, vault: this.state(ctx) };
  }

  lock(ctx: RequestContext) {
    this.service.db.prepare('DELETE FROM vault_sessions WHERE token_id = ?').run(ctx.session!.tokenId);
    return { success: true, unlocked: false, vault: this.state(ctx) };
  }

  async changePin(ctx: RequestContext) {
    const s = ctx.session!;
    const body = ctx.json();
    if (typeof body.new_pin !== 'string' || !PIN.test(body.new_pin)) throw unprocessable('The new PIN must be 4 digits.', { new_pin: ['The new PIN must be 4 digits.'] });
    if (body.new_pin_confirmation !== body.new_pin) throw unprocessable('The new PINs do not match.', { new_pin_confirmation: ['The new PINs do not match.'] });
    await this.checkPin(s.user.id, body.current_pin, 'The current PIN is incorrect.');
    this.service.db.prepare('UPDATE vault_pins SET pin_hash = ?, updated_at = ? WHERE user_id = ?').run(await hashPassword(body.new_pin), now(), s.user.id);
    return { success: true, message: 'Vault PIN updated.' };
  }

  requireOpen(ctx: RequestContext): void {
    if (!this.isUnlocked(ctx.session!.tokenId)) throw new HttpError(403, 'The vault is locked.');
  }
}

export default function vaultRoutes(router: Router, service: Service): void {
  const vault = new Vault(service);
  service.vault = vault;
  service.drive.vaultOpen = (userId) => vault.openForCurrentRequest(userId);

  router.post(`${P}/setup`, (ctx) => vault.setup(ctx));
  router.post(`${P}/unlock`, (ctx) => vault.unlock(ctx));
  router.post(`${P}/lock`, (ctx) => vault.lock(ctx));
  router.post(`${P}/change-pin`, (ctx) => vault.changePin(ctx));
  router.post(`${P}/move-in`, (ctx) => {
    vault.requireOpen(ctx);
    const moved = service.drive.setVault(ctx.session!.user.id, parseIds(ctx.json().ids), true);
    return { success: true, message: 'Moved to the vault.', data: service.drive.present(moved, ctx.session!.user.id) };
  });
  router.post(`${P}/move-out`, (ctx) => {
    vault.requireOpen(ctx);
    const moved = service.drive.setVault(ctx.session!.user.id, parseIds(ctx.json().ids), false);
    return { success: true, message: 'Moved out of the vault.', data: service.drive.present(moved, ctx.session!.user.id) };
  });

  LISTING_VIEWS.set('vault', (ctx) => {
    vault.requireOpen(ctx);
    const uid = ctx.session!.user.id;
    const { page, perPage } = pageParams(ctx, service);
    const parentId = parseParent(ctx.query('parent_id') ?? ctx.query('folder'));
    const listing = service.drive.listFolder(uid, parentId, page, perPage, true);
    if (listing.folder && !listing.folder.is_vault) throw new HttpError(404, 'Folder not found.');
    const extra: Record<string, unknown> = { vault: vault.state(ctx), ancestors: [] };
    if (listing.folder) {
      extra.current_folder = service.drive.presentOne(listing.folder, uid);
      extra.ancestors = service.drive.ancestors(listing.folder).map((a) => ({ id: a.id, name: a.name }));
    }
    return listingBody(ctx, service, uid, listing.page, extra);
  });
}
