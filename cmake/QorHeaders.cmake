# Public header sets of the QorTool libraries.
#
# Sources include each other's headers by bare name ("ss_session.h"). If a
# library exported its whole folder, every header in it, private ones too,
# could be included from anywhere. So each library exports a directory of
# its own in the build tree that holds links to its public headers only;
# the library's own sources find their private neighbours beside them, and
# a test or fuzz target that needs a folder's internals adds that folder to
# its own include directories, where the need can be seen.
#
# qor_public_headers(<target> <header>...)
#   Makes <header>... (files of the calling folder) the public face of
#   <target>, and records them for the check in tests/build
#   (build.private_headers).
function(qor_public_headers target)
  set(dir ${PROJECT_BINARY_DIR}/public-headers/${target})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  foreach(header ${ARGN})
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "qor_public_headers(${target}): ${source} does not exist")
    endif()
    # A link, not a copy: an edited header is seen at once, and a quoted
    # include inside it is looked up beside the link, that is among the
    # public headers only.
    file(CREATE_LINK ${source} ${dir}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${dir})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  list(JOIN ARGN "," headers)
  set_property(GLOBAL APPEND PROPERTY QOR_PUBLIC_HEADER_SETS "${target}:${folder}:${headers}")
endfunction()

# qor_use_internals(<target> <folder>...)
#   A test, fuzz target or benchmark that works on the internals of
#   <folder>... (relative to the top of the tree) says so here: it gets the
#   whole folder on its include path.
function(qor_use_internals target)
  foreach(folder ${ARGN})
    if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
      message(FATAL_ERROR "qor_use_internals(${target}): no folder ${folder}")
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/${folder})
  endforeach()
endfunction()
