# sw_embed_files(<target> <name> <file> [STANDIN] [<name> <file> [STANDIN]]...)
#
# Makes <target>, a static library that carries each <file> (text or binary, any size) in the program
# under <name>, for base/embedded.h's embedded::find(). The bytes go into read-only data through the
# assembler's .incbin, so nothing is copied at start-up and a page is read from disk only when the
# program reads it. STANDIN marks the file before it as a development stand-in for an outside component.
# <file> may be $<TARGET_FILE:tgt> to embed what another target builds. One such target per program: it
# defines the table that embedded::find() reads.
set(SW_EMBED_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/embed_generate.cmake)

function(sw_embed_files target)
  set(manifest "")
  set(depends ${SW_EMBED_GENERATOR})
  set(args ${ARGN})
  list(LENGTH args n)
  set(i 0)
  while(i LESS n)
    math(EXPR j "${i} + 1")
    if(j GREATER_EQUAL n)
      message(FATAL_ERROR "sw_embed_files(${target}): name without a file: ${ARGN}")
    endif()
    list(GET args ${i} name)
    list(GET args ${j} file)
    math(EXPR i "${i} + 2")
    set(standin 0)
    if(i LESS n)
      list(GET args ${i} next)
      if(next STREQUAL "STANDIN")
        set(standin 1)
        math(EXPR i "${i} + 1")
      endif()
    endif()
    if(NOT name MATCHES "^[A-Za-z0-9._+-]+$")
      message(FATAL_ERROR "sw_embed_files(${target}): unusable name \"${name}\"")
    endif()
    if(file MATCHES "^\\$<TARGET_FILE:([^>]+)>$")
      list(APPEND depends ${CMAKE_MATCH_1})
    elseif(NOT IS_ABSOLUTE "${file}" OR NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
      message(FATAL_ERROR "sw_embed_files(${target}): ${name}: no such file: ${file}")
    else()
      list(APPEND depends ${file})
    endif()
    string(APPEND manifest "${name}\t${file}\t${standin}\n")
    set_property(GLOBAL APPEND PROPERTY SW_EMBEDDED_FILES "${name}\t${file}")
  endwhile()

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded)
  file(GENERATE OUTPUT ${dir}/manifest.txt CONTENT "${manifest}")
  add_custom_command(
    OUTPUT ${dir}/embedded_files.cpp
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${dir}/manifest.txt -DOUT=${dir}/embedded_files.cpp -P ${SW_EMBED_GENERATOR}
    DEPENDS ${dir}/manifest.txt ${depends}
    COMMENT "Embedding files in ${target}"
    VERBATIM)
  # Objects, not an archive: linked whole wherever named, so the table resolves whatever the link order.
  add_library(${target} OBJECT ${dir}/embedded_files.cpp)
endfunction()
