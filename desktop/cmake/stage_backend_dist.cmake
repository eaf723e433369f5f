# Fills DEST (build/desktop/backend-dist) with the server program SERVER and the entries of the
# RESOURCES folder, as real files.
file(MAKE_DIRECTORY "${DEST}")
set(target "${DEST}/server")
if(EXISTS "${target}" OR IS_SYMLINK "${target}")
  file(REMOVE "${target}")
endif()
file(CREATE_LINK "${SERVER}" "${target}" COPY_ON_ERROR)
if(IS_DIRECTORY "${RESOURCES}")
  file(GLOB entries LIST_DIRECTORIES true "${RESOURCES}/*")
  foreach(entry IN LISTS entries)
    file(COPY "${entry}" DESTINATION "${DEST}")
  endforeach()
endif()
