"""A stand-in for the desktop portal's FileChooser on a test's private session bus,
so that GTK's GtkFileChooserNative (with GTK_USE_PORTAL=1) asks it instead of
opening a dialog no test can see.

    /usr/bin/python3 tests/support/fake_chooser.py ANSWER

Owns org.freedesktop.portal.Desktop and prints "ready"; it also answers the
ProxyResolver portal ("direct://"), which GLib asks once GTK_USE_PORTAL=1. Every OpenFile call is
answered, on its request object, with ANSWER as the chosen file or folder
(a path; "" = the user cancelled). org.lumitone.test.FakeChooser tells a test
what happened and changes the answer:

    Calls() -> s     JSON list of {"method", "title", "options"} so far
    Answer(s path)   the answer from now on
"""

import json
import sys

from gi.repository import Gio, GLib

from portal_stub import PATH, request_path, serve

XML = """
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ProxyResolver">
    <method name="Lookup">
      <arg type="s" direction="in"/><arg type="as" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.lumitone.test.FakeChooser">
    <method name="Calls"><arg type="s" direction="out"/></method>
    <method name="Answer"><arg type="s" direction="in"/></method>
  </interface>
</node>
"""

answer = sys.argv[1] if len(sys.argv) > 1 else ""
calls = []


def plain(value):
    """A GVariant's value as JSON can hold it."""
    if isinstance(value, GLib.Variant):
        value = value.unpack()
    if isinstance(value, (bytes, bytearray)):
        return value.decode("utf-8", "replace")
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def respond(bus, sender, path, chosen):
    if chosen:
        results = {"uris": GLib.Variant("as", [Gio.File.new_for_path(chosen).get_uri()])}
        code = 0
    else:
        results, code = {}, 1
    # Sent to the caller alone, as the portal does: GTK subscribes without a match rule.
    bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response", GLib.Variant("(ua{sv})", (code, results)))
    bus.flush_sync(None)
    return False


def method_call(bus, sender, path, interface, method, parameters, invocation):
    global answer
    if interface == "org.freedesktop.portal.ProxyResolver":
        # GLib asks the portal for proxies too once GTK_USE_PORTAL=1: every address is direct.
        invocation.return_value(GLib.Variant("(as)", (["direct://"],)))
        return
    if interface == "org.lumitone.test.FakeChooser":
        if method == "Calls":
            invocation.return_value(GLib.Variant("(s)", (json.dumps(calls, ensure_ascii=False),)))
        else:
            answer = parameters.unpack()[0]
            invocation.return_value(None)
        return
    parent, title, options = parameters.unpack()
    calls.append({"method": method, "parent": parent, "title": title, "options": plain(options)})
    token = options.get("handle_token", f"t{len(calls)}")
    request = request_path(sender, token)
    invocation.return_value(GLib.Variant("(o)", (request,)))
    # A moment later, as a person would: the caller has subscribed to the request by then.
    GLib.timeout_add(300, respond, bus, sender, request, answer)


def main():
    serve(XML, method_call, 3)


if __name__ == "__main__":
    main()
