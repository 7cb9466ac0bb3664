#include "strings.h"

namespace sift {
namespace str {
#define SIFT_DEFINE_STRING(ident, text) PyObject *ident = nullptr;
SIFT_STRINGS(SIFT_DEFINE_STRING)
#undef SIFT_DEFINE_STRING
}  // namespace str

int intern_strings() {
    // Strings stay alive for the life of the process, as every module shares them.
#define SIFT_INTERN_STRING(ident, text)                                         \
    if (!str::ident) {                                                          \
        str::ident = PyUnicode_DecodeUTF8(text, sizeof(text) - 1, "surrogatepass"); \
        if (!str::ident)                                                        \
            return -1;                                                          \
        PyUnicode_InternInPlace(&str::ident);                                   \
    }
    SIFT_STRINGS(SIFT_INTERN_STRING)
#undef SIFT_INTERN_STRING
    return 0;
}

}  // namespace sift
