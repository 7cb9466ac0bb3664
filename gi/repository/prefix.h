// The name a C constant is given in Python once the prefix its type shares
// is taken off (MY_SIZE_SMALL with MY_SIZE_ is SMALL).
#pragma once

#include <cstring>

namespace gi {

// A pointer into name. The prefix ends at the first position where name
// differs from it by anything but "_"; a name that keeps the whole prefix
// loses it, except that the rest never starts with a digit: the "_" or
// letter before it stays (MY_SIZE_2_X is _2_X).
inline const char *strip_constant_prefix(const char *name, const char *prefix) {
    size_t n = strlen(prefix);
    for (size_t i = 0; i < n; i++) {
        if (name[i] != prefix[i] && name[i] != '_')
            return name + i;
    }
    for (size_t j = n + 1; j-- > 0;) {
        char c = name[j];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')
            return name + j;
    }
    return name;
}

}  // namespace gi
