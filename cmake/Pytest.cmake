# Tests run pytest from Debian's python3-pytest on our CPython 3.13 through a
# folder holding only pytest, its own dependencies and xdist (python3-pytest-xdist
# with python3-execnet, which runs the suite in parallel), never the rest of the
# system's dist-packages. The folder carries no entry points: xdist is loaded
# with -p xdist.plugin.
set(PYTEST_DIST_PACKAGES "/usr/lib/python3/dist-packages" CACHE PATH
    "Where Debian's python3-pytest is installed")
set(PYTEST_PATH "${CMAKE_BINARY_DIR}/pytest-path")
file(MAKE_DIRECTORY "${PYTEST_PATH}")
foreach(_entry pytest _pytest pluggy iniconfig packaging py.py attr attrs xdist execnet)
  if(EXISTS "${PYTEST_DIST_PACKAGES}/${_entry}" AND NOT EXISTS "${PYTEST_PATH}/${_entry}")
    file(CREATE_LINK "${PYTEST_DIST_PACKAGES}/${_entry}" "${PYTEST_PATH}/${_entry}" SYMBOLIC)
  endif()
endforeach()
