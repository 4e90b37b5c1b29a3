# QUILLMOOR_SOURCE_DATE_EPOCH: the time every packaged file carries, and the man page's and
# changelog's date: the commit's time, so that two builds of one commit give the same bytes
# (SOURCE_DATE_EPOCH overrides it; 0 outside a git checkout).
if(NOT DEFINED QUILLMOOR_SOURCE_DATE_EPOCH)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(QUILLMOOR_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
  else()
    execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
      OUTPUT_VARIABLE QUILLMOOR_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0 OR QUILLMOOR_SOURCE_DATE_EPOCH STREQUAL "")
      set(QUILLMOOR_SOURCE_DATE_EPOCH 0)
    endif()
  endif()
endif()
