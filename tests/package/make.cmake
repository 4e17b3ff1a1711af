# Makes the Linux packages from this build into WORK, as `cmake --build --preset host --target
# package` makes them into the build folder.
#   cmake -DCPACK=<cpack> -DCONFIG=<CPackConfig.cmake> -DWORK=<dir> -DVERSION=<x.y.z> -P make.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${WORK}
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE failed)
message(STATUS "${out}")
if(failed)
  message(FATAL_ERROR "cpack failed")
endif()
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(made harkwire_${VERSION}_${arch}.deb harkwire-${VERSION}-linux-x86_64.tar.gz)
  if(NOT EXISTS ${WORK}/${made})
    message(FATAL_ERROR "cpack made no ${made}")
  endif()
endforeach()
