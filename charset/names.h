// The fixed str constants of the engine, interned once per process so that
// every module sees the same objects and dict look-ups hit on identity. Both
// modules live for the process, so the table is created by whichever starts
// first and never cleared.
#pragma once

#include "native/names.h"

namespace sift::names {

// Ties C++ identifiers to the Python strings used for attribute, global and keyword look-ups, all
// through one table. The names are usable as objects only after table.create() has succeeded, so
// init_module and exec_common call it before any module body runs. Being inline, each constant is
// a single object shared by all the sources that include the header. constinit has the table ready
// before any dynamic initialisation, whatever order that takes.
inline constinit native::NameTable table;

// companion names
inline native::Name COMMON_CJK_CHARACTERS{table, "COMMON_CJK_CHARACTERS"};
// In this group the identifier and the string are spelled alike. A typo in the string still
// compiles and shows up only at run time, as a failed look-up.
inline native::Name COMMON_SAFE_ASCII_CHARACTERS{table, "COMMON_SAFE_ASCII_CHARACTERS"};
// log_line looks this up in the globals of glyphsift.md and requires an int.
inline native::Name TRACE{table, "TRACE"};
inline native::Name UNICODE_SECONDARY_RANGE_KEYWORD{table, "UNICODE_SECONDARY_RANGE_KEYWORD"};
inline native::Name _ACCENTUATED{table, "_ACCENTUATED"};
inline native::Name _ARABIC{table, "_ARABIC"};
inline native::Name _ARABIC_ISOLATED_FORM{table, "_ARABIC_ISOLATED_FORM"};
inline native::Name _CJK{table, "_CJK"};
inline native::Name _HANGUL{table, "_HANGUL"};
inline native::Name _HIRAGANA{table, "_HIRAGANA"};
inline native::Name _KATAKANA{table, "_KATAKANA"};
inline native::Name _LATIN{table, "_LATIN"};
inline native::Name _THAI{table, "_THAI"};
inline native::Name _GLYPH_MASK{table, "_GLYPH_MASK"};
inline native::Name _character_flags{table, "_character_flags"};
inline native::Name is_emoticon{table, "is_emoticon"};
inline native::Name is_punctuation{table, "is_punctuation"};
inline native::Name is_separator{table, "is_separator"};
inline native::Name is_symbol{table, "is_symbol"};
inline native::Name remove_accent{table, "remove_accent"};
inline native::Name unicode_range{table, "unicode_range"};
inline native::Name is_suspiciously_successive_range{table, "is_suspiciously_successive_range"};
inline native::Name mess_ratio{table, "mess_ratio"};
// wrap_in_cache finds this in the module's own globals, so the module body has to import it before
// wrapping a function.
inline native::Name lru_cache{table, "lru_cache"};
inline native::Name getLogger{table, "getLogger"};
// Called as a method of the logger, whereas getLogger is looked up as a module global.
inline native::Name log{table, "log"};
// Serves as a keyword name when wrap_in_cache calls lru_cache with a size.
inline native::Name maxsize{table, "maxsize"};
inline native::Name version_info{table, "version_info"};
inline native::Name FREQUENCIES{table, "FREQUENCIES"};
inline native::Name KO_NAMES{table, "KO_NAMES"};
inline native::Name ZH_NAMES{table, "ZH_NAMES"};
inline native::Name LANGUAGE_SUPPORTED_COUNT{table, "LANGUAGE_SUPPORTED_COUNT"};
inline native::Name TOO_SMALL_SEQUENCE{table, "TOO_SMALL_SEQUENCE"};
inline native::Name _FREQUENCIES_SET{table, "_FREQUENCIES_SET"};
inline native::Name _FREQUENCIES_RANK{table, "_FREQUENCIES_RANK"};
inline native::Name is_accentuated{table, "is_accentuated"};
inline native::Name is_latin{table, "is_latin"};
inline native::Name is_multi_byte_encoding{table, "is_multi_byte_encoding"};
inline native::Name is_unicode_range_secondary{table, "is_unicode_range_secondary"};
inline native::Name encoding_languages{table, "encoding_languages"};
inline native::Name mb_encoding_languages{table, "mb_encoding_languages"};
inline native::Name get_target_features{table, "get_target_features"};
inline native::Name coherence_ratio{table, "coherence_ratio"};
inline native::Name Counter{table, "Counter"};
inline native::Name import_module{table, "import_module"};
inline native::Name IncrementalDecoder{table, "IncrementalDecoder"};
inline native::Name importlib{table, "importlib"};
inline native::Name errors{table, "errors"};
inline native::Name ignore{table, "ignore"};
inline native::Name decode{table, "decode"};
inline native::Name most_common{table, "most_common"};
inline native::Name key{table, "key"};
inline native::Name reverse{table, "reverse"};
inline native::Name sorted{table, "sorted"};
inline native::Name sum{table, "sum"};
inline native::Name max{table, "max"};
// Resolved through builtin() and not through the module's globals.
inline native::Name round{table, "round"};
inline native::Name OSError{table, "OSError"};
inline native::Name ValueError{table, "ValueError"};

// methods and dunders
inline native::Name isprintable{table, "isprintable"};
inline native::Name isalpha{table, "isalpha"};
inline native::Name isupper{table, "isupper"};
inline native::Name islower{table, "islower"};
inline native::Name lower{table, "lower"};
// Looked up on each new detector by set_up, which then decides between the native and the Python
// call.
inline native::Name feed_info{table, "feed_info"};
inline native::Name update{table, "update"};
// The dunder_ prefix stands for the leading underscores, because C++ reserves identifiers that
// contain a double underscore.
inline native::Name dunder_quern_attrs{table, "__quern_attrs__"};
inline native::Name dunder_name{table, "__name__"};
// Read from siftcore to locate the library, and set on a module only where it is missing.
inline native::Name dunder_file{table, "__file__"};
inline native::Name dunder_package{table, "__package__"};
inline native::Name dunder_spec{table, "__spec__"};
inline native::Name dunder_loader{table, "__loader__"};
// Set for packages only, as a list holding the one folder of the package's __file__.
inline native::Name dunder_path{table, "__path__"};
inline native::Name dunder_module{table, "__module__"};
inline native::Name dunder_init_subclass{table, "__init_subclass__"};
// Assigned on the finished spec as an attribute, not passed to the ModuleSpec call.
inline native::Name submodule_search_locations{table, "submodule_search_locations"};
// origin and is_package are the keyword names of the ModuleSpec call; their order in the tuple
// must match the order of the values in its argument array.
inline native::Name origin{table, "origin"};
inline native::Name is_package{table, "is_package"};

// literals of the rules
inline native::Name lit_Latin{table, "Latin"};
inline native::Name lit_Emoticons{table, "Emoticons"};
inline native::Name lit_Combining{table, "Combining"};
inline native::Name lit_Hiragana{table, "Hiragana"};
inline native::Name lit_Katakana{table, "Katakana"};
// The lit_ prefix keeps text values apart from look-up names: this is "CJK", while _CJK above is
// "_CJK".
inline native::Name lit_CJK{table, "CJK"};
inline native::Name lit_Hangul{table, "Hangul"};
// An underscore inside a lit_ identifier can stand for a space, as here and in lit_Latin_Based.
inline native::Name lit_Basic_Latin{table, "Basic Latin"};
inline native::Name lit_Punctuation{table, "Punctuation"};
inline native::Name lit_Forms{table, "Forms"};
inline native::Name lit_space{table, " "};
// Becomes the __package__ of a non-package module whose name has no dot.
inline native::Name lit_empty{table, ""};
// Fed by mess_ratio_body as the closing character of a text that did not reach the threshold.
inline native::Name lit_newline{table, "\n"};
// The logger name that debug_output passes to getLogger.
inline native::Name lit_glyphsift{table, "glyphsift"};
inline native::Name lit_Latin_Based{table, "Latin Based"};
inline native::Name lit_comma{table, ","};
// U+2014 EM DASH, in UTF-8 (the compiler's execution character set).
inline native::Name lit_em_dash{table, "\u2014"};
inline native::Name lit_Japanese{table, "Japanese"};
inline native::Name lit_Chinese{table, "Chinese"};
inline native::Name lit_Korean{table, "Korean"};

}  // namespace sift::names
