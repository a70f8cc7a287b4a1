import type { Router } from '../http/router.ts';
import { raw } from '../http/router.ts';
import { SOCIAL_PROVIDERS } from '../config.ts';
import type { Service } from '../service.ts';
import { clientSettings } from './settings.ts';

export function escapeHtml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

/** A page of the site as a browser sees it, under a policy that allows only its own styles and forms. */
export function page(title: string, inner: string, status = 200) {
  const html = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>body{font-family:system-ui,sans-serif;background:#0f172a;color:#f8fafc;display:flex;justify-content:center;padding-top:12vh;margin:0}
main{background:#1e293b;border:1px solid #334155;border-radius:16px;padding:32px;max-width:420px;width:100%}
input{width:100%;box-sizing:border-box;padding:8px;margin:8px 0 16px;border-radius:8px;border:1px solid #334155}
button{padding:8px 16px;border-radius:8px;border:0;margin-right:8px;cursor:pointer}</style></head>
<body><main><h2>${escapeHtml(title)}</h2>${inner}</main></body></html>`;
  return raw(html, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store', 'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'" }, status);
}

const providerLabel: Record<string, string> = { apple: 'Apple', google: 'Google', twitter: 'X', facebook: 'Facebook' };

/** The sign-in pages a browser sees: the stand-in of a social provider, and the site's own pages. */
export default function pagesRoutes(router: Router, service: Service): void {
  const enabled = (provider: string) =>
    (SOCIAL_PROVIDERS as readonly string[]).includes(provider) && clientSettings(service)[`social_${provider}_enabled`] === true;

  /** Only the loopback listener of the desktop program may receive the code: never another host. */
  const loopback = (port: string | null, params: Record<string, string>) => {
    const q = new URLSearchParams(params).toString();
    return raw('', { Location: `http://127.0.0.1:${Number(port)}/callback?${q}`, 'Cache-Control': 'no-store' }, 302);
  };

  const checkRequest = (provider: string, port: string | null, state: string | null) => {
    if (!enabled(provider)) return page('Sign-in unavailable', '<p>This sign-in provider is not available.</p>', 404);
    if (!port || !/^\d{1,5}$/.test(port) || Number(port) < 1 || Number(port) > 65535) {
      return page('Sign-in failed', '<p>The sign-in request has no valid return port.</p>', 400);
    }
    if (!state || state.length > 512) return page('Sign-in failed', '<p>The sign-in request has no valid state.</p>', 400);
    return null;
  };

  const complete = async (provider: string, port: string, state: string, email: string) => {
    let user = service.accounts.findByEmail(email);
    if (!user) {
      if (clientSettings(service).registration_enabled === false) return loopback(port, { error: 'Registration is disabled.', state });
      user = await service.accounts.create({ email, password: null, first_name: email.split('@')[0] });
    }
    return loopback(port, { code: service.accounts.issueSocialCode(user.id, provider), state });
  };

  router.get('/auth/:provider/redirect', async (ctx) => {
    const provider = ctx.params.provider;
    const port = ctx.query('port');
    const state = ctx.query('state');
    const bad = checkRequest(provider, port, state);
    if (bad) return bad;
    const email = ctx.query('email');
    if (email && /^[^\s@]+@[^\s@]+$/.test(email)) return complete(provider, port!, state!, email.trim());
    const label = providerLabel[provider] ?? provider;
    return page(
      `Sign in with ${label}`,
      `<p>Choose the account to continue to Korvantis.</p>
<form method="get" action="/auth/${escapeHtml(provider)}/callback">
<input type="hidden" name="port" value="${escapeHtml(port!)}"><input type="hidden" name="state" value="${escapeHtml(state!)}">
<label>E-mail<input type="email" name="email" required value="${escapeHtml(service.config.demo.email)}"></label>
<button type="submit">Continue</button><button type="submit" name="cancel" value="1" formnovalidate>Cancel</button></form>`,
    );
  });

  router.get('/auth/:provider/callback', async (ctx) => {
    const provider = ctx.params.provider;
    const port = ctx.query('port');
    const state = ctx.query('state');
    const bad = checkRequest(provider, port, state);
    if (bad) return bad;
    if (ctx.query('cancel')) return loopback(port, { error: 'access_denied', state: state! });
    const email = (ctx.query('email') ?? '').trim();
    if (!/^[^\s@]+@[^\s@]+$/.test(email)) return page('Sign-in failed', '<p>Enter an e-mail address.</p>', 422);
    return complete(provider, port!, state!, email);
  });

  router.get('/', () => page('Korvantis', '<p>The service is running.</p>'));
  router.get('/forgot-password', () =>
    page('Reset your password', '<p>This local service sends no e-mail. Sign in with the demo account shown when the service started.</p>'),
  );
  router.get('/apps', () => page('Korvantis apps', '<p>Packages are built from the repository with <code>make</code>.</p>'));
}
