# Dumps the class-data archive ARCHIVE of the probe in JAR, for the command's
# OPTIONS and the library LIBRARY: cmake -DJAVA=... -DJAR_TOOL=... -DOPTIONS=...
# -DJAR=... -DLIBRARY=... -DARCHIVE=... -P class_archive.cmake
# Its classes are those a few runs of the probe load here (whatever this host
# has; their answers do not matter), and every class of the jar, so that a run
# on a GPU host takes the paths this one did not from the archive as well. A
# static archive: one mapping at start, not the JDK's and a layer on top.
file(REMOVE "${ARCHIVE}" "${ARCHIVE}.jar")
set(_lists)
set(_runs "-" "--json" "--topology" "--rules=oci" "--cdi" "--choose=1" "--help")
set(_i 0)
foreach(_run IN LISTS _runs)
  math(EXPR _i "${_i} + 1")
  set(_list "${ARCHIVE}.run${_i}")
  if(_run STREQUAL "-")
    set(_run)
  endif()
  execute_process(COMMAND ${JAVA} ${OPTIONS} -XX:DumpLoadedClassList=${_list}
      -Dio.quelt.management.amd.library=${LIBRARY} -jar ${JAR} ${_run}
    OUTPUT_QUIET ERROR_QUIET)
  list(APPEND _lists "${_list}")
endforeach()
execute_process(COMMAND ${JAR_TOOL} tf ${JAR} OUTPUT_VARIABLE _entries RESULT_VARIABLE _listed)
set(_classes)
foreach(_list IN LISTS _lists)
  if(EXISTS "${_list}")
    # Class names alone: the "@lambda-proxy" and "@lambda-form-invoker" lines
    # hold method descriptors, whose semicolons a CMake list would split.
    file(STRINGS "${_list}" _lines REGEX "^[^#@]")
    list(APPEND _classes ${_lines})
    file(REMOVE "${_list}")
  endif()
endforeach()
if(_listed EQUAL 0)
  string(REGEX MATCHALL "[^\n]+\\.class" _entries "${_entries}")
  foreach(_entry IN LISTS _entries)
    if(NOT _entry MATCHES "(^|/)module-info\\.class$")
      string(REGEX REPLACE "\\.class$" "" _entry "${_entry}")
      list(APPEND _classes "${_entry}")
    endif()
  endforeach()
endif()
list(REMOVE_DUPLICATES _classes)
string(REPLACE ";" "\n" _classes "${_classes}")
file(WRITE "${ARCHIVE}.classes" "${_classes}\n")
execute_process(COMMAND ${JAVA} -Xshare:dump -XX:SharedClassListFile=${ARCHIVE}.classes
    -XX:SharedArchiveFile=${ARCHIVE} -cp ${JAR}
  OUTPUT_QUIET ERROR_QUIET)
# With -DKEEP_CLASSES=ON the list is kept (ARCHIVE.classes), for a package to make its archive where the
# jar finally lies.
if(NOT KEEP_CLASSES)
  file(REMOVE "${ARCHIVE}.classes")
endif()
if(NOT EXISTS "${ARCHIVE}")
  message(WARNING "no class-data archive was made (${ARCHIVE}): the command runs without one")
else()
  # The jar it was made for, beside it: the JVM refuses an archive whose jar
  # moved (a staged install, moved into place) and then shares no class at
  # all, not even the JDK's own; the command passes over such an archive.
  get_filename_component(_jar "${JAR}" REALPATH)
  file(WRITE "${ARCHIVE}.jar" "${_jar}\n")
  file(CHMOD "${ARCHIVE}.jar" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
