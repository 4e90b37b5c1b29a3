# quillmoor_plugin_install_dir(VARIABLE USER_FOLDER SYSTEM_FOLDER WHAT): the cache path VARIABLE
# where `cmake --install` puts a plugin (WHAT, for the cache's help): on Windows the top folder
# (of the zip); elsewhere the user's own plugin folder $HOME/USER_FOLDER, or without a home
# SYSTEM_FOLDER under the prefix. The package preset names the system's folder.
function(quillmoor_plugin_install_dir variable user_folder system_folder what)
  if(WIN32)
    set(folder ".")
  elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
    set(folder "$ENV{HOME}/${user_folder}")
  else()
    set(folder "${system_folder}")
  endif()
  set(${variable} "${folder}" CACHE PATH
    "Directory cmake --install puts ${what} into (a relative path is taken under the prefix)")
endfunction()
