# Run by CPack on each package's staged tree, after the install rules and before packing.
# Both packages: the programs stripped as Debian's dh_strip strips one (symbols, and the .comment and
# .note sections). The Debian package also gets Debian's layout: the man pages and the changelog
# compressed with `gzip -9n` (no name or time stamp, so the same text packs the same), the licence as
# /usr/share/doc/harkwire/copyright. The tarball otherwise keeps the tree as `cmake --install` makes it.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(programs "${root}/bin/harkwire" "${root}/bin/harkwire-list" "${root}/bin/harkwire-app")
set(pages "${root}/share/man/man1/harkwire.1" "${root}/share/man/man1/harkwire-list.1"
          "${root}/share/man/man1/harkwire-app.1")
set(doc "${root}/share/doc/harkwire")
foreach(staged ${programs} ${pages} "${doc}/LICENSE")
  if(NOT EXISTS "${staged}")
    message(FATAL_ERROR "the staged tree has no ${staged}")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${ARGN} failed")
  endif()
endfunction()

foreach(program IN LISTS programs)
  run("${CPACK_HARKWIRE_STRIP}" --remove-section=.comment --remove-section=.note "${program}")
endforeach()
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
foreach(page IN LISTS pages)
  run(gzip -9n -f "${page}")
endforeach()
file(COPY_FILE "${CPACK_HARKWIRE_PACKAGING_DIR}/changelog" "${doc}/changelog")
run(gzip -9n -f "${doc}/changelog")
file(RENAME "${doc}/LICENSE" "${doc}/copyright")
