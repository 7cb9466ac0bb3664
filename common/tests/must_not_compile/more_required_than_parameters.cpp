// A constant parameter list that requires more parameters than it names must
// not compile.
#include "native/args.h"

constexpr native::Parameters parameters{"f", 2, "only"};
