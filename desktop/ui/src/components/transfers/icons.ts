// Icons of the transfers view that the drive's icon module does not carry,
// built from the icon set's own data (lucide, ISC licence).
import createLucideIcon from 'lucide-vue-next/dist/esm/createLucideIcon.js'

export const CloudDownload = createLucideIcon('cloud-download', [
  ['path', { d: 'M12 13v8l-4-4', key: '1f5nwf' }],
  ['path', { d: 'm12 21 4-4', key: '1lfcce' }],
  ['path', { d: 'M4.393 15.269A7 7 0 1 1 15.71 8h1.79a4.5 4.5 0 0 1 2.436 8.284', key: 'ui1hmy' }],
])
export const X = createLucideIcon('x', [
  ['path', { d: 'M18 6 6 18', key: '1bl5f8' }],
  ['path', { d: 'm6 6 12 12', key: 'd8bk6v' }],
])
