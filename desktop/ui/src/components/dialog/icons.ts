export { X } from '../features/icons'
