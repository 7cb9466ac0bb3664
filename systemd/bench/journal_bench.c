/* The C side of the journal benchmark: libsystemd's own loops over the same
 * journal file the reader opens. Loaded with ctypes. */
#include <stddef.h>
#include <systemd/sd-journal.h>

/* Opens the file with no data threshold, as the benchmark's readers are set. */
sd_journal *journal_bench_open(const char *path) {
    const char *paths[] = {path, NULL};
    sd_journal *j;
    if (sd_journal_open_files(&j, paths, 0) < 0)
        return NULL;
    sd_journal_set_data_threshold(j, 0);
    return j;
}

void journal_bench_close(sd_journal *j) { sd_journal_close(j); }

/* Opens the file, reads every field of every entry, closes it: the bytes read. */
long journal_bench_walk(const char *path) {
    sd_journal *j = journal_bench_open(path);
    if (!j)
        return -1;
    long bytes = 0;
    while (sd_journal_next(j) > 0) {
        const void *data;
        size_t length;
        SD_JOURNAL_FOREACH_DATA(j, data, length)
            bytes += (long)length;
    }
    sd_journal_close(j);
    return bytes;
}

/* From the head, steps through every entry: the entries. */
long journal_bench_next(sd_journal *j) {
    if (sd_journal_seek_head(j) < 0)
        return -1;
    long entries = 0;
    while (sd_journal_next(j) > 0)
        entries++;
    return entries;
}

/* From the head, reads the MESSAGE field of every entry: the bytes read. */
long journal_bench_message(sd_journal *j) {
    if (sd_journal_seek_head(j) < 0)
        return -1;
    long bytes = 0;
    while (sd_journal_next(j) > 0) {
        const void *data;
        size_t length;
        if (sd_journal_get_data(j, "MESSAGE", &data, &length) < 0)
            return -1;
        bytes += (long)length;
    }
    return bytes;
}
