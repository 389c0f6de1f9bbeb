#!/usr/bin/python3
"""Plays a file manager choosing "Scan with VELNOR Granite" on the given paths.

  file_manager.py nautilus EXTENSION INSTALL_FOLDER PATH...
      loads the GNOME Files extension on the real Nautilus 4.0 interfaces, asks it for the
      items of the selection, prints "items: N" and activates the first one;
  file_manager.py thunar UCA_XML INSTALL_FOLDER PATH...
      takes the action from a Thunar uca.xml, builds its command as Thunar does (each %F
      path quoted by GLib's g_shell_quote, the line run by /bin/sh -c, in the first path's
      folder), prints "items: 1" and runs it.

INSTALL_FOLDER stands for /opt/VELNOR/Granite. Paths are taken as bytes, as the file
manager has them.
"""
import ctypes
import importlib.util
import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

INSTALLED = "/opt/VELNOR/Granite"


def nautilus(extension, folder, paths):
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GObject

    class FileInfo(GObject.GObject):
        """What the extension reads of a selected file (NautilusFileInfo's location)."""

        def __init__(self, path):
            super().__init__()
            self.location = Gio.File.new_for_path(path)

        def get_location(self):
            return self.location

    spec = importlib.util.spec_from_file_location("velnor_scan", extension)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.LAUNCHER = module.LAUNCHER.replace(INSTALLED, folder)
    module.GUI = module.GUI.replace(INSTALLED, folder)
    items = module.VelnorScanMenu().get_file_items([FileInfo(p) for p in paths])
    print("items: %d" % len(items), flush=True)
    if items:
        print("label: %s" % items[0].props.label, flush=True)
        items[0].activate()


def thunar(uca, folder, paths):
    glib = ctypes.CDLL("libglib-2.0.so.0")
    glib.g_shell_quote.restype = ctypes.c_void_p
    glib.g_shell_quote.argtypes = [ctypes.c_char_p]
    glib.g_free.argtypes = [ctypes.c_void_p]

    def shell_quote(raw):
        quoted = glib.g_shell_quote(raw)
        text = ctypes.string_at(quoted)
        glib.g_free(quoted)
        return text

    for action in ElementTree.parse(uca).getroot().iter("action"):
        if action.findtext("unique-id") == "velnor-scan-with-granite":
            break
    else:
        print("items: 0", flush=True)
        return
    print("items: 1", flush=True)
    print("label: %s" % action.findtext("name"), flush=True)
    command = action.findtext("command").replace(INSTALLED, folder).encode()
    raw = [os.fsencode(p) for p in paths]
    line = b""
    at = 0
    while at < len(command):
        if command[at:at + 1] == b"%" and at + 1 < len(command):
            code = command[at + 1:at + 2]
            if code == b"F":
                line += b" ".join(shell_quote(p) for p in raw)
            elif code == b"%":
                line += b"%"
            at += 2
            continue
        line += command[at:at + 1]
        at += 1
    subprocess.run([b"/bin/sh", b"-c", line], cwd=os.path.dirname(raw[0]), check=True)


if __name__ == "__main__":
    kind, source, folder = sys.argv[1:4]
    paths = sys.argv[4:]
    {"nautilus": nautilus, "thunar": thunar}[kind](source, folder, paths)
