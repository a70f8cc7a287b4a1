// The popup's icons that the drive's icon module does not carry (lucide, ISC licence).
import createLucideIcon from 'lucide-vue-next/dist/esm/createLucideIcon.js'

export const Pause = createLucideIcon('pause', [
  ['rect', { x: '14', y: '4', width: '4', height: '16', rx: '1', key: 'zuxfzm' }],
  ['rect', { x: '6', y: '4', width: '4', height: '16', rx: '1', key: '1okwgv' }],
])
export const Cloud = createLucideIcon('cloud', [['path', { d: 'M17.5 19H9a7 7 0 1 1 6.71-9h1.79a4.5 4.5 0 1 1 0 9Z', key: 'p7xjir' }]])
