# The Wine prefix of the test suite, run as a CTest fixture:
#   cmake -DPREFIX=<dir> -DWINE=<loader> -DACTION=up -P prefix.cmake
#       make the prefix once, start a persistent server and the prefix's services, and set which
#       calls a relay trace shows
#   cmake -DPREFIX=<dir> -DACTION=down -P prefix.cmake   stop that prefix's server (and no other)
# No display is needed: the prefix is made without the Gecko and Mono installers and menu entries.
# Each step has a deadline; a failure names the step, its status (or the timeout) and its log, so that
# a prefix that could not be set up never looks like a failure of the tool.
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
set(ENV{WINEARCH} "win64")
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml,winemenubuilder.exe=d")
unset(ENV{DISPLAY})
unset(ENV{WAYLAND_DISPLAY})
find_program(WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(WINESERVER NAMES wineserver REQUIRED)
find_program(WINEBOOT NAMES wineboot REQUIRED)

if(ACTION STREQUAL "up")
  if(NOT EXISTS "${PREFIX}/system.reg")
    message(STATUS "Making the Wine prefix ${PREFIX} (once; it takes a while)")
    file(MAKE_DIRECTORY "${PREFIX}")
    execute_process(COMMAND "${WINEBOOT}" -i
                    INPUT_FILE /dev/null OUTPUT_FILE "${PREFIX}/wineboot.log" ERROR_FILE "${PREFIX}/wineboot.log"
                    RESULT_VARIABLE status TIMEOUT 300)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Wine prefix set-up, step 'wineboot -i': ${status} (deadline 300 s); see ${PREFIX}/wineboot.log")
    endif()
    # The boot's own server writes the registry when it ends; wait for that.
    execute_process(COMMAND "${WINESERVER}" -w INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET
                    RESULT_VARIABLE status TIMEOUT 120)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Wine prefix set-up, step 'wineserver -w' after wineboot: ${status} (deadline 120 s)")
    endif()
    if(NOT EXISTS "${PREFIX}/system.reg")
      message(FATAL_ERROR "Wine prefix set-up, step 'wineboot -i': no system.reg was written; see ${PREFIX}/wineboot.log")
    endif()
  endif()
  # One server for the whole suite, so each run of the tool costs well under a second. It forks
  # away; its streams go to a file, not to CTest's pipes, so the fixture itself ends at once.
  execute_process(COMMAND "${WINESERVER}" -p
                  INPUT_FILE /dev/null OUTPUT_FILE "${PREFIX}/wineserver.log" ERROR_FILE "${PREFIX}/wineserver.log"
                  RESULT_VARIABLE status TIMEOUT 60)
  message(STATUS "wineserver -p for ${PREFIX}: ${status}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Wine prefix set-up, step 'wineserver -p': ${status} (deadline 60 s); see ${PREFIX}/wineserver.log")
  endif()
  # Start the prefix's own services (services.exe, winedevice.exe, rpcss.exe ...) now, under the
  # persistent server: started by a test's first run instead, they would inherit that run's pipes
  # and hold them open after it ends. A program that runs to its end is also the sign that the
  # server and the prefix are ready.
  execute_process(COMMAND "${WINE}" cmd /c exit
                  INPUT_FILE /dev/null OUTPUT_FILE "${PREFIX}/services.log" ERROR_FILE "${PREFIX}/services.log"
                  RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Wine prefix set-up, step 'wine cmd /c exit' (starting the prefix's services): ${status} (deadline 120 s); see ${PREFIX}/services.log")
  endif()
  # Relay tracing, in the runs that turn it on (WINEDEBUG=+relay), shows only the calls that the tool
  # itself makes of these functions, which the timer and scheduler tests read; not every call of every DLL.
  file(WRITE "${PREFIX}/relay.reg"
       "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Wine\\Debug]\n"
       "\"RelayInclude\"=\"LoadLibraryExW;SetProcessInformation;timeBeginPeriod;timeEndPeriod;"
       "AvSetMmThreadCharacteristicsW;AvRevertMmThreadCharacteristics\"\n"
       "\"RelayFromInclude\"=\"harkwire.exe\"\n")
  execute_process(COMMAND "${WINE}" reg import "Z:${PREFIX}/relay.reg"
                  INPUT_FILE /dev/null OUTPUT_FILE "${PREFIX}/relay.log" ERROR_FILE "${PREFIX}/relay.log"
                  RESULT_VARIABLE status TIMEOUT 120)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "setting the relay trace's filter failed (${status}); see ${PREFIX}/relay.log")
  endif()
elseif(ACTION STREQUAL "down")
  execute_process(COMMAND "${WINESERVER}" -k INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
  execute_process(COMMAND "${WINESERVER}" -w INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET
                  RESULT_VARIABLE status TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Wine prefix stop, step 'wineserver -w': ${status} (deadline 60 s)")
  endif()
else()
  message(FATAL_ERROR "ACTION must be up or down")
endif()
