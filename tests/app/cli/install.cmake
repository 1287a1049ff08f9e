# cmake --install puts the program in PREFIX/bin, and it runs from there on
# a picture in another folder, needing nothing else that was installed.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
  RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0 OR NOT EXISTS ${PREFIX}/bin/models)
  message(FATAL_ERROR "cmake --install: status '${status}', no ${PREFIX}/bin/models")
endif()
file(MAKE_DIRECTORY ${PREFIX}/run)
execute_process(COMMAND ${PREFIX}/bin/models --boxes ${PICTURE} WORKING_DIRECTORY ${PREFIX}/run
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "box class=0 [^\n]* name=person" OR
   NOT EXISTS ${PREFIX}/run/out_kvra.bmp)
  message(FATAL_ERROR "installed models: status '${status}', output '${out}', error '${err}'")
endif()
