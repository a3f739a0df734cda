# Dumps the class-data archive ARCHIVE of one run of the probe in JAR, with
# the command's OPTIONS and the library LIBRARY: cmake -DJAVA=... -DOPTIONS=...
# -DJAR=... -DLIBRARY=... -DARCHIVE=... -P class_archive.cmake. The run's own
# answer (a host without GPUs exits 1) does not matter; only the classes it
# loaded do.
file(REMOVE "${ARCHIVE}")
execute_process(COMMAND ${JAVA} ${OPTIONS} -XX:ArchiveClassesAtExit=${ARCHIVE} -Xlog:cds=off -Xlog:cds+dynamic=off
    -Dio.quelt.management.amd.library=${LIBRARY} -jar ${JAR} --json
  OUTPUT_QUIET ERROR_QUIET)
if(NOT EXISTS "${ARCHIVE}")
  message(WARNING "no class-data archive was made (${ARCHIVE}): the command runs without one")
endif()
