// Preloaded into a test's interpreter: the first dbus_server_allocate_data_slot
// of the process fails, as libdbus's does when it runs out of memory, so that
// the module's set-up fails half-way; later calls reach libdbus's own.
#include <dbus/dbus.h>
#include <dlfcn.h>

extern "C" __attribute__((visibility("default"))) dbus_bool_t
dbus_server_allocate_data_slot(dbus_int32_t *slot) {
    static bool failed_once = false;
    if (!failed_once) {
        failed_once = true;
        return FALSE;
    }
    using Allocate = dbus_bool_t (*)(dbus_int32_t *);
    static const auto real =
        reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "dbus_server_allocate_data_slot"));
    return real(slot);
}
