// The attribute and method names read or called on the hot paths, interned
// once per process (names::table.create() in the init function) so that no
// look-up builds a string. Every module object of the process shares them,
// so they live as long as the process does.
#pragma once

#include "native/names.h"

namespace vesk::names {

inline constinit native::NameTable table;

inline native::Name dunder_class{table, "__class__"};
inline native::Name dunder_conform{table, "__conform__"};
inline native::Name dunder_dict{table, "__dict__"};
inline native::Name dunder_module{table, "__module__"};
inline native::Name dunder_name{table, "__name__"};
inline native::Name dunder_providedBy{table, "__providedBy__"};
inline native::Name dunder_provides{table, "__provides__"};
inline native::Name dunder_self{table, "__self__"};
inline native::Name dunder_implemented{table, "__implemented__"};
inline native::Name dunder_adapt{table, "__adapt__"};
inline native::Name _generation{table, "_generation"};
inline native::Name _registry{table, "_registry"};
inline native::Name ro{table, "ro"};
inline native::Name _call_conform{table, "_call_conform"};
inline native::Name _uncached_lookup{table, "_uncached_lookup"};
inline native::Name _uncached_lookupAll{table, "_uncached_lookupAll"};
inline native::Name _uncached_subscriptions{table, "_uncached_subscriptions"};
inline native::Name changed{table, "changed"};
inline native::Name _CALL_CUSTOM_ADAPT{table, "_CALL_CUSTOM_ADAPT"};

}  // namespace vesk::names
