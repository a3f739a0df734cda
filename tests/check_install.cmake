# Installs the build tree into STAGE, then builds and runs a project that
# finds it with find_package(queltrocm).
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE} COMMAND_ERROR_IS_FATAL ANY
  OUTPUT_QUIET)
foreach(file include/queltrocm/convert.hpp include/queltrocm/discovery.hpp share/java/queltrocm.jar
             bin/queltrocm-simhost share/queltrocm/hosts/two-gpus.host share/doc/queltrocm/LICENSE
             share/doc/queltrocm/CHANGELOG.md share/doc/queltrocm/README.md share/doc/queltrocm/docs/loading.md bin/queltrocm
             share/man/man1/queltrocm.1 share/man/man1/queltrocm-simhost.1 lib/systemd/system/queltrocm-cdi.service lib/systemd/system/queltrocm-gres.service share/java/queltrocm.jsa
             libexec/queltrocm/slurm-health-check libexec/queltrocm/spark-gpu-discovery)
  if(NOT EXISTS ${STAGE}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# Slurm's health check runs the installed command.
file(STRINGS ${STAGE}/libexec/queltrocm/slurm-health-check exec REGEX "^exec ")
if(NOT exec STREQUAL "exec ${STAGE}/bin/queltrocm --health --slurm")
  message(FATAL_ERROR "slurm-health-check runs: ${exec}")
endif()
file(STRINGS ${STAGE}/libexec/queltrocm/spark-gpu-discovery exec REGEX "^exec ")
if(NOT exec STREQUAL "exec ${STAGE}/bin/queltrocm --spark")
  message(FATAL_ERROR "spark-gpu-discovery runs: ${exec}")
endif()
# Under any umask the install sets its own modes: nothing another user may
# write (0755 directories, 0644 files, 0755 programs), so the command runs.
file(REMOVE_RECURSE ${STAGE}-umask)
execute_process(COMMAND sh -c "umask 000 && exec \"$0\" --install \"$1\" --prefix \"$2\"" ${CMAKE_COMMAND}
    ${BUILD_DIR} ${STAGE}-umask
  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND find ${STAGE}-umask -perm /022 ! -type l OUTPUT_VARIABLE open COMMAND_ERROR_IS_FATAL ANY)
if(NOT open STREQUAL "")
  message(FATAL_ERROR "installed under umask 000, others may write:\n${open}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env JAVA=${JAVA} ${STAGE}-umask/bin/queltrocm --version
  OUTPUT_VARIABLE said ERROR_VARIABLE said COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${STAGE}-umask)
# The command runs the installed jar, also through a link from elsewhere on PATH.
file(CREATE_LINK ${STAGE}/bin/queltrocm ${STAGE}/linked-queltrocm SYMBOLIC)
foreach(command ${STAGE}/bin/queltrocm ${STAGE}/linked-queltrocm)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env JAVA=${JAVA} ${command} --version
    OUTPUT_VARIABLE said ERROR_VARIABLE said COMMAND_ERROR_IS_FATAL ANY)
  if(NOT said MATCHES "^queltrocm ${VERSION}\n")
    message(FATAL_ERROR "${command} --version said: ${said}")
  endif()
endforeach()
# It maps the probe's classes from the archive made for the installed jar.
execute_process(COMMAND ${CMAKE_COMMAND} -E env JAVA=${JAVA} QUELTROCM_JAVA_OPTIONS=-Xlog:class+load
    ${STAGE}/bin/queltrocm --version
  OUTPUT_VARIABLE said ERROR_VARIABLE said COMMAND_ERROR_IS_FATAL ANY)
if(NOT said MATCHES "io\\.quelt\\.management\\.amd\\.Probe source: shared objects file")
  message(FATAL_ERROR "the installed command maps no class-data archive: ${said}")
endif()
# Staged with DESTDIR and moved into place, as a package build does: the
# archive names the staged jar, which the JVM would refuse, and then share
# nothing; the command, run by the owner of the jar's directory, makes it
# anew where the jar lies, from the classes the build listed, and maps it.
file(REMOVE_RECURSE ${STAGE}-destdir ${STAGE}-moved)
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE}-destdir ${CMAKE_COMMAND} --install ${BUILD_DIR}
    --prefix /opt/queltrocm COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
