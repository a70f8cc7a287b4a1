import { beforeEach, describe, expect, it, vi } from 'vitest'
import { serviceSuite } from '../testing/suite'
import { useDriveStore } from './drive'

const suite = serviceSuite()
let ids: Record<string, number>
let token: string

beforeEach(async () => {
  ;({ ids, token } = await suite.signIn({
    user: { email: 'vault@example.test', password: 'pw-vault-1' },
    entries: [
      { name: 'diary.txt', content: 'dear diary' },
      { name: 'Private', children: [{ name: 'keys.txt', content: 'k' }] },
      { name: 'public.txt', content: 'hello' },
      { name: 'Web Imports', folder_type: 'downloads', children: [] },
    ],
  }))
})

const freshStore = () => useDriveStore()
const names = (list: Array<{ name: string }>) => list.map((e) => e.name).sort()
const get = async (path: string) => (await suite.service.call('GET', path, token)).body as { files?: Array<{ name: string }>; folders?: Array<{ name: string }>; data?: unknown }
const namesAt = async (path: string) => {
  const b = await get(path)
  return names([...(b.folders ?? []), ...(b.files ?? [])]).filter((n) => n !== 'Web Imports')
}

describe('the vault in the drive store, against the service', () => {
  it('set up, move in, lock, refuse a wrong PIN, unlock, change the PIN, move out', async () => {
    const drive = freshStore()
    await drive.fetchFolders(null)
    expect([drive.vaultUnlocked, drive.vaultHasPin]).toEqual([false, false])
    expect(await drive.setupVault('2580')).toBe(true)
    expect([drive.vaultUnlocked, drive.vaultHasPin]).toEqual([true, true])

    expect(await drive.moveToVault([ids['diary.txt'], ids.Private, '', null])).toBe(true)
    expect(names(drive.files)).toEqual(['public.txt'])
    await drive.setSection('vault')
    expect(names([...drive.folders, ...drive.files])).toEqual(['Private', 'diary.txt'])
    expect(drive.files.every((f) => f.is_vault)).toBe(true)

    // Locked while shown: the vault's lists go, and My Drive is listed in its place.
    await drive.lockVault()
    expect([drive.vaultUnlocked, drive.currentSection, drive.vaultFiles.length]).toEqual([false, 'drive', 0])
    expect(names([...drive.folders, ...drive.files])).toEqual(['public.txt'])
    // Locked: the vault's entries are nowhere else to be found.
    expect(await namesAt('drive/entries')).toEqual(['public.txt'])
    expect(JSON.stringify(await get('drive/search?query=diary'))).not.toContain('diary.txt')
    expect(JSON.stringify(await get('drive/recent'))).not.toContain('diary.txt')
    expect(JSON.stringify(await get('drive/trash'))).not.toContain('diary.txt')

    await expect(drive.unlockVault('1111')).rejects.toThrow('Invalid Vault PIN')
    expect(drive.vaultUnlocked).toBe(false)
    expect(await drive.unlockVault('2580')).toBe(true)
    expect(names(drive.vaultFiles)).toEqual(['diary.txt'])

    await expect(drive.changeVaultPin('0000', '1357', '1357')).rejects.toThrow('The current PIN is incorrect.')
    expect(await drive.changeVaultPin('2580', '1357', '1357')).toBe(true)
    await drive.lockVault()
    await expect(drive.unlockVault('2580')).rejects.toThrow('Invalid Vault PIN')
    expect(await drive.unlockVault('1357')).toBe(true)

    await drive.setSection('vault')
    expect(await drive.moveFromVault([ids['diary.txt']])).toBe(true)
    expect(names(drive.files)).toEqual([])
    expect(await namesAt('drive/entries')).toEqual(['diary.txt', 'public.txt'])
  })

  it('the service rate limit after wrong PINs comes through with its message and its wait', async () => {
    await fetch(`${suite.service.url}/__test/config`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ vault: { max_attempts: 3, lockout_ms: 30_000 } }) })
    const drive = freshStore()
    await drive.setupVault('2580')
    await drive.lockVault()
    const seen: string[] = []
    for (let i = 0; i < 3; i++) await drive.unlockVault('0000').catch((e: Error) => seen.push(e.message))
    expect(seen[0]).toBe('Invalid Vault PIN')
    expect(seen[2]).toMatch(/^Too many incorrect PIN attempts\. Try again in (29|30) seconds\.$/)
    // Even the right PIN waits.
    await expect(drive.unlockVault('2580')).rejects.toThrow(/Too many incorrect PIN attempts/)
  })

  it('a lock the service refuses is reported with its message and the vault stays shown unlocked', async () => {
    const drive = freshStore()
    await drive.setupVault('2580')
    await drive.moveToVault([ids['diary.txt']])
    await drive.setSection('vault')
    await suite.service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/vault/lock', status: 503, body: { message: 'The vault service is busy.' }, times: 1 })
    await expect(drive.lockVault()).rejects.toThrow('The vault service is busy.')
    expect([drive.vaultUnlocked, drive.currentSection, names(drive.files)]).toEqual([true, 'vault', ['diary.txt']])
    // Unreachable: the same, with no message to show.
    await suite.service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/vault/lock', drop: true, times: 1 })
    await expect(drive.lockVault()).rejects.toThrow(/^$/)
    expect(drive.vaultUnlocked).toBe(true)
    // The service still has it open, as the client shows.
    expect((await suite.service.call('GET', 'drive/entries?view=vault', token)).status).toBe(200)
  })

  it('a listing refused as locked forgets the vault; folder listings correct both flags', async () => {
    const drive = freshStore()
    await drive.setupVault('2580')
    await drive.moveToVault([ids['diary.txt']])
    await drive.setSection('vault')
    // Locked elsewhere (another session of the service, say).
    await suite.service.call('POST', 'drive/vault/lock', token)
    await drive.fetchVaultEntries()
    expect([drive.vaultUnlocked, drive.files.length, drive.vaultFiles.length, drive.sectionsLoaded.vault]).toEqual([false, 0, 0, false])
    await suite.service.call('POST', 'drive/vault/unlock', token, { pin: '2580' })
    await drive.fetchFolders(null)
    expect([drive.vaultUnlocked, drive.vaultHasPin]).toEqual([true, true])
  })

  it('system folders never move into the vault; with nothing left no request is made', async () => {
    const drive = freshStore()
    await drive.setupVault('2580')
    await drive.fetchFolders(null)
    await drive.selectFolder({ id: ids['Web Imports'], name: 'Web Imports', is_favorite: false, folder_type: 'downloads' })
    await drive.navigateUp()
    drive.folders = [...drive.folders, { id: ids['Web Imports'], name: 'Web Imports', folder_type: 'downloads', is_favorite: false }]
    await suite.service.harness.clearRequests()
    expect(await drive.moveToVault([ids['Web Imports'], null])).toBe(false)
    expect(await suite.service.harness.count('POST', '/api/client/v1/drive/vault/move-in')).toBe(0)
    await expect(drive.moveFromVault([])).resolves.toBe(false)
  })

  it('no PIN reaches the console, even through a failed call', async () => {
    const calls: unknown[][] = []
    for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) vi.spyOn(console, level).mockImplementation((...args) => void calls.push(args))
    const drive = freshStore()
    await drive.setupVault('4826')
    await suite.service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/vault/lock', status: 500, times: 1 })
    await drive.lockVault().catch(() => {})
    await drive.lockVault()
    await drive.unlockVault('7193').catch(() => {})
    await drive.changeVaultPin('4826', '3719', '3719')
    await suite.service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/vault/unlock', status: 500, times: 1 })
    await drive.unlockVault('3719').catch((e: unknown) => calls.push(['thrown', e, (e as { cause?: unknown }).cause]))
    const seen = JSON.stringify(calls, (_, v) => (v instanceof Error ? { ...v, message: v.message, stack: v.stack } : v))
    for (const pin of ['4826', '7193', '3719']) expect(seen).not.toContain(pin)
  })
})
