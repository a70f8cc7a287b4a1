import { existsSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'

/** A path inside the repository, found from the working directory upwards. */
export function repoPath(relative: string): string {
  let dir = resolve(process.cwd())
  for (let i = 0; i < 10; i++) {
    if (existsSync(join(dir, 'deployment.json'))) return join(dir, relative)
    dir = dirname(dir)
  }
  throw new Error('the repository root was not found above ' + process.cwd())
}
