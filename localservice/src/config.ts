import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

/** Settings of one service instance: deployment values plus command-line choices. */
export interface ServiceConfig {
  host: string;
  port: number;
  /** Data directory; null means a private temporary directory removed at exit. */
  dataDir: string | null;
  testMode: boolean;
  seed: string | null;
  signingKey: string;
  /** Accepted distance between a request's timestamp and the service clock. */
  signatureWindowMs: number;
  /** Upper bound of remembered nonces (replay protection). */
  nonceCacheSize: number;
  pageSize: number;
  maxBodyBytes: number;
  realtime: { appKey: string; appSecret: string; cluster: string };
  analytics: { apiKey: string; host: string };
  demo: { email: string; password: string };
  /** Origins that may call the service from a browser (the app's own scheme). */
  corsOrigins: string[];
  socialProviders: string[];
  /** Loopback address of the object-storage stand-in (another address than the service's). */
  storageHost: string;
}

export const SOCIAL_PROVIDERS = ['apple', 'google', 'twitter', 'facebook'] as const;

/** The repository root: the nearest folder above this module that holds deployment.json. */
function findRepoRoot(): string {
  let dir = dirname(fileURLToPath(import.meta.url));
  for (;;) {
    if (existsSync(join(dir, 'deployment.json'))) return dir;
    const up = dirname(dir);
    if (up === dir) return resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
    dir = up;
  }
}
export const REPO_ROOT = findRepoRoot();
export const DEPLOYMENT_FILE = join(REPO_ROOT, 'deployment.json');

type Json = Record<string, unknown>;

function obj(v: unknown): Json {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Json) : {};
}
function str(v: unknown, fallback: string): string {
  return typeof v === 'string' ? v : fallback;
}
function num(v: unknown, fallback: number): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}

export function readDeployment(file = DEPLOYMENT_FILE): Json {
  try {
    return obj(JSON.parse(readFileSync(file, 'utf8')));
  } catch {
    return {};
  }
}

/** Builds the configuration from deployment.json; `overrides` wins over the file. */
export function loadConfig(overrides: Partial<ServiceConfig> = {}, deployment: Json = readDeployment()): ServiceConfig {
  const rt = obj(deployment.realtime);
  const an = obj(deployment.analytics);
  const demo = obj(deployment.demo);
  const own = obj(deployment.localservice);
  const storage = obj(deployment.object_storage);
  const signingKey = str(deployment.signing_key, '');
  if (!signingKey && !overrides.signingKey) {
    throw new Error('deployment.json has no signing_key');
  }
  const base: ServiceConfig = {
    host: '127.0.0.1',
    port: num(deployment.demo_port, 8787),
    dataDir: null,
    testMode: false,
    seed: null,
    signingKey,
    signatureWindowMs: num(own.signature_window_ms, 300_000),
    nonceCacheSize: num(own.nonce_cache_size, 100_000),
    pageSize: num(own.page_size, 50),
    maxBodyBytes: num(own.max_body_bytes, 1024 * 1024),
    realtime: {
      appKey: str(rt.app_key, 'korvantis-local-key'),
      appSecret: str(rt.app_secret, ''),
      cluster: str(rt.cluster, 'local'),
    },
    analytics: { apiKey: str(an.api_key, ''), host: str(an.host, '') },
    demo: { email: str(demo.email, 'demo@korvantis.test'), password: str(demo.password, 'korvantis-demo') },
    corsOrigins: Array.isArray(own.cors_origins)
      ? own.cors_origins.filter((o): o is string => typeof o === 'string')
      : ['korvantis://localhost'],
    socialProviders: Array.isArray(own.social_providers)
      ? own.social_providers.filter((p): p is string => typeof p === 'string')
      : [...SOCIAL_PROVIDERS],
    storageHost: str(storage.local_host, '127.0.0.2'),
  };
  const cfg = { ...base, ...overrides };
  if (!cfg.realtime.appSecret) throw new Error('deployment.json has no realtime.app_secret');
  return cfg;
}

const LOOPBACK_ORIGIN = /^https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d{1,5})?$/;

/** Whether a page of this origin may call the service and its storage. */
export function originAllowed(corsOrigins: readonly string[], testMode: boolean, origin: string): boolean {
  if (corsOrigins.includes(origin)) return true;
  // Test pages are served from loopback web servers on ports chosen at run time.
  return testMode && LOOPBACK_ORIGIN.test(origin);
}
