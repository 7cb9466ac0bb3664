"""The exception raised for a GLib error."""


class GError(RuntimeError):
    def __init__(self, message="unknown error", domain="tarsi-error", code=0):
        super().__init__(message)
        self.message = message
        self.domain = domain
        self.code = code

    def __str__(self):
        return f"{self.domain}: {self.message} ({self.code})"

    def matches(self, domain, code):
        # The domain is compared by name: a quark (what the library's
        # *_error_quark functions return) is first turned into its name.
        if isinstance(domain, int):
            from gi.repository import GLib
            domain = GLib.quark_to_string(domain)
        return self.domain == domain and self.code == code
