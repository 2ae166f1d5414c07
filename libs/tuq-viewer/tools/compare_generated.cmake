# Runs the built-in font's generator into the build folder and fails unless its
# output is the committed file, byte for byte.
execute_process(COMMAND "${TOOL}" "${FONT}" "${GENERATED}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the generator failed (${status}) on ${FONT}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${GENERATED}" "${COMMITTED}"
  RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "${COMMITTED} differs from what the generator writes now (${GENERATED}): "
    "run the target regenerate-builtin-font and commit the result")
endif()
