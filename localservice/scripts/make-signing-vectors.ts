// Writes testdata/signing-vectors.json: fixed requests signed in each
// client's form with a test key, shared by every signer's tests and by the
// service's verifier tests. Run: npm run signing-vectors -w localservice
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { REPO_ROOT } from '../src/config.ts';
import { signAsExtension, signAsWeb } from '../src/signing.ts';

export const VECTOR_KEY = 'kv_test_vectors_4h7q2m9x5c1z8b';

interface Case {
  name: string;
  client: 'web' | 'extension';
  method: string;
  url: string;
  body: string;
  timestamp: string;
  nonce: string;
}

const BASE = 'http://127.0.0.1:8787/api/client/v1';
const webNonce = (uuid: string, ts: string) => uuid + Number(ts).toString(16);

const cases: Case[] = [
  { name: 'web GET with a query string', client: 'web', method: 'GET', url: `${BASE}/drive/entries?page=2`, body: '', timestamp: '1767225600000', nonce: webNonce('3f2b8c1d4e5a46b79c0d1e2f3a4b5c6d', '1767225600000') },
  { name: 'web GET keeps the trailing slash', client: 'web', method: 'GET', url: `${BASE}/drive/entries/`, body: '', timestamp: '1767225600123', nonce: webNonce('0a1b2c3d4e5f40718293a4b5c6d7e8f9', '1767225600123') },
  { name: "web POST with an empty object body", client: "web", method: "POST", url: `${BASE}/drive/restore`, body: '{}', timestamp: '1767225601000', nonce: webNonce('aaaaaaaabbbb4cccdddd111122223333', '1767225601000') },
  { name: 'web POST JSON with non-ASCII characters', client: 'web', method: 'POST', url: `${BASE}/drive/folders`, body: '{"name":"Fotos – Sommer ☀ été","parent_id":42}', timestamp: '1767225602000', nonce: webNonce('5e6f7a8b9c0d4e1fa2b3c4d5e6f7a8b9', '1767225602000') },
  { name: 'web DELETE with a JSON body', client: 'web', method: 'DELETE', url: `${BASE}/drive/entries`, body: '{"ids":[7,8],"permanent":false}', timestamp: '1767225603000', nonce: webNonce('11112222333344445555666677778888', '1767225603000') },
  { name: 'web path with percent-encoded space and non-ASCII name', client: 'web', method: 'DELETE', url: `${BASE}/drive/remote-downloads/credentials/my%20caf%C3%A9`, body: '', timestamp: '1767225604000', nonce: webNonce('99990000aaaabbbbccccddddeeeeffff', '1767225604000') },
  { name: 'web lower-case method and a query', client: 'web', method: 'get', url: `${BASE}/drive/recent?page=1&type=files`, body: '', timestamp: '1767225605000', nonce: webNonce('abcdefabcdef4abcabcdefabcdefabcd', '1767225605000') },
  { name: 'extension GET listing with page and folder', client: 'extension', method: 'GET', url: `${BASE}/drive/entries?page=1&folder=42`, body: '', timestamp: '1767225700000', nonce: 'c4d5e6f7a8b94c0d9e1f2a3b4c5d6e7f' },
  { name: 'extension trailing slash removed', client: 'extension', method: 'GET', url: `${BASE}/drive/entries/`, body: '', timestamp: '1767225700500', nonce: '0f1e2d3c4b5a49687766554433221100' },
  { name: 'extension decodes a space and a non-ASCII name', client: 'extension', method: 'DELETE', url: `${BASE}/drive/remote-downloads/credentials/my%20caf%C3%A9`, body: '', timestamp: '1767225701000', nonce: '1234567890ab4cdef1234567890abcde' },
  { name: 'extension PUT with non-ASCII JSON', client: 'extension', method: 'PUT', url: `${BASE}/drive/entries/7`, body: '{"name":"Übersicht 2026 – ✓.txt"}', timestamp: '1767225702000', nonce: 'fedcba98765443210fedcba987654321' },
  { name: 'extension PUT with an empty object body', client: 'extension', method: 'PUT', url: `${BASE}/drive/entries/7`, body: '{}', timestamp: '1767225703000', nonce: 'deadbeefdeadbeefdeadbeefdeadbeef' },
  { name: 'extension DELETE with an empty id list', client: 'extension', method: 'DELETE', url: `${BASE}/drive/entries`, body: '{"ids":[]}', timestamp: '1767225704000', nonce: '00112233445566778899aabbccddeeff' },
  { name: 'extension thumbnail with a fixed query', client: 'extension', method: 'GET', url: `${BASE}/drive/entries/9/preview?thumbnail=true`, body: '', timestamp: '1767225705000', nonce: 'a1b2c3d4e5f60718293a4b5c6d7e8f90' },
];

export function buildVectors() {
  return {
    key: VECTOR_KEY,
    vectors: cases.map((c) => {
      const signed = (c.client === 'web' ? signAsWeb : signAsExtension)(VECTOR_KEY, c.method, c.url, c.body, c.timestamp, c.nonce);
      return { ...c, path: signed.path, canonical: signed.canonical, signature: signed.signature };
    }),
  };
}

export const VECTORS_FILE = join(REPO_ROOT, 'testdata', 'signing-vectors.json');

if (import.meta.url === `file://${process.argv[1]}`) {
  writeFileSync(VECTORS_FILE, JSON.stringify(buildVectors(), null, 2) + '\n');
  process.stdout.write(`wrote ${VECTORS_FILE}\n`);
}
