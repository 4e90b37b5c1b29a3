# Packs the site into a zip whose one folder is FOLDER: its files (no folder entries), 0644,
# at the source's time (the zip's local times are UTC's), in name order, so the same
# site gives the same bytes.
#   cmake -DSITE=dir -DOUT=x.zip -DFOLDER=name -DEPOCH=seconds -P zip_site.cmake
set(stage ${OUT}.stage)
file(REMOVE_RECURSE ${stage})
file(MAKE_DIRECTORY ${stage})
file(COPY ${SITE}/ DESTINATION ${stage}/${FOLDER}
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
file(GLOB_RECURSE entries LIST_DIRECTORIES false RELATIVE ${stage} ${stage}/*)
list(SORT entries)
execute_process(COMMAND find ${stage} -exec touch -h -d @${EPOCH} {} +)
get_filename_component(out_dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${out_dir})
file(REMOVE ${OUT})
set(ENV{TZ} UTC)
set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})  # libarchive then writes no access or change times
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT} --format=zip -- ${entries}
  WORKING_DIRECTORY ${stage} RESULT_VARIABLE rc)
file(REMOVE_RECURSE ${stage})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zip_site.cmake: could not pack ${OUT}")
endif()
