// A callback body that does not take its entry cannot be made a callback:
// nothing would hold the lock while it runs.
#include "native/entry.h"

int unguarded(int value) { return value; }
int (*from_c)(int) = native::callback<unguarded>;
