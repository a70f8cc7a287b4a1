import { AsyncLocalStorage } from 'node:async_hooks';
import type { AuthSession } from './accounts.ts';

/**
 * The session of the request being handled. Rules that depend on the
 * session rather than on the user (the vault's lock state) read it here, so
 * that the drive's lookups need not pass it through every call. Work done
 * outside a request (seeding, background imports) runs with no session.
 */
export const requestScope = new AsyncLocalStorage<{ session: AuthSession | null }>();

export function currentSession(): AuthSession | null {
  return requestScope.getStore()?.session ?? null;
}
