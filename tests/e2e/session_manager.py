"""A stand-in for GNOME's session manager, enough for a client that registers and
is asked whether the session may end, then told it ends.

    /usr/bin/python3 session_manager.py

Owns org.gnome.SessionManager on the session bus (DBUS_SESSION_BUS_ADDRESS), prints
"ready" once the name is owned, then one line for each thing a client does:
"registered <app id>" and "response <app id> <true|false>". A line "<signal> <app id>"
on standard input sends that client the signal ("QueryEndSession", "EndSession").
"""

import sys

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg name="app_id" type="s" direction="in"/><arg name="client_startup_id" type="s" direction="in"/>
      <arg name="client_id" type="o" direction="out"/>
    </method>
    <method name="UnregisterClient"><arg name="client_id" type="o" direction="in"/></method>
    <method name="Inhibit">
      <arg name="app_id" type="s" direction="in"/><arg name="toplevel_xid" type="u" direction="in"/>
      <arg name="reason" type="s" direction="in"/><arg name="flags" type="u" direction="in"/>
      <arg name="inhibit_cookie" type="u" direction="out"/>
    </method>
    <method name="Uninhibit"><arg name="inhibit_cookie" type="u" direction="in"/></method>
    <method name="IsInhibited">
      <arg name="flags" type="u" direction="in"/><arg name="is_inhibited" type="b" direction="out"/>
    </method>
  </interface>
</node>
"""
CLIENT_XML = """
<node>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse">
      <arg name="is_ok" type="b" direction="in"/><arg name="reason" type="s" direction="in"/>
    </method>
  </interface>
</node>
"""
NAME = "org.gnome.SessionManager"
PATH = "/org/gnome/SessionManager"
clients = {}  # app id -> (its bus name, its client object path)
paths = {}  # client object path -> app id


def say(line):
    print(line, flush=True)


def manager_call(bus, sender, path, interface, method, parameters, invocation):
    if method == "RegisterClient":
        app_id = parameters.unpack()[0]
        client = f"/org/gnome/SessionManager/Client{len(paths) + 1}"
        bus.register_object(client, CLIENT_INFO, client_call, None, None)
        clients[app_id] = (sender, client)
        paths[client] = app_id
        say(f"registered {app_id}")
        invocation.return_value(GLib.Variant("(o)", (client,)))
    elif method == "Inhibit":
        invocation.return_value(GLib.Variant("(u)", (1,)))
    elif method == "IsInhibited":
        invocation.return_value(GLib.Variant("(b)", (False,)))
    else:
        invocation.return_value(None)


def client_call(bus, sender, path, interface, method, parameters, invocation):
    if method == "EndSessionResponse":
        say(f"response {paths.get(path)} {'true' if parameters.unpack()[0] else 'false'}")
    invocation.return_value(None)


CLIENT_INFO = Gio.DBusNodeInfo.new_for_xml(CLIENT_XML).interfaces[0]


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object(PATH, Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0], manager_call, None, None)

    def on_line(channel, condition):
        line = channel.readline().split()
        if not line:
            loop.quit()
            return False
        name, app_id = line
        if app_id in clients:
            sender, client = clients[app_id]
            bus.emit_signal(sender, client, "org.gnome.SessionManager.ClientPrivate", name,
                            GLib.Variant("(u)", (0,)) if name in ("QueryEndSession", "EndSession") else None)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda *_: say("ready"), lambda *_: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
