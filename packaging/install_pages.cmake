# Run by `cmake --install` (see CMakeLists.txt): fills the installed paths
# into the man pages and the user unit for this install's prefix, and
# installs them, the pages compressed.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(PROJECT_VERSION "${PROJECT_VERSION}")
set(ORBELINE_SAMPLE_DIR "${prefix}/${ORBELINE_DATADIR}/orbeline")
set(ORBELINE_DOC_DIR "${prefix}/${ORBELINE_DOCDIR}")
if(IS_ABSOLUTE "${ORBELINE_UNITDIR}")
  set(ORBELINE_USER_UNIT_DIR "${ORBELINE_UNITDIR}")
else()
  set(ORBELINE_USER_UNIT_DIR "${prefix}/${ORBELINE_UNITDIR}")
endif()
set(CMAKE_INSTALL_FULL_BINDIR "${prefix}/${ORBELINE_BINDIR}")

# One work folder per install: two installs at once do not meet.
string(MD5 key "$ENV{DESTDIR}${prefix}")
set(work "${ORBELINE_WORK}/${key}")
set(pages)
foreach(source ${ORBELINE_PAGE_SOURCES})
  get_filename_component(name "${source}" NAME_WLE)
  configure_file("${source}" "${work}/${name}" @ONLY)
  # Compressed, as Debian wants them (man reads them either way); -n keeps
  # the bytes the same from one build to the next.
  execute_process(COMMAND gzip -9nf "${work}/${name}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${work}/${name} failed")
  endif()
  list(APPEND pages "${work}/${name}.gz")
endforeach()
configure_file("${ORBELINE_UNIT_SOURCE}" "${work}/mireldon.service" @ONLY)

file(INSTALL DESTINATION "${prefix}/${ORBELINE_MANDIR}/man1" TYPE FILE FILES ${pages})
file(INSTALL DESTINATION "${ORBELINE_USER_UNIT_DIR}" TYPE FILE FILES "${work}/mireldon.service")
