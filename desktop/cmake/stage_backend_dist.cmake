# Fills DEST (build/desktop/backend-dist) with the server program SERVER, the PDF text module
# PDF_TEXT_MODULE the server opens from its own folder, and the entries of the RESOURCES folder,
# as real files.
file(MAKE_DIRECTORY "${DEST}")
foreach(built IN ITEMS "${SERVER}" "${PDF_TEXT_MODULE}")
  get_filename_component(built_name "${built}" NAME)
  set(target "${DEST}/${built_name}")
  if(EXISTS "${target}" OR IS_SYMLINK "${target}")
    file(REMOVE "${target}")
  endif()
  file(CREATE_LINK "${built}" "${target}" COPY_ON_ERROR)
endforeach()
if(IS_DIRECTORY "${RESOURCES}")
  file(GLOB entries LIST_DIRECTORIES true "${RESOURCES}/*")
  foreach(entry IN LISTS entries)
    file(COPY "${entry}" DESTINATION "${DEST}")
  endforeach()
endif()
