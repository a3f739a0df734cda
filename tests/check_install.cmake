# Installs the build tree into STAGE, then builds and runs a project that
# finds it with find_package(queltrocm).
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${STAGE} COMMAND_ERROR_IS_FATAL ANY
  OUTPUT_QUIET)
foreach(file include/queltrocm/convert.hpp include/queltrocm/discovery.hpp share/java/queltrocm.jar
             bin/queltrocm-simhost share/queltrocm/hosts/two-gpus.host share/doc/queltrocm/LICENSE
             share/doc/queltrocm/CHANGELOG.md share/doc/queltrocm/README.md)
  if(NOT EXISTS ${STAGE}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${STAGE}/consumer-build
  -DCMAKE_PREFIX_PATH=${STAGE} -DCMAKE_CXX_COMPILER=${CXX} COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${STAGE}/consumer-build COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
execute_process(COMMAND ${STAGE}/consumer-build/consumer COMMAND_ERROR_IS_FATAL ANY)
