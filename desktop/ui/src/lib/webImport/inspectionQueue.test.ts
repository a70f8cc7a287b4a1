import { describe, expect, it } from 'vitest'
import { InspectionQueue } from './inspectionQueue'

describe('InspectionQueue', () => {
  it('runs three at once, starts the next in order as one ends, and skips removed links', async () => {
    const started: string[] = []
    const finish = new Map<string, () => void>()
    const removed = new Set<string>()
    const q = new InspectionQueue(
      (id) => new Promise<void>((done) => { started.push(id); finish.set(id, done) }),
      (id) => !removed.has(id),
    )
    for (const id of ['1', '2', '3', '4', '5', '6']) q.add(id)
    expect(started).toEqual(['1', '2', '3'])
    expect([q.active, q.queued]).toEqual([3, 3])
    removed.add('4')
    finish.get('2')!()
    await new Promise((r) => setTimeout(r))
    expect(started).toEqual(['1', '2', '3', '5'])
    finish.get('1')!()
    await new Promise((r) => setTimeout(r))
    expect(started).toEqual(['1', '2', '3', '5', '6'])
  })

  it('a failing inspection frees its slot', async () => {
    const started: string[] = []
    const q = new InspectionQueue(async (id) => { started.push(id); throw new Error('x') }, () => true, 1)
    q.add('a')
    q.add('b')
    await new Promise((r) => setTimeout(r))
    expect(started).toEqual(['a', 'b'])
    expect(q.active).toBe(0)
  })
})
