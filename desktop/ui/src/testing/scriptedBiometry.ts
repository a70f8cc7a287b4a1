// A page-side stand-in of the shell's biometry facility with its scripted
// backend: the status it is given, the outcomes of biometric checks in turn
// (null: passed; with none left a check is cancelled), and an item store
// whose items are kept and read only after a passed check, with no check for
// an item that is not there — as the shell's handler does. It answers through
// the bridge double, so calls travel the page's real facility wrappers.

import type { BridgeDouble } from './bridgeDouble'

export interface ScriptedBiometry {
  status: { isAvailable: boolean; biometryType: number; reason?: string }
  outcomes: Array<string | null>
  reasons: string[]
  items: Map<string, string>
  /** Makes set_data fail, as a keychain that cannot keep the item would. */
  refuseSet: boolean
  reads: number
}

const key = (args: Record<string, unknown>) => `${args.domain}\u0000${args.name}`

export function scriptBiometry(bridge: BridgeDouble, status: ScriptedBiometry['status'] = { isAvailable: true, biometryType: 2 }): ScriptedBiometry {
  const s: ScriptedBiometry = { status, outcomes: [], reasons: [], items: new Map(), refuseSet: false, reads: 0 }
  const check = (reason: unknown) => {
    s.reasons.push(String(reason))
    const outcome = s.outcomes.length ? s.outcomes.shift()! : 'userCancel: the check was cancelled'
    if (outcome !== null) throw new Error(outcome)
  }
  const needKey = (args: Record<string, unknown>) => {
    if (!args.domain || !args.name) throw new Error('The secret data needs a domain and a name')
  }
  Object.assign(bridge.answers, {
    'biometry.status': () => ({ ...s.status, ...(s.status.isAvailable ? {} : { error: 'No biometric sensor is available on this device' }) }),
    'biometry.cancel': () => null,
    'biometry.authenticate': (args: Record<string, unknown>) => (check(args.reason), null),
    'biometry.has_data': (args: Record<string, unknown>) => (needKey(args), s.items.has(key(args))),
    'biometry.remove_data': (args: Record<string, unknown>) => (needKey(args), s.items.delete(key(args)), null),
    'biometry.set_data': (args: Record<string, unknown>) => {
      needKey(args)
      if (!s.status.isAvailable) throw new Error('biometryUnavailable: No biometric sensor is available on this device')
      check(args.reason)
      if (s.refuseSet) throw new Error('The secret store is locked')
      s.items.set(key(args), String(args.data))
      return null
    },
    'biometry.get_data': (args: Record<string, unknown>) => {
      needKey(args)
      if (!s.items.has(key(args))) throw new Error('itemNotFound: The item could not be found in the secret store')
      check(args.reason)
      s.reads++
      return s.items.get(key(args)) ?? null
    },
  })
  return s
}
