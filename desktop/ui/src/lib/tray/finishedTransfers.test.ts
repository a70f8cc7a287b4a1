// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { finishedTransfers, readFinishedTransfers, writeFinishedTransfers } from './finishedTransfers'

describe('the finished-transfers record', () => {
  it('keeps completed files only, newest first, and nothing but the fields the popup reads', () => {
    const queue = [
      { id: 'a', name: 'a.txt', size: 1, status: 'completed', direction: 'upload', completedAt: 1, fileObject: {} },
      { id: 'b', name: 'b', size: 0, status: 'completed', direction: 'download', completedAt: 3, isFolder: true },
      { id: 'c', name: 'c.txt', size: 2, status: 'failed', direction: 'upload', completedAt: 4 },
      { id: 'd', name: 'd.txt', size: 3, status: 'completed', direction: 'download', completedAt: 2, localPath: '/d.txt' },
    ]
    writeFinishedTransfers(queue)
    expect(readFinishedTransfers()).toEqual(finishedTransfers(queue))
    expect(readFinishedTransfers().map((t) => t.id)).toEqual(['d', 'a'])
    expect(Object.keys(readFinishedTransfers()[1])).not.toContain('fileObject')
  })

  it('reads a damaged record as empty', () => {
    localStorage.setItem('korvantis_finished_transfers', '{not json')
    expect(readFinishedTransfers()).toEqual([])
    localStorage.setItem('korvantis_finished_transfers', JSON.stringify([{ id: 1 }, null, { id: 'x', name: 'ok' }]))
    expect(readFinishedTransfers().map((t) => t.id)).toEqual(['x'])
  })
})
