// The fixed str constants of the engine, interned once per process so that
// every module sees the same objects and dict look-ups hit on identity.
#pragma once

#include <Python.h>

// Keeps the engine's constant strings in one list, so that declaration, definition and interning
// cannot drift apart. Each entry pairs a C++ identifier with its text, and a user of the list
// passes a macro X that turns the pair into code. This header expands it into extern declarations,
// and strings.cpp expands it twice more, into null pointers and into the body of intern_strings.
// The pointers are therefore null until that function has run, and code that uses them must come
// after it. To add a string, add one entry here.
#define SIFT_STRINGS(X)                                                          \
    /* CharInfo attributes */                                                    \
    X(character, "character") X(printable, "printable") X(alpha, "alpha")        \
    X(upper, "upper") X(lower, "lower") X(space, "space") X(digit, "digit")      \
    X(is_ascii, "is_ascii") X(case_variable, "case_variable") X(flags, "flags")  \
    X(accentuated, "accentuated") X(latin, "latin") X(is_cjk, "is_cjk")          \
    X(is_arabic, "is_arabic") X(is_glyph, "is_glyph") X(punct, "punct")          \
    X(sym, "sym")                                                                \
    /* companion names */                                                        \
    X(COMMON_CJK_CHARACTERS, "COMMON_CJK_CHARACTERS")                            \
    X(COMMON_SAFE_ASCII_CHARACTERS, "COMMON_SAFE_ASCII_CHARACTERS")              \
    X(TRACE, "TRACE")                                                            \
    X(UNICODE_SECONDARY_RANGE_KEYWORD, "UNICODE_SECONDARY_RANGE_KEYWORD")        \
    X(_ACCENTUATED, "_ACCENTUATED") X(_ARABIC, "_ARABIC")                        \
    X(_ARABIC_ISOLATED_FORM, "_ARABIC_ISOLATED_FORM") X(_CJK, "_CJK")            \
    X(_HANGUL, "_HANGUL") X(_HIRAGANA, "_HIRAGANA") X(_KATAKANA, "_KATAKANA")    \
    X(_LATIN, "_LATIN") X(_THAI, "_THAI") X(_GLYPH_MASK, "_GLYPH_MASK")          \
    X(_character_flags, "_character_flags") X(is_emoticon, "is_emoticon")        \
    X(is_punctuation, "is_punctuation") X(is_separator, "is_separator")          \
    X(is_symbol, "is_symbol") X(remove_accent, "remove_accent")                  \
    X(unicode_range, "unicode_range")                                            \
    X(is_suspiciously_successive_range, "is_suspiciously_successive_range")      \
    X(mess_ratio, "mess_ratio") X(lru_cache, "lru_cache")                        \
    X(getLogger, "getLogger") X(log, "log") X(maxsize, "maxsize")                \
    X(version_info, "version_info") X(FREQUENCIES, "FREQUENCIES")                \
    X(KO_NAMES, "KO_NAMES") X(ZH_NAMES, "ZH_NAMES")                              \
    X(LANGUAGE_SUPPORTED_COUNT, "LANGUAGE_SUPPORTED_COUNT")                      \
    X(TOO_SMALL_SEQUENCE, "TOO_SMALL_SEQUENCE")                                  \
    X(_FREQUENCIES_SET, "_FREQUENCIES_SET")                                      \
    X(_FREQUENCIES_RANK, "_FREQUENCIES_RANK")                                    \
    X(is_accentuated, "is_accentuated") X(is_latin, "is_latin")                  \
    X(is_multi_byte_encoding, "is_multi_byte_encoding")                          \
    X(is_unicode_range_secondary, "is_unicode_range_secondary")                  \
    X(encoding_languages, "encoding_languages")                                  \
    X(mb_encoding_languages, "mb_encoding_languages")                            \
    X(get_target_features, "get_target_features")                                \
    X(coherence_ratio, "coherence_ratio") X(Counter, "Counter")                  \
    X(import_module, "import_module") X(IncrementalDecoder, "IncrementalDecoder") \
    X(importlib, "importlib") X(errors, "errors") X(ignore, "ignore")            \
    X(decode, "decode") X(most_common, "most_common")                            \
    X(key, "key") X(reverse, "reverse") X(sorted, "sorted") X(sum, "sum")         \
    X(max, "max") X(round, "round") X(OSError, "OSError") X(ValueError, "ValueError")                                              \
    /* methods and dunders */                                                    \
    X(isprintable, "isprintable") X(isalpha, "isalpha") X(isupper, "isupper")    \
    X(islower, "islower") X(feed_info, "feed_info") X(update, "update")          \
    X(ratio, "ratio")                                                            \
    X(dunder_quern_attrs, "__quern_attrs__") X(dunder_name, "__name__")          \
    X(dunder_file, "__file__") X(dunder_package, "__package__")                  \
    X(dunder_spec, "__spec__") X(dunder_loader, "__loader__")                    \
    X(dunder_path, "__path__") X(dunder_module, "__module__")                    \
    X(dunder_init_subclass, "__init_subclass__")                                 \
    X(submodule_search_locations, "submodule_search_locations")                  \
    X(origin, "origin") X(is_package, "is_package")                              \
    /* literals of the rules */                                                  \
    X(lit_Latin, "Latin") X(lit_Emoticons, "Emoticons")                          \
    X(lit_Combining, "Combining") X(lit_Hiragana, "Hiragana")                    \
    X(lit_Katakana, "Katakana") X(lit_CJK, "CJK") X(lit_Hangul, "Hangul")        \
    X(lit_Basic_Latin, "Basic Latin") X(lit_Punctuation, "Punctuation")          \
    X(lit_Forms, "Forms") X(lit_space, " ") X(lit_empty, "")                     \
    X(lit_newline, "\n") X(lit_glyphsift, "glyphsift")                           \
    X(lit_Latin_Based, "Latin Based") X(lit_comma, ",")                          \
    X(lit_em_dash, "\u2014") X(lit_Japanese, "Japanese")                         \
    X(lit_Chinese, "Chinese") X(lit_Korean, "Korean")

namespace sift {
namespace str {
// Takes the pair but uses only the identifier: X(alpha, "alpha") becomes extern PyObject *alpha;
// in namespace str. The semicolon belongs to the macro because the list puts nothing between its
// entries. Without extern, each source file including this header would define the pointers itself
// and the link would fail on duplicates. An identifier must be a valid C++ name and appear once in
// the list, which is why texts such as "Basic Latin" and "__name__" go under lit_Basic_Latin and
// dunder_name. Two identifiers may still share a text, since interning gives them the same object.
#define SIFT_DECLARE_STRING(ident, text) extern PyObject *ident;
// The reference behind each pointer belongs to namespace str and is kept for good, so users treat
// the pointers as borrowed and take a reference of their own before giving one away. The text must
// be a string literal, not a char pointer, because intern_strings takes its length from
// sizeof(text) - 1: "Latin" occupies 6 bytes and gives 5. Pointers already set are skipped there,
// so a repeated call is harmless, and one made after a failure resumes at the first string still
// null. SIFT_STRINGS stays defined after this expansion because strings.cpp needs it again.
SIFT_STRINGS(SIFT_DECLARE_STRING)
#undef SIFT_DECLARE_STRING
}  // namespace str

// Interns every string above; 0 or -1.
int intern_strings();
}  // namespace sift
