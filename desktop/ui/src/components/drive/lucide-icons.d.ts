declare module 'lucide-vue-next/dist/esm/createLucideIcon.js' {
  import type { LucideIcon } from 'lucide-vue-next'
  const createLucideIcon: (name: string, nodes: Array<[string, Record<string, string>]>) => LucideIcon
  export default createLucideIcon
}
