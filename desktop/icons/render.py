"""Renders the scalable icon into the fixed sizes of the hicolor theme.
Run with a Python that has gi (python3-gi) after changing korvantis.svg:
/usr/bin/python3 desktop/icons/render.py"""
import os

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (16, 22, 24, 32, 48, 64, 128, 256, 512)

for size in SIZES:
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(os.path.join(HERE, "korvantis.svg"), size, size)
    folder = os.path.join(HERE, "hicolor", "%dx%d" % (size, size))
    os.makedirs(folder, exist_ok=True)
    pixbuf.savev(os.path.join(folder, "korvantis.png"), "png", ["compression"], ["9"])
