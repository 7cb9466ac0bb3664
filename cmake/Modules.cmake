# add_python_module(<target> MODULE <dotted.name> SOURCES ... [TEST]
#                   [LIBRARIES ...] [INCLUDES ...] [DEFINITIONS ...] [HELPER_SETS ...])
# Builds one extension module named with the interpreter's own suffix. A shipped
# module is built into stage/ at the package path its dotted name gives
# (yaml._yaml -> stage/yaml/_yaml.so), linked from the same path in test-stage/
# and installed into PYTHON_INSTALL_PLATLIB. TEST marks a module of the tests:
# it is built into test-stage/ alone and never installed.
# The init function and symbols marked NATIVE_EXPORT are the only ones visible.
function(add_python_module target)
  cmake_parse_arguments(ARG "TEST" "MODULE" "SOURCES;LIBRARIES;INCLUDES;DEFINITIONS;HELPER_SETS" ${ARGN})
  if(NOT ARG_MODULE)
    set(ARG_MODULE ${target})
  endif()
  string(REPLACE "." ";" _parts "${ARG_MODULE}")
  list(POP_BACK _parts _leaf)
  string(REPLACE ";" "/" _package_dir "${_parts}")
  Python3_add_library(${target} MODULE WITH_SOABI ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE native_common ${ARG_HELPER_SETS} ${ARG_LIBRARIES})
  target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL -Wl,--no-undefined-version)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${_leaf})
  if(ARG_TEST)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${TEST_STAGE_DIR}/${_package_dir}")
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${STAGE_DIR}/${_package_dir}")
  link_into_test_stage(${target} "${_package_dir}")
  install(TARGETS ${target} LIBRARY DESTINATION "${PYTHON_INSTALL_PLATLIB}/${_package_dir}")
endfunction()

# link_into_test_stage(<target> <package-dir>)
# A relative link in test-stage/ to a shipped module, made at configure time
# (it dangles until the module is first built).
function(link_into_test_stage target package_dir)
  get_target_property(_name ${target} OUTPUT_NAME)
  get_target_property(_suffix ${target} SUFFIX)
  set(_folder "${TEST_STAGE_DIR}/${package_dir}")
  file(MAKE_DIRECTORY "${_folder}")
  file(RELATIVE_PATH _back "${_folder}" "${STAGE_DIR}/${package_dir}")
  if(NOT _back)
    set(_back .)
  endif()
  file(CREATE_LINK "${_back}/${_name}${_suffix}" "${_folder}/${_name}${_suffix}" SYMBOLIC)
endfunction()

# stage_python_tree(<dir>)
# Copies a folder of stand-in companion packages and helpers into the tests'
# tree, keeping their package paths (dir/yaml/__init__.py -> test-stage/yaml/__init__.py).
function(stage_python_tree dir)
  get_filename_component(_root "${dir}" ABSOLUTE)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS RELATIVE "${_root}" "${_root}/*")
  foreach(_file ${_files})
    if(_file MATCHES "__pycache__|\\.pyc$")
      continue()
    endif()
    configure_file("${_root}/${_file}" "${TEST_STAGE_DIR}/${_file}" COPYONLY)
  endforeach()
endfunction()

# add_native_gtest(<target> SOURCES ... [LIBRARIES ...] [EMBED_PYTHON])
# A C++ unit test over GoogleTest, run by CTest. EMBED_PYTHON links the
# interpreter for tests that need a live one (they call Py_Initialize).
find_package(GTest QUIET)
function(add_native_gtest target)
  cmake_parse_arguments(ARG "EMBED_PYTHON" "" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT GTest_FOUND)
    message(WARNING "GoogleTest not found: ${target} is not built")
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE native_common GTest::gtest_main ${ARG_LIBRARIES})
  if(ARG_EMBED_PYTHON)
    target_link_libraries(${target} PRIVATE Python3::Python)
  endif()
  add_test(NAME ${target} COMMAND ${target})
endfunction()

# add_helper_set(<name> SOURCES ... [INCLUDES ...] [LIBRARIES ...])
# A set of helper sources that each module using it compiles into itself, so
# that every module carries its own copy (and its own copy of any state the
# helpers keep). A module takes one in with add_python_module(... HELPER_SETS <name>).
function(add_helper_set name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES;LIBRARIES" ${ARGN})
  add_library(${name} INTERFACE)
  foreach(_source ${ARG_SOURCES})
    get_filename_component(_absolute "${_source}" ABSOLUTE)
    target_sources(${name} INTERFACE "${_absolute}")
  endforeach()
  foreach(_include ${ARG_INCLUDES})
    get_filename_component(_absolute "${_include}" ABSOLUTE)
    target_include_directories(${name} INTERFACE "${_absolute}")
  endforeach()
  target_link_libraries(${name} INTERFACE ${ARG_LIBRARIES})
endfunction()
