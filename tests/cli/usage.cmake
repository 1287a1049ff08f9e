# Runs `models` with a wrong argument count and checks the usage line and
# status, and that no picture is written.
foreach(args "" "a.bmp;b.bmp")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/usage_run)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${MODELS} ${args} WORKING_DIRECTORY ${dir}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 2)
    message(FATAL_ERROR "usage error exited with '${status}', expected 2")
  endif()
  if(NOT out STREQUAL "Usege : models xxx.bmp\n")
    message(FATAL_ERROR "unexpected usage output: '${out}'")
  endif()
  if(EXISTS ${dir}/out_kvra.bmp)
    message(FATAL_ERROR "a usage error wrote out_kvra.bmp")
  endif()
endforeach()
