/* yaml_trace tokens|events FILE
 * Prints every token or event libyaml yields for FILE, one per line with its
 * marks, then the error if libyaml fails. The tests print the binding's
 * objects the same way and compare. Strings are printed as hex of their
 * UTF-8 bytes so that no escaping rules can differ. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yaml.h>

/* Main opens the input, attaches it to a libyaml parser and runs one of two loops over it, each
   pulling an item, printing its line and deleting it before the next pull. A line is built left to
   right by small helpers that each print their own leading space, so the order of calls is the
   output format. The parser is the state they share: when a pull fails, the error line is read
   from it. A null string prints as a dash, while an empty one prints nothing after the equals
   sign, so the two stay distinct. */
static void hex(const char *label, const unsigned char *s, size_t n) {
    printf(" %s=", label);
    if (!s) {
        printf("-");
        return;
    }
    for (size_t i = 0; i < n; i++) printf("%02x", s[i]);
}

/* For null-terminated strings only, since the length comes from strlen. Null must not reach
   strlen, so it goes on with length 0 and hex() prints the dash. */
static void str(const char *label, const unsigned char *s) {
    hex(label, s, s ? strlen((const char *)s) : 0);
}

/* Prints libyaml's zero-based numbers unchanged as index:line:column, start then end. A
   one-character token at the very start of the input gives 0:0:0-1:0:1. */
static void marks(yaml_mark_t a, yaml_mark_t b) {
    printf(" %zu:%zu:%zu-%zu:%zu:%zu", a.index, a.line, a.column, b.index, b.line, b.column);
}

static const char *encoding(yaml_encoding_t e) {
    switch (e) {
    case YAML_UTF8_ENCODING: return "utf-8";
    case YAML_UTF16LE_ENCODING: return "utf-16-le";
    case YAML_UTF16BE_ENCODING: return "utf-16-be";
    default: return "-";
    }
}

static void error(yaml_parser_t *p) {
    static const char *kinds[] = {"none", "memory", "reader", "scanner", "parser"};
    /* The table follows libyaml's error enum from 0 up to YAML_PARSER_ERROR. Higher codes would
       index past its end, so they print as "other". */
    printf("ERROR %s", p->error <= YAML_PARSER_ERROR ? kinds[p->error] : "other");
    /* A reader error concerns raw input that could not be decoded, so it is located by offset and
       offending value instead of by marks. */
    if (p->error == YAML_READER_ERROR) {
        printf(" offset=%zu value=%d", p->problem_offset, p->problem_value);
        str("problem", (const unsigned char *)p->problem);
    } else {
        str("context", (const unsigned char *)p->context);
        /* A mark is printed only beside the text it belongs to; without a context its mark carries
           no position. */
        if (p->context)
            printf(" %zu:%zu:%zu", p->context_mark.index, p->context_mark.line, p->context_mark.column);
        str("problem", (const unsigned char *)p->problem);
        if (p->problem)
            printf(" %zu:%zu:%zu", p->problem_mark.index, p->problem_mark.line, p->problem_mark.column);
    }
    printf("\n");
}

static int tokens(yaml_parser_t *p) {
    /* Indexed directly by token type, so the entries must stay in the order of libyaml's token
       enum. */
    static const char *names[] = {"NONE", "STREAM-START", "STREAM-END", "VERSION", "TAG-DIRECTIVE",
                                  "DOCUMENT-START", "DOCUMENT-END", "BLOCK-SEQUENCE-START",
                                  "BLOCK-MAPPING-START", "BLOCK-END", "FLOW-SEQUENCE-START",
                                  "FLOW-SEQUENCE-END", "FLOW-MAPPING-START", "FLOW-MAPPING-END",
                                  "BLOCK-ENTRY", "FLOW-ENTRY", "KEY", "VALUE", "ALIAS", "ANCHOR",
                                  "TAG", "SCALAR"};
    for (;;) {
        yaml_token_t t;
        if (!yaml_parser_scan(p, &t)) {
            error(p);
            /* A scan error is part of the expected output, so the exit status is still 0 once the
               error line is printed. */
            return 0;
        }
        /* After STREAM-END libyaml yields an empty token, which ends the loop without printing a
           line. */
        if (t.type == YAML_NO_TOKEN) return 0;
        printf("%s", names[t.type]);
        marks(t.start_mark, t.end_mark);
        switch (t.type) {
        case YAML_STREAM_START_TOKEN: printf(" %s", encoding(t.data.stream_start.encoding)); break;
        case YAML_VERSION_DIRECTIVE_TOKEN:
            printf(" %d.%d", t.data.version_directive.major, t.data.version_directive.minor);
            break;
        case YAML_TAG_DIRECTIVE_TOKEN:
            str("handle", t.data.tag_directive.handle);
            str("prefix", t.data.tag_directive.prefix);
            break;
        case YAML_ALIAS_TOKEN: str("value", t.data.alias.value); break;
        case YAML_ANCHOR_TOKEN: str("value", t.data.anchor.value); break;
        case YAML_TAG_TOKEN:
            str("handle", t.data.tag.handle);
            str("suffix", t.data.tag.suffix);
            break;
        case YAML_SCALAR_TOKEN:
            /* Scalars may contain zero bytes, so the stored length is used; str() would cut the
               value short. */
            hex("value", t.data.scalar.value, t.data.scalar.length);
            printf(" style=%d", t.data.scalar.style);
            break;
        default: break;
        }
        printf("\n");
        yaml_token_delete(&t);
    }
}

