import Database from 'better-sqlite3';
import { join } from 'node:path';

export type DB = Database.Database;

const SCHEMA = `
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  password_hash TEXT,
  first_name TEXT NOT NULL DEFAULT '',
  last_name TEXT NOT NULL DEFAULT '',
  avatar_url TEXT,
  is_admin INTEGER NOT NULL DEFAULT 0,
  seasonal_effects_enabled INTEGER NOT NULL DEFAULT 1,
  storage_limit INTEGER NOT NULL DEFAULT 107374182400,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL DEFAULT '',
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  PRIMARY KEY (user_id, device_id)
);
CREATE TABLE IF NOT EXISTS tokens (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  secret_hash TEXT NOT NULL,
  device_id TEXT,
  created_at TEXT NOT NULL,
  last_used_at TEXT,
  revoked_at TEXT
);
CREATE TABLE IF NOT EXISTS social_codes (
  code_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS entries (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  parent_id INTEGER REFERENCES entries(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL,
  is_folder INTEGER NOT NULL,
  type TEXT NOT NULL,
  extension TEXT NOT NULL DEFAULT '',
  mime TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  hash TEXT,
  folder_type TEXT,
  is_vault INTEGER NOT NULL DEFAULT 0,
  is_favorite INTEGER NOT NULL DEFAULT 0,
  -- trashed_at marks what the user trashed; in_trash also covers everything below it
  trashed_at TEXT,
  in_trash INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS entries_listing ON entries (user_id, parent_id, in_trash, is_vault, is_folder DESC, name_key, id);
CREATE INDEX IF NOT EXISTS entries_recent ON entries (user_id, in_trash, is_folder, updated_at DESC);
CREATE INDEX IF NOT EXISTS entries_hash ON entries (hash);
CREATE INDEX IF NOT EXISTS entries_parent ON entries (parent_id);
CREATE TABLE IF NOT EXISTS entry_shares (
  entry_id INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL,
  PRIMARY KEY (entry_id, user_id)
);
CREATE INDEX IF NOT EXISTS entry_shares_user ON entry_shares (user_id);
CREATE TABLE IF NOT EXISTS uploads (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  method TEXT NOT NULL,
  filename TEXT NOT NULL,
  size INTEGER NOT NULL,
  mime TEXT,
  parent_id INTEGER,
  relative_path TEXT,
  behavior TEXT NOT NULL,
  is_vault INTEGER NOT NULL DEFAULT 0,
  checksum TEXT,
  piece_size INTEGER NOT NULL,
  total_pieces INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'open',
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS upload_pieces (
  upload_id TEXT NOT NULL REFERENCES uploads(id) ON DELETE CASCADE,
  number INTEGER NOT NULL,
  etag TEXT NOT NULL,
  size INTEGER NOT NULL,
  PRIMARY KEY (upload_id, number)
);
CREATE TABLE IF NOT EXISTS shares (
  id INTEGER PRIMARY KEY,
  entry_id INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  token TEXT NOT NULL UNIQUE,
  permission TEXT NOT NULL DEFAULT 'view',
  password_hash TEXT,
  expires_at TEXT,
  is_active INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS shares_entry ON shares (entry_id);
CREATE TABLE IF NOT EXISTS file_requests (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT,
  drive_entry_id INTEGER NOT NULL REFERENCES entries(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'active',
  expires_at TEXT,
  password_hash TEXT,
  require_uploader_info INTEGER NOT NULL DEFAULT 0,
  subfolder_per_upload INTEGER NOT NULL DEFAULT 0,
  max_uploads INTEGER,
  max_file_size INTEGER,
  upload_count INTEGER NOT NULL DEFAULT 0,
  total_uploaded_bytes INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vault_pins (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  pin_hash TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vault_sessions (
  token_id INTEGER PRIMARY KEY REFERENCES tokens(id) ON DELETE CASCADE,
  unlocked_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS remote_downloads (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  source_url TEXT NOT NULL,
  title TEXT,
  status TEXT NOT NULL,
  total_bytes INTEGER NOT NULL DEFAULT 0,
  bytes_downloaded INTEGER NOT NULL DEFAULT 0,
  speed_bps INTEGER NOT NULL DEFAULT 0,
  parent_id INTEGER,
  target_folder_name TEXT,
  error_message TEXT,
  entry_id INTEGER,
  options TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE TABLE IF NOT EXISTS remote_credentials (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  cookies_enc TEXT NOT NULL,
  account_username TEXT,
  account_avatar_url TEXT,
  provider_user_id TEXT,
  status TEXT NOT NULL DEFAULT 'active',
  last_verified_at TEXT NOT NULL,
  PRIMARY KEY (user_id, provider)
);
-- What each folder (parent_key: its id, 0 for a top level) holds directly, per
-- owner and space, kept by the triggers below, so that a listing page and a
-- folder's counts never sum up the folder. version takes a new random value
-- whenever an entry enters, leaves or changes within the folder's listing
-- (random, so that a folder made again after the data was emptied never
-- repeats an old version).
CREATE TABLE IF NOT EXISTS folder_stats (
  parent_key INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  is_vault INTEGER NOT NULL,
  folders INTEGER NOT NULL DEFAULT 0,
  files INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  version INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (parent_key, user_id, is_vault)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS folder_stats_insert AFTER INSERT ON entries WHEN NEW.in_trash = 0 BEGIN
  INSERT INTO folder_stats (parent_key, user_id, is_vault, folders, files, size, version)
  VALUES (COALESCE(NEW.parent_id, 0), NEW.user_id, NEW.is_vault, NEW.is_folder, 1 - NEW.is_folder, (1 - NEW.is_folder) * NEW.size, random())
  ON CONFLICT (parent_key, user_id, is_vault) DO UPDATE SET
    folders = folders + excluded.folders, files = files + excluded.files, size = size + excluded.size, version = random();
END;
CREATE TRIGGER IF NOT EXISTS folder_stats_delete AFTER DELETE ON entries WHEN OLD.in_trash = 0 BEGIN
  UPDATE folder_stats SET
    folders = folders - OLD.is_folder, files = files - (1 - OLD.is_folder), size = size - (1 - OLD.is_folder) * OLD.size, version = random()
  WHERE parent_key = COALESCE(OLD.parent_id, 0) AND user_id = OLD.user_id AND is_vault = OLD.is_vault;
END;
CREATE TRIGGER IF NOT EXISTS folder_stats_update AFTER UPDATE OF parent_id, user_id, is_vault, in_trash, is_folder, size, name_key ON entries
WHEN OLD.in_trash = 0 OR NEW.in_trash = 0 BEGIN
  UPDATE folder_stats SET
    folders = folders - OLD.is_folder, files = files - (1 - OLD.is_folder), size = size - (1 - OLD.is_folder) * OLD.size, version = random()
  WHERE OLD.in_trash = 0 AND parent_key = COALESCE(OLD.parent_id, 0) AND user_id = OLD.user_id AND is_vault = OLD.is_vault;
  INSERT INTO folder_stats (parent_key, user_id, is_vault, folders, files, size, version)
  SELECT COALESCE(NEW.parent_id, 0), NEW.user_id, NEW.is_vault, NEW.is_folder, 1 - NEW.is_folder, (1 - NEW.is_folder) * NEW.size, random() WHERE NEW.in_trash = 0
  ON CONFLICT (parent_key, user_id, is_vault) DO UPDATE SET
    folders = folders + excluded.folders, files = files + excluded.files, size = size + excluded.size, version = random();
END;
CREATE TABLE IF NOT EXISTS service_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
`;

