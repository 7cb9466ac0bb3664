// Marks a symbol that other native code binds to; everything else is hidden.
#pragma once

#define NATIVE_EXPORT __attribute__((visibility("default")))