static int events(yaml_parser_t *p) {
    /* Indexed by event type, so the order must match libyaml's event enum. */
    static const char *names[] = {"NONE", "STREAM-START", "STREAM-END", "DOCUMENT-START",
                                  "DOCUMENT-END", "ALIAS", "SCALAR", "SEQUENCE-START",
                                  "SEQUENCE-END", "MAPPING-START", "MAPPING-END"};
    for (;;) {
        yaml_event_t e;
        if (!yaml_parser_parse(p, &e)) {
            error(p);
            return 0;
        }
        if (e.type == YAML_NO_EVENT) return 0;
        printf("%s", names[e.type]);
        marks(e.start_mark, e.end_mark);
        switch (e.type) {
        case YAML_STREAM_START_EVENT: printf(" %s", encoding(e.data.stream_start.encoding)); break;
        case YAML_DOCUMENT_START_EVENT:
            printf(" implicit=%d", e.data.document_start.implicit);
            if (e.data.document_start.version_directive)
                printf(" version=%d.%d", e.data.document_start.version_directive->major,
                       e.data.document_start.version_directive->minor);
            /* The directives form an array whose end pointer is one past the last entry. With no
               directives the loop body never runs. */
            for (yaml_tag_directive_t *d = e.data.document_start.tag_directives.start;
                 d && d != e.data.document_start.tag_directives.end; d++) {
                str("handle", d->handle);
                str("prefix", d->prefix);
            }
            break;
        case YAML_DOCUMENT_END_EVENT: printf(" implicit=%d", e.data.document_end.implicit); break;
        case YAML_ALIAS_EVENT: str("anchor", e.data.alias.anchor); break;
        case YAML_SCALAR_EVENT:
            str("anchor", e.data.scalar.anchor);
            str("tag", e.data.scalar.tag);
            /* The first flag says the tag may be omitted in plain style, the second in any other
               style. An untagged plain scalar gives 1,0 and an untagged quoted one 0,1. */
            printf(" implicit=%d,%d", e.data.scalar.plain_implicit, e.data.scalar.quoted_implicit);
            hex("value", e.data.scalar.value, e.data.scalar.length);
            printf(" style=%d", e.data.scalar.style);
            break;
        case YAML_SEQUENCE_START_EVENT:
            str("anchor", e.data.sequence_start.anchor);
            str("tag", e.data.sequence_start.tag);
            printf(" implicit=%d style=%d", e.data.sequence_start.implicit, e.data.sequence_start.style);
            break;
        case YAML_MAPPING_START_EVENT:
            str("anchor", e.data.mapping_start.anchor);
            str("tag", e.data.mapping_start.tag);
            printf(" implicit=%d style=%d", e.data.mapping_start.implicit, e.data.mapping_start.style);
            break;
        default: break;
        }
        printf("\n");
        yaml_event_delete(&e);
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: yaml_trace tokens|events FILE\n");
        return 2;
    }
    FILE *f = fopen(argv[2], "rb");
    if (!f) {
        perror(argv[2]);
        return 2;
    }
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return 1;
    /* The parser reads from the file as the loops pull items and does not own it, so the file
       stays open until the parser is deleted. */
    yaml_parser_set_input_file(&parser, f);
    /* Any first argument other than "tokens" selects events. */
    int rc = strcmp(argv[1], "tokens") == 0 ? tokens(&parser) : events(&parser);
    yaml_parser_delete(&parser);
    fclose(f);
    return rc;
}
