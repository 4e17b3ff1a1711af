# The man page as CI checks it: mandoc's lint has nothing to say about it (no style message either),
# and it names the project's version.
#   cmake -DPAGE=<page.1> -DVERSION=<x.y.z> -P man_page.cmake
execute_process(COMMAND mandoc -Tlint ${PAGE} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE failed)
if(failed OR NOT out STREQUAL "")
  message(FATAL_ERROR "mandoc -Tlint ${PAGE} (status ${failed}):\n${out}")
endif()
file(STRINGS ${PAGE} title REGEX "^\\.TH ")
get_filename_component(program ${PAGE} NAME_WE)
string(TOUPPER ${program} heading)
if(NOT title MATCHES "^\\.TH ${heading} 1 [0-9]+-[0-9]+-[0-9]+ \"harkwire ${VERSION}\" ")
  message(FATAL_ERROR "the page's title line does not name harkwire ${VERSION}: ${title}")
endif()
