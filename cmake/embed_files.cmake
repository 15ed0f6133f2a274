# Embeds the files of a folder and its subfolders (not README.md files nor
# hidden ones) into a program as a C++ source: the bytes as string
# literals, the content type by extension, and
#   const monitor::Asset* monitor::find_asset(std::string_view path)
# (monitor/status_page/http/status_assets.h). Plain CMake, no program built for the build
# machine, so the cross build embeds the same way.
#
# Included by a CMakeLists.txt it defines embed_files(TARGET FOLDER); run as
# a script (cmake -DFOLDER=... -DOUTPUT=... -P embed_files.cmake) it writes
# the source. Adding a file to the folder reconfigures; changing one
# regenerates it.

macro(_embed_list_files folder out)
  # Globbed again at each build in a project, so a new file is seen.
  set(_embed_configure_depends CONFIGURE_DEPENDS)
  if(CMAKE_SCRIPT_MODE_FILE)
    set(_embed_configure_depends "")
  endif()
  file(GLOB_RECURSE ${out} ${_embed_configure_depends} LIST_DIRECTORIES false
       RELATIVE "${folder}" "${folder}/*")
  list(FILTER ${out} EXCLUDE REGEX "(^|/)(README\\.md$|\\.)")  # notes and hidden files
  list(SORT ${out})
endmacro()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  function(embed_files target folder)
    set(script "${CMAKE_CURRENT_FUNCTION_LIST_FILE}")
    _embed_list_files("${folder}" files)
    list(TRANSFORM files PREPEND "${folder}/" OUTPUT_VARIABLE inputs)
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp")
    # Changes when a file comes or goes (written only then), so a removed
    # file regenerates the source too.
    set(listing "${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.list")
    file(CONFIGURE OUTPUT "${listing}" CONTENT "${files}")
    add_custom_command(
      OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}" "-DFOLDER=${folder}" "-DOUTPUT=${output}" -P "${script}"
      DEPENDS ${inputs} "${listing}" "${script}"
      COMMENT "Embedding the files of ${folder}"
      VERBATIM)
    target_sources(${target} PRIVATE "${output}")
  endfunction()
  return()
endif()

set(_type_.html "text/html; charset=utf-8")
set(_type_.js "text/javascript; charset=utf-8")
set(_type_.css "text/css; charset=utf-8")
set(_type_.json "application/json")
set(_type_.svg "image/svg+xml")
set(_type_.png "image/png")
set(_type_.ico "image/x-icon")
set(_type_.woff2 "font/woff2")
set(_type_.txt "text/plain; charset=utf-8")

_embed_list_files("${FOLDER}" files)
string(REPEAT "." 128 line)  # 32 bytes as \xHH escapes
set(arrays "")
set(rows "")
set(index 0)
foreach(file IN LISTS files)
  if(file MATCHES "[\"\\\\]")
    message(FATAL_ERROR "embed_files: ${FOLDER}/${file}: no quote or backslash in a name")
  endif()
  get_filename_component(ext "${file}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(type "application/octet-stream")
  if(DEFINED _type_${ext})
    set(type "${_type_${ext}}")
  endif()
  file(READ "${FOLDER}/${file}" hex HEX)
  string(REGEX REPLACE "(..)" "\\\\x\\1" bytes "${hex}")
  string(REGEX REPLACE "(${line})" "\\1\"\n    \"" bytes "${bytes}")
  string(APPEND arrays "constexpr char kFile${index}[] =\n    \"${bytes}\";\n")
  string(APPEND rows "    {\"${file}\", \"${type}\", {kFile${index}, sizeof kFile${index} - 1}},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Written by cmake/embed_files.cmake from ${FOLDER}: do not edit.\n")
string(APPEND source "#include \"monitor/status_page/http/status_assets.h\"\n\nnamespace monitor {\n")
if(index EQUAL 0)
  string(APPEND source "\nconst Asset* find_asset(std::string_view) { return nullptr; }\n")
else()
  string(APPEND source "namespace {\n\n${arrays}\nconstexpr Asset kFiles[] = {\n${rows}};\n\n")
  string(APPEND source "}  // namespace\n\nconst Asset* find_asset(std::string_view path) {\n")
  string(APPEND source "    for (const Asset& file : kFiles)\n")
  string(APPEND source "        if (file.path == path) return &file;\n    return nullptr;\n}\n")
endif()
string(APPEND source "\n}  // namespace monitor\n")
file(WRITE "${OUTPUT}" "${source}")
