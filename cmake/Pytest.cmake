# Tests run pytest from Debian's python3-pytest on our CPython 3.13 through a
# folder holding only pytest and its own dependencies, never the rest of the
# system's dist-packages.
set(PYTEST_DIST_PACKAGES "/usr/lib/python3/dist-packages" CACHE PATH
    "Where Debian's python3-pytest is installed")
set(PYTEST_PATH "${CMAKE_BINARY_DIR}/pytest-path")
file(MAKE_DIRECTORY "${PYTEST_PATH}")
foreach(_entry pytest _pytest pluggy iniconfig packaging py.py attr attrs)
  if(EXISTS "${PYTEST_DIST_PACKAGES}/${_entry}" AND NOT EXISTS "${PYTEST_PATH}/${_entry}")
    file(CREATE_LINK "${PYTEST_DIST_PACKAGES}/${_entry}" "${PYTEST_PATH}/${_entry}" SYMBOLIC)
  endif()
endforeach()
