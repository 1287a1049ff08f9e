# Runs `models` on a table of wrong command lines: each prints the usage line
# on standard output and one line on standard error saying what was wrong,
# then the hint "try 'models --help'", exits with status 2 and writes no
# picture.  --help, -h and --version exit with 0.
set(dir ${CMAKE_CURRENT_BINARY_DIR}/usage_run)

function(run_models args)
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${MODELS} ${args} WORKING_DIRECTORY ${dir}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(status ${status} PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  if(EXISTS ${dir}/out_kvra.bmp)
    message(FATAL_ERROR "[${args}] wrote out_kvra.bmp")
  endif()
endfunction()

# Argument list (items split by ",") and the expected standard error.
set(cases
  "|models: missing the picture's path"
  "a.bmp,b.bmp,-o,x.bmp|models: --output is for a single picture (use --output-dir)"
  "a.bmp,b.bmp,--check|models: --check is for a single picture"
  "--list,l.txt,--dump,d|models: --dump is for a single picture"
  "a.bmp,--jobs,0|models: --jobs: needs a whole number from 1 to 1024, not '0'"
  "--boxes|models: missing the picture's path"
  "--bogus,a.bmp|models: unknown option '--bogus'"
  "a.bmp,--conf,2|models: --conf: needs a number from 0 to 1, not '2'"
  "a.bmp,--output|models: --output needs a value")
foreach(case ${cases})
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} arglist)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${case}" ${bar} -1 expected_err)
  string(REPLACE "," ";" args "${arglist}")
  run_models("${args}")
  if(NOT status EQUAL 2)
    message(FATAL_ERROR "[${arglist}] exited with '${status}', expected 2")
  endif()
  if(NOT out STREQUAL "Usege : models xxx.bmp\n")
    message(FATAL_ERROR "[${arglist}] unexpected usage output: '${out}'")
  endif()
  if(NOT err STREQUAL "${expected_err}\ntry 'models --help'\n")
    message(FATAL_ERROR "[${arglist}] standard error '${err}', expected '${expected_err}'")
  endif()
endforeach()

foreach(help "-h" "--help")
  run_models("${help}")
  if(NOT status EQUAL 0 OR NOT out MATCHES "^Usage: models" OR NOT err STREQUAL "")
    message(FATAL_ERROR "[${help}] status '${status}', output '${out}', error '${err}'")
  endif()
endforeach()

run_models("--version")
if(NOT status EQUAL 0 OR NOT out MATCHES "^models [0-9]+\\.[0-9]+\\.[0-9]+\n$" OR NOT err STREQUAL "")
  message(FATAL_ERROR "[--version] status '${status}', output '${out}', error '${err}'")
endif()
