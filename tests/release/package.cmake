# The release zip: harkwire-<version>-win64.zip holds one folder of that name with harkwire.exe,
# harkwire-list.exe and harkwire-app.exe (the programs as built), README.md and LICENSE, and nothing else.
#   cmake -DCPACK=<cpack> -DCONFIG=<CPackConfig.cmake> -DWORK=<dir> -DVERSION=<x.y.z> -DEXE=<harkwire.exe>
#         -DLIST_EXE=<harkwire-list.exe> -DAPP_EXE=<harkwire-app.exe> -DSOURCE=<checkout> -P package.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND ${CPACK} -G ZIP --config ${CONFIG} -B ${WORK}
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cpack failed:\n${out}")
endif()
set(name harkwire-${VERSION}-win64)
set(zip ${WORK}/${name}.zip)
if(NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack made no ${name}.zip:\n${out}")
endif()

file(MAKE_DIRECTORY ${WORK}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK}/unpacked RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${zip} does not unpack")
endif()
file(GLOB_RECURSE files RELATIVE ${WORK}/unpacked ${WORK}/unpacked/*)
list(SORT files)
message(STATUS "${name}.zip: ${files}")
if(NOT files STREQUAL "${name}/LICENSE;${name}/README.md;${name}/harkwire-app.exe;${name}/harkwire-list.exe;${name}/harkwire.exe")
  message(FATAL_ERROR "unexpected contents of ${name}.zip: ${files}")
endif()
foreach(pair "harkwire.exe;${EXE}" "harkwire-list.exe;${LIST_EXE}" "harkwire-app.exe;${APP_EXE}" "README.md;${SOURCE}/README.md" "LICENSE;${SOURCE}/LICENSE")
  list(GET pair 0 packed)
  list(GET pair 1 original)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${WORK}/unpacked/${name}/${packed} ${original}
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${packed} in the zip differs from ${original}")
  endif()
endforeach()