export function openDatabase(dataDir: string): DB {
  const db = new Database(join(dataDir, 'service.sqlite'));
  keepStatements(db);
  db.pragma('journal_mode = WAL');
  db.pragma('foreign_keys = ON');
  db.pragma('synchronous = NORMAL');
  db.exec(SCHEMA);
  // Data made before the folder counts were kept gets them once.
  if ((db.pragma('user_version', { simple: true }) as number) < 1) {
    db.transaction(() => {
      rebuildFolderStats(db);
      db.pragma('user_version = 1');
    })();
  }
  return db;
}

/** Statements kept at most; past this (texts built for many list lengths) the kept ones are dropped and made anew. */
const STATEMENTS_KEPT = 1000;

/**
 * Makes `db.prepare` give the same statement for the same text. Compiling a
 * statement cost more than running it: a page of a folder's listing compiled
 * several, every request. A kept statement is only ever run to its end
 * (`get`, `all`, `run`; nothing here iterates or binds), and a text read in
 * array form (`raw`) is only ever read so, so sharing it between requests is
 * safe.
 */
function keepStatements(db: DB): void {
  const compile = db.prepare.bind(db);
  const kept = new Map<string, Database.Statement>();
  db.prepare = ((source: string) => {
    let statement = kept.get(source);
    if (!statement) {
      if (kept.size >= STATEMENTS_KEPT) kept.clear();
      statement = compile(source);
      kept.set(source, statement);
    }
    return statement;
  }) as DB['prepare'];
}

