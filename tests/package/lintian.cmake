# Debian's lintian on the .deb in WORK: no errors and no warnings (its status is 0 only without
# errors). Its informational notes are printed for the log.
#   cmake -DWORK=<dir> -DVERSION=<x.y.z> -P lintian.cmake
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(deb ${WORK}/harkwire_${VERSION}_${arch}.deb)
if(NOT EXISTS ${deb})
  message(FATAL_ERROR "no ${deb}")
endif()
execute_process(COMMAND lintian --info --display-level ">=info" ${deb}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
message(STATUS "lintian ${deb} (status ${status}):\n${out}${err}")
if(NOT status EQUAL 0 OR out MATCHES "(^|\n)[EW]: ")
  message(FATAL_ERROR "lintian reports errors or warnings, or did not run")
endif()
