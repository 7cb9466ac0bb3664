// The C side of the repository benchmark: look-ups in the introspection
// repository with the library alone. Loaded with ctypes.
#include "native/compat/girepository.h"

#define BENCH_EXPORT extern "C" __attribute__((visibility("default")))

// Finds each (namespace, name) and reads the info's name: the infos found.
BENCH_EXPORT int gi_bench_lookup(const char **namespaces, const char **names, int n) {
    GIRepository *repo = gi_repository_dup_default();
    int found = 0;
    for (int i = 0; i < n; i++) {
        GIBaseInfo *info = gi_repository_find_by_name(repo, namespaces[i], names[i]);
        if (info) {
            found += gi_base_info_get_name(info) != nullptr;
            gi_base_info_unref(info);
        }
    }
    return found;
}
