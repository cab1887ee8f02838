# Turns data/sqf-commands.tsv into C++ initialisers, one `{"name", FORMS},` line per command, where
# FORMS has bit 1 for a nular form, 2 for a unary form and 4 for a binary form.
# Run as: cmake -DINPUT=... -DOUTPUT=... -P commandTable.cmake
file(STRINGS "${INPUT}" lines ENCODING UTF-8)
get_filename_component(name "${INPUT}" NAME)
set(out "// Generated from data/${name} by cmake/commandTable.cmake; do not edit.\n")
foreach(line IN LISTS lines)
  # The heading; `#` alone is a command (array # index).
  if(line MATCHES "^# ")
    continue()
  endif()
  # Each field after the name is marked, so that none is empty: an empty group of a match may
  # leave CMAKE_MATCH_<n> holding what an earlier match put there.
  string(REPLACE "\t" "\t=" marked "${line}")
  if(NOT marked MATCHES "^([^\t]+)\t(=[^\t]*)\t(=[^\t]*)\t(=[^\t]*)$")
    message(FATAL_ERROR "${INPUT}: a line without four tab-separated fields: ${line}")
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(forms 0)
  if(CMAKE_MATCH_2 STREQUAL "=yes")
    math(EXPR forms "${forms} | 1")
  endif()
  if(NOT CMAKE_MATCH_3 STREQUAL "=")
    math(EXPR forms "${forms} | 2")
  endif()
  if(NOT CMAKE_MATCH_4 STREQUAL "=")
    math(EXPR forms "${forms} | 4")
  endif()
  if(name MATCHES "[\"\\\\]")
    message(FATAL_ERROR "${INPUT}: a command name that needs escaping: ${name}")
  endif()
  string(APPEND out "{\"${name}\", ${forms}},\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${out}")
# Only a changed table rebuilds what includes it.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
