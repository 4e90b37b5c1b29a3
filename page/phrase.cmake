# Writes the demo's phrase: `quillmoor demo` into a scratch folder, keeping its phrase.wav.
#   cmake -DCOMMAND=quillmoor -DOUT=phrase.wav -P phrase.cmake
set(scratch ${OUT}.demo)
file(REMOVE_RECURSE ${scratch})
execute_process(COMMAND ${COMMAND} demo ${scratch} RESULT_VARIABLE rc OUTPUT_QUIET
  ERROR_VARIABLE error)
if(NOT rc EQUAL 0 OR NOT EXISTS ${scratch}/phrase.wav)
  message(FATAL_ERROR "phrase.cmake: '${COMMAND} demo' failed: ${error}")
endif()
file(COPY_FILE ${scratch}/phrase.wav ${OUT})
file(REMOVE_RECURSE ${scratch})
