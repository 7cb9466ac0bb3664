# Finds the CPython 3.13 the modules are built for and tested with. The system
# python3 is never used: its dist-packages hold third-party packages.
# Override with -DPYTHON=/path/to/python3.13 (or the PYTHON environment variable).
if(NOT PYTHON AND DEFINED ENV{PYTHON})
  set(PYTHON "$ENV{PYTHON}")
endif()
if(NOT PYTHON)
  file(GLOB _pyenv_pythons "$ENV{HOME}/.pyenv/versions/3.13*/bin/python3.13")
  if(_pyenv_pythons)
    list(SORT _pyenv_pythons)
    list(REVERSE _pyenv_pythons)
    list(GET _pyenv_pythons 0 PYTHON)
  endif()
endif()
if(NOT PYTHON OR NOT EXISTS "${PYTHON}")
  message(FATAL_ERROR "CPython 3.13 not found; set PYTHON=/path/to/python3.13")
endif()
set(PYTHON "${PYTHON}" CACHE FILEPATH "CPython 3.13 interpreter" FORCE)
set(Python3_EXECUTABLE "${PYTHON}")
find_package(Python3 3.13 EXACT REQUIRED COMPONENTS Interpreter Development.Module
             OPTIONAL_COMPONENTS Development.Embed)
message(STATUS "Python: ${Python3_EXECUTABLE} (${Python3_SOABI})")

# The importable tree every built module and stand-in package is staged into.
set(STAGE_DIR "${CMAKE_BINARY_DIR}/stage")
file(MAKE_DIRECTORY "${STAGE_DIR}")
