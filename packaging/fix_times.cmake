# Run by CPack after it has installed into its staging folder and before it packs: every file and
# folder gets the source's time, so that the archives' entries do not carry the build's.
if(NOT DEFINED CPACK_QUILLMOOR_SOURCE_DATE_EPOCH)
  message(FATAL_ERROR "fix_times.cmake: CPACK_QUILLMOOR_SOURCE_DATE_EPOCH is not set")
endif()
execute_process(
  COMMAND find ${CPACK_TEMPORARY_DIRECTORY} -exec touch -h -d @${CPACK_QUILLMOOR_SOURCE_DATE_EPOCH} {} +
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fix_times.cmake: could not set the staged files' times")
endif()
