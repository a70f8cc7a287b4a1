import { getState } from '../db.ts';
import type { Router } from '../http/router.ts';
import type { Service } from '../service.ts';

/** Client settings overrides kept by the harness (registration flag, social flags, …). */
export const CLIENT_SETTINGS_KEY = 'client_settings';

export function clientSettings(service: Service): Record<string, unknown> {
  const cfg = service.config;
  const url = new URL(service.baseUrl());
  const port = Number(url.port);
  const block = { app_key: cfg.realtime.appKey, host: url.hostname.replace(/^\[|\]$/g, ''), port, scheme: 'http' };
  const social = (p: string) => cfg.socialProviders.includes(p);
  // Analytics go to the configured host only; without one the clients get no project token,
  // so nothing is ever sent to a default outside host.
  const analytics = cfg.analytics.host && !cfg.testMode ? { posthog_api_key: cfg.analytics.apiKey || null, posthog_host: cfg.analytics.host } : { posthog_api_key: null, posthog_host: null };
  const base = {
    registration_enabled: true,
    social_google_enabled: social('google'),
    social_apple_enabled: social('apple'),
    social_facebook_enabled: social('facebook'),
    social_twitter_enabled: social('twitter'),
    social_google_client_id: null,
    active_seasonal_effect: 'none',
    maintenance_mode: false,
    maintenance_message: null,
    broadcast: {
      enabled: true,
      driver: 'reverb',
      reverb: block,
      pusher: { ...block, cluster: cfg.realtime.cluster },
    },
    ...analytics,
  };
  return { ...base, ...getState<Record<string, unknown>>(service.db, CLIENT_SETTINGS_KEY, {}) };
}

export default function settingsRoutes(router: Router, service: Service): void {
  router.get('/api/client/v1/settings', () => clientSettings(service), { auth: 'optional' });
}
