"""A stand-in for the desktop portal's FileChooser interface, for tests that
answer the folder chooser without driving a dialog.

    /usr/bin/python3 fake_file_chooser.py ANSWER

Owns org.freedesktop.portal.Desktop on the session bus (FileChooser version 3,
which GTK needs before it asks a portal for a folder) and prints "ready".
ANSWER "cancel" ends every OpenFile request with response 1 (cancelled by the
user); any other ANSWER is the path answered as the chosen folder's file:// URI.
Clients run GTK with GTK_USE_PORTAL=1 to use it.

org.lumitone.test.FakeChooser.Asked answers what was asked so far: a JSON list
of {"parent", "title", "options"} (options holding the plain values).
"""

import json
import sys
import urllib.parse

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.lumitone.test.FakeChooser">
    <method name="Asked"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""
NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"

answer = sys.argv[1]
asked = []


def plain(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).rstrip(b"\0").decode("utf-8", "replace")
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    return str(value)


def method_call(bus, sender, path, interface, method, parameters, invocation):
    if interface == "org.lumitone.test.FakeChooser":
        invocation.return_value(GLib.Variant("(s)", (json.dumps(asked, ensure_ascii=False),)))
        return
    parent, title, options = parameters.unpack()
    asked.append({"parent": parent, "title": title, "options": {k: plain(v) for k, v in options.items()}})
    token = options.get("handle_token", "t")
    request = f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"
    invocation.return_value(GLib.Variant("(o)", (request,)))
    if answer == "cancel":
        code, results = 1, {}
    else:
        uri = "file://" + urllib.parse.quote(answer)
        code, results = 0, {"uris": GLib.Variant("as", [uri])}
    bus.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response",
                    GLib.Variant("(ua{sv})", (code, results)))
    bus.flush_sync(None)


def get_property(bus, sender, path, interface, name):
    return GLib.Variant("u", 3)


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for info in Gio.DBusNodeInfo.new_for_xml(XML).interfaces:
        bus.register_object(PATH, info, method_call, get_property, None)
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda *_: print("ready", flush=True), lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
