"""What every stand-in desktop portal of the tests shares: the portal's bus name and
object, the request objects it answers on, and serving until the name is lost."""

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"


def request_path(sender, token):
    """The request object a portal call from `sender` with `token` is answered on."""
    return f"{PATH}/request/{sender[1:].replace('.', '_')}/{token}"


def serve(xml, method_call, version):
    """Registers `xml`'s interfaces on the portal object (every "version" property reads
    `version`), owns the portal's name on the session bus, prints "ready" and runs."""
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for info in Gio.DBusNodeInfo.new_for_xml(xml).interfaces:
        bus.register_object(PATH, info, method_call, lambda *_: GLib.Variant("u", version), None)
    Gio.bus_own_name_on_connection(bus, NAME, Gio.BusNameOwnerFlags.DO_NOT_QUEUE,
                                   lambda *_: print("ready", flush=True), lambda *_: loop.quit())
    loop.run()
