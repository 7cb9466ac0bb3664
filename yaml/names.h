// The strings the binding hands to the interpreter again and again, made once
// at set-up (names::table.create()) and kept for the life of the process, as
// the rest of the module's state is: attribute, method and global names in
// `names`, constant texts the parser and emitter produce in `texts`.
#pragma once

#include "native/names.h"

namespace yamlbind {

namespace names {

inline constinit native::NameTable table;

// Attributes and methods of streams, nodes, events and the loader or dumper.
inline native::Name read{table, "read"};
inline native::Name name{table, "name"};
inline native::Name write{table, "write"};
inline native::Name encoding{table, "encoding"};
inline native::Name resolve{table, "resolve"};
inline native::Name descend_resolver{table, "descend_resolver"};
inline native::Name ascend_resolver{table, "ascend_resolver"};
inline native::Name start_mark{table, "start_mark"};
inline native::Name end_mark{table, "end_mark"};
inline native::Name tag{table, "tag"};
inline native::Name value{table, "value"};
inline native::Name style{table, "style"};
inline native::Name flow_style{table, "flow_style"};
inline native::Name anchor{table, "anchor"};
inline native::Name implicit{table, "implicit"};
inline native::Name explicit_{table, "explicit"};
inline native::Name version{table, "version"};
inline native::Name tags{table, "tags"};
inline native::Name update{table, "update"};
inline native::Name dunder_class{table, "__class__"};
inline native::Name dunder_dict{table, "__dict__"};
inline native::Name dunder_new{table, "__new__"};

// Module globals: the package, the pickling helper and the bound classes.
inline native::Name yaml{table, "yaml"};
inline native::Name _restore_Mark{table, "_restore_Mark"};

inline native::Name YAMLError{table, "YAMLError"};
inline native::Name ReaderError{table, "ReaderError"};
inline native::Name ScannerError{table, "ScannerError"};
inline native::Name ParserError{table, "ParserError"};
inline native::Name ComposerError{table, "ComposerError"};
inline native::Name ConstructorError{table, "ConstructorError"};
inline native::Name EmitterError{table, "EmitterError"};
inline native::Name SerializerError{table, "SerializerError"};
inline native::Name RepresenterError{table, "RepresenterError"};

inline native::Name StreamStartToken{table, "StreamStartToken"};
inline native::Name StreamEndToken{table, "StreamEndToken"};
inline native::Name DirectiveToken{table, "DirectiveToken"};
inline native::Name DocumentStartToken{table, "DocumentStartToken"};
inline native::Name DocumentEndToken{table, "DocumentEndToken"};
inline native::Name BlockSequenceStartToken{table, "BlockSequenceStartToken"};
inline native::Name BlockMappingStartToken{table, "BlockMappingStartToken"};
inline native::Name BlockEndToken{table, "BlockEndToken"};
inline native::Name FlowSequenceStartToken{table, "FlowSequenceStartToken"};
inline native::Name FlowMappingStartToken{table, "FlowMappingStartToken"};
inline native::Name FlowSequenceEndToken{table, "FlowSequenceEndToken"};
inline native::Name FlowMappingEndToken{table, "FlowMappingEndToken"};
inline native::Name KeyToken{table, "KeyToken"};
inline native::Name ValueToken{table, "ValueToken"};
inline native::Name BlockEntryToken{table, "BlockEntryToken"};
inline native::Name FlowEntryToken{table, "FlowEntryToken"};
inline native::Name AliasToken{table, "AliasToken"};
inline native::Name AnchorToken{table, "AnchorToken"};
inline native::Name TagToken{table, "TagToken"};
inline native::Name ScalarToken{table, "ScalarToken"};

inline native::Name StreamStartEvent{table, "StreamStartEvent"};
inline native::Name StreamEndEvent{table, "StreamEndEvent"};
inline native::Name DocumentStartEvent{table, "DocumentStartEvent"};
inline native::Name DocumentEndEvent{table, "DocumentEndEvent"};
inline native::Name AliasEvent{table, "AliasEvent"};
inline native::Name ScalarEvent{table, "ScalarEvent"};
inline native::Name SequenceStartEvent{table, "SequenceStartEvent"};
inline native::Name SequenceEndEvent{table, "SequenceEndEvent"};
inline native::Name MappingStartEvent{table, "MappingStartEvent"};
inline native::Name MappingEndEvent{table, "MappingEndEvent"};

inline native::Name ScalarNode{table, "ScalarNode"};
inline native::Name SequenceNode{table, "SequenceNode"};
inline native::Name MappingNode{table, "MappingNode"};

}  // namespace names

namespace texts {

using names::table;

// Encoding names of a stream start.
inline native::Name utf_8{table, "utf-8"};
inline native::Name utf_16_le{table, "utf-16-le"};
inline native::Name utf_16_be{table, "utf-16-be"};
// Scalar styles.
inline native::Name style_plain{table, ""};
inline native::Name style_single{table, "'"};
inline native::Name style_double{table, "\""};
inline native::Name style_literal{table, "|"};
inline native::Name style_folded{table, ">"};
// Directive token names.
inline native::Name YAML{table, "YAML"};
inline native::Name TAG{table, "TAG"};
// Input names of a parser that reads no named stream.
inline native::Name unicode_input{table, "<unicode string>"};
inline native::Name byte_input{table, "<byte string>"};
inline native::Name file_input{table, "<file>"};
// Line-break settings of the emitter.
inline native::Name cr{table, "\r"};
inline native::Name ln{table, "\n"};
inline native::Name crln{table, "\r\n"};
// The pieces of str(Mark).
inline native::Name mark_in{table, "  in \""};
inline native::Name mark_line{table, "\", line "};
inline native::Name mark_column{table, ", column "};

}  // namespace texts

}  // namespace yamlbind
