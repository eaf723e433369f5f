# Compile-time settings: ccache that works across clones, unity builds in per-folder batches and
# the precompiled headers. See DEVELOPING.md ("A build that scales").

# ccache with the settings a second clone of the tree needs to hit the cache: paths below the
# source root are hashed relative to it, and the precompiled headers' sloppiness. The build
# sets them itself, so a fresh clone needs no environment of its own.
find_program(CCACHE_PROGRAM ccache)
option(QUORVANEL_CCACHE "Compile through ccache when it is installed" ON)
if(CCACHE_PROGRAM AND QUORVANEL_CCACHE)
  set(qv_ccache_launcher
      env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}"
          "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
          "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${qv_ccache_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${qv_ccache_launcher})
endif()

# __FILE__ (GoogleTest's failure lines, for one) names files relative to the source root, so the
# same file compiles to the same result in every clone.
add_compile_options("-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=")

# Unity builds: on for the CI build type (what scripts/test and CI build), off otherwise unless
# asked for. Every target that opts in (qv_unity_by_folder) compiles the files of one folder as
# one translation unit, in batches of at most QUORVANEL_UNITY_BATCH files.
if(CMAKE_BUILD_TYPE STREQUAL "CI")
  set(qv_unity_default ON)
else()
  set(qv_unity_default OFF)
endif()
option(QUORVANEL_UNITY_BUILD "Unity builds in per-folder batches" ${qv_unity_default})
set(QUORVANEL_UNITY_BATCH 16 CACHE STRING "Most files of one folder in one unity translation unit")
# Folders whose sub-folders hold a few files each (one per target kind): their files are batched
# with the folder's own, so each small sub-folder costs no translation unit of its own.
set(qv_unity_joined_folders "backend/runtime/kinds" "tests/backend/runtime/kinds")

# qv_unity_by_folder(<target>): one unity batch per source folder of the target (generated
# sources and files marked SKIP_UNITY_BUILD_INCLUSION are compiled on their own).
function(qv_unity_by_folder target)
  if(NOT QUORVANEL_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # g++ takes a .cpp included into a unity file for a header and warns when a class of it
  # (a pimpl, a coroutine frame) holds a type of the file's anonymous namespace.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(counts "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(cpp|cc|c)$" OR src MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${source_dir}")
    string(FIND "${abs}" "${PROJECT_BINARY_DIR}/" in_build)
    if(in_build EQUAL 0)
      continue()  # generated
    endif()
    get_source_file_property(skip "${abs}" SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      continue()
    endif()
    get_filename_component(dir "${abs}" DIRECTORY)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
    foreach(joined IN LISTS qv_unity_joined_folders)
      string(FIND "${rel}/" "${joined}/" at)
      if(at EQUAL 0)
        set(rel "${joined}")
      endif()
    endforeach()
    string(MAKE_C_IDENTIFIER "${rel}" group)
    if(NOT DEFINED count_${group})
      set(count_${group} 0)
    endif()
    math(EXPR batch "${count_${group}} / ${QUORVANEL_UNITY_BATCH}")
    math(EXPR count_${group} "${count_${group}} + 1")
    set_property(SOURCE "${abs}" TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "${group}_${batch}")
  endforeach()
endfunction()
