// The page's configuration for a test pointed at a local service. Kept apart
// from the service helpers so that scripts running outside the build tool
// (the benchmarks) can use it without loading the service client, whose
// language catalogues only the build tool can resolve.

import { readFileSync } from 'node:fs'
import type { DesktopConfig } from '../core/config'
import { repoPath } from './paths'

const DEPLOYMENT = JSON.parse(readFileSync(repoPath('deployment.json'), 'utf8'))

export const demoAccount: { email: string; password: string } = DEPLOYMENT.demo
export const signingKey: string = DEPLOYMENT.signing_key

export function configFor(siteUrl: string, overrides: Partial<DesktopConfig> = {}): DesktopConfig {
  return {
    productName: 'Korvantis',
    appVersion: '1.4.1',
    identifier: 'com.belcomare.korvantis.desktop',
    siteUrl,
    signingKey,
    analytics: { apiKey: '', host: '' },
    objectStorage: { hostSuffixes: DEPLOYMENT.object_storage.host_suffixes, localOrigin: '' },
    realtime: { appKey: '', cluster: '' },
    updater: { endpoint: '' },
    vault: { envelopeSalt: '', passwordPrefix: '' },
    ...overrides,
  }
}
