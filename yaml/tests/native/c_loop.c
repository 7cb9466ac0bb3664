/* Runs libyaml's parser or scanner over a buffer and counts what it yields:
 * the work raw_parse() and raw_scan() do, without any Python in between. */
#include <stddef.h>
#include <yaml.h>

long c_parse_count(const unsigned char *data, size_t size) {
    yaml_parser_t parser;
    yaml_event_t event;
    long count = 0;
    if (!yaml_parser_initialize(&parser)) return -1;
    yaml_parser_set_input_string(&parser, data, size);
    for (;;) {
        if (!yaml_parser_parse(&parser, &event)) {
            count = -1;
            break;
        }
        int end = event.type == YAML_NO_EVENT;
        yaml_event_delete(&event);
        if (end) break;
        count++;
    }
    yaml_parser_delete(&parser);
    return count;
}

long c_scan_count(const unsigned char *data, size_t size) {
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
