"""A stand-in for the desktop portal's GlobalShortcuts interface, which Debian 12's
xdg-desktop-portal does not have.

    /usr/bin/python3 fake_portal.py MODE

Owns org.freedesktop.portal.Desktop on the session bus and prints "ready".
MODE "object" and "string" answer CreateSession with the session handle as an
object path or as a string (both forms are in use); after BindShortcuts they emit
Activated for another shortcut, for the right shortcut of another session, then
for "listen" of the caller's session. MODE "refuse" ends the session request
with response 1 (cancelled by the user).

org.lumitone.test.FakePortal answers what a test wants to know: Calls (the names
of the portal methods called so far, and "Response" after each response sent) and
Bound (the last BindShortcuts arguments as JSON).
"""

import json
import sys

from gi.repository import GLib

from portal_stub import PATH, request_path, serve

XML = """
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
    <signal name="Activated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
  </interface>
  <interface name="org.lumitone.test.FakePortal">
    <method name="Calls"><arg type="as" direction="out"/></method>
    <method name="Bound"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"

mode = sys.argv[1]
calls = []
bound = {}


def respond(bus, path, code, results):
    bus.emit_signal(None, path, "org.freedesktop.portal.Request", "Response",
                    GLib.Variant("(ua{sv})", (code, results)))
    bus.flush_sync(None)
    calls.append("Response")


def activate(bus, session, shortcut):
    bus.emit_signal(None, PATH, SHORTCUTS, "Activated",
                    GLib.Variant("(osta{sv})", (session, shortcut, 1, {})))


def method_call(bus, sender, path, interface, method, parameters, invocation):
    if interface == "org.lumitone.test.FakePortal":
        if method == "Calls":
            invocation.return_value(GLib.Variant("(as)", (calls,)))
        else:
            invocation.return_value(GLib.Variant("(s)", (json.dumps(bound, ensure_ascii=False),)))
        return
    calls.append(method)
    if method == "CreateSession":
        options = parameters.unpack()[0]
        request = request_path(sender, options["handle_token"])
        session = f"{PATH}/session/{sender[1:].replace('.', '_')}/{options['session_handle_token']}"
        invocation.return_value(GLib.Variant("(o)", (request,)))
        if mode == "refuse":
            respond(bus, request, 1, {})
        else:
            handle = GLib.Variant("o" if mode == "object" else "s", session)
            respond(bus, request, 0, {"session_handle": handle})
    elif method == "BindShortcuts":
        session, shortcuts, parent, options = parameters.unpack()
        bound.clear()
        bound.update({"session": session, "shortcuts": shortcuts, "parent": parent})
        request = request_path(sender, options["handle_token"])
        invocation.return_value(GLib.Variant("(o)", (request,)))
        respond(bus, request, 0, {"shortcuts": GLib.Variant("a(sa{sv})", [])})
        activate(bus, session, "other")
        activate(bus, f"{PATH}/session/somebody/else", "listen")
        activate(bus, session, "listen")
        bus.flush_sync(None)


def main():
    serve(XML, method_call, 1)


if __name__ == "__main__":
    main()
