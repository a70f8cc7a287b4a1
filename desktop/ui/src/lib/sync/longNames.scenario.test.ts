// Names as long as a folder entry allows (255 bytes, in any script) come down
// from the drive through their temporary names and land under their own.

import { afterEach, describe, expect, it } from 'vitest'
import { serviceSuite } from '../../testing/suite'
import { SyncWorld } from '../../testing/syncWorld'

const suite = serviceSuite()
let world: SyncWorld | undefined

afterEach(() => {
  world?.close()
  world = undefined
})

describe('long names', () => {
  it('files whose names fill 255 bytes come down under those names', async () => {
    world = new SyncWorld(suite.service)
    await world.signIn()
    await world.start()
    const names = ['a'.repeat(251) + '.txt', '漢'.repeat(85), 'ü'.repeat(127)]
    for (const name of names) await world.remoteWrite(name, `content of ${name.length}`)
    await world.sync()
    for (const name of names) expect(world.read(name)).toBe(`content of ${name.length}`)
  })
})