file(RENAME ${STAGE}-destdir/opt/queltrocm ${STAGE}-moved)
foreach(run first again)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env JAVA=${JAVA} QUELTROCM_JAVA_OPTIONS=-Xlog:class+load
      ${STAGE}-moved/bin/queltrocm --version
    OUTPUT_VARIABLE said ERROR_VARIABLE said COMMAND_ERROR_IS_FATAL ANY)
  if(NOT said MATCHES "io\\.quelt\\.management\\.amd\\.Probe source: shared objects file")
    file(REMOVE_RECURSE ${STAGE}-destdir ${STAGE}-moved)
    message(FATAL_ERROR "a staged and moved install maps no archive of its own (${run} run): ${said}")
  endif()
endforeach()
file(READ ${STAGE}-moved/share/java/queltrocm.jsa.jar note)
get_filename_component(moved ${STAGE}-moved/share/java/queltrocm.jar REALPATH)
file(GLOB left ${STAGE}-moved/share/java/.queltrocm*)
file(REMOVE_RECURSE ${STAGE}-destdir ${STAGE}-moved)
if(NOT note MATCHES "^${moved}\n[0-9]+ [0-9]+\n[0-9]+ [0-9]+ [0-9]+\n[0-9]+\n$" OR left)
  message(FATAL_ERROR "the archive made anew names \"${note}\", not ${moved}; left: ${left}")
endif()
# Each man page has the sections a man page has.
foreach(page queltrocm queltrocm-simhost)
  file(READ ${STAGE}/share/man/man1/${page}.1 text)
  foreach(section NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES "\"SEE ALSO\"")
    string(FIND "${text}" "\n.SH ${section}" at)
    if(at LESS 0)
      string(FIND "${text}" "\n.SH \"${section}\"" at)
    endif()
    if(at LESS 0)
      message(FATAL_ERROR "${page}(1) has no ${section} section")
    endif()
  endforeach()
endforeach()
file(READ ${STAGE}/share/man/man1/queltrocm.1 text)
string(FIND "${text}" "\n.SH OPTIONS" at)
if(at LESS 0)
  message(FATAL_ERROR "queltrocm(1) has no OPTIONS section")
endif()
# Each unit as systemd reads it, its command and its man page found; any
# complaint, even one systemd only warns of, fails.
foreach(unit queltrocm-cdi queltrocm-gres)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPATH=${STAGE}/share/man
    ${SYSTEMD_ANALYZE} verify ${STAGE}/lib/systemd/system/${unit}.service
    OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE failed)
  if(failed OR NOT said STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify ${unit}.service: ${said}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${STAGE}/consumer-build
  -DCMAKE_PREFIX_PATH=${STAGE} -DCMAKE_CXX_COMPILER=${CXX} -DQUELTROCM_VERSION=${VERSION}
  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
# While the major version is 0, another minor version is no match: a project
# that asks for the one before must not get this one.
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)\\..*" "\\1" major "${VERSION}")
string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)\\..*" "\\2" minor "${VERSION}")
if(minor EQUAL 0)
  message("consumer ok")
  return()
endif()
math(EXPR older "${minor} - 1")
file(WRITE ${STAGE}/older/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)\nproject(older NONE)\n"
  "find_package(queltrocm ${major}.${older} QUIET)\n"
  "message(\"found: \${queltrocm_FOUND}\")\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${STAGE}/older -B ${STAGE}/older-build -DCMAKE_PREFIX_PATH=${STAGE}
  OUTPUT_VARIABLE older_output ERROR_VARIABLE older_output RESULT_VARIABLE older_failed)
if(NOT older_output MATCHES "found: 0")
  message(FATAL_ERROR "find_package(queltrocm ${major}.${older}) accepted ${VERSION}:\n${older_output}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${STAGE}/consumer-build COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${STAGE}/consumer-build/consumer COMMAND_ERROR_IS_FATAL ANY)
