#!/usr/bin/env python3
"""The anchor of bench/endurance.py: a bare WebKitGTK window with the program's engine settings
(its own web context and memory budget, the document-viewer cache model, no hardware
acceleration, no DMA-BUF renderer), 1240 × 800, showing the page at ADDRESS and nothing else.
SIGUSR2 makes it give its own freed heap back to the system, as the program does under
automation, and run SCRIPT in its page. Prints "prête" once the page has loaded.

    endurance-fenetre.py ADDRESS SCRIPT
"""
import os
import signal
import sys

os.environ.setdefault("WEBKIT_DISABLE_DMABUF_RENDERER", "1")

import ctypes  # noqa: E402

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

LIBC = ctypes.CDLL("libc.so.6")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    budget = WebKit2.MemoryPressureSettings.new()
    budget.set_memory_limit(200)
    budget.set_conservative_threshold(0.25)
    budget.set_strict_threshold(0.5)
    budget.set_kill_threshold(0)
    contexte = WebKit2.WebContext(memory_pressure_settings=budget)
    contexte.set_cache_model(WebKit2.CacheModel.DOCUMENT_VIEWER)
    reglages = WebKit2.Settings(javascript_can_open_windows_automatically=False, enable_developer_extras=False,
                                enable_back_forward_navigation_gestures=False, allow_file_access_from_file_urls=False,
                                allow_universal_access_from_file_urls=False, enable_media_stream=False,
                                enable_webrtc=False)
    reglages.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    vue = WebKit2.WebView(web_context=contexte, settings=reglages)
    fenetre = Gtk.Window(title="fenêtre nue")
    fenetre.set_default_size(1240, 800)
    fenetre.add(vue)
    fenetre.connect("destroy", Gtk.main_quit)

    def chargee(_vue, evenement):
        if evenement == WebKit2.LoadEvent.FINISHED:
            print("prête", flush=True)

    def collecter():
        LIBC.malloc_trim(0)
        vue.evaluate_javascript(sys.argv[2], -1, None, None, None, None, None)
        return GLib.SOURCE_CONTINUE

    vue.connect("load-changed", chargee)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, collecter)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: Gtk.main_quit() or GLib.SOURCE_REMOVE)
    vue.load_uri(sys.argv[1])
    fenetre.show_all()
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
