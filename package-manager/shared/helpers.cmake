# The helper set both package-manager modules link. Each module compiles its
# own copy: list ${PM_HELPER_SOURCES} among its sources and add
# ${PM_HELPER_INCLUDES} to its include directories.
set(PM_HELPER_SOURCES ${CMAKE_CURRENT_LIST_DIR}/generic.cpp)
set(PM_HELPER_INCLUDES ${CMAKE_CURRENT_LIST_DIR})
