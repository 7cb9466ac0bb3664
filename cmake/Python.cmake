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

# Two importable trees. stage/ holds what ships: the shipped extension modules
# alone, each at its package path. test-stage/ is what the suites, the demo and
# the benchmarks put on the path: the stand-in companion packages, the tests'
# own modules and helpers, links to the shipped modules at their package paths
# (a regular package's __path__ is one folder, so the stand-in yaml/ holds the
# link to _yaml), and bench-lib/, the benchmarks' anchors and floors.
set(STAGE_DIR "${CMAKE_BINARY_DIR}/stage")
set(TEST_STAGE_DIR "${CMAKE_BINARY_DIR}/test-stage")
set(BENCH_LIB_DIR "${TEST_STAGE_DIR}/bench-lib")
# A build folder laid out before the split held everything in stage/: empty
# it once, so that it holds only what this build puts there.
if(NOT EXISTS "${CMAKE_BINARY_DIR}/.stage-split" AND EXISTS "${STAGE_DIR}")
  file(REMOVE_RECURSE "${STAGE_DIR}" "${CMAKE_BINARY_DIR}/bench-lib")
endif()
file(TOUCH "${CMAKE_BINARY_DIR}/.stage-split")
file(MAKE_DIRECTORY "${STAGE_DIR}" "${TEST_STAGE_DIR}" "${BENCH_LIB_DIR}")

# Where `cmake --install` puts the modules, relative to the prefix: the
# interpreter's platform library folder for a plain prefix. A distribution
# with a layout of its own gives it (-DPYTHON_INSTALL_PLATLIB=lib/python3/dist-packages).
execute_process(
  COMMAND "${Python3_EXECUTABLE}" -c
    "import sysconfig; print(sysconfig.get_path('platlib', 'posix_prefix', {'base': '', 'platbase': ''}).lstrip('/'))"
  OUTPUT_VARIABLE _platlib OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(PYTHON_INSTALL_PLATLIB "${_platlib}" CACHE STRING
    "Folder under the install prefix that receives the extension modules")
