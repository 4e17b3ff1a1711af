# Makes the Linux packages into WORK, as the `package` targets make them into their build folders:
# the Debian package from this build, the tarball from the shipped build (glibc 2.31 and later).
#   cmake -DCPACK=<cpack> -DCONFIG=<CPackConfig.cmake> -DSHIPPED_CONFIG=<shipped CPackConfig.cmake>
#         -DWORK=<dir> -DVERSION=<x.y.z> -P make.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
if(NOT EXISTS "${SHIPPED_CONFIG}")
  message(FATAL_ERROR "no ${SHIPPED_CONFIG}: cmake --preset shipped && cmake --build --preset shipped first")
endif()
foreach(config "${CONFIG}" "${SHIPPED_CONFIG}")
  execute_process(COMMAND ${CPACK} --config ${config} -B ${WORK}
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE failed)
  message(STATUS "${out}")
  if(failed)
    message(FATAL_ERROR "cpack --config ${config} failed")
  endif()
endforeach()
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(made harkwire_${VERSION}_${arch}.deb harkwire-${VERSION}-linux-x86_64.tar.gz)
  if(NOT EXISTS ${WORK}/${made})
    message(FATAL_ERROR "cpack made no ${made}")
  endif()
endforeach()
