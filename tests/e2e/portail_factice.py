#!/usr/bin/env python3
"""A stand-in desktop portal on the session bus: only the appearance setting.

Prints "pret" once it owns its name; each line "schema N" on standard input changes the
color-scheme and sends SettingChanged.
"""
import sys
import threading

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>
"""
CHEMIN = "/org/freedesktop/portal/desktop"
schema = int(sys.argv[1]) if len(sys.argv) > 1 else 1
boucle = GLib.MainLoop()
connexion = None


def appel(conn, expediteur, chemin, interface, methode, parametres, invocation):
    espace, cle = parametres.unpack()
    if (espace, cle) != ("org.freedesktop.appearance", "color-scheme"):
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "absent")
        return
    valeur = GLib.Variant("u", schema)
    if methode == "Read":
        valeur = GLib.Variant("v", valeur)
    invocation.return_value(GLib.Variant("(v)", (valeur,)))


def nom_acquis(conn, nom):
    print("pret", flush=True)


def bus_pret(conn, nom):
    global connexion
    connexion = conn
    noeud = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    conn.register_object(CHEMIN, noeud.interfaces[0], appel, None, None)


def changer(nouveau):
    global schema
    schema = nouveau
    connexion.emit_signal(None, CHEMIN, "org.freedesktop.portal.Settings", "SettingChanged",
                          GLib.Variant("(ssv)", ("org.freedesktop.appearance", "color-scheme", GLib.Variant("u", nouveau))))
    print("change", flush=True)
    return False


def lire_entree():
    for ligne in sys.stdin:
        mots = ligne.split()
        if len(mots) == 2 and mots[0] == "schema":
            GLib.idle_add(changer, int(mots[1]))
    GLib.idle_add(boucle.quit)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                 bus_pret, nom_acquis, lambda *a: boucle.quit())
threading.Thread(target=lire_entree, daemon=True).start()
boucle.run()
