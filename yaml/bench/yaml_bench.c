/* The C side of the YAML benchmark: libyaml's own loops over the same input
 * the binding gets, with no Python in between. Loaded with ctypes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yaml.h>

/* What a consumer of an event reads: its kind, its marks and, for nodes,
 * the anchor, tag and value. Folded into a sum so that nothing is skipped. */
static long touch(const yaml_event_t *event) {
    long sum = event->type + (long)event->start_mark.line + (long)event->end_mark.column;
    switch (event->type) {
    case YAML_SCALAR_EVENT:
        sum += (long)event->data.scalar.length + event->data.scalar.style;
        if (event->data.scalar.anchor) sum += event->data.scalar.anchor[0];
        if (event->data.scalar.tag) sum += event->data.scalar.tag[0];
        break;
    case YAML_ALIAS_EVENT:
        sum += event->data.alias.anchor[0];
        break;
    case YAML_SEQUENCE_START_EVENT:
        sum += event->data.sequence_start.style;
        if (event->data.sequence_start.anchor) sum += event->data.sequence_start.anchor[0];
        break;
    case YAML_MAPPING_START_EVENT:
        sum += event->data.mapping_start.style;
        if (event->data.mapping_start.anchor) sum += event->data.mapping_start.anchor[0];
        break;
    default:
        break;
    }
    return sum;
}

/* Parses to the end; returns the events, stream start and end included as
 * raw_parse counts them, or -1 on an error. With sum, also reads every event
 * as touch() does and adds it up there. */
static long parse(yaml_parser_t *parser, long *sum) {
    yaml_event_t event;
    long count = 0;
    for (;;) {
        if (!yaml_parser_parse(parser, &event)) return -1;
        int end = event.type == YAML_NO_EVENT;
        if (sum) *sum += touch(&event);
        yaml_event_delete(&event);
        if (end) return count;
        count++;
    }
}

long yaml_bench_parse(const unsigned char *data, size_t size) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return -1;
    yaml_parser_set_input_string(&parser, data, size);
    long count = parse(&parser, NULL);
    yaml_parser_delete(&parser);
    return count;
}

/* The events as a Python loop over get_event() sees them, each one read. */
long yaml_bench_events(const unsigned char *data, size_t size) {
    yaml_parser_t parser;
    long sum = 0;
    if (!yaml_parser_initialize(&parser)) return -1;
    yaml_parser_set_input_string(&parser, data, size);
    long count = parse(&parser, &sum);
    yaml_parser_delete(&parser);
    return sum > 0 ? count : -1;
}

long yaml_bench_parse_file(const char *path) {
    yaml_parser_t parser;
    FILE *file = fopen(path, "rb");
    if (!file) return -1;
    if (!yaml_parser_initialize(&parser)) {
        fclose(file);
        return -1;
    }
    yaml_parser_set_input_file(&parser, file);
    long count = parse(&parser, NULL);
    yaml_parser_delete(&parser);
    fclose(file);
    return count;
}

long yaml_bench_scan(const unsigned char *data, size_t size) {
    yaml_parser_t parser;
    yaml_token_t token;
    long count = 0;
    if (!yaml_parser_initialize(&parser)) return -1;
    yaml_parser_set_input_string(&parser, data, size);
    for (;;) {
        if (!yaml_parser_scan(&parser, &token)) {
            count = -1;
            break;
        }
        int end = token.type == YAML_NO_TOKEN;
        yaml_token_delete(&token);
        if (end) break;
        count++;
    }
    yaml_parser_delete(&parser);
    return count;
}

/* ---- emitting ------------------------------------------------------------ */

/* A document's events, parsed once, for the emitter loop to build its events
 * from, as a Python emitter builds them from its event objects. */
struct recording {
    yaml_event_t *events;
    size_t count;
};

void yaml_bench_free(struct recording *r) {
    if (!r) return;
    for (size_t i = 0; i < r->count; i++) yaml_event_delete(&r->events[i]);
    free(r->events);
    free(r);
}