/** Recounts every folder from its entries. */
export function rebuildFolderStats(db: DB): void {
  db.exec('DELETE FROM folder_stats');
  db.exec(`INSERT INTO folder_stats (parent_key, user_id, is_vault, folders, files, size, version)
    SELECT COALESCE(parent_id, 0), user_id, is_vault, SUM(is_folder), SUM(1 - is_folder), SUM((1 - is_folder) * size), random()
    FROM entries WHERE in_trash = 0 GROUP BY COALESCE(parent_id, 0), user_id, is_vault`);
}

/** Empties every table (the test harness' reset). */
export function clearDatabase(db: DB): void {
  db.transaction(() => {
    for (const t of ['upload_pieces', 'uploads', 'shares', 'file_requests', 'vault_sessions', 'vault_pins', 'remote_downloads', 'remote_credentials', 'entry_shares', 'social_codes', 'tokens', 'devices', 'service_state']) db.exec(`DELETE FROM ${t}`);
    // Children first is not needed: the cascade on parent_id removes subtrees.
    db.exec('DELETE FROM entries');
    db.exec('DELETE FROM users');
    db.exec('DELETE FROM folder_stats');
  })();
  stateKept.delete(db);
}

export function now(): string {
  return new Date().toISOString();
}

/**
 * The service's state as last read or written, by key: every request asks
 * whether maintenance is on, and reading and parsing it each time was a
 * visible part of a small request's cost. Only this process writes the
 * data directory, through `setState` and `clearDatabase`, which keep it true.
 */
const stateKept = new WeakMap<DB, Map<string, { value: unknown } | null>>();

function keptState(db: DB): Map<string, { value: unknown } | null> {
  let kept = stateKept.get(db);
  if (!kept) stateKept.set(db, (kept = new Map()));
  return kept;
}

/** A stored state value; callers treat it as read-only (it is shared). */
export function getState<T>(db: DB, key: string, fallback: T): T {
  const kept = keptState(db);
  let found = kept.get(key);
  if (found === undefined) {
    const row = db.prepare('SELECT value FROM service_state WHERE key = ?').get(key) as { value: string } | undefined;
    found = null;
    if (row) {
      try {
        found = { value: JSON.parse(row.value) };
      } catch {
        found = null;
      }
    }
    kept.set(key, found);
  }
  return found ? (found.value as T) : fallback;
}

export function setState(db: DB, key: string, value: unknown): void {
  const text = JSON.stringify(value);
  db.prepare('INSERT INTO service_state (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value').run(key, text);
  keptState(db).set(key, { value: JSON.parse(text) });
}
