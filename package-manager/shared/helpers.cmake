# The helper set both package-manager modules carry, each its own copy.
add_helper_set(package_manager_helpers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/generic.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}
  LIBRARIES PkgConfig::APT_PKG)
