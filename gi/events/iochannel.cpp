// Reading a GLib I/O channel into bytes without the interpreter lock.
#include "events/events.h"

#include <algorithm>
#include <vector>

#include "native/gil.h"
#include "types/types.h"

namespace gi {

namespace {

constexpr gsize chunk_size = 8192;

}  // namespace

PyObject *module_io_channel_read(PyObject *, PyObject *args) {
    PyObject *object;
    int max_count;
    if (!PyArg_ParseTuple(args, "Oi:qsl_channel_read", &object, &max_count))
        return nullptr;
    auto *channel = static_cast<GIOChannel *>(boxed_of_type(object, G_TYPE_IO_CHANNEL));
    if (!channel) {
        PyErr_SetString(PyExc_TypeError, "first argument is not a GLib.IOChannel");
        return nullptr;
    }
    if (max_count == 0)
        return PyBytes_FromStringAndSize(nullptr, 0);
    // Every negative count reads to the end: compared as unsigned, it is
    // beyond any total.
    const auto limit = static_cast<guint64>(static_cast<gint64>(max_count));
    return native::guarded([&]() -> PyObject * {
        std::vector<char> buffer;
        gsize total = 0;
        for (;;) {
            gsize chunk = chunk_size;
            if (max_count != -1) {
                if (total >= limit)
                    break;
                chunk = static_cast<gsize>(std::min<guint64>(chunk_size, limit - total));
            }
            if (buffer.size() < total + chunk)
                buffer.resize(total + chunk);
            gsize read = 0;
            GError *error = nullptr;
            GIOStatus status;
            {
                native::GilRelease unlocked;
                status = g_io_channel_read_chars(channel, buffer.data() + total, chunk, &read, &error);
            }
            // What was read before the error is dropped with the buffer. A
            // refused read (a channel not open for reading) logs a critical,
            // which a warnings filter may have turned into an exception.
            if (error_check(&error) || PyErr_Occurred())
                return nullptr;
            if (status == G_IO_STATUS_ERROR) {
                PyErr_SetString(PyExc_OSError, "the channel cannot be read");
                return nullptr;
            }
            total += read;
            if (status != G_IO_STATUS_NORMAL)
                break;
        }
        return PyBytes_FromStringAndSize(buffer.data(), static_cast<Py_ssize_t>(total));
    });
}

}  // namespace gi
