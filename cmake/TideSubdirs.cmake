# tide_add_subdirs(): adds every immediate subdirectory that has a
# CMakeLists.txt, so that a new module needs no edit of a shared file.
function(tide_add_subdirs)
  file(GLOB _lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT _lists)
  foreach(_list ${_lists})
    get_filename_component(_dir ${_list} DIRECTORY)
    add_subdirectory(${_dir})
  endforeach()
endfunction()
