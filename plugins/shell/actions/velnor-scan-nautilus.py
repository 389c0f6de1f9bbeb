# GNOME Files extension: installed as /usr/share/nautilus-python/extensions/velnor-scan.py
# (python3-nautilus loads it, for the nautilus of Debian 12 and later: extension API 4.0).
# It puts "Scan with VELNOR Granite" in the context menu of local files and folders while
# /opt/VELNOR/Granite/Velnor.Gui is installed, and starts Velnor.ShellExtension with each
# selected path as an argument of its own, byte for byte, never through a shell.
import os

import gi

gi.require_version("Nautilus", "4.0")
from gi.repository import GLib, GObject, Nautilus  # noqa: E402

LAUNCHER = "/opt/VELNOR/Granite/Velnor.ShellExtension"
GUI = "/opt/VELNOR/Granite/Velnor.Gui"
MENU_TEXT = "Scan with VELNOR Granite"


def local_paths(files):
    """The selection's paths, or None when one of them is not a local file."""
    paths = []
    for info in files:
        location = info.get_location()
        path = location.get_path() if location is not None else None
        if path is None:
            return None
        paths.append(path)
    return paths


def start_scan(paths):
    # Bytes, as the file system names them (a name need not be UTF-8), and "--" so that no
    # path is read as an option. The file manager's main loop reaps the launcher.
    argv = [os.fsencode(LAUNCHER), b"--"] + [os.fsencode(path) for path in paths]
    pid = os.posix_spawn(argv[0], argv, os.environ)
    GLib.child_watch_add(GLib.PRIORITY_DEFAULT, pid, lambda *_: None)


class VelnorScanMenu(GObject.GObject, Nautilus.MenuProvider):
    def get_file_items(self, files):
        if not os.access(GUI, os.X_OK):
            return []
        paths = local_paths(files)
        if not paths:
            return []
        item = Nautilus.MenuItem(name="VelnorScan::Scan", label=MENU_TEXT,
                                 tip="Scan the selected files and folders for threats",
                                 icon="security-high")
        item.connect("activate", lambda _item: start_scan(paths))
        return [item]
