// Traceback entries for exceptions leaving the module's functions, so that a
// traceback shows where in the binding an error passed through.
#pragma once

namespace yamlbind {

// Adds the entry "yaml._yaml.<qualname>" to the pending exception's traceback.
void add_traceback(const char *qualname);
// The same for "yaml._yaml.<owner>.<method>".
void add_traceback(const char *owner, const char *method);
// Adds an entry whose function name is exactly `funcname`.
void add_traceback_named(const char *funcname);

}  // namespace yamlbind
