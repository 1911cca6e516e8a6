# Checks that the manual page's synopsis lists the same command forms, in the same order, as the
# usage text that the tool prints when it runs without arguments, so that the two stay in step.
#   cmake -DTOOL=<bootvarctl> -DMANPAGE=<bootvarctl.1> [-DEMULATOR=<command|arg|...>] -P check-synopsis.cmake
# EMULATOR runs a cross-built tool (its arguments separated by "|").
string(REPLACE "|" ";" emulator "${EMULATOR}")
execute_process(COMMAND ${emulator} ${TOOL}
                OUTPUT_VARIABLE usage ERROR_VARIABLE banner RESULT_VARIABLE status)
if(NOT status EQUAL 255)
  message(FATAL_ERROR "bootvarctl without arguments exited with ${status}, not 255:\n${usage}${banner}")
endif()

# Usage lines that start with the program name as invoked name one command form each.
set(from_usage)
string(LENGTH "${TOOL} " prefix_length)
string(REPLACE "\n" ";" lines "${usage}")
foreach(line IN LISTS lines)
  string(FIND "${line}" "${TOOL} " at)
  if(at EQUAL 0)
    string(SUBSTRING "${line}" ${prefix_length} -1 form)
    string(STRIP "${form}" form)
    list(APPEND from_usage "${form}")
  endif()
endforeach()

# The synopsis: one ".I" line of arguments after each ".B bootvarctl".
set(from_manpage)
set(in_synopsis FALSE)
file(STRINGS "${MANPAGE}" page)
foreach(line IN LISTS page)
  if(line MATCHES "^\\.SH ")
    set(in_synopsis FALSE)
    if(line STREQUAL ".SH SYNOPSIS")
      set(in_synopsis TRUE)
    endif()
  elseif(in_synopsis AND line MATCHES "^\\.I (.*)$")
    list(APPEND from_manpage "${CMAKE_MATCH_1}")
  endif()
endforeach()

if(NOT from_usage OR NOT from_usage STREQUAL from_manpage)
  string(REPLACE ";" "\n  " u "${from_usage}")
  string(REPLACE ";" "\n  " m "${from_manpage}")
  message(FATAL_ERROR "The manual page's synopsis and the usage text differ.\n"
                      "usage text:\n  ${u}\nmanual page:\n  ${m}")
endif()
list(LENGTH from_usage count)
message(STATUS "synopsis and usage text agree on ${count} command forms")
