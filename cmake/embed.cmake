# Compiling data files into the program.

# marrowlake_embed_file(OUT_CC NAMESPACE FUNCTION FILE): writes OUT_CC with
# `std::string NAMESPACE::FUNCTION()` returning FILE's bytes. For small files
# read at configure time (icons); the built web interface goes through the
# embed_assets tool instead, which compresses it.
function(marrowlake_embed_file out_cc namespace function file)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  # Break the literal into lines of 40 bytes.
  string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){40})" "\\1\"\n\"" escaped "${escaped}")
  set(content "// Generated from ${file}; do not edit.\n#include <string>\n\nnamespace ${namespace} {\n\nstd::string ${function}() {\n  static const char bytes[] = \"${escaped}\";\n  return std::string(bytes, ${size});\n}\n\n}  // namespace ${namespace}\n")
  if(EXISTS ${out_cc})
    file(READ ${out_cc} old)
  endif()
  if(NOT "${old}" STREQUAL "${content}")
    file(WRITE ${out_cc} "${content}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
endfunction()

# marrowlake_embed_web(OUT_CC FUNCTION DIR [FLAGS...] DEPENDS...): runs
# embed_assets on DIR when any of DEPENDS changes, giving
# `shell::EmbeddedAssetTable shell::FUNCTION()`.
function(marrowlake_embed_web out_cc function dir)
  cmake_parse_arguments(EMBED "" "" "FLAGS;DEPENDS" ${ARGN})
  add_custom_command(OUTPUT ${out_cc}
    COMMAND embed_assets ${EMBED_FLAGS} ${out_cc} ${function} ${dir}
    DEPENDS embed_assets ${EMBED_DEPENDS}
    COMMENT "Embedding ${dir}"
    VERBATIM)
endfunction()
