const MiB = 1024 * 1024;

export type UploadMode = 'auto' | 'chunked' | 's3-multipart' | 's3-direct' | 'direct';
export const UPLOAD_MODES: readonly UploadMode[] = ['auto', 'chunked', 's3-multipart', 's3-direct', 'direct'];

export interface UploadSettings {
  /** "auto" picks by size and client; any other value forces that mode where the client knows it. */
  mode: UploadMode;
  part_size: number;
  chunk_size: number;
  /** Largest file that "auto" sends in one direct PUT. */
  direct_max: number;
  /** Largest file the single-request fallback accepts. */
  single_max: number;
  /** How long an unfinished upload can be resumed. */
  session_ttl_ms: number;
  /** How long a pre-signed object-storage URL stays valid. */
  url_ttl_ms: number;
}

export interface RemoteDownloadSettings {
  /** Pace of the simulated fetch, so that progress can be watched. */
  bytes_per_second: number;
  vesper_available: boolean;
  vesper_hosts: string[];
  /** Largest file a web import may bring in. */
  max_bytes: number;
}

export interface DownloadSettings {
  /** Where `drive/download-urls` points: object storage, the service, or alternately both. */
  url_host: 'storage' | 'service' | 'mixed';
}

export interface VaultSettings {
  /** Failed PIN checks allowed per user within the window before unlocks are refused. */
  max_attempts: number;
  window_ms: number;
  lockout_ms: number;
}

const defaults = () => ({
  uploads: {
    mode: 'auto',
    part_size: 8 * MiB,
    chunk_size: 5 * MiB,
    direct_max: 16 * MiB,
    single_max: 50 * MiB,
    session_ttl_ms: 24 * 60 * 60 * 1000,
    url_ttl_ms: 15 * 60 * 1000,
  } as UploadSettings,
  remote_downloads: { bytes_per_second: 8 * MiB, vesper_available: true, vesper_hosts: [], max_bytes: 512 * MiB } as RemoteDownloadSettings,
  downloads: { url_host: 'storage' } as DownloadSettings,
  vault: { max_attempts: 5, window_ms: 15 * 60 * 1000, lockout_ms: 60 * 1000 } as VaultSettings,
});

function positiveInt(v: unknown, name: string, min = 1): number {
  const n = Number(v);
  if (!Number.isSafeInteger(n) || n < min) throw new Error(`${name} must be a whole number of at least ${min}`);
  return n;
}

/** Service behaviour that tests change at run time through the harness. */
export class RuntimeSettings {
  uploads!: UploadSettings;
  remote_downloads!: RemoteDownloadSettings;
  downloads!: DownloadSettings;
  vault!: VaultSettings;

  constructor() {
    this.reset();
  }

  reset(): void {
    Object.assign(this, defaults());
  }

  snapshot() {
    return { uploads: { ...this.uploads }, remote_downloads: { ...this.remote_downloads }, downloads: { ...this.downloads }, vault: { ...this.vault } };
  }

  /** Applies a partial change; throws with a readable text on a bad value and changes nothing then. */
  apply(input: Record<string, unknown>): void {
    const next = this.snapshot();
    const u = (input.uploads ?? {}) as Record<string, unknown>;
    if (u.mode !== undefined) {
      if (!UPLOAD_MODES.includes(u.mode as UploadMode)) throw new Error(`uploads.mode must be one of ${UPLOAD_MODES.join(', ')}`);
      next.uploads.mode = u.mode as UploadMode;
    }
    for (const k of ['part_size', 'chunk_size', 'direct_max', 'single_max', 'session_ttl_ms', 'url_ttl_ms'] as const) {
      if (u[k] !== undefined) next.uploads[k] = positiveInt(u[k], `uploads.${k}`, k === 'direct_max' ? 0 : 1);
    }
    const r = (input.remote_downloads ?? {}) as Record<string, unknown>;
    if (r.bytes_per_second !== undefined) next.remote_downloads.bytes_per_second = positiveInt(r.bytes_per_second, 'remote_downloads.bytes_per_second');
    if (r.max_bytes !== undefined) next.remote_downloads.max_bytes = positiveInt(r.max_bytes, 'remote_downloads.max_bytes');
    if (r.vesper_available !== undefined) next.remote_downloads.vesper_available = !!r.vesper_available;
    if (r.vesper_hosts !== undefined) {
      if (!Array.isArray(r.vesper_hosts) || r.vesper_hosts.some((h) => typeof h !== 'string')) throw new Error('remote_downloads.vesper_hosts must be a list of texts');
      next.remote_downloads.vesper_hosts = r.vesper_hosts as string[];
    }
    const d = (input.downloads ?? {}) as Record<string, unknown>;
    if (d.url_host !== undefined) {
      if (!['storage', 'service', 'mixed'].includes(String(d.url_host))) throw new Error('downloads.url_host must be storage, service or mixed');
      next.downloads.url_host = d.url_host as DownloadSettings['url_host'];
    }
    const v = (input.vault ?? {}) as Record<string, unknown>;
    for (const k of ['max_attempts', 'window_ms', 'lockout_ms'] as const) {
      if (v[k] !== undefined) next.vault[k] = positiveInt(v[k], `vault.${k}`);
    }
    Object.assign(this, next);
  }
}
