# Dumps the class-data archive ARCHIVE of the probe in JAR, for the command's
# OPTIONS and the library LIBRARY: cmake -DJAVA=... -DJAR_TOOL=... -DOPTIONS=...
# -DJAR=... -DLIBRARY=... -DARCHIVE=... [-DSIMHOST=... -DHOSTS=...]
# [-DCLASSES=LIST] -P class_archive.cmake
# Its classes are those the probe's modes load, and every class of the jar, so
# that a run takes the paths the runs here did not from the archive as well;
# with them the lambdas' classes those runs made, which the JVM makes at run
# time otherwise. The runs are made on each simulated host of HOSTS (by
# SIMHOST, which needs root) and, where none can be made, on this host. With
# CLASSES, the list of an earlier dump is used and nothing is run. A static
# archive: one mapping at start, not the JDK's and a layer on top.
file(REMOVE "${ARCHIVE}" "${ARCHIVE}.jar")
if(CLASSES)
  file(COPY_FILE "${CLASSES}" "${ARCHIVE}.classes")
else()
  set(_runs "-" "--json" "--topology" "--list" "--list --wide" "--cdi" "--gres" "--rules=oci" "--choose=2"
      "--health" "--health --json" "--metrics" "--spark" "--list --cdi" "--help" "--version")
  set(_lists)
  set(_i 0)
  # run HOST ARGUMENTS: one run, its class list added to _lists; HOST "" is this host.
  macro(_run _host _arguments)
    math(EXPR _i "${_i} + 1")
    set(_list "${ARCHIVE}.run${_i}")
    separate_arguments(_words UNIX_COMMAND "${_arguments}")
    set(_under)
    if(_host)
      set(_under ${SIMHOST} run ${_host})
    endif()
    execute_process(COMMAND ${_under} ${JAVA} ${OPTIONS} -XX:DumpLoadedClassList=${_list}
        -Dio.quelt.management.amd.library=${LIBRARY} -jar ${JAR} ${_words}
      OUTPUT_QUIET ERROR_QUIET)
    if(EXISTS "${_list}")
      list(APPEND _lists "${_list}")
    endif()
  endmacro()
  set(_simulated OFF)
  if(SIMHOST AND HOSTS)
    foreach(_host IN LISTS HOSTS)
      foreach(_arguments IN LISTS _runs)
        if(_arguments STREQUAL "-")
          set(_arguments "")
        endif()
        _run("${_host}" "${_arguments}")
        if(_lists)
          set(_simulated ON)
        else()
          break() # no host can be made here (not root)
        endif()
      endforeach()
      if(NOT _simulated)
        break()
      endif()
    endforeach()
  endif()
  if(NOT _simulated)
    foreach(_arguments IN LISTS _runs)
      if(_arguments STREQUAL "-")
        set(_arguments "")
      endif()
      _run("" "${_arguments}")
    endforeach()
  endif()
  # The lists' lines, each once in the order first met. The "@lambda-proxy"
  # and "@lambda-form-invoker" lines hold method descriptors, whose
  # semicolons a CMake list would split and whose brackets would join
  # elements: they are kept apart as <s>, <o> and <c>.
  set(_lines)
  foreach(_list IN LISTS _lists)
    file(READ "${_list}" _text)
    file(REMOVE "${_list}")
    string(REPLACE ";" "<s>" _text "${_text}")
    string(REPLACE "[" "<o>" _text "${_text}")
    string(REPLACE "]" "<c>" _text "${_text}")
    string(REPLACE "\n" ";" _text "${_text}")
    foreach(_line IN LISTS _text)
      if(_line AND NOT _line MATCHES "^#")
        list(APPEND _lines "${_line}")
      endif()
    endforeach()
  endforeach()
  execute_process(COMMAND ${JAR_TOOL} tf ${JAR} OUTPUT_VARIABLE _entries RESULT_VARIABLE _listed)
  if(_listed EQUAL 0)
    string(REGEX MATCHALL "[^\n]+\\.class" _entries "${_entries}")
    foreach(_entry IN LISTS _entries)
      if(NOT _entry MATCHES "(^|/)module-info\\.class$")
        string(REGEX REPLACE "\\.class$" "" _entry "${_entry}")
        list(APPEND _lines "${_entry}")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES _lines)
  # Classes first, then the lambdas' lines, which name them.
  set(_classes ${_lines})
  list(FILTER _classes EXCLUDE REGEX "^@")
  set(_lambdas ${_lines})
  list(FILTER _lambdas INCLUDE REGEX "^@")
  string(REPLACE ";" "\n" _text "${_classes};${_lambdas}")
  string(REPLACE "<s>" ";" _text "${_text}")
  string(REPLACE "<o>" "[" _text "${_text}")
  string(REPLACE "<c>" "]" _text "${_text}")
  file(WRITE "${ARCHIVE}.classes" "${_text}\n")
endif()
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
  # The jar it was made for, beside it, by its path, then its size and time
  # as stat gives them: the JVM refuses an archive whose jar moved (a staged
  # install, moved into place) or changed, and then shares no class at all,
  # not even the JDK's own; the command passes over such an archive.
  get_filename_component(_jar "${JAR}" REALPATH)
  file(SIZE "${_jar}" _size)
  file(TIMESTAMP "${_jar}" _time "%s" UTC)
  # Then the JVM that made it, by its file's inode, size and time (the JVM
  # refuses an archive another made), and that JVM's Java version.
  execute_process(COMMAND stat -L -c "%i %s %Y" -- ${JAVA} OUTPUT_VARIABLE _java OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _stated ERROR_QUIET)
  execute_process(COMMAND ${JAVA} -XshowSettings:properties -version ERROR_VARIABLE _settings OUTPUT_QUIET)
  set(_version)
  if(_settings MATCHES "java\\.version = ([0-9]+)")
    set(_version "${CMAKE_MATCH_1}")
  endif()
  if(NOT _stated EQUAL 0)
    set(_java)
  endif()
  file(WRITE "${ARCHIVE}.jar" "${_jar}\n${_size} ${_time}\n${_java}\n${_version}\n")
  file(CHMOD "${ARCHIVE}.jar" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