struct recording *yaml_bench_record(const unsigned char *data, size_t size) {
    yaml_parser_t parser;
    struct recording *r = calloc(1, sizeof *r);
    size_t capacity = 0;
    if (!r || !yaml_parser_initialize(&parser)) {
        free(r);
        return NULL;
    }
    yaml_parser_set_input_string(&parser, data, size);
    for (;;) {
        if (r->count == capacity) {
            capacity = capacity ? capacity * 2 : 1024;
            yaml_event_t *grown = realloc(r->events, capacity * sizeof *grown);
            if (!grown) break;
            r->events = grown;
        }
        yaml_event_t *event = &r->events[r->count];
        if (!yaml_parser_parse(&parser, event)) break;
        if (event->type == YAML_NO_EVENT) {
            yaml_parser_delete(&parser);
            return r;
        }
        r->count++;
    }
    yaml_parser_delete(&parser);
    yaml_bench_free(r);
    return NULL;
}

struct sink {
    unsigned char *buffer;  /* NULL: count only */
    size_t capacity, length;
};

static int sink_write(void *data, unsigned char *bytes, size_t size) {
    struct sink *sink = data;
    if (sink->buffer) {
        if (sink->length + size > sink->capacity) return 0;
        memcpy(sink->buffer + sink->length, bytes, size);
    }
    sink->length += size;
    return 1;
}

/* A new event with the content of a recorded one, through the same calls an
 * emitter's user makes (each copies the strings it is given). */
static int rebuild(yaml_event_t *out, const yaml_event_t *in) {
    switch (in->type) {
    case YAML_STREAM_START_EVENT:
        return yaml_stream_start_event_initialize(out, YAML_UTF8_ENCODING);
    case YAML_STREAM_END_EVENT:
        return yaml_stream_end_event_initialize(out);
    case YAML_DOCUMENT_START_EVENT:
        return yaml_document_start_event_initialize(
            out, in->data.document_start.version_directive, in->data.document_start.tag_directives.start,
            in->data.document_start.tag_directives.end, in->data.document_start.implicit);
    case YAML_DOCUMENT_END_EVENT:
        return yaml_document_end_event_initialize(out, in->data.document_end.implicit);
    case YAML_ALIAS_EVENT:
        return yaml_alias_event_initialize(out, in->data.alias.anchor);
    case YAML_SCALAR_EVENT:
        return yaml_scalar_event_initialize(
            out, in->data.scalar.anchor, in->data.scalar.tag, in->data.scalar.value,
            (int)in->data.scalar.length, in->data.scalar.plain_implicit,
            in->data.scalar.quoted_implicit, in->data.scalar.style);
    case YAML_SEQUENCE_START_EVENT:
        return yaml_sequence_start_event_initialize(
            out, in->data.sequence_start.anchor, in->data.sequence_start.tag,
            in->data.sequence_start.implicit, in->data.sequence_start.style);
    case YAML_SEQUENCE_END_EVENT:
        return yaml_sequence_end_event_initialize(out);
    case YAML_MAPPING_START_EVENT:
        return yaml_mapping_start_event_initialize(
            out, in->data.mapping_start.anchor, in->data.mapping_start.tag,
            in->data.mapping_start.implicit, in->data.mapping_start.style);
    case YAML_MAPPING_END_EVENT:
        return yaml_mapping_end_event_initialize(out);
    default:
        return 0;
    }
}

/* Emits the recorded events with libyaml's default settings; returns the
 * bytes written (into out when it is not NULL), or -1 on an error. */
long yaml_bench_emit(const struct recording *r, unsigned char *out, size_t capacity) {
    yaml_emitter_t emitter;
    yaml_event_t event;
    struct sink sink = {out, capacity, 0};
    if (!r || !yaml_emitter_initialize(&emitter)) return -1;
    yaml_emitter_set_output(&emitter, sink_write, &sink);
    long result = -1;
    size_t i = 0;
    for (; i < r->count; i++) {
        if (!rebuild(&event, &r->events[i]) || !yaml_emitter_emit(&emitter, &event)) break;
    }
    if (i == r->count && yaml_emitter_flush(&emitter)) result = (long)sink.length;
    yaml_emitter_delete(&emitter);
    return result;
}
