import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const HASH = /^[0-9a-f]{64}$/;

/**
 * File contents, addressed by their SHA-256. Paths are built from the
 * validated hash only, never from anything a client names, so no request can
 * reach outside the objects folder.
 */
export class ObjectStore {
  constructor(private root: string) {
    mkdirSync(root, { recursive: true, mode: 0o700 });
  }

  static isHash(h: string): boolean {
    return HASH.test(h);
  }

  pathOf(hash: string): string {
    if (!HASH.test(hash)) throw new Error('invalid object hash');
    return join(this.root, hash.slice(0, 2), hash);
  }

  put(content: Buffer): string {
    const hash = createHash('sha256').update(content).digest('hex');
    const target = this.pathOf(hash);
    if (!existsSync(target)) {
      mkdirSync(join(this.root, hash.slice(0, 2)), { recursive: true, mode: 0o700 });
      const tmp = `${target}.${process.pid}.tmp`;
      writeFileSync(tmp, content, { mode: 0o600 });
      renameSync(tmp, target);
    }
    return hash;
  }

  has(hash: string): boolean {
    return HASH.test(hash) && existsSync(this.pathOf(hash));
  }

  read(hash: string): Buffer | null {
    if (!this.has(hash)) return null;
    return readFileSync(this.pathOf(hash));
  }

  remove(hash: string): void {
    if (HASH.test(hash)) rmSync(this.pathOf(hash), { force: true });
  }

  clear(): void {
    rmSync(this.root, { recursive: true, force: true });
    mkdirSync(this.root, { recursive: true, mode: 0o700 });
  }
}
