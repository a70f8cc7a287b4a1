"""What one X window shows on the screen, grabbed from the root through libX11
(fast enough to catch each frame of a window coming up)."""

import ctypes
import ctypes.util

_x = ctypes.CDLL(ctypes.util.find_library("X11"))


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


_x.XOpenDisplay.restype = ctypes.c_void_p
_x.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x.XDefaultRootWindow.restype = ctypes.c_ulong
_x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
_x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                     ctypes.POINTER(ctypes.c_ulong)]
_x.XGetImage.restype = ctypes.POINTER(XImage)
_x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                         ctypes.c_ulong, ctypes.c_int]
_x.XFree.argtypes = [ctypes.c_void_p]
_x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x.XSetErrorHandler.restype = ctypes.c_void_p
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
_x.XSetErrorHandler(ctypes.cast(_ERROR_HANDLER, ctypes.c_void_p))
_xext = ctypes.CDLL(ctypes.util.find_library("Xext"))
_int = ctypes.POINTER(ctypes.c_int)
_uint = ctypes.POINTER(ctypes.c_uint)
_xext.XShapeQueryExtents.argtypes = [ctypes.c_void_p, ctypes.c_ulong, _int, _int, _int, _uint, _uint, _int, _int,
                                     _int, _uint, _uint]
_ZPIXMAP = 2
_VIEWABLE = 2


class Screen:
    """The display of DISPLAY."""

    def __init__(self):
        self.display = _x.XOpenDisplay(None)
        if not self.display:
            raise OSError("no X display")
        self.root = _x.XDefaultRootWindow(self.display)

    def on_screen(self, window):
        """(x, y, width, height) of the window on the root when it is viewable
        and shows all of itself (no shape that cuts it down), else None."""
        attrs = XWindowAttributes()
        if not _x.XGetWindowAttributes(self.display, window, ctypes.byref(attrs)) or attrs.map_state != _VIEWABLE:
            return None
        shaped, x, y, clipped = ctypes.c_int(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        width, height = ctypes.c_uint(), ctypes.c_uint()
        cw, ch = ctypes.c_uint(), ctypes.c_uint()
        _xext.XShapeQueryExtents(self.display, window, ctypes.byref(shaped), ctypes.byref(x), ctypes.byref(y),
                                 ctypes.byref(width), ctypes.byref(height), ctypes.byref(clipped),
                                 ctypes.byref(ctypes.c_int()), ctypes.byref(ctypes.c_int()), ctypes.byref(cw),
                                 ctypes.byref(ch))
        if shaped.value and width.value * height.value < attrs.width * attrs.height:
            return None
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        _x.XTranslateCoordinates(self.display, window, self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                 ctypes.byref(child))
        return x.value, y.value, attrs.width, attrs.height

    def size(self):
        """The root's width and height."""
        attrs = XWindowAttributes()
        _x.XGetWindowAttributes(self.display, self.root, ctypes.byref(attrs))
        return attrs.width, attrs.height

    def grab(self, x, y, width, height):
        """The root's pixels in that rectangle (what the screen shows there), 32 bits each."""
        image = _x.XGetImage(self.display, self.root, x, y, width, height, 0xFFFFFFFF, _ZPIXMAP)
        if not image:
            return None
        data = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * image.contents.height)
        _x.XFree(image.contents.data)
        _x.XFree(image)
        return data


def flat(pixels, step=7):
    """Whether a grab is one colour alone (every `step`th pixel looked at)."""
    return len(set(pixels[i:i + 4] for i in range(0, len(pixels), 4 * step))) <= 1


def crop(pixels, width, x, y, w, h):
    """The rectangle (x, y, w, h) of a grab `width` pixels wide."""
    return b"".join(pixels[((y + row) * width + x) * 4:((y + row) * width + x + w) * 4] for row in range(h))
