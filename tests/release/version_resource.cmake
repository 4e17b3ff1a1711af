# A program carries a version resource with the project's version and its own name: read back from
# the linked program with the resource compiler, which decompiles a PE file's resources.
#   cmake -DWINDRES=<windres> -DEXE=<program.exe> -DNAME=<harkwire|harkwire-list|harkwire-app> -DVERSION=<x.y.z>
#         -P version_resource.cmake
execute_process(COMMAND ${WINDRES} -J coff -O rc -i ${EXE} OUTPUT_VARIABLE rc RESULT_VARIABLE failed ERROR_VARIABLE err)
if(failed)
  message(FATAL_ERROR "${WINDRES} could not read the resources of ${EXE}: ${err}")
endif()
message(STATUS "${rc}")
string(REPLACE "." ", " numbers "${VERSION}")
set(expected
  "VERSIONINFO"
  " FILEVERSION ${numbers}, 0\n"
  " PRODUCTVERSION ${numbers}, 0\n"
  "VALUE \"FileVersion\", \"${VERSION}\"\n"
  "VALUE \"ProductVersion\", \"${VERSION}\"\n"
  "VALUE \"ProductName\", \"harkwire\"\n"
  "VALUE \"OriginalFilename\", \"${NAME}.exe\"\n"
  "VALUE \"InternalName\", \"${NAME}\"\n"
  "VALUE \"LegalCopyright\", \"Copyright (c) 2026 the harkwire authors. MIT License.\"\n")
foreach(piece IN LISTS expected)
  string(FIND "${rc}" "${piece}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the version resource lacks: ${piece}")
  endif()
endforeach()
