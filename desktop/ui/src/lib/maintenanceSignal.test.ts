import { describe, expect, it, vi } from 'vitest'
import { emitMaintenanceSignal, onMaintenanceSignal, signalFor } from './maintenanceSignal'

describe('the signal an answer raises', () => {
  const html = '<html>' + 'x'.repeat(594) + '</html>'
  it.each([
    ['a success', { status: 200, signedIn: true }, { active: false }],
    ['another error status', { status: 422, signedIn: true }, { active: false }],
    ['no answer while signed in', { status: null, signedIn: true }, { active: false, unreachable: true }],
    ['no answer while signed out', { status: null, signedIn: false }, null],
    ['a cancelled request', { status: null, cancelled: true, signedIn: true }, null],
    ['503 with Retry-After', { status: 503, headers: { 'Retry-After': '120' }, body: {}, signedIn: true }, { active: true, message: null, retryAfter: 120 }],
    ['503 with a lower-case header', { status: 503, headers: { 'retry-after': '5' }, body: '', signedIn: false }, { active: true, message: '', retryAfter: 5 }],
    ['503 with a date header', { status: 503, headers: { 'Retry-After': 'Wed, 21 Oct 2026 07:28:00 GMT' }, body: { retry_after: 9 }, signedIn: true }, { active: true, message: null, retryAfter: null }],
    ['503 with the body retry time', { status: 503, headers: {}, body: { retry_after: '30', message: 'Back soon' }, signedIn: true }, { active: true, message: 'Back soon', retryAfter: 30 }],
    ['503 with a long HTML page', { status: 503, headers: {}, body: html, signedIn: true }, { active: true, message: null, retryAfter: null }],
    ['503 with a short text', { status: 503, headers: {}, body: 'Down for upgrades', signedIn: true }, { active: true, message: 'Down for upgrades', retryAfter: null }],
  ])('%s', (_name, outcome, signal) => {
    expect(signalFor(outcome)).toEqual(signal)
  })
})

describe('maintenance listeners', () => {
  it('run in registration order, and one that throws does not stop the rest', () => {
    const seen: string[] = []
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const offs = [
      onMaintenanceSignal(() => seen.push('first')),
      onMaintenanceSignal(() => {
        throw new Error('boom')
      }),
      onMaintenanceSignal(() => seen.push('third')),
    ]
    emitMaintenanceSignal({ active: false })
    offs[0]()
    emitMaintenanceSignal({ active: false })
    offs.slice(1).forEach((off) => off())
    expect(seen).toEqual(['first', 'third', 'third'])
    expect(error).toHaveBeenCalledWith('Error in maintenance listener:', expect.any(Error))
    error.mockRestore()
  })
})
