/* The C baselines of the D-Bus benchmarks: the same libdbus work as the
 * Python module does, without any Python objects. Loaded with ctypes. */
#include <dbus/dbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Appends an a{sv} of n entries mixing int32, string, double and boolean
 * values, then reads every key and value back. Returns the entries read. */
int relay_bench_dict(int n) {
    DBusMessage *msg = dbus_message_new_method_call(NULL, "/", NULL, "M");
    DBusMessageIter it, array, entry, variant;
    char key[32], value[32];
    dbus_message_iter_init_append(msg, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &array);
    for (int i = 0; i < n; i++) {
        const char *k = key, *v = value;
        snprintf(key, sizeof key, "key%d", i);
        dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, NULL, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &k);
        switch (i % 4) {
        case 0: {
            dbus_int32_t x = i;
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "i", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &x);
            break;
        }
        case 1:
            snprintf(value, sizeof value, "value%d", i);
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &v);
            break;
        case 2: {
            double x = i * 0.5;
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "d", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_DOUBLE, &x);
            break;
        }
        default: {
            dbus_bool_t x = i & 1;
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "b", &variant);
            dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &x);
        }
        }
        dbus_message_iter_close_container(&entry, &variant);
        dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(&it, &array);

    int count = 0;
    size_t total = 0;
    dbus_message_iter_init(msg, &it);
    dbus_message_iter_recurse(&it, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY) {
        DBusBasicValue k, v;
        dbus_message_iter_recurse(&array, &entry);
        dbus_message_iter_get_basic(&entry, &k);
        total += strlen(k.str);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        dbus_message_iter_get_basic(&variant, &v);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_STRING)
            total += strlen(v.str);
        count++;
        dbus_message_iter_next(&array);
    }
    dbus_message_unref(msg);
    return total ? count : -1;
}

/* Appends n bytes as one fixed array and reads them back into a new buffer,
 * freed after the message, as the Python side frees its message and then the
 * bytes object it read. Returns the length read. */
int relay_bench_bytes(const char *data, int n) {
    DBusMessage *msg = dbus_message_new_method_call(NULL, "/", NULL, "M");
    DBusMessageIter it, array;
    dbus_message_iter_init_append(msg, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "y", &array);
    dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, n);
    dbus_message_iter_close_container(&it, &array);
    const char *back;
    int len = 0;
    dbus_message_iter_init(msg, &it);
    dbus_message_iter_recurse(&it, &array);
    dbus_message_iter_get_fixed_array(&array, &back, &len);
    char *copy = malloc(len + 1);
    memcpy(copy, back, len);
    dbus_message_unref(msg);
    int result = copy[len / 2] >= 0 ? len : -len;
    free(copy);
    return result;
}

/* A private connection to the bus daemon at address, registered on the bus,
 * or NULL. */
DBusConnection *relay_bench_connect(const char *address) {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *conn = dbus_connection_open_private(address, &error);
    if (!conn || !dbus_bus_register(conn, &error)) {
        dbus_error_free(&error);
        if (conn) {
            dbus_connection_close(conn);
            dbus_connection_unref(conn);
        }
        return NULL;
    }
    return conn;
}

void relay_bench_disconnect(DBusConnection *conn) {
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
}

static DBusMessage *ping(void) {
    return dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus.Peer", "Ping");
}

/* n blocking Peer.Ping calls to the bus daemon: the replies. */
int relay_bench_ping(DBusConnection *conn, int n) {
    DBusError error;
    dbus_error_init(&error);
    int replies = 0;
    for (int i = 0; i < n; i++) {
        DBusMessage *call = ping();
        DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, call, -1, &error);
        dbus_message_unref(call);
        if (!reply) {
            dbus_error_free(&error);
            break;
        }
        dbus_message_unref(reply);
        replies++;
    }
    return replies;
}

/* n Peer.Ping calls, each a pending call that the connection's own poll
 * loop (read, write, dispatch) runs until its reply is in: the replies. */
int relay_bench_ping_pending(DBusConnection *conn, int n) {
    int replies = 0;
    for (int i = 0; i < n; i++) {
        DBusMessage *call = ping();
        DBusPendingCall *pending = NULL;
        dbus_bool_t sent = dbus_connection_send_with_reply(conn, call, &pending, -1);
        dbus_message_unref(call);
        if (!sent || !pending)
            break;
        while (!dbus_pending_call_get_completed(pending))
            if (!dbus_connection_read_write_dispatch(conn, 1000))
                break;
        DBusMessage *reply = dbus_pending_call_steal_reply(pending);
        dbus_pending_call_unref(pending);
        if (!reply)
            break;
        dbus_message_unref(reply);
        replies++;
    }
    return replies;
}

/* n NameHasOwner calls to the bus daemon, all sent before the first reply is
 * waited for, each with a pending call; then each call's reply, in the order
 * sent, waited for (with dbus_pending_call_block when block is set, else
 * by the connection's poll loop: read, write, dispatch) and its boolean read.
 * Returns the replies that say the name has an owner. */
int relay_bench_name_has_owner(DBusConnection *conn, int n, int block) {
    DBusPendingCall **calls = calloc(n, sizeof *calls);
    if (!calls)
        return -1;
    const char *name = "org.freedesktop.DBus";
    int sent = 0;
    for (; sent < n; sent++) {
        DBusMessage *call = dbus_message_new_method_call(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner");
        DBusMessageIter it;
        dbus_message_iter_init_append(call, &it);
        dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &name);
        dbus_bool_t ok = dbus_connection_send_with_reply(conn, call, &calls[sent], -1);
        dbus_message_unref(call);
        if (!ok || !calls[sent])
            break;
    }
    int owned = 0;
    for (int i = 0; i < sent; i++) {
        if (block)
            dbus_pending_call_block(calls[i]);
        else
            while (!dbus_pending_call_get_completed(calls[i]))
                if (!dbus_connection_read_write_dispatch(conn, 1000))
                    break;
        DBusMessage *reply = dbus_pending_call_steal_reply(calls[i]);
        dbus_pending_call_unref(calls[i]);
        DBusMessageIter it;
        if (reply && dbus_message_iter_init(reply, &it) &&
            dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t has_owner;
            dbus_message_iter_get_basic(&it, &has_owner);
            owned += has_owner != 0;
        }
        if (reply)
            dbus_message_unref(reply);
    }
    free(calls);
    return owned;
}
