# Writes the man page quillmoor.1.gz with help2man: the command's --help as its synopsis and
# options, and a COMMANDS section with each command's --help. The build tree's module path, which
# the help texts show as the default of --module, becomes the installed one; the date is EPOCH's
# and the gzip header carries no name or time.
# Usage: cmake -DHELP2MAN=... -DCOMMAND=<quillmoor> -DVERSION=... -DEPOCH=<seconds>
#              -DBUILD_MODULE=<path> -DINSTALLED_MODULE=<path> -DOUT=<quillmoor.1.gz> -P man_page.cmake
set(ENV{SOURCE_DATE_EPOCH} ${EPOCH})

function(run_help out)
  execute_process(COMMAND ${COMMAND} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "man_page.cmake: `quillmoor ${ARGN} --help` failed")
  endif()
  string(REPLACE "${BUILD_MODULE}" "${INSTALLED_MODULE}" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

run_help(top)
# The commands: the lines under "Commands:" up to the next blank line.
if(NOT top MATCHES "\nCommands:\n(([ ]+[^\n]*\n)+)")
  message(FATAL_ERROR "man_page.cmake: no commands in `quillmoor --help`")
endif()
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" commands "\n${CMAKE_MATCH_1}")
string(REPLACE "\n  " "" commands "${commands}")

set(include "[COMMANDS]\n")
foreach(command IN LISTS commands)
  run_help(text ${command})
  # As preformatted roff: backslashes escaped, no line taken for a request.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(APPEND include ".SS \"quillmoor ${command}\"\n.nf\n${text}.fi\n")
endforeach()
get_filename_component(work ${OUT} DIRECTORY)
file(WRITE ${work}/quillmoor.1.include "${include}")

execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --version-string=${VERSION}
          --name=renders\ audio\ through\ the\ Quillmoor\ delay\ module
          --include=${work}/quillmoor.1.include --output=${work}/quillmoor.1 ${COMMAND}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "man_page.cmake: help2man failed")
endif()
file(READ ${work}/quillmoor.1 page)
string(REPLACE "${BUILD_MODULE}" "${INSTALLED_MODULE}" page "${page}")
file(WRITE ${work}/quillmoor.1 "${page}")
execute_process(COMMAND gzip -9nc ${work}/quillmoor.1 OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "man_page.cmake: gzip failed")
endif()
