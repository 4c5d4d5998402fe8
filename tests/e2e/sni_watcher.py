"""A minimal StatusNotifierWatcher, the part of a tray host that items register with.

    /usr/bin/python3 sni_watcher.py

Owns org.kde.StatusNotifierWatcher on the session bus (DBUS_SESSION_BUS_ADDRESS),
says a host is registered, and records every item that registers as
"bus-name/object/path" in RegisteredStatusNotifierItems. Prints "ready" once the
name is owned.
"""

from gi.repository import Gio, GLib

XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""
NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"

items = []


def emit(bus, signal, value=None):
    bus.emit_signal(None, PATH, NAME, signal, GLib.Variant("(s)", (value,)) if value is not None else None)


def method_call(bus, sender, path, interface, method, parameters, invocation):
    if method == "RegisterStatusNotifierItem":
        service = parameters.unpack()[0]
        # Items give either their object path (on the caller's name) or a bus name.
        item = f"{sender}{service}" if service.startswith("/") else f"{service}/StatusNotifierItem"
        if item not in items:
            items.append(item)
        invocation.return_value(None)
        emit(bus, "StatusNotifierItemRegistered", item)
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def get_property(bus, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def name_owner_changed(bus, sender, path, interface, signal, parameters):
    name, old, new = parameters.unpack()
    if not new and old:
        for item in [i for i in items if i.startswith(old + "/")]:
            items.remove(item)
            emit(bus, "StatusNotifierItemUnregistered", item)


def main():
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object(PATH, info, method_call, get_property, None)
    bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                         "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, name_owner_changed)

    def acquired(connection, name):
        print("ready", flush=True)

    def lost(connection, name):
        loop.quit()

    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
    loop.run()


if __name__ == "__main__":
    main()
