# morvane_embed_resources(<target> <manifest> <table name>)
# Compiles the data files listed in <manifest> into the static library <target>, with a table
# `<table name>` of `resource_entry` records (resources/resource_table.h) and its count
# `<table name>_count`. Manifest lines: "<id> <TYPE> <file>", the file relative to the
# manifest's folder; blank lines and lines starting with '#' are ignored. The bytes go in by
# the assembler's .incbin, so large files cost nothing at configure time.
function(morvane_embed_resources target manifest table)
  get_filename_component(base ${manifest} DIRECTORY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
  file(STRINGS ${manifest} lines)
  set(asm "# Generated from ${manifest}; do not edit.\n.section .note.GNU-stack,\"\",@progbits\n")
  set(decls "")
  set(entries "")
  set(files "")
  set(seen "")
  set(i 0)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^([0-9]+)[ \t]+([A-Za-z0-9_]+)[ \t]+(.+)$")
      message(FATAL_ERROR "${manifest}: cannot read the line \"${line}\"")
    endif()
    set(id ${CMAKE_MATCH_1})
    set(type ${CMAKE_MATCH_2})
    set(file ${base}/${CMAKE_MATCH_3})
    if(id GREATER 65535)
      message(FATAL_ERROR "${manifest}: resource id ${id} is above 65535")
    endif()
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${manifest}: ${file} does not exist")
    endif()
    if("${id}:${type}" IN_LIST seen)
      message(FATAL_ERROR "${manifest}: resource ${id} ${type} is listed twice")
    endif()
    list(APPEND seen "${id}:${type}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(SIZE ${file} size)
    set(sym ${table}_data_${i})
    string(APPEND asm ".section .rodata.${sym},\"a\"\n.balign 16\n.globl ${sym}\n.hidden ${sym}\n${sym}:\n.incbin \"${file}\"\n.byte 0\n")
    string(APPEND decls "extern \"C\" const uint8_t ${sym}[];\n")
    string(APPEND entries "    {${id}, \"${type}\", ${sym}, ${size}u},\n")
    list(APPEND files ${file})
    math(EXPR i "${i} + 1")
  endforeach()
  if(i EQUAL 0)
    set(entries "    {0, \"\", nullptr, 0},\n")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${table})
  file(CONFIGURE OUTPUT ${out}.S CONTENT "${asm}")
  file(CONFIGURE OUTPUT ${out}.cpp CONTENT "// Generated from ${manifest}; do not edit.
#include \"resources/resource_table.h\"

${decls}
extern const resource_entry ${table}[] = {
${entries}};
extern const size_t ${table}_count = ${i};
")
  set_source_files_properties(${out}.S PROPERTIES OBJECT_DEPENDS "${files}")
  add_library(${target} STATIC ${out}.S ${out}.cpp)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()
