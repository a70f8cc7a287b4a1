/**
 * The extension's strict reading of the service's answers: exact keys,
 * integers that are JSON integers, texts that are JSON strings, maps of
 * strings. Decoding throws where the extension's decoder would fail.
 */

type Json = Record<string, unknown>;
type Kind = 'int' | 'text' | 'bool' | 'map';

function field(o: Json, key: string, kind: Kind, required: boolean): void {
  const v = o[key];
  if (v === undefined || v === null) {
    if (required) throw new Error(`"${key}" is required`);
    return;
  }
  const ok =
    kind === 'int'
      ? typeof v === 'number' && Number.isInteger(v) && Math.abs(v) <= Number.MAX_SAFE_INTEGER
      : kind === 'text'
        ? typeof v === 'string'
        : kind === 'bool'
          ? typeof v === 'boolean'
          : !!v && typeof v === 'object' && !Array.isArray(v) && Object.values(v as Json).every((x) => typeof x === 'string');
  if (!ok) throw new Error(`"${key}" is not a ${kind}: ${JSON.stringify(v)}`);
}

function object(v: unknown, what: string): Json {
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new Error(`${what} is not an object`);
  return v as Json;
}

export function decodeDriveEntry(v: unknown): Json {
  const o = object(v, 'entry');
  field(o, 'id', 'int', true);
  field(o, 'name', 'text', true);
  field(o, 'type', 'text', true);
  field(o, 'size', 'int', false);
  field(o, 'extension', 'text', false);
  field(o, 'mime', 'text', false);
  field(o, 'updated_at', 'text', false);
  field(o, 'parent_id', 'int', false);
  field(o, 'items_count', 'int', false);
  return o;
}

export function decodeSingleEntry(v: unknown): Json {
  const o = object(v, 'single entry');
  decodeDriveEntry(o.data);
  return o;
}

export function decodeUploadInit(v: unknown): Json {
  const o = object(v, 'upload init');
  field(o, 'method', 'text', false);
  field(o, 'url', 'text', false);
  field(o, 'headers', 'map', false);
  field(o, 'endpoints', 'map', false);
  field(o, 'skipped', 'bool', false);
  field(o, 'upload_id', 'text', false);
  field(o, 'chunkSize', 'int', false);
  field(o, 'total_chunks', 'int', false);
  field(o, 'partSize', 'int', false);
  field(o, 'total_parts', 'int', false);
  return o;
}
