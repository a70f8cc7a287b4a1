// The one icon quick look needs beyond the drive's set (lucide, ISC licence).
import createLucideIcon from 'lucide-vue-next/dist/esm/createLucideIcon.js'

export const Info = createLucideIcon('info', [
  ['circle', { cx: '12', cy: '12', r: '10', key: '1mglay' }],
  ['path', { d: 'M12 16v-4', key: '1dtifu' }],
  ['path', { d: 'M12 8h.01', key: 'e9boi3' }],
])
