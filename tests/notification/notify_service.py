#!/usr/bin/env python3
"""A stand-in desktop notification service for the tests.

Owns org.freedesktop.Notifications on the session bus and appends every Notify call to a file,
one JSON object per line. Writes "ready" to a second file once the name is owned. The
capabilities it announces are read, at each call, from CAPS_FILE (comma-separated) when that file
exists; otherwise they are "body" and "body-markup", as most notification servers announce.
Usage: notify_service.py RECORD_FILE READY_FILE [CAPS_FILE]
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Notifications"


class Service(dbus.service.Object):
    def __init__(self, bus, record_path, caps_path):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.record_path = record_path
        self.caps_path = caps_path
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        record = {
            "app_name": str(app_name),
            "replaces_id": int(replaces_id),
            "app_icon": str(app_icon),
            "summary": str(summary),
            "body": str(body),
            "actions": [str(a) for a in actions],
            "hints": sorted(str(k) for k in hints.keys()),
            "expire_timeout": int(expire_timeout),
        }
        with open(self.record_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
        nid = self.next_id
        self.next_id += 1
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        if self.caps_path:
            try:
                with open(self.caps_path, encoding="utf-8") as f:
                    return [c.strip() for c in f.read().split(",") if c.strip()]
            except FileNotFoundError:
                pass
        return ["body", "body-markup"]

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("tidewick-test", "tidewick", "1.0", "1.2")

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        pass


def main():
    record_path, ready_path = sys.argv[1], sys.argv[2]
    caps_path = sys.argv[3] if len(sys.argv) > 3 else None
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(IFACE, bus, do_not_queue=True)
    service = Service(bus, record_path, caps_path)
    with open(ready_path, "w", encoding="utf-8") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    main()
