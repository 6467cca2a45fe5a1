#!/usr/bin/python3
"""Screenshots of the stylesheet preview in WebKitGTK, the engine of the real window.

Run under a display (xvfb-run -a ./shoot-webkit.py [output dir]). Every page in the light and the
dark theme at the main window's size, plus the system theme with GTK preferring a dark look.
"""
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "shots-webkit")
os.makedirs(OUT, exist_ok=True)

PAGES = ["home", "models", "usage", "notifications", "settings", "memory"]
JOBS = [(f"{p}-{t}", f"page={p}&theme={t}", False) for p in PAGES for t in ("light", "dark")]
JOBS += [("home-system-dark", "page=home&theme=system", True),
         ("home-light-on-dark-system", "page=home&theme=light", True)]

window = Gtk.Window()
window.set_resizable(False)
window.set_default_size(1160, 800)
view = WebKit2.WebView()
view.set_size_request(1160, 800)
window.add(view)
window.show_all()
settings = Gtk.Settings.get_default()
queue = list(JOBS)


def snapshot_done(source, result, name):
    surface = view.get_snapshot_finish(result)
    surface.write_to_png(os.path.join(OUT, name + ".png"))
    next_job()


def loaded(_view, event, name):
    if event == WebKit2.LoadEvent.FINISHED:
        view.disconnect_by_func(loaded)
        # Let the transitions of the freshly marked items run to their end first.
        GLib.timeout_add(600, lambda: view.get_snapshot(
            WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None,
            snapshot_done, name) and False)


def next_job():
    if not queue:
        Gtk.main_quit()
        return
    name, query, system_dark = queue.pop(0)
    settings.set_property("gtk-application-prefer-dark-theme", system_dark)
    view.connect("load-changed", loaded, name)
    view.load_uri(f"file://{HERE}/preview.html?{query}")


GLib.idle_add(lambda: next_job() and False)
Gtk.main()
print(OUT)
