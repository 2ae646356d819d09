# tide_add_subdirs(): adds every immediate subdirectory that has a
# CMakeLists.txt, so that a new module needs no edit of a shared file.
function(tide_add_subdirs)
  file(GLOB _entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _entries)
  foreach(_dir ${_entries})
    if(IS_DIRECTORY ${_dir} AND EXISTS ${_dir}/CMakeLists.txt)
      add_subdirectory(${_dir})
    endif()
  endforeach()
endfunction()
