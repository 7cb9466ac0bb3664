# version_number(<out> <version>)
# A library's "major.minor.micro" version as one number C code can compare in
# #if: major * 10000 + minor * 100 + micro (1.74.0 is 17400).
function(version_number out version)
  string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" _matched "${version}")
  if(NOT _matched)
    message(FATAL_ERROR "unreadable library version '${version}'")
  endif()
  math(EXPR _number "${CMAKE_MATCH_1} * 10000 + ${CMAKE_MATCH_2} * 100 + ${CMAKE_MATCH_3}")
  set(${out} ${_number} PARENT_SCOPE)
endfunction()
