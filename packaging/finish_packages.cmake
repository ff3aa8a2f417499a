# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS), to mend three things
# its DEB generator gets wrong for these packages, each package then rebuilt with dpkg-deb:
# - It calls ldconfig from tpws-desktop's maintainer scripts because the module lies under
#   /usr/lib, but lib/tpws is a private folder that no linker path names: the scripts go.
# - Its -dbgsym packages list the debug files in md5sums by their paths in the build tree:
#   md5sums is written again from the files themselves.
# - Its -dbgsym packages carry no copyright file and no changelog: as Debian's own debug
#   packages, each gets share/doc/<package> as a link to the folder of the package it
#   belongs to, and its lintian overrides.
set(_source ${CMAKE_CURRENT_LIST_DIR})
foreach(_package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(_name ${_package} NAME)
  string(REGEX REPLACE "_.*" "" _name ${_name})
  set(_tree ${CPACK_TOPLEVEL_DIRECTORY}/finish/${_name})
  file(REMOVE_RECURSE ${_tree})
  file(MAKE_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/finish)
  execute_process(COMMAND dpkg-deb -R ${_package} ${_tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${_tree}/DEBIAN/postinst ${_tree}/DEBIAN/postrm)
  if(_name MATCHES "^(.*)-dbgsym$")
    file(MAKE_DIRECTORY ${_tree}/usr/share/doc ${_tree}/usr/share/lintian/overrides)
    file(CREATE_LINK ${CMAKE_MATCH_1} ${_tree}/usr/share/doc/${_name} SYMBOLIC)
    file(COPY ${_source}/lintian/${_name} DESTINATION ${_tree}/usr/share/lintian/overrides)
  endif()
  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE ${_tree} ${_tree}/*)
  list(FILTER _files EXCLUDE REGEX "^DEBIAN/")
  list(SORT _files)
  set(_sums "")
  foreach(_file IN LISTS _files)
    if(IS_SYMLINK ${_tree}/${_file})
      continue()
    endif()
    file(MD5 ${_tree}/${_file} _md5)
    string(APPEND _sums "${_md5}  ${_file}\n")
  endforeach()
  file(WRITE ${_tree}/DEBIAN/md5sums "${_sums}")
  file(CHMOD ${_tree}/DEBIAN/md5sums PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${_tree} ${_package}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${_tree})
endforeach()
