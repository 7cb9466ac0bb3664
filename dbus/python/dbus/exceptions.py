"""Stand-in exception module of the companion dbus package."""


class DBusException(Exception):
    """An error reported by libdbus or by a peer; ``_dbus_error_name`` names it."""

    def __init__(self, *args, **kwargs):
        name = kwargs.pop("name", None)
        if kwargs:
            raise TypeError("DBusException does not take keyword arguments %r" % list(kwargs))
        super().__init__(*args)
        if name is not None:
            self._dbus_error_name = name

    def get_dbus_name(self):
        return getattr(self, "_dbus_error_name", None)
