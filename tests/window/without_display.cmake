# SPDX-License-Identifier: MIT
# Runs PROGRAM with ARGS (separated by |) with no display at all, as over ssh
# or on a text console, in the C locale (messages in Chinese), and checks its exit status (STATUS) and that its standard
# output or error (STREAM: out or err) matches TEXT.
foreach(variable DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM)
  unset(ENV{${variable}})
endforeach()
set(ENV{LC_ALL} C.UTF-8)
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND "${PROGRAM}" ${args} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "${PROGRAM} ${args}: exit status ${status}, not ${STATUS}\nout: ${out}\nerr: ${err}")
endif()
if(NOT "${${STREAM}}" MATCHES "${TEXT}")
  message(FATAL_ERROR "${PROGRAM} ${args}: its std${STREAM} does not match \"${TEXT}\"\nout: ${out}\nerr: ${err}")
endif()
